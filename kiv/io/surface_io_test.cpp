// Brellix surface and curvature files: the three formats, unit conversion,
// the quadrilateral split, trailing tags, every refusal, and the loader.
#include "kiv/io/surface_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/vxm_tags.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"

using namespace testing_support;

namespace {

using Surf = Owned<kivSurface, kiv_free_source_space>;

// Three vertices (metres) and one triangle.
Mesh small_mesh() { return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2}}}; }

// A regular tetrahedron, counter-clockwise seen from outside.
Mesh tetrahedron() {
  // Vertices sit at ±0.01 m around the origin. Vertex 0, at (0.01, 0.01, 0.01), gets the normal
  // (1, 1, 1) / sqrt(3), which LoadSurfaceVariants checks.
  return {{{0.01f, 0.01f, 0.01f},
           {0.01f, -0.01f, -0.01f},
           {-0.01f, 0.01f, -0.01f},
           {-0.01f, -0.01f, 0.01f}},
          {{0, 2, 3}, {0, 1, 2}, {0, 3, 1}, {1, 3, 2}}};
}

// Four bytes, most significant first, matching the big-endian integers in the files.
Bytes be32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
          static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
}

// Appends b to a copy of a; used to assemble tag bytes.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What kiv_read_triangle_file made of a file.
struct Read {
  // rc starts at -1 and the counts at -7, so a test can tell an output the reader never stored
  // from a real value.
  int rc = -1;
  std::string err; // captured stderr
  int nvert = -7;
  int ntri = -7;
  float** vert = nullptr;
  int** tri = nullptr;
  void* tags = nullptr;
  // Frees whatever the reader handed over; after a refusal all three pointers are still null.
  ~Read() {
    kiv_free_cmatrix(vert);
    kiv_free_icmatrix(tri);
    kiv_free_vxm_tag_group(tags);
  }
};

void read_file(const std::string& path, Read* r, bool want_tags = true) {
  // Clears any pending error so err_get_error reflects only this call. Stderr is captured because
  // the banners and the echoed comment are written there.
  err_clear_error();
  testing::internal::CaptureStderr();
  r->rc = kiv_read_triangle_file(path.c_str(), &r->nvert, &r->ntri, &r->vert, &r->tri,
                                 want_tags ? &r->tags : nullptr);
  r->err = testing::internal::GetCapturedStderr();
}

std::vector<int> triangles(const Read& r) {
  // Flattens the triangle rows in order so a whole list can be compared.
  std::vector<int> out;
  for (int p = 0; p < r.ntri; ++p)
    for (int c = 0; c < 3; ++c)
      out.push_back(r.tri[p][c]);
  return out;
}

// Volume geometry text that vol_geom_item wraps into a trailing tag. The loader prints it back in
// this same form, and LoadSurfaceCompletesTheRecord looks for it.
const std::string kGeom = "valid = 1  # volume info valid\n"
                          "filename = orig.vxm\n"
                          "volume = 256 256 256\n"
                          "voxelsize = 1.0000 1.0000 1.0000\n"
                          "xras   = -1.0000 0.0000 0.0000\n"
                          "yras   = 0.0000 0.0000 -1.0000\n"
                          "zras   = 0.0000 1.0000 0.0000\n"
                          "cras   = 0.0000 0.0000 0.0000\n";

} // namespace

TEST(SurfaceIo, TriangleFileWithEmptyComment) {
  TempDir dir;
  const std::string path = dir.file("a.tri");
  Mesh m = small_mesh();
  write_bytes(path, triangle_file_bytes(m));
  Read r;
  read_file(path, &r);
  EXPECT_EQ(0, r.rc);
  // With an empty comment the banner has two spaces: one ending "Triangle file : " and one before
  // nvert.
  EXPECT_EQ("Triangle file :  nvert = 3 ntri = 1\n", r.err);
  EXPECT_EQ(3, r.nvert);
  EXPECT_EQ(1, r.ntri);
  // 1000.0 mm in the file is 1.0 m in memory.
  EXPECT_FLOAT_EQ(1.0f, r.vert[0][0]);
  EXPECT_FLOAT_EQ(1.0f, r.vert[2][2]);
  EXPECT_EQ((std::vector<int>{0, 1, 2}), triangles(r));
  EXPECT_EQ(nullptr, r.tags); // the file ends after the triangles
}

TEST(SurfaceIo, CommentIsEchoed) {
  TempDir dir;
  const std::string path = dir.file("a.tri");
  write_bytes(path, triangle_file_bytes(small_mesh(), "created by hand"));
  Read r;
  read_file(path, &r);
  EXPECT_EQ(0, r.rc);
  // The echoed comment sits between the banner and the counts.
  EXPECT_EQ("Triangle file : created by hand nvert = 3 ntri = 1\n", r.err);
}

TEST(SurfaceIo, QuadrilateralFilesSplitByParity) {
  // Quad (0, 1, 2, 3) starts even: (0, 1, 3), (2, 3, 1); quad (1, 2, 3, 0)
  // starts odd: (1, 2, 3), (1, 3, 0).
  QuadMesh q;
  // 0.12345 m is 123.45 mm, held exactly as 12345 hundredths in the older form and as a float in
  // the newer one.
  q.verts = {{0.12345f, 0, 0}, {0, 0.001f, 0}, {0, 0, -0.002f}, {0.003f, 0, 0}};
  q.quads = {{0, 1, 2, 3}, {1, 2, 3, 0}};
  struct Case {
    QuadFormat format;
    const char* banner;
  };
  // Both forms must give the same triangles and coordinates; only the banner differs.
  const Case cases[] = {{QuadFormat::kHundredths, "Quad file : nvert = 4 nquad = 2\n"},
                        {QuadFormat::kFloat, "New quad file : nvert = 4 nquad = 2\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.banner);
    TempDir dir;
    const std::string path = dir.file("q.quad");
    write_bytes(path, quad_file_bytes(c.format, q));
    Read r;
    read_file(path, &r);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(c.banner, r.err);
    EXPECT_EQ(4, r.nvert);
    ASSERT_EQ(4, r.ntri);
    EXPECT_EQ((std::vector<int>{0, 1, 3, 2, 3, 1, 1, 2, 3, 1, 3, 0}), triangles(r));
    // An int2 of 12345 hundredths of a millimetre is 0.12345 m.
    EXPECT_FLOAT_EQ(0.12345f, r.vert[0][0]);
    EXPECT_FLOAT_EQ(-0.002f, r.vert[2][2]);
  }
}

TEST(SurfaceIo, Refusals) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string err; // "%s" stands for the file name
  };
  Mesh bad_hi = small_mesh();
  // Index 3 equals nvert, which is one past the last valid vertex.
  bad_hi.tris[0][1] = 3;
  Mesh bad_lo = small_mesh();
  bad_lo.tris[0][2] = -1;
  Bytes huge = triangle_file_bytes(small_mesh());
  // Byte 5 is the top byte of nvert, after the three magic bytes, the newline of the empty comment
  // and the separator. 268435459 vertices would need over 3 GB, far beyond the file.
  huge[5] = 0x10; // nvert = 0x10000003
  Bytes negative = triangle_file_bytes(small_mesh());
  // Bytes 9 to 12 hold ntri, directly after nvert; all 0xFF reads as -1.
  for (int k = 9; k < 13; ++k)
    negative[static_cast<std::size_t>(k)] = 0xFF; // ntri = -1
  Bytes truncated = triangle_file_bytes(small_mesh());
  // Dropping the last index leaves 44 bytes after the counts, against the 48 that nvert = 3 and
  // ntri = 1 need. The size check therefore refuses the file before any vertex is read.
  truncated.resize(truncated.size() - 4);
  QuadMesh q;
  q.verts = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Index 4 with four vertices is one past the end.
  q.quads = {{0, 1, 2, 4}};
  QuadMesh q_many = q;
  q_many.quads = {{0, 1, 2, 3}};
  Bytes q_counts = quad_file_bytes(QuadFormat::kFloat, q_many);
  // Bytes 6 to 8 hold nquad, after the magic and the int3 nvert. Setting the middle byte turns 1
  // into 0x4001 = 16385, whose 196620 bytes of quadrilaterals cannot fit.
  q_counts[7] = 0x40; // nquad = 0x4001
  // In "counts cut short", the first newline ends an empty comment, the second is the separator,
  // and the two zero bytes are too few for an int32 count. The last case appends a tag block
  // announcing 10 bytes of data that are not there.
  const Case cases[] = {
      {"two bytes", {0xFF, 0xFF}, "Bad magic in %s"},
      {"unknown magic", {0xFF, 0xFF, 0xFC, 0, 0, 0}, "Bad magic in %s (fffffc vs fffffe)"},
      {"end of file inside the comment", {0xFF, 0xFF, 0xFE, 'a', 'b'}, "Bad triangle file."},
      {"counts cut short",
       {0xFF, 0xFF, 0xFE, '\n', '\n', 0, 0},
       "kiv_read_int could not read data"},
      {"vertex number equal to nvert", triangle_file_bytes(bad_hi),
       "Illegal vertex number 3 (max 3)."},
      {"negative vertex number", triangle_file_bytes(bad_lo), "Illegal vertex number -1 (max 3)."},
      {"vertex count beyond the file", huge,
       "Vertex and triangle counts (nvert = 268435459 ntri = 1) in %s are negative or do not fit "
       "in the file."},
      {"negative triangle count", negative,
       "Vertex and triangle counts (nvert = 3 ntri = -1) in %s are negative or do not fit in the "
       "file."},
      {"last triangle cut short", truncated,
       "Vertex and triangle counts (nvert = 3 ntri = 1) in %s are negative or do not fit in the "
       "file."},
      {"quadrilateral vertex number equal to nvert", quad_file_bytes(QuadFormat::kHundredths, q),
       "Illegal vertex number 4 (max 4) in quadrilateral file %s."},
      {"quadrilateral count beyond the file", q_counts,
       "Vertex and quadrilateral counts (nvert = 4 nquad = 16385) in %s do not fit in the file."},
      {"tag data shorter than its length",
       triangle_file_bytes(small_mesh(), "", cat(be32(7), cat(be32(0), be32(10)))),
       "Failed to read 10 bytes of tag data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("bad.tri");
    write_bytes(path, c.bytes);
    Read r;
    read_file(path, &r);
    EXPECT_EQ(-1, r.rc);
    std::string want = c.err;
    // Messages that name the file are compared with the temporary path put in place of %s.
    if (const auto at = want.find("%s"); at != std::string::npos)
      want.replace(at, 2, path);
    // A null pending error is compared as an empty string.
    EXPECT_EQ(want, err_get_error() ? err_get_error() : "");
    // Nothing is stored on failure.
    EXPECT_EQ(-7, r.nvert);
    EXPECT_EQ(nullptr, r.vert);
    EXPECT_EQ(nullptr, r.tri);
    EXPECT_EQ(nullptr, r.tags);
  }

  Read missing;
  // A missing file fails at fopen, and the message joins the name with the system reason.
  read_file("/nonexistent/x.tri", &missing);
  EXPECT_EQ(-1, missing.rc);
  EXPECT_STREQ("/nonexistent/x.tri : No such file or directory", err_get_error());
}

TEST(SurfaceIo, TrailingTags) {
  TempDir dir;
  const std::string path = dir.file("t.tri");
  write_bytes(path, triangle_file_bytes(small_mesh(), "", vol_geom_item(kGeom)));
  Read r;
  read_file(path, &r);
  ASSERT_EQ(0, r.rc);
  ASSERT_NE(nullptr, r.tags);
  // The tag group parsed from the trailing bytes yields the volume geometry, whose filename comes
  // from kGeom.
  kivVolGeom* g = kiv_get_volume_geom_from_tag(r.tags);
  ASSERT_NE(nullptr, g);
  EXPECT_STREQ("orig.vxm", g->filename);
  kiv_free_vol_geom(g);

  // Without a tag handle the bytes after the triangles are never read,
  // whatever they hold.
  write_bytes(path, triangle_file_bytes(small_mesh(), "", {0, 0, 0, 7, 0, 0}));
  Read r2;
  read_file(path, &r2, false);
  EXPECT_EQ(0, r2.rc);
  EXPECT_EQ(nullptr, r2.tags);
}

TEST(SurfaceIo, CurvatureFiles) {
  struct Case {
    const char* name;
    Bytes bytes;
    int rc;
    std::vector<float> values;
    const char* err;
  };
  // Starts from a valid one-value file and edits one byte of its vertex count, so the count
  // exceeds the bytes that follow.
  Bytes too_many = curvature_file_bytes({1.0f}, true);
  too_many[6] = 0x7F; // nvert huge
  // In "values cut short", the first three bytes are 2 rather than the newer magic. The older form
  // therefore reads nvert = 2 and nface = 0, then finds only 2 of the 4 bytes two int2 values
  // need. The older form holds hundredths, so -1.5 and 2.0 must come back exactly.
  const Case cases[] = {
      {"newer form", curvature_file_bytes({0.25f, -3.5f}, true), 0, {0.25f, -3.5f}, nullptr},
      {"older form in hundredths",
       curvature_file_bytes({-1.5f, 2.0f}, false),
       0,
       {-1.5f, 2.0f},
       nullptr},
      {"two values per vertex",
       curvature_file_bytes({1.0f}, true, 2),
       -1,
       {},
       "Values per vertex not equal to one."},
      {"count beyond the file", too_many, -1, {}, nullptr},
      {"values cut short", {0, 0, 2, 0, 0, 0, 0, 1}, -1, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("c.curv");
    write_bytes(path, c.bytes);
    err_clear_error();
    float* curv = nullptr;
    int n = -7;
    EXPECT_EQ(c.rc, kiv_read_curvature_file(path.c_str(), &curv, &n));
    if (c.rc == 0) {
      ASSERT_EQ(static_cast<int>(c.values.size()), n);
      for (int k = 0; k < n; ++k)
        EXPECT_FLOAT_EQ(c.values[k], curv[k]);
    } else {
      // Outputs keep their sentinel values after any refusal.
      EXPECT_EQ(nullptr, curv);
      EXPECT_EQ(-7, n);
      EXPECT_NE(nullptr, err_get_error());
      // Size refusals are checked only for having set some error.
      if (c.err) {
        EXPECT_STREQ(c.err, err_get_error());
      }
    }
    // curv is null after a refusal, which std::free accepts.
    std::free(curv);
  }
}

TEST(SurfaceIo, LoadSurfaceCompletesTheRecord) {
  TempDir dir;
  const std::string path = dir.file("s.tri");
  // The test expects this sphere of radius 0.05 m to have 162 vertices and 320 triangles.
  const Mesh m = make_icosphere(2, 0.05f);
  write_bytes(path, triangle_file_bytes(m, "", vol_geom_item(kGeom)));
  testing::internal::CaptureStderr();
  Surf s{kiv_load_surface(path.c_str(), nullptr)};
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(VESKV_SPACE_SURFACE, s->type);
  EXPECT_EQ(VESKV_COORD_MRI, s->coord_frame);
  EXPECT_EQ(-1, s->id);
  EXPECT_EQ(162, s->np);
  EXPECT_EQ(320, s->ntri);
  EXPECT_EQ(162, s->nuse);
  ASSERT_NE(nullptr, s->val);
  EXPECT_EQ(nullptr, s->curv);
  for (int k = 0; k < s->np; ++k) {
    EXPECT_EQ(1, s->inuse[k]);
    EXPECT_EQ(k, s->vertno[k]);
    EXPECT_EQ(0.0f, s->val[k]);
    // Outward unit normals and full neighbour rows.
    const float* r = s->rr[k];
    const float* n = s->nn[k];
    // Every vertex lies at radius 0.05 m and the normals are unit length, so r . n / 0.05 is the
    // cosine between position and normal. It is near 1 only when the normal points outward.
    EXPECT_GT((r[0] * n[0] + r[1] * n[1] + r[2] * n[2]) / 0.05f, 0.99f);
    // On a closed surface, each vertex has as many triangles as neighbours.
    EXPECT_EQ(s->nneighbor_tri[k], s->nneighbor_vert[k]);
  }
  ASSERT_NE(nullptr, s->vxm_tags);
  ASSERT_NE(nullptr, s->vol_geom);
  EXPECT_EQ(256, s->vol_geom->width);
  // The geometry is printed after the progress lines.
  EXPECT_NE(std::string::npos, err.find("distances done]\n" + kGeom));
  // Output must start with the banner, followed directly by the normals progress line of the full
  // geometry step.
  EXPECT_EQ(0u, err.find("Triangle file :  nvert = 162 ntri = 320\n\tTriangle and vertex normals"));
}

TEST(SurfaceIo, LoadSurfaceVariants) {
  TempDir dir;
  const std::string surf = dir.file("s.tri");
  const std::string curv = dir.file("s.curv");
  write_bytes(surf, triangle_file_bytes(tetrahedron()));

  // No tags: no geometry record and nothing printed for it.
  testing::internal::CaptureStderr();
  Surf plain{kiv_load_surface(surf.c_str(), nullptr)};
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ(nullptr, plain->vxm_tags);
  EXPECT_EQ(nullptr, plain->vol_geom);
  EXPECT_EQ(std::string::npos, err.find("valid ="));

  // Four values match the four tetrahedron vertices and are stored in order.
  write_bytes(curv, curvature_file_bytes({1, 2, 3, 4}, true));
  testing::internal::CaptureStderr();
  Surf with_curv{kiv_load_surface(surf.c_str(), curv.c_str())};
  testing::internal::GetCapturedStderr();
  ASSERT_NE(nullptr, with_curv);
  ASSERT_NE(nullptr, with_curv->curv);
  EXPECT_FLOAT_EQ(4.0f, with_curv->curv[3]);

  // Three values no longer match the vertex count, so the load is refused after both files are
  // read.
  write_bytes(curv, curvature_file_bytes({1, 2, 3}, true));
  err_clear_error();
  testing::internal::CaptureStderr();
  Surf wrong{kiv_load_surface(surf.c_str(), curv.c_str())};
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(nullptr, wrong);
  EXPECT_STREQ("Incorrect number of vertices in the curvature file.", err_get_error());

  // Without the full geometry: normals from the triangles, no neighbours.
  testing::internal::CaptureStderr();
  Surf light{kiv_load_surface_geom(surf.c_str(), nullptr, 0, 1)};
  // With add_geometry 0 and check 1, only the banner is expected, with no progress lines after it.
  EXPECT_EQ("Triangle file :  nvert = 4 ntri = 4\n", testing::internal::GetCapturedStderr());
  ASSERT_NE(nullptr, light);
  EXPECT_EQ(nullptr, light->neighbor_vert);
  ASSERT_NE(nullptr, light->tris);
  // Vertex 0 has the normal (1, 1, 1) / sqrt(3), so its x component times sqrt(3) is 1.
  EXPECT_NEAR(1.0f, light->nn[0][0] * std::sqrt(3.0f), 1e-5);
  // All four vertices are selected whatever the geometry mode.
  EXPECT_EQ(4, light->nuse);
}

TEST(SurfaceIo, LoadSurfaceStrictAndTolerant) {
  // An open fan: vertex 0 has three triangles and four neighbours.
  TempDir dir;
  const std::string path = dir.file("fan.tri");
  const Mesh fan{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {-1, 1, 0}},
                 {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}};
  write_bytes(path, triangle_file_bytes(fan));
  err_clear_error();
  testing::internal::CaptureStderr();
  // Both loads share one capture. The strict load leaves its error pending, while the tolerant one
  // prints a warning and succeeds.
  Surf strict{kiv_load_surface(path.c_str(), nullptr)};
  Surf tolerant{kiv_load_surface(path.c_str(), nullptr, 1)};
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(nullptr, strict);
  EXPECT_STREQ("Too many neighbors for vertex 0.", err_get_error());
  ASSERT_NE(nullptr, tolerant);
  EXPECT_NE(std::string::npos, err.find("\tWarning: Too many neighbors for vertex 0\n"));
}
