// Every road of the tool end to end: the built binary makes a source space
// from a sphere, a BEM inner skull, Brellix triangle and quadrilateral
// surfaces and position files; the reports carry the right numbers and the
// written file, read back, keeps the grid invariants and the environment
// record. Failures end with status 1, the exact message and no new file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/owned.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"
#include "vesk/vesk.h"

using namespace testing_support;

namespace {

// The number that starts the line ending in `tail`; -1 when there is none.
int number_before(const std::string& err, const std::string& tail) {
  // Only the first occurrence of the tail counts. A line that does not begin with a number, after
  // any blanks, gives 0 from atoi rather than -1.
  const auto at = err.find(tail);
  if (at == std::string::npos)
    return -1;
  // Searching back from the tail's own position finds the newline that opens its line. Without
  // one, the line is the first of the text and reading starts at offset 0; for example "\n 343
  // sources remaining after" gives 343.
  const auto start = err.rfind('\n', at);
  return std::atoi(err.c_str() + (start == std::string::npos ? 0 : start + 1));
}

std::string last_line(const std::string& err) {
  std::string s = err;
  // Only one trailing newline is dropped, so "a\nWrote x\n" gives "Wrote x", while text ending in
  // an empty line gives "".
  if (!s.empty() && s.back() == '\n')
    s.pop_back();
  const auto nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

// Distance from c, or from the origin when c is null, summed in double; positions are in metres,
// so callers compare against values such as 0.09 for 90 mm.
double norm(const float* r, const float* c = nullptr) {
  double sum = 0;
  for (int j = 0; j < 3; ++j) {
    const double d = double{r[j]} - (c ? double{c[j]} : 0.0);
    sum += d * d;
  }
  return std::sqrt(sum);
}

// The text of the first tag of `kind` in the file.
std::string string_tag(const std::string& path, int kind) {
  // The file is opened anew for the first entry of the wanted kind. Failing to open it or read
  // that tag gives "", the same as having no such tag.
  for (const veskDirEntry& e : scan_tags(path)) {
    if (e.kind != kind)
      continue;
    Owned<veskFile, vesk_close> f{vesk_open(path.c_str())};
    veskTag tag{};
    if (!f || vesk_read_this_tag(f->fd, e.pos, &tag) < 0)
      return "";
    // Exactly size bytes are copied, so the tag needs no terminating zero; its data is then
    // released with free.
    std::string text(static_cast<const char*>(tag.data), static_cast<std::size_t>(tag.size));
    std::free(tag.data);
    return text;
  }
  return "";
}

// The cube [-33, 33] mm as six quadrilaterals, counter-clockwise from outside.
QuadMesh cube_quads() {
  // Bits 0, 1 and 2 of k choose the sign of x, y and z. For example, k = 5 (binary 101) is (h, -h,
  // h), so each face lists the four corners that share one fixed bit.
  QuadMesh q;
  const float h = 0.033f;
  for (int k = 0; k < 8; ++k)
    q.verts.push_back({k & 1 ? h : -h, k & 2 ? h : -h, k & 4 ? h : -h});
  q.quads = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  return q;
}

// Every test gets a fresh temporary directory. Each run writes to the same src.vsk in it, so a
// later run in one test replaces the earlier file and read_back sees only the latest.
class VolumeRoads : public ::testing::Test {
protected:
  // The arguments are taken by value because --src is appended. Every run must leave stdout empty,
  // since the tool reports on stderr only.
  RunResult run(std::vector<std::string> args) {
    args.push_back("--src");
    args.push_back(out_);
    RunResult r = run_tool(args);
    EXPECT_EQ("", r.out);
    return r;
  }

  // The one source space of the output file.
  SourceSpace read_back() {
    ReadBack rb = read_source_space_file(out_);
    EXPECT_EQ("", rb.error);
    EXPECT_EQ(1u, rb.spaces.size());
    // Returning null on a wrong count lets the caller's ASSERT_TRUE stop the test instead of
    // indexing a missing space.
    if (rb.spaces.size() != 1)
      return nullptr;
    return std::move(rb.spaces[0]);
  }

  // A volume source space in the selected-only form: every point in use,
  // neighbours renumbered among them.
  void expect_selected_volume(const RunResult& r) {
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Wrote " + out_, last_line(r.err));
    SourceSpace s = read_back();
    ASSERT_TRUE(s);
    EXPECT_EQ(VESKV_SPACE_VOLUME, s->type);
    // The number of points in the file must match the count the report printed, tying the report
    // to what was written.
    EXPECT_EQ(number_before(r.err, " sources remaining after excluding"), s->np);
    EXPECT_EQ(s->np, s->nuse);
    EXPECT_EQ("", selected_neighbor_violation(s.get()));
    // The selected-only form also carries no voxel to surface RAS transformation.
    EXPECT_EQ(nullptr, s->voxel_surf_RAS_t);
  }

  TempDir dir_;
  // dir_ is declared before out_, so it is constructed first and out_ can name a file inside it.
  std::string out_ = dir_.file("src.vsk");
};

} // namespace

TEST_F(VolumeRoads, DefaultSphereAllPoints) {
  const RunResult r = run({"--all"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Setting up the sphere...\n"));
  EXPECT_NE(std::string::npos, r.err.find("Surface fits inside a sphere with radius   90.0 mm\n"));
  EXPECT_NE(std::string::npos, r.err.find("Grid extent:\n\tx =  -95.0 ...   95.0 mm\n"
                                          "\ty =  -95.0 ...   95.0 mm\n"
                                          "\tz =  -95.0 ...   95.0 mm\n"));
  // -95 ... 95 mm in 5 mm steps is 190 / 5 + 1 = 39 points per axis, 59319 in all. With --all, the
  // file keeps every one and marks the remaining ones as in use.
  EXPECT_EQ(39 * 39 * 39, number_before(r.err, " sources before omitting any.\n"));
  const int remaining = number_before(r.err, " sources remaining after excluding the sources "
                                             "outside the surface and less than    5.0 mm inside.");
  EXPECT_GT(remaining, 20000);
  EXPECT_EQ("Wrote " + out_, last_line(r.err));
  SourceSpace s = read_back();
  ASSERT_TRUE(s);
  EXPECT_EQ(39 * 39 * 39, s->np);
  EXPECT_EQ(remaining, s->nuse);
  EXPECT_EQ("", grid_invariant_violation(s.get()));
  EXPECT_EQ(39, s->vol_dims[0]);
  // The first point is the grid's lower corner, -95 mm, in metres.
  EXPECT_FLOAT_EQ(-0.095f, s->rr[0][0]);
  for (int k = 0; k < s->np; ++k) {
    if (s->inuse[k]) {
      ASSERT_LT(norm(s->rr[k]), 0.09) << k;
    }
  }
}

// The same 10 mm grid is made twice. The selected-only file must be the all-points file restricted
// to its in-use points, in the same order and with the same neighbours.
TEST_F(VolumeRoads, SelectedOnlyMatchesAllPoints) {
  const RunResult all = run({"--grid", "10", "--all"});
  ASSERT_EQ(0, all.status) << all.err;
  SourceSpace full = read_back();
  ASSERT_TRUE(full);
  EXPECT_EQ("", grid_invariant_violation(full.get()));
  const RunResult r = run({"--grid", "10"});
  expect_selected_volume(r);
  SourceSpace sel = read_back();
  ASSERT_TRUE(sel);
  // The in-use indices are collected in ascending order, which the binary search below relies on.
  std::vector<int> used;
  for (int k = 0; k < full->np; ++k)
    if (full->inuse[k])
      used.push_back(k);
  ASSERT_EQ(used.size(), static_cast<std::size_t>(sel->np));
  for (int k = 0; k < sel->np; ++k) {
    ASSERT_EQ(full->rr[used[k]][1], sel->rr[k][1]);
    for (int j = 0; j < 26; ++j) {
      const int nb = full->neighbor_vert[used[k]][j];
      // A grid neighbour maps to its rank among the in-use indices; with used = {4, 9, 13},
      // neighbour 9 becomes 1. An absent neighbour (-1) stays -1.
      const int want =
          nb < 0 ? -1
                 : static_cast<int>(std::lower_bound(used.begin(), used.end(), nb) - used.begin());
      ASSERT_EQ(want, sel->neighbor_vert[k][j]) << k << " slot " << j;
    }
  }
}

TEST_F(VolumeRoads, SphereWithOtherOriginAndRadius) {
  const RunResult r = run({"--origin", "12:-21:33", "--rad", "50", "--grid", "10"});
  expect_selected_volume(r);
  EXPECT_NE(std::string::npos, r.err.find("Sphere                : origin at (12.0 -21.0 33.0) mm\n"
                                          "              radius  : 50.0 mm\n"));
  EXPECT_NE(std::string::npos, r.err.find("Surface CM = (  12.0  -21.0   33.0) mm\n"
                                          "Surface fits inside a sphere with radius   50.0 mm\n"));
  EXPECT_NE(std::string::npos, r.err.find("Grid extent:\n\tx =  -40.0 ...   70.0 mm\n"
                                          "\ty =  -80.0 ...   30.0 mm\n"
                                          "\tz =  -20.0 ...   90.0 mm\n"));
  // Each axis spans 110 mm at 10 mm, which is 12 points, 1728 in all before any are omitted.
  EXPECT_EQ(12 * 12 * 12, number_before(r.err, " sources before omitting any."));
  SourceSpace s = read_back();
  ASSERT_TRUE(s);
  const float origin[3] = {0.012f, -0.021f, 0.033f};
  // Every kept point lies within the 50 mm radius of the moved origin, measured in metres.
  for (int k = 0; k < s->np; ++k)
    ASSERT_LT(norm(s->rr[k], origin), 0.050) << k;
}

TEST_F(VolumeRoads, ExcludeAndMindist) {
  const RunResult plain = run({"--grid", "10"});
  ASSERT_EQ(0, plain.status) << plain.err;
  // The plain count is the baseline that the run with --mindist 0 must exceed.
  const int plain_count = number_before(plain.err, " sources remaining after");

  const RunResult excl = run({"--grid", "10", "--exclude", "30"});
  expect_selected_volume(excl);
  EXPECT_NE(std::string::npos, excl.err.find("Exclude               : 30.0 mm\n"));
  EXPECT_LT(number_before(excl.err, " sources after omitting infeasible sources."),
            number_before(plain.err, " sources after omitting infeasible sources."));
  SourceSpace s = read_back();
  ASSERT_TRUE(s);
  for (int k = 0; k < s->np; ++k)
    ASSERT_GE(norm(s->rr[k]), 0.030 - 1e-6) << k;

  const RunResult nomin = run({"--grid", "10", "--mindist", "0"});
  expect_selected_volume(nomin);
  EXPECT_NE(std::string::npos, nomin.err.find("mindist               : 0.0 mm\n"));
  EXPECT_NE(std::string::npos, nomin.err.find("inside the bounding surface  (will take a few...)"));
  // With mindist 0 no distance-limit step may be reported at all.
  EXPECT_EQ(std::string::npos, nomin.err.find("distance limit"));
  EXPECT_NE(std::string::npos, nomin.err.find("and less than    0.0 mm inside.\n"));
  EXPECT_GT(number_before(nomin.err, " sources remaining after"), plain_count);
}

TEST_F(VolumeRoads, EnvironmentRecordIsTheFirstItem) {
  const RunResult r = run({"--grid", "15"});
  ASSERT_EQ(0, r.status) << r.err;
  const std::vector<int> kinds = tag_kinds(out_);
  const std::vector<int> head = {
      VESK_FILE_ID,  VESK_DIR_POINTER, VESK_FREE_LIST,    VESK_BLOCK_START, VESK_BLOCK_START,
      VESK_BLOCK_ID, VESK_WORKING_DIR, VESK_COMMAND_LINE, VESK_BLOCK_END,   VESK_BLOCK_START};
  // Checking the size first keeps the ten-element slice below within the vector.
  ASSERT_GE(kinds.size(), head.size());
  EXPECT_EQ(head, std::vector<int>(kinds.begin(), kinds.begin() + 10));
  EXPECT_EQ("kiv_volume_source_space --grid 15 --src " + out_, string_tag(out_, VESK_COMMAND_LINE));
  // The recorded working directory must be the test's own, which the tool's run inherits.
  EXPECT_EQ(std::filesystem::current_path().string(), string_tag(out_, VESK_WORKING_DIR));
  // The inspector shows the same: the environment block (358) nested one
  // level inside the top-level block (350), and no directory.
  const RunResult show = run_vesk_show({out_});
  ASSERT_EQ(0, show.status) << show.err;
  std::vector<std::string> lines;
  // The output is split at newlines; a final piece without a newline is not kept.
  for (std::size_t at = 0, nl; (nl = show.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(show.out.substr(at, nl - at));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ("# " + out_, lines[0]);
  EXPECT_EQ("  104  {", lines[4].substr(8, 8));
  EXPECT_TRUE(lines[4].ends_with("  350 (source spaces)")) << lines[4];
  EXPECT_EQ("    104  {", lines[5].substr(8, 10));
  EXPECT_TRUE(lines[5].ends_with("  358 (environment)")) << lines[5];
  EXPECT_NE(std::string::npos, run_vesk_show({"--dir", out_}).out.find("# no directory\n"));
  // The finished file has no directory: the pointer reads -1.
  const std::vector<unsigned char> bytes = read_bytes(out_);
  ASSERT_GT(bytes.size(), 56u);
  EXPECT_TRUE(std::all_of(bytes.begin() + 52, bytes.begin() + 56,
                          [](unsigned char b) { return b == 0xFF; }));
}

// The outer surface (id 4, 90 mm) comes first in the file. The 70 mm radius in the report shows
// that the tool took the inner one (id 1), not simply the first.
TEST_F(VolumeRoads, BemInnerSkull) {
  BemFile bem;
  BemSurface outer;
  outer.mesh = make_icosphere(2, 0.09f);
  outer.id = 4;
  BemSurface inner;
  inner.mesh = make_icosphere(3, 0.07f);
  inner.id = 1;
  bem.surfaces = {outer, inner};
  const std::string path = dir_.file("head-bem.vsk");
  write_bem_file(path, bem);
  const RunResult r = run({"--bem", path, "--grid", "10"});
  expect_selected_volume(r);
  EXPECT_NE(std::string::npos, r.err.find("BEM file              : " + path + "\n"));
  EXPECT_NE(std::string::npos, r.err.find("Loaded inner skull from " + path + " (" +
                                          std::to_string(inner.mesh.verts.size()) + " nodes)\n"));
  EXPECT_NE(std::string::npos, r.err.find("Surface fits inside a sphere with radius   70.0 mm\n"));
  SourceSpace s = read_back();
  ASSERT_TRUE(s);
  for (int k = 0; k < s->np; ++k)
    ASSERT_LT(norm(s->rr[k]), 0.070) << k;
}

TEST_F(VolumeRoads, BrellixTriangleSurface) {
  const std::string path = dir_.file("lh.white");
  write_bytes(path, triangle_file_bytes(make_icosphere(3, 0.06f), "created for a test"));
  const RunResult r = run({"--surf", path, "--grid", "10", "--all"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Boundary surface file : " + path + "\n"));
  // A level-3 icosphere has 10 * 4^3 + 2 = 642 vertices, the node count the report must give.
  EXPECT_NE(std::string::npos,
            r.err.find("Loaded bounding surface from " + path + " (642 nodes)\n"));
  SourceSpace s = read_back();
  ASSERT_TRUE(s);
  EXPECT_EQ("", grid_invariant_violation(s.get()));
  EXPECT_EQ(number_before(r.err, " sources remaining after"), s->nuse);
  for (int k = 0; k < s->np; ++k) {
    if (s->inuse[k]) {
      ASSERT_LT(norm(s->rr[k]), 0.060) << k;
    }
  }
}

// --surf also takes a quadrilateral file; the cube's eight corners are its nodes.
TEST_F(VolumeRoads, BrellixQuadrilateralSurface) {
  const std::string path = dir_.file("cube.quad");
  write_bytes(path, quad_file_bytes(QuadFormat::kFloat, cube_quads()));
  const RunResult r = run({"--surf", path, "--grid", "10"});
  expect_selected_volume(r);
  EXPECT_NE(std::string::npos, r.err.find("Loaded bounding surface from " + path + " (8 nodes)\n"));
  // Inside the 66 mm cube: 7 x 7 x 7 points, none within 5 mm of a corner.
  EXPECT_EQ(343, number_before(r.err, " sources remaining after"));
  SourceSpace s = read_back();
  ASSERT_TRUE(s);
  // The 7 x 7 x 7 points run from -30 to 30 mm, so no coordinate exceeds 30 mm beyond float slack.
  for (int k = 0; k < s->np; ++k)
    for (int c = 0; c < 3; ++c)
      ASSERT_LE(std::fabs(s->rr[k][c]), 0.0300001f) << k;
}

TEST_F(VolumeRoads, PositionFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> flags;
    int frame;
    std::vector<float> rr, nn; // of the second source
    std::string banner;
  };
  // Positions are read in millimetres unless --meters is given: "-5 0 5" becomes (-0.005, 0,
  // 0.005) m. Three values per line get the normal (0, 0, 1). Six values give a normal that is
  // scaled to unit length, so "0 3 4" (length 5) becomes (0, 0.6, 0.8).
  const Case cases[] = {
      {"three values",
       "10 20 30\n-5 0 5\n",
       {},
       VESKV_COORD_MRI,
       {-0.005f, 0, 0.005f},
       {0, 0, 1},
       "Assuming input in millimeters\nAssuming input in MRI coordinates\n"},
      {"six values",
       "1 2 3 0 0 1\n4 5 6 0 3 4\n",
       {},
       VESKV_COORD_MRI,
       {0.004f, 0.005f, 0.006f},
       {0, 0.6f, 0.8f},
       "Assuming input in millimeters\n"},
      {"meters",
       "0.1 0.2 0.3\n0.01 0.02 0.03\n",
       {"--meters"},
       VESKV_COORD_MRI,
       {0.01f, 0.02f, 0.03f},
       {0, 0, 1},
       "Assuming input in meters\n"},
      {"head",
       "1 2 3\n4 5 6\n",
       {"--head"},
       VESKV_COORD_HEAD,
       {0.004f, 0.005f, 0.006f},
       {0, 0, 1},
       "Assuming input in MEG head coordinates\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // pos.txt and the output are rewritten for each case, so no case sees another's files.
    const std::string pos = dir_.file("pos.txt");
    write_text(pos, c.text);
    std::vector<std::string> args = {"--pos", pos};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = run(args);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Source location file  : " + pos + "\n"));
    EXPECT_NE(std::string::npos, r.err.find(c.banner));
    EXPECT_NE(std::string::npos, r.err.find("\n2 sources\n"));
    EXPECT_EQ("Wrote " + out_, last_line(r.err));
    SourceSpace s = read_back();
    ASSERT_TRUE(s);
    EXPECT_EQ(VESKV_SPACE_DISCRETE, s->type);
    EXPECT_EQ(c.frame, s->coord_frame);
    ASSERT_EQ(2, s->np);
    EXPECT_EQ(2, s->nuse); // all points written with their selection
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(c.rr[j], s->rr[1][j], 1e-7f);
      EXPECT_NEAR(c.nn[j], s->nn[1][j], 1e-6f);
    }
    // Discrete spaces carry no neighbour table.
    EXPECT_EQ(nullptr, s->neighbor_vert);
  }
}

TEST_F(VolumeRoads, FailuresLeaveNoFile) {
  const std::string pos = dir_.file("pos.txt");
  const std::string bad_count = dir_.file("count.txt");
  const std::string zero = dir_.file("zero.txt");
  const std::string not_surface = dir_.file("notes.txt");
  // t1.vxm is named but never written. Its case expects the discrete-space message, and the
  // listing below holds no t1.vxm.
  const std::string mri = dir_.file("t1.vxm");
  write_text(pos, "1 2 3\n");
  write_text(bad_count, "1 2 3\n4 5 6 7\n");
  write_text(zero, "1 2 3 0 0 1\n4 5 6 0 0 0\n");
  write_text(not_surface, "hello, world\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"--pos with --mri",
       {"--pos", pos, "--mri", mri},
       "Cannot make an interpolator for discrete source spaces"},
      {"values not a multiple of 3",
       {"--pos", bad_count},
       "Incorrect number of values in " + bad_count},
      {"zero-length orientation", {"--pos", zero}, "One of the sources has zero length normal."},
      {"not a surface",
       {"--surf", not_surface},
       "Bad magic in " + not_surface + " (68656c vs fffffe)"},
      {"not a BEM file",
       {"--bem", not_surface},
       "File " + not_surface + " does not start properly!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.message, last_line(r.err));
    EXPECT_FALSE(file_exists(out_));
    // Only the four input files may remain: no output and no temporary file.
    EXPECT_EQ((std::vector<std::string>{"count.txt", "notes.txt", "pos.txt", "zero.txt"}),
              listing(dir_.path()));
  }
}

TEST_F(VolumeRoads, FailedRunKeepsTheOldFile) {
  const std::string zero = dir_.file("zero.txt");
  write_text(zero, "1 2 3 0 0 1\n4 5 6 0 0 0\n");
  // The zero and 0xFF bytes make the old content binary, so it is compared byte for byte.
  const std::vector<unsigned char> old = {'k', 'e', 'e', 'p', 0, 0xFF};
  write_bytes(out_, old);
  // The zero-length normal makes the run fail; the existing file must survive unchanged.
  const RunResult r = run({"--pos", zero});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(old, read_bytes(out_));
  // A name that is not a regular file is refused before the work, and no
  // temporary file stays behind.
  std::filesystem::remove(out_);
  // A directory now stands at the output name.
  std::filesystem::create_directory(out_);
  const RunResult d = run({"--grid", "20"});
  EXPECT_EQ(1, d.status);
  EXPECT_EQ(out_ + " is not a regular file", last_line(d.err));
  // The refusal must come before the inside check, whose report line must not appear.
  EXPECT_EQ(std::string::npos, d.err.find("Checking that the sources are inside")) << d.err;
  // src.vsk here is the directory itself; nothing else may appear beside zero.txt.
  EXPECT_EQ((std::vector<std::string>{"src.vsk", "zero.txt"}), listing(dir_.path()));
}
