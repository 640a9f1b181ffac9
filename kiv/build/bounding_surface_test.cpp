// The three bounding-surface roads, called directly and through the built
// tool: what each prints, what it delivers, and bad input refused with
// status 1, a message naming the file and no output file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/roads.h"
#include "kiv/io/bounding_surface.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"

using namespace testing_support;

namespace {

using Surf = Owned<kivSurface, kiv_free_source_space>;

// Pairs the loaded surface with everything the call printed to stderr, so a test can check the
// printed lines and the record together.
struct Loaded {
  Surf s;
  std::string err;
};

// The road of a BEM file, else of a Brellix surface, else of the sphere.
Loaded load(const char* bem, const char* surf, const float r0[3] = nullptr, float rad = 0.09f) {
  // A null `r0` leaves the origin at zero; only the sphere road uses the origin and radius, so the
  // file roads pass these defaults.
  float origin[3] = {0.0f, 0.0f, 0.0f};
  for (int c = 0; c < 3 && r0; ++c)
    origin[c] = r0[c];
  // Clearing first means that `err_get_error()` after the call reports this load, not an error
  // left by an earlier test.
  err_clear_error();
  testing::internal::CaptureStderr();
  Surf s{kiv_load_bounding_surface(bem, surf, origin, rad)};
  return {std::move(s), testing::internal::GetCapturedStderr()};
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Sets an environment variable for one scope and restores it after.
class ScopedEnv {
public:
  // The old value is saved before it is changed so that the destructor can put back exactly what
  // was there, including that the variable was absent.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old, had_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

private:
  std::string name_, old_;
  bool had_ = false;
};

// Surfaces with ids 4, 3 and 1 and radii 0.02 m times the id: 0.08, 0.06 and 0.02 m, all 42-node
// icospheres of level 1.
BemFile three_surfaces() {
  BemFile f;
  for (int id : {4, 3, 1}) {
    BemSurface b;
    b.mesh = make_icosphere(1, 0.02f * static_cast<float>(id));
    b.id = id;
    f.surfaces.push_back(b);
  }
  return f;
}

} // namespace

TEST(BoundingSurface, InnerSkullOfABemFile) {
  TempDir dir;
  const std::string path = dir.file("bem.vsk");
  write_bem_file(path, three_surfaces());
  Loaded l = load(path.c_str(), nullptr);
  ASSERT_NE(nullptr, l.s) << err_get_error();
  // 42 nodes is the level-1 icosphere, so the loader reports the id-1 surface, not the first one
  // in the file.
  EXPECT_EQ("Loaded inner skull from " + path + " (42 nodes)\n", l.err);
  EXPECT_EQ(1, l.s->id);
  const float* r = l.s->rr[0]; // the smallest of the three spheres
  // The inner skull is the id-1 sphere, so every vertex lies 0.02 m (0.02 × 1) from the origin.
  EXPECT_NEAR(0.02f, std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]), 1e-7f);
  ASSERT_NE(nullptr, l.s->tris); // triangle records for the inside test
  // The BEM road leaves the vertex neighbours unset, while the Brellix road below fills them.
  EXPECT_EQ(nullptr, l.s->neighbor_vert);
}

TEST(BoundingSurface, BrellixSurface) {
  TempDir dir;
  const std::string path = dir.file("inner.tri");
  write_bytes(path, triangle_file_bytes(make_icosphere(2, 0.07f)));
  Loaded l = load(nullptr, path.c_str());
  ASSERT_NE(nullptr, l.s) << err_get_error();
  // The Brellix road may print other lines first, so only the ending of the captured text is
  // compared.
  EXPECT_TRUE(ends_with(l.err, "Loaded bounding surface from " + path + " (162 nodes)\n")) << l.err;
  ASSERT_NE(nullptr, l.s->neighbor_vert);
}

TEST(BoundingSurface, SphereFromTheIcosahedron) {
  // The sphere is made from an icosahedron file under the install tree that KIV_ROOT names; the
  // next test shows the path share/kiv/icos.vsk.
  ScopedEnv root("KIV_ROOT", build_root().c_str());
  const float r0[3] = {0.01f, -0.02f, 0.03f};
  Loaded l = load(nullptr, nullptr, r0, 0.07f);
  ASSERT_NE(nullptr, l.s) << err_get_error();
  EXPECT_EQ(0u, l.err.find("Setting up the sphere...\n\tTriangle and vertex normals"));
  EXPECT_EQ(std::string::npos, l.err.find("Loaded"));
  EXPECT_EQ(std::string::npos, l.err.find("Warning"));
  // 642 points, each checked to lie 0.07 m from r0 after the projection.
  ASSERT_EQ(642, l.s->np);
  for (int k = 0; k < l.s->np; ++k) {
    const float* r = l.s->rr[k];
    const float d[3] = {r[0] - r0[0], r[1] - r0[1], r[2] - r0[2]};
    EXPECT_NEAR(0.07f, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 1e-6f) << k;
    // Normals recomputed after the projection: outward from the new centre.
    const float* n = l.s->nn[k];
    // For a unit normal, a cosine above 0.99 with the radial direction keeps it within about 8
    // degrees of pointing straight outward.
    EXPECT_GT((d[0] * n[0] + d[1] * n[1] + d[2] * n[2]) / 0.07f, 0.99f) << k;
  }
  for (int j = 0; j < 3; ++j)
    EXPECT_NEAR(r0[j], l.s->cm[j], 1e-6f);
  // The triangles point at the moved vertices.
  EXPECT_EQ(l.s->rr[l.s->itris[5][1]], l.s->tris[5].r2);
  EXPECT_NEAR(l.s->tris[5].cent[0],
              (l.s->tris[5].r1[0] + l.s->tris[5].r2[0] + l.s->tris[5].r3[0]) / 3, 1e-7f);
}

// Two failures: no KIV_ROOT at all, then a KIV_ROOT whose tree lacks the icosahedron file.
TEST(BoundingSurface, SphereNeedsTheInstallTree) {
  {
    ScopedEnv root("KIV_ROOT", nullptr);
    Loaded l = load(nullptr, nullptr);
    EXPECT_EQ(nullptr, l.s);
    // Nor is there an install tree above this test program.
    ASSERT_NE(nullptr, err_get_error());
    // `rfind` with position 0 tests only whether the message starts with this text.
    EXPECT_EQ(0u, std::string(err_get_error()).rfind("Environment variable KIV_ROOT not set\n", 0))
        << err_get_error();
  }
  TempDir dir;
  ScopedEnv root("KIV_ROOT", dir.path().c_str());
  Loaded l = load(nullptr, nullptr);
  EXPECT_EQ(nullptr, l.s);
  EXPECT_EQ(dir.path() + "/share/kiv/icos.vsk : No such file or directory",
            std::string(err_get_error()));
}

// The same two bytes go to both file roads; neither may print a "Loaded" line, and each must leave
// an error pending.
TEST(BoundingSurface, FailuresPrintNoLoadedLine) {
  TempDir dir;
  const std::string path = dir.file("bad");
  write_bytes(path, {0xFF, 0xFF});
  for (bool bem : {true, false}) {
    SCOPED_TRACE(bem);
    Loaded l = bem ? load(path.c_str(), nullptr) : load(nullptr, path.c_str());
    EXPECT_EQ(nullptr, l.s);
    EXPECT_EQ(std::string::npos, l.err.find("Loaded"));
    EXPECT_NE(nullptr, err_get_error());
  }
}

TEST(BoundingSurface, ToolRefusesBadSurfaces) {
  TempDir dir;
  Mesh beyond = make_icosphere(1, 0.05f);
  // Index 42 is one past the last of the 42 vertices, which the message reports as "42 (max 42)".
  beyond.tris[7][2] = static_cast<int>(beyond.verts.size());
  QuadMesh quads;
  quads.verts = {{0, 0, 0}, {0.01f, 0, 0}, {0, 0.01f, 0}};
  // Vertex 9 of a mesh with only three vertices.
  quads.quads = {{0, 1, 2, 9}};
  Bytes huge = triangle_file_bytes(make_icosphere(0, 0.05f));
  // A vertex count of 16777228 cannot fit in a level-0 file, so the reader must refuse it before
  // reading.
  huge[5] = 0x01; // nvert 0x0100000C
  BemSurface bad_tri;
  bad_tri.mesh = make_icosphere(1, 0.05f);
  // Triangle index 3 is reported as "triangle 4", so the message counts triangles from one.
  bad_tri.mesh.tris[3][0] = 42; // written as 43 with 42 nodes
  BemSurface bad_count;
  bad_count.mesh = make_icosphere(1, 0.05f);
  // A level-1 icosphere has 80 triangles, so a stated count of 81 disagrees with the 80 × 3
  // matrix.
  bad_count.ntri = 81;
  struct Case {
    const char* name;
    const char* option;
    std::string file;
    Bytes bytes; // Brellix file bytes (when no BEM surface)
    std::vector<BemSurface> bem;
    std::string message; // "%s" stands for the file
  };
  // The last case keeps only the id-4 surface, so the file has no id-1 inner skull to find.
  const Case cases[] = {
      {"triangle vertex number beyond the vertices",
       "--surf",
       "a.tri",
       triangle_file_bytes(beyond),
       {},
       "Illegal vertex number 42 (max 42)."},
      {"quadrilateral vertex number beyond the vertices",
       "--surf",
       "b.quad",
       quad_file_bytes(QuadFormat::kFloat, quads),
       {},
       "Illegal vertex number 9 (max 3) in quadrilateral file %s."},
      {"vertex count beyond the file",
       "--surf",
       "c.tri",
       huge,
       {},
       "Vertex and triangle counts (nvert = 16777228 ntri = 20) in %s are negative or do not fit "
       "in the file."},
      {"bad magic",
       "--surf",
       "d.tri",
       {0xFF, 0xFF, 0xFC, 0, 0},
       {},
       "Bad magic in %s (fffffc vs fffffe)"},
      {"BEM triangle beyond the nodes",
       "--bem",
       "e.vsk",
       {},
       {bad_tri},
       "Illegal vertex number 43 in triangle 4 of %s (nnode = 42)"},
      {"BEM triangle count against the matrix",
       "--bem",
       "f.vsk",
       {},
       {bad_count},
       "Triangle matrix of 80 x 3 in %s does not match the count 81"},
      {"no inner skull",
       "--bem",
       "g.vsk",
       {},
       {three_surfaces().surfaces[0]},
       "Desired surface not found in %s"},
  };
  // Each case writes either raw Brellix bytes or a BEM file, runs the tool with an output name,
  // and expects status 1, nothing on stdout, the message at the end of stderr, and no output file
  // left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.file);
    if (c.bem.empty())
      write_bytes(path, c.bytes);
    else
      write_bem_file(path, BemFile{c.bem});
    const std::string out = dir.file(std::string(c.file) + ".src.vsk");
    const RunResult r = run_tool({c.option, path, "--src", out});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    std::string msg = c.message;
    // Only the first "%s" is replaced; each message holds at most one.
    if (const auto at = msg.find("%s"); at != std::string::npos)
      msg.replace(at, 2, path);
    EXPECT_TRUE(ends_with(r.err, msg + "\n")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Loaded"));
    EXPECT_FALSE(file_exists(out));
  }
}

TEST(BoundingSurface, ToolPrintsTheLoadedLines) {
  TempDir dir;
  const std::string tri = dir.file("inner.tri");
  write_bytes(tri, triangle_file_bytes(make_icosphere(2, 0.06f)));
  const std::string bem = dir.file("bem.vsk");
  write_bem_file(bem, three_surfaces());
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--surf", tri}, "Loaded bounding surface from " + tri + " (162 nodes)\n"},
      {{"--bem", bem}, "Loaded inner skull from " + bem + " (42 nodes)\n"},
      {{"--rad", "60"}, "Setting up the sphere...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = c.args;
    // Every case uses the same 20 mm grid and output file; the third case gives neither --surf nor
    // --bem, so the tool takes the sphere road.
    args.insert(args.end(), {"--grid", "20", "--src", dir.file("out.vsk")});
    const RunResult r = run_tool(args);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.line)) << r.err;
  }
}
