// BEM surfaces: choice by id, frame and conductivity rules, normals with and
// without the full geometry, and the refusals (counts that disagree with
// the matrices, vertex numbers outside the nodes, missing tags and blocks).
#include "kiv/io/bem_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/bem_write.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"
#include "tests/support/vesk_fixtures.h"
#include "vesk/vesk.h"

using namespace testing_support;

namespace {

using Surf = Owned<kivSurface, kiv_free_source_space>;

// A regular tetrahedron of `size` metres, counter-clockwise from outside.
Mesh tetrahedron(float size) {
  // Each coordinate is plus or minus `size`, so rr[0][0] equals `size` and the tests use it to
  // tell which block was read. Each vertex lies on three of the four triangles.
  return {{{size, size, size}, {size, -size, -size}, {-size, size, -size}, {-size, -size, size}},
          {{0, 2, 3}, {0, 1, 2}, {0, 3, 1}, {1, 3, 2}}};
}

BemSurface surface(int id, float size) {
  BemSurface b;
  b.mesh = tetrahedron(size);
  b.id = id;
  return b;
}

// Clears the pending error first, so err_get_error afterwards reports only this call, and drops
// whatever the reader prints to stderr. strict = false passes tolerant = 1, which matters only
// when the full geometry is asked for.
Surf read(const std::string& path, int which, int add_geometry = 0, float* sigma = nullptr,
          bool strict = true) {
  err_clear_error();
  testing::internal::CaptureStderr();
  Surf s{kiv_read_bem_surface(path.c_str(), which, add_geometry, sigma, strict ? 0 : 1)};
  testing::internal::GetCapturedStderr();
  return s;
}

} // namespace

TEST(BemIo, SurfaceChoiceById) {
  TempDir dir;
  const std::string path = dir.file("bem.vsk");
  write_bem_file(path, {{surface(4, 0.04f), surface(3, 0.03f), surface(1, 0.01f)}});
  struct Case {
    int which;
    float size; // 0: not found
    int id;
  };
  // Ids sit in the file as 4, 3, 1. which = -1 takes the first block (size 0.04), and the record's
  // id is `which` itself (-1), not the id stored in the file. Id 5 matches no block, so the reader
  // fails with the not-found error.
  const Case cases[] = {{1, 0.01f, 1}, {3, 0.03f, 3}, {-1, 0.04f, -1}, {5, 0.0f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    Surf s = read(path, c.which);
    if (c.size == 0.0f) {
      EXPECT_EQ(nullptr, s);
      EXPECT_EQ(with_name("Desired surface not found in %s", path), err_get_error());
      continue;
    }
    ASSERT_NE(nullptr, s);
    EXPECT_FLOAT_EQ(c.size, s->rr[0][0]);
    EXPECT_EQ(c.id, s->id);
    EXPECT_EQ(4, s->np);
    EXPECT_EQ(4, s->ntri);
    EXPECT_EQ(4, s->nuse);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(1, s->inuse[k]);
      EXPECT_EQ(k, s->vertno[k]);
    }
    // File triangles count from 1; in memory from 0.
    EXPECT_EQ(0, s->itris[0][0]);
    EXPECT_EQ(2, s->itris[0][1]);
    EXPECT_EQ(3, s->itris[0][2]);
    EXPECT_EQ(nullptr, s->curv);
    EXPECT_EQ(nullptr, s->val);
  }
}

// The first block has no id tag, so choose_surface passes over it when asked for id 1, even though
// its id field is 1, and returns the second block (0.01). Asked for the first block (which < 0),
// it takes the untagged block (0.02).
TEST(BemIo, BlocksWithoutIdArePassedOver) {
  TempDir dir;
  const std::string path = dir.file("bem.vsk");
  BemSurface no_id = surface(1, 0.02f);
  no_id.id_tag = false;
  write_bem_file(path, {{no_id, surface(1, 0.01f)}});
  Surf s = read(path, 1);
  ASSERT_NE(nullptr, s);
  EXPECT_FLOAT_EQ(0.01f, s->rr[0][0]);
  Surf first = read(path, -1);
  ASSERT_NE(nullptr, first);
  EXPECT_FLOAT_EQ(0.02f, first->rr[0][0]);
}

TEST(BemIo, CoordinateFrames) {
  struct Case {
    const char* name;
    bool bem_tag;
    int bem_frame;
    bool surf_tag;
    int surf_frame;
    int expected;
  };
  // The reader stores the BEM block's frame first and lets the surface block overwrite it, so BEM
  // 5 with surface 4 gives 4. With no tag anywhere the reader's default frame remains, which the
  // last case expects to be 5.
  const Case cases[] = {
      {"surface frame beats the BEM frame", true, 5, true, 4, 4},
      {"BEM frame when the surface has none", true, 4, false, 0, 4},
      {"neither tag anywhere", false, 0, false, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("bem.vsk");
    BemSurface b = surface(1, 0.01f);
    b.frame_tag = c.surf_tag;
    b.frame = c.surf_frame;
    BemFile f{{b}, c.bem_tag, c.bem_frame};
    write_bem_file(path, f);
    Surf s = read(path, 1);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(c.expected, s->coord_frame);
  }
}

TEST(BemIo, Conductivity) {
  TempDir dir;
  const std::string path = dir.file("bem.vsk");
  BemSurface with = surface(2, 0.01f);
  with.sigma = 0.33f;
  write_bem_file(path, {{surface(1, 0.01f), with}});
  // sigma starts at 0 so that the first read visibly sets it. Block 1 has no conductivity tag, so
  // the reader reports its default of -1.
  float sigma = 0.0f;
  Surf a = read(path, 1, 0, &sigma);
  ASSERT_NE(nullptr, a);
  EXPECT_FLOAT_EQ(-1.0f, sigma);
  Surf b = read(path, 2, 0, &sigma);
  ASSERT_NE(nullptr, b);
  EXPECT_FLOAT_EQ(0.33f, sigma);
}

TEST(BemIo, NormalsWithoutFullGeometry) {
  TempDir dir;
  const std::string path = dir.file("bem.vsk");
  BemSurface stored = surface(2, 0.01f);
  // The lengths are 2 and the square root of 3, not 1, so any rescaling of these stored normals
  // would show.
  stored.normals = {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}, {1, 1, 1}};
  BemSurface moved = surface(1, 0.01f);
  // The vertex x values become 0.05, 0.01, -0.01 and -0.01, with mean 0.01. The untouched
  // tetrahedron's mean is 0, so cm[0] == 0.01 shows that the centre was computed.
  moved.mesh.verts[0][0] = 0.05f;
  write_bem_file(path, {{moved, stored}});

  // No normals in the file: unit normals from the triangles, and the centre.
  Surf s = read(path, 1);
  ASSERT_NE(nullptr, s);
  ASSERT_NE(nullptr, s->tris);
  EXPECT_FLOAT_EQ(0.01f, s->cm[0]);
  for (int k = 0; k < 4; ++k) {
    const float* n = s->nn[k];
    EXPECT_NEAR(1.0f, std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1e-6);
  }
  EXPECT_EQ(nullptr, s->neighbor_vert);

  // Normals in the file stay exactly as stored; the centre is not computed.
  Surf t = read(path, 2);
  ASSERT_NE(nullptr, t);
  ASSERT_NE(nullptr, t->tris);
  EXPECT_FLOAT_EQ(2.0f, t->nn[0][0]);
  EXPECT_FLOAT_EQ(1.0f, t->nn[3][2]);
  for (float c : t->cm)
    EXPECT_EQ(0.0f, c);
}

TEST(BemIo, FullGeometry) {
  TempDir dir;
  const std::string path = dir.file("bem.vsk");
  BemSurface stored = surface(2, 0.01f);
  stored.normals = {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}, {1, 1, 1}};
  // An open fan: too many neighbours for vertex 0.
  BemSurface fan;
  fan.id = 3;
  // Vertex 0 touches vertices 1 to 4 but only three triangles, so the fan is not closed around it.
  fan.mesh = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {-1, 1, 0}},
              {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}};
  write_bem_file(path, {{surface(1, 0.01f), stored, fan}});

  // With add_geometry = 1 and no stored normals, the full geometry computes them. Vertex 0 of the
  // tetrahedron has 3 neighbours and its normal points along (1, 1, 1), so x times the square root
  // of 3 is about 1.
  Surf s = read(path, 1, 1);
  ASSERT_NE(nullptr, s);
  ASSERT_NE(nullptr, s->neighbor_vert);
  EXPECT_EQ(3, s->nneighbor_vert[0]);
  EXPECT_NEAR(1.0f, s->nn[0][0] * std::sqrt(3.0f), 1e-5);

  // Stored normals are normalised, not recomputed.
  Surf t = read(path, 2, 1);
  ASSERT_NE(nullptr, t);
  EXPECT_FLOAT_EQ(1.0f, t->nn[0][0]);
  EXPECT_FLOAT_EQ(1.0f, t->nn[1][1]);

  // Strict reading (tolerant 0) refuses the fan, while the same read with tolerant 1 returns a
  // record.
  EXPECT_EQ(nullptr, read(path, 3, 1));
  EXPECT_STREQ("Too many neighbors for vertex 0.", err_get_error());
  EXPECT_NE(nullptr, read(path, 3, 1, nullptr, false));
}

TEST(BemIo, Refusals) {
  struct Case {
    const char* name;
    BemSurface surf;
    std::string err;
  };
  // The reader checks each matrix's rows against its count tag and reports the stored size first.
  // Five nodes counted but four stored gives "Node matrix of 4 x 3 ... count 5".
  BemSurface more_nodes = surface(1, 0.01f);
  more_nodes.nnode = 5;
  BemSurface fewer_tris = surface(1, 0.01f);
  fewer_tris.ntri = 3;
  BemSurface short_normals = surface(1, 0.01f);
  short_normals.normals = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // Vertex numbers are checked only after every matrix passes. Triangle numbers in the messages
  // count from 1, so tris[2] is reported as triangle 3.
  BemSurface beyond = surface(1, 0.01f);
  beyond.mesh.tris[2][1] = 4; // written as 5 with 4 nodes
  BemSurface zero = surface(1, 0.01f);
  zero.mesh.tris[1][0] = -1; // written as 0
  BemSurface negative = surface(1, 0.01f);
  // A negative count fails the same row check, before any vertex arrays are allocated.
  negative.nnode = -4;
  const Case cases[] = {
      {"node count larger than the node matrix", more_nodes,
       "Node matrix of 4 x 3 in %s does not match the count 5"},
      {"triangle count smaller than the triangle matrix", fewer_tris,
       "Triangle matrix of 4 x 3 in %s does not match the count 3"},
      {"normal matrix shorter than the nodes", short_normals,
       "Normal matrix of 3 x 3 in %s does not match the count 4"},
      {"vertex number beyond the nodes", beyond,
       "Illegal vertex number 5 in triangle 3 of %s (nnode = 4)"},
      {"vertex number 0", zero, "Illegal vertex number 0 in triangle 2 of %s (nnode = 4)"},
      {"negative node count", negative, "Node matrix of 4 x 3 in %s does not match the count -4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("bad.vsk");
    write_bem_file(path, {{c.surf}});
    EXPECT_EQ(nullptr, read(path, 1));
    EXPECT_EQ(with_name(c.err, path), err_get_error());
  }
}

TEST(BemIo, MissingPieces) {
  TempDir dir;
  // A tagged file without any BEM surface.
  const std::string other = dir.file("other.vsk");
  // This file holds no VESKB_BEM_SURF block, so the reader stops before any choice by id.
  write_bytes(other, small_vesk_file().bytes());
  EXPECT_EQ(nullptr, read(other, 1));
  EXPECT_EQ(with_name("No BEM surfaces found in %s", other), err_get_error());

  // A surface block without its node count.
  const std::string partial = dir.file("partial.vsk");
  {
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    ASSERT_NE(nullptr, out);
    vesk_start_file(out);
    vesk_start_block(out, VESKB_BEM);
    vesk_start_block(out, VESKB_BEM_SURF);
    vesk_write_int_tag(out, VESK_SURF_ID, 1);
    vesk_write_int_tag(out, VESK_SURF_NTRI, 0);
    vesk_end_block(out, VESKB_BEM_SURF);
    vesk_end_block(out, VESKB_BEM);
    vesk_end_file(out);
    std::fclose(out);
  }
  // The reader adds no message of its own for a missing count; the pending error names the tag
  // that could not be found.
  EXPECT_EQ(nullptr, read(partial, 1));
  char want[128];
  std::snprintf(want, sizeof want, "Desired tag (%s [%d]) not found",
                vesk_get_tag_explanation(VESK_SURF_NNODE), VESK_SURF_NNODE);
  EXPECT_STREQ(want, err_get_error());

  const std::string junk = dir.file("junk.vsk");
  // Bytes that do not form a tagged file are refused when the file is opened.
  write_bytes(junk, Bytes(10, 0));
  EXPECT_EQ(nullptr, read(junk, 1));
  EXPECT_EQ(with_name("File %s does not start properly!", junk), err_get_error());

  EXPECT_EQ(nullptr, read(dir.file("none.vsk"), 1));
  EXPECT_EQ(dir.file("none.vsk") + " : No such file or directory", err_get_error());
}

// fopen fails in a directory that does not exist. The writer then tries to remove the name, and
// the error from the failed open is what stays pending.
TEST(BemIo, WriterRemovesAFailedFile) {
  Surf s{kiv_new_source_space(0)};
  const kivSurface* surfs[] = {s.get()};
  err_clear_error();
  EXPECT_EQ(-1, kiv_write_bem_surfaces("/nonexistent/dir/x.vsk", surfs, 1, nullptr));
  EXPECT_EQ(std::string("/nonexistent/dir/x.vsk : No such file or directory"), err_get_error());
}
