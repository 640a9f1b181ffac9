// The grid-to-MRI interpolation matrix against the per-voxel walk as the
// interpolator is defined, byte for byte, on small volumes and grids of many
// shapes: built whole in memory, and written into a file as it is made.
#include "kiv/geom/interpolator.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/num/sparse.h"
#include "kiv/num/transforms.h"
#include "tests/support/interpolator_walk.h"
#include "tests/support/support.h"
#include "vesk/vesk.h"

using namespace testing_support;

namespace {

std::string error() { return err_get_error() ? err_get_error() : ""; }

using OwnedTrans = Malloced<veskCoordTrans>;

Built fast_build(const InterpolatorGeometry& g, int threads) {
  Built out;
  err_clear_error();
  out.mat.reset(make_interpolator_matrix(g, &out.nuse, threads));
  if (!out.mat)
    out.error = error();
  return out;
}

// One thread, and more threads than slices of some volumes, so that slabs
// of one slice are taken in turn by whichever thread is free.
void expect_same_built(const Built& want, const InterpolatorGeometry& g) {
  for (int threads : {1, 3}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    expect_same(want, fast_build(g, threads));
  }
}

// Rotation about the scanner's z axis by `turn_z`, then about its x axis by
// `turn_x` (degrees), with column k scaled by size[k]: the transformation
// of a volume whose voxel (or grid) axes are turned that way.
OwnedTrans turned(double turn_z, double turn_x, const std::array<double, 3>& size,
                  const std::array<float, 3>& move) {
  const double a = turn_z * M_PI / 180.0, b = turn_x * M_PI / 180.0;
  const double rz[3][3] = {
      {std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}};
  const double rx[3][3] = {
      {1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}};
  float rot[3][3];
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 3; ++k) {
      double v = 0;
      for (int j = 0; j < 3; ++j)
        v += rx[i][j] * rz[j][k];
      rot[i][k] = static_cast<float>(v * size[k]);
    }
  const float mv[3] = {move[0], move[1], move[2]};
  return OwnedTrans{vesk_make_transform2(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, rot, mv)};
}
// Dimensions, then the turn about z and x (degrees), the voxel size or grid
// step along each axis (metres) and the position of index (0, 0, 0).
struct Placed {
  std::array<int, 3> dims;
  double turn_z, turn_x;
  std::array<double, 3> step;
  std::array<float, 3> move;
};

struct GeometryCase {
  const char* name;
  Placed volume, grid;
};

constexpr double kMm = 0.001;
constexpr double kD = 1.0 / 1024.0; // exact in single precision
constexpr std::array<double, 3> k1mm = {kMm, kMm, kMm}, kDyadic = {kD, kD, kD};
constexpr std::array<double, 3> grid_step(double s) { return {s, s, s}; }

const GeometryCase kGeometries[] = {
    {"axis-aligned",
     {{23, 19, 17}, 0, 0, k1mm, {-0.011f, -0.009f, -0.008f}},
     {{7, 6, 5}, 0, 0, grid_step(3.7 * kMm), {-0.010f, -0.008f, -0.007f}}},
    // Voxel axes flipped and exchanged, as in a coronal scan.
    {"coronal volume",
     {{21, 18, 20}, 180, 90, {kMm, kMm, 1.2 * kMm}, {0.012f, 0.012f, 0.006f}},
     {{6, 7, 6}, 0, 0, grid_step(3.1 * kMm), {-0.004f, -0.009f, -0.010f}}},
    {"oblique volume",
     {{24, 20, 18}, 20, 15, {1.1 * kMm, 0.9 * kMm, 1.3 * kMm}, {-0.012f, -0.010f, -0.009f}},
     {{8, 7, 6}, 0, 0, grid_step(2.9 * kMm), {-0.011f, -0.010f, -0.006f}}},
    {"oblique volume and grid",
     {{22, 22, 19}, -35, 50, k1mm, {0.002f, -0.001f, 0.0f}},
     {{7, 8, 7}, 12, -25, grid_step(3.3 * kMm), {-0.009f, -0.012f, -0.008f}}},
    // Every fourth voxel on a grid plane, first and last planes included.
    {"voxels on grid planes",
     {{24, 21, 22}, 0, 0, kDyadic, {-4 * kD, -4 * kD, -4 * kD}},
     {{5, 4, 5}, 0, 0, grid_step(4 * kD), {0.0f, 0.0f, 0.0f}}},
    // Rows that cross a cell boundary only every few thousand voxels.
    {"nearly parallel axes",
     {{40, 12, 11}, 1e-4, 2e-4, kDyadic, {-2 * kD, 0.0f, -3 * kD}},
     {{14, 5, 4}, 0, 0, grid_step(2 * kD), {0.0f, 0.0f, 0.0f}}},
    {"grid around the volume",
     {{9, 10, 11}, 10, 5, k1mm, {0.0f, 0.0f, 0.0f}},
     {{9, 9, 9}, 0, 0, grid_step(4 * kMm), {-0.015f, -0.015f, -0.015f}}},
    {"grid outside the volume",
     {{10, 10, 10}, 0, 0, k1mm, {0.0f, 0.0f, 0.0f}},
     {{4, 4, 4}, 0, 0, k1mm, {0.5f, 0.5f, 0.5f}}},
    {"grid one point thick",
     {{10, 10, 10}, 0, 0, k1mm, {0.0f, 0.0f, 0.0f}},
     {{4, 1, 4}, 0, 0, k1mm, {0.0f, 0.0f, 0.0f}}},
};

// The volume placed as v and a scattered use of the grid placed as gr.
struct Scene {
  Scene(const Placed& v, const Placed& gr, bool clumped = false)
      : mri(turned(v.turn_z, v.turn_x, v.step, v.move)),
        grid(turned(gr.turn_z, gr.turn_x, gr.step, gr.move)),
        use(clumped ? clumped_use(gr.dims.data()) : scattered_use(gr.dims.data())),
        geom{{gr.dims[0], gr.dims[1], gr.dims[2]},
             use.data(),
             grid.get(),
             {v.dims[0], v.dims[1], v.dims[2]},
             mri.get()} {}
  OwnedTrans mri, grid;
  std::vector<int> use;
  InterpolatorGeometry geom;
};

void expect_same_as_walk(const Placed& v, const Placed& gr, bool clumped = false) {
  const Scene scene(v, gr, clumped);
  expect_same_built(plain_walk(scene.geom), scene.geom);
}

} // namespace

TEST(InterpolatorMatrix, SameAsThePerVoxelWalk) {
  for (const GeometryCase& c : kGeometries)
    for (const bool clumped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (clumped ? ", clumped use" : ", scattered use"));
      expect_same_as_walk(c.volume, c.grid, clumped);
    }
}

// Many placements drawn at random (with a fixed seed): turns that are zero,
// right angles, tiny or arbitrary, voxel sizes and grid steps that are
// powers of two or not, grids that start anywhere near the volume.
TEST(InterpolatorMatrix, SameAsThePerVoxelWalkOnRandomPlacements) {
  std::mt19937 gen(20261216);
  const auto pick = [&gen](std::initializer_list<double> from) {
    return *(from.begin() + std::uniform_int_distribution<int>(0, int(from.size()) - 1)(gen));
  };
  const auto uniform = [&gen](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(gen);
  };
  const auto turn = [&] { return pick({0, 90, 180, -90, 1e-5, -3e-4, uniform(-180, 180)}); };
  const auto length = [&](double scale) {
    return pick({scale, 0.5 * scale, uniform(0.3, 2) * scale});
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    Placed v{{std::uniform_int_distribution<int>(6, 14)(gen), 11, 9},
             turn(),
             turn(),
             {length(kD), length(kD), length(kD)},
             {}};
    Placed gr{{std::uniform_int_distribution<int>(2, 6)(gen), 5, 4},
              turn(),
              turn(),
              grid_step(length(4 * kD)),
              {}};
    for (int c = 0; c < 3; ++c)
      v.move[c] = static_cast<float>(pick({0.0, -4 * kD, uniform(-8, 0) * kD}));
    const OwnedTrans mri = turned(v.turn_z, v.turn_x, v.step, v.move);
    ASSERT_TRUE(mri);
    // The grid's centre near the volume's, so that the two overlap.
    float centre[3] = {0.5f * (v.dims[0] - 1), 0.5f * (v.dims[1] - 1), 0.5f * (v.dims[2] - 1)};
    vesk_coord_trans(centre, mri.get(), 1);
    const OwnedTrans unmoved = turned(gr.turn_z, gr.turn_x, gr.step, {0, 0, 0});
    float half[3] = {0.5f * (gr.dims[0] - 1), 0.5f * (gr.dims[1] - 1), 0.5f * (gr.dims[2] - 1)};
    vesk_coord_trans(half, unmoved.get(), 0);
    for (int c = 0; c < 3; ++c)
      gr.move[c] = static_cast<float>(centre[c] - half[c] + pick({0.0, uniform(-3, 3) * kD}));
    expect_same_as_walk(v, gr, round % 2 == 1);
  }
}

// Transformations written out by hand, inverses included, for positions
// that no volume header gives. Only the forward half of the volume's and
// the inverse half of the grid's transformation take part.
TEST(InterpolatorMatrix, HandMadeTransformations) {
  constexpr float nz = -0.0f, inf = std::numeric_limits<float>::infinity(),
                  nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float s = 1.0f / 1024.0f, g = 1024.0f / 4.0f; // voxel size, grid steps per metre
  // The volume's transformation fills its forward half, the grid's its inverse half.
  const auto half = [](bool inverse, std::array<float, 9> rot, std::array<float, 3> move) {
    veskCoordTrans t{};
    t.from = VESKV_COORD_MRI_VOXEL;
    t.to = VESKV_COORD_MRI;
    std::memcpy(inverse ? t.invrot : t.rot, rot.data(), sizeof t.rot);
    std::memcpy(inverse ? t.invmove : t.move, move.data(), sizeof t.move);
    return t;
  };
  const auto volume = [&](std::array<float, 9> rot, std::array<float, 3> move) {
    return half(false, rot, move);
  };
  const auto grid_inverse = [&](std::array<float, 9> invrot, std::array<float, 3> invmove) {
    return half(true, invrot, invmove);
  };
  struct Case {
    const char* name;
    veskCoordTrans mri, grid;
    const char* error;
    bool negative_zero = false; // the fixture must make a weight of -0
  };
  const veskCoordTrans plain_grid = grid_inverse({g, 0, 0, 0, g, 0, 0, 0, g}, {0, 0, 0});
  // Voxel x runs towards -x and the grid's inverse adds signed zeros, so
  // the voxels with x = 0 land on grid coordinate -0: inside the grid, with
  // a fraction (and weights) of -0 along x.
  const Case cases[] = {
      {"negative zero on the first grid plane", volume({-s, nz, nz, 0, s, 0, 0, 0, s}, {nz, 0, 0}),
       grid_inverse({g, nz, nz, 0, g, 0, 0, 0, g}, {nz, 0, 0}), nullptr, true},
      {"infinite scale", volume({inf, 0, 0, 0, s, 0, 0, 0, s}, {0, 0, 0}), plain_grid,
       "No nonzero elements specified."},
      {"not a number in the grid's inverse", volume({s, 0, 0, 0, s, 0, 0, 0, s}, {0, 0, 0}),
       grid_inverse({g, 0, 0, 0, g, nan, 0, 0, g}, {0, 0, 0}), "No nonzero elements specified."},
      {"huge but finite positions", volume({s, 0, 0, 0, 3e38f, 0, 0, 0, s}, {0, -3e38f, 0}),
       plain_grid, nullptr},
  };
  const std::vector<int> use(4 * 5 * 4, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InterpolatorGeometry geom{{4, 5, 4}, use.data(), &c.grid, {13, 17, 14}, &c.mri};
    const Built want = plain_walk(geom);
    EXPECT_EQ(c.error ? c.error : "", want.error);
    if (c.negative_zero) {
      ASSERT_TRUE(want.mat);
      const float* data = want.mat->data;
      const float* end = data + want.mat->nz;
      EXPECT_NE(end, std::find_if(data, end, [](float v) { return v == 0.0f && std::signbit(v); }));
    }
    expect_same_built(want, geom);
  }
}

// ---------------------------------------------------------------------------
// The matrix written into a file as it is made.

namespace {

using Plan = Owned<kivInterpolatorPlan, kiv_free_interpolator_plan>;

constexpr int kAfter = 4242; // a tag written behind the matrix

// A file holding a few bytes, the matrix's tag of kind 3597 and an integer
// tag: the matrix goes at the stream's position and leaves it behind its
// tag. `write` puts the matrix; the file's bytes, or the error.
template <class Write>
std::vector<unsigned char> file_around(const std::string& path, const Write& write,
                                       std::string* failure) {
  OwnedFile f{std::fopen(path.c_str(), "w+")};
  EXPECT_TRUE(f);
  std::fputs("lead", f.get());
  err_clear_error();
  if (write(f.get()) != 0) {
    *failure = error();
    return {};
  }
  vesk_write_int_tag(f.get(), kAfter, 7);
  f.reset();
  return read_bytes(path);
}

std::vector<unsigned char> written_whole(const TempDir& dir, kivSparseMatrix* mat) {
  std::string failure;
  return file_around(
      dir.file("whole"), [&](std::FILE* f) { return vesk_write_float_sparse_matrix(f, 3597, mat); },
      &failure);
}

std::vector<unsigned char> written_streamed(const TempDir& dir, const kivInterpolatorPlan* plan,
                                            long long block, std::string* failure) {
  return file_around(
      dir.file("streamed"),
      [&](std::FILE* f) { return kiv_write_interpolator(plan, f, 3597, block); }, failure);
}

// Placements of the volume that the file must not change: the walk's
// matrix, written whole, is the file's matrix for every block size (three
// entries and row pointers, so that blocks end inside rows, and a multiple of
// a row's eight) and number of threads.
void expect_streamed_as_whole(const InterpolatorGeometry& g) {
  const Built want = plain_walk(g);
  ASSERT_TRUE(want.mat) << want.error;
  TempDir dir;
  const std::vector<unsigned char> whole = written_whole(dir, want.mat.get());
  for (int threads : {1, 3}) {
    const Plan plan{kiv_plan_interpolator(g, threads)};
    ASSERT_TRUE(plan) << error();
    EXPECT_EQ(want.nuse, kiv_interpolator_rows_used(plan.get()));
    // Lead, tag header, data, the integer tag.
    EXPECT_EQ(static_cast<long long>(whole.size()) - 4 - 16 - 20,
              kiv_interpolator_tag_bytes(plan.get()));
    for (long long block : {0LL, 3LL, 64LL}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, block " << block);
      std::string failure;
      const std::vector<unsigned char> streamed =
          written_streamed(dir, plan.get(), block, &failure);
      EXPECT_EQ("", failure);
      ASSERT_EQ(whole.size(), streamed.size());
      const auto diff = std::mismatch(whole.begin(), whole.end(), streamed.begin());
      EXPECT_TRUE(diff.first == whole.end())
          << "first difference at byte " << diff.first - whole.begin();
    }
  }
}

constexpr std::array<double, 3> k2mm = {2 * kMm, 2 * kMm, 2 * kMm};

const GeometryCase kStreamed[] = {
    kGeometries[0], // axis-aligned
    kGeometries[3], // oblique volume and grid
    {"grid partly outside the volume",
     {{14, 12, 13}, 10, 5, k1mm, {0.0f, 0.0f, 0.0f}},
     {{6, 6, 5}, 0, 0, grid_step(3 * kMm), {0.006f, -0.004f, 0.002f}}},
    {"one voxel",
     {{1, 1, 1}, 0, 0, k2mm, {0.0021f, 0.0032f, 0.0043f}},
     {{4, 4, 4}, 0, 0, grid_step(3 * kMm), {0.0f, 0.0f, 0.0f}}},
};

} // namespace

TEST(InterpolatorFile, StreamedTagIsTheMatrixWrittenWhole) {
  for (const GeometryCase& c : kStreamed) {
    SCOPED_TRACE(c.name);
    const Scene scene(c.volume, c.grid);
    expect_streamed_as_whole(scene.geom);
  }
}

TEST(InterpolatorFile, Failures) {
  const Scene scene(kGeometries[0].volume, kGeometries[0].grid);
  const Plan plan{kiv_plan_interpolator(scene.geom)};
  ASSERT_TRUE(plan);
  TempDir dir;
  // A stream that cannot be written at offsets (a pipe) is refused.
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  OwnedFile reader{fdopen(ends[0], "r")}, writer{fdopen(ends[1], "w")};
  err_clear_error();
  EXPECT_EQ(-1, kiv_write_interpolator(plan.get(), writer.get(), 3597));
  EXPECT_EQ("ftell : Illegal seek", error());

  // A file that stops growing after the header: the threads' failed writes
  // come out as a failed write of the stream would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
  rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  std::string failure;
  written_streamed(dir, plan.get(), 0, &failure);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ("fwrite : File too large", failure);

  // No row with entries: nothing written.
  Scene far(kGeometries[7].volume, kGeometries[7].grid); // grid outside the volume
  const Plan none{kiv_plan_interpolator(far.geom)};
  ASSERT_TRUE(none);
  EXPECT_EQ(0, kiv_interpolator_rows_used(none.get()));
  failure.clear();
  EXPECT_TRUE(written_streamed(dir, none.get(), 0, &failure).empty());
  EXPECT_EQ("No nonzero elements specified.", failure);
  EXPECT_EQ(4u, read_bytes(dir.file("streamed")).size()) << "only the lead";

  // No point in use: no cell is used, so no row is searched at all.
  Scene idle(kGeometries[0].volume, kGeometries[0].grid);
  std::fill(idle.use.begin(), idle.use.end(), 0);
  const Plan unused{kiv_plan_interpolator(idle.geom)};
  ASSERT_TRUE(unused);
  EXPECT_EQ(0, kiv_interpolator_rows_used(unused.get()));
  EXPECT_EQ("No nonzero elements specified.", plain_walk(idle.geom).error);
}

// Rows far longer than 2^24 voxels, where single precision no longer holds
// every voxel index: the grid lies near the far end of the row, and the
// stretch of each row that is searched must still hold every voxel that the
// walk gives entries. The rows are too long to walk whole; the walk covers
// a window that reaches far beyond the grid on both sides, and the rows
// before it lie farther from the grid than rounding can carry them.
TEST(InterpolatorMatrix, RowsLongerThanSinglePrecisionCounts) {
  constexpr float s = 1.0f / 1024.0f; // voxel size, exact
  const std::vector<int> use(20 * 3 * 3, 1);
  for (int width : {(1 << 24) + 5, (1 << 25) + 7, (1 << 30) + 3, INT_MAX - 2}) {
    SCOPED_TRACE(width);
    const float rot[3][3] = {{s, 0, 0}, {0, s, 0}, {0, 0, s}};
    const float zero[3] = {0, 0, 0};
    const OwnedTrans mri{vesk_make_transform2(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, rot, zero)};
    // Grid steps of 64 voxels from voxel width - 3000 on: 20 points along x.
    const float step = 64 * s;
    const float grot[3][3] = {{step, 0, 0}, {0, step, 0}, {0, 0, step}};
    const float gmove[3] = {static_cast<float>(width - 3000) * s, -step / 2, -step / 2};
    const OwnedTrans grid{
        vesk_make_transform2(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, grot, gmove)};
    ASSERT_TRUE(mri && grid);
    const InterpolatorGeometry g{{20, 3, 3}, use.data(), grid.get(), {width, 1, 1}, mri.get()};
    const Plan plan{kiv_plan_interpolator(g, 1)};
    ASSERT_TRUE(plan) << error();
    const long long want = walk_rows_used(g, width - 6000, width);
    EXPECT_LT(0, want);
    EXPECT_EQ(want, kiv_interpolator_rows_used(plan.get()));
    EXPECT_EQ(8 * 8 * want + 4 * (width + 1LL) + 16, kiv_interpolator_tag_bytes(plan.get()));
  }
}

// ---------------------------------------------------------------------------
// Template grids: laid out in another space and carried into the subject's,
// so their transformation is turned, sheared and scaled unevenly (or
// mirrored). Whole and streamed, both as the per-voxel walk.

namespace {

struct AffineGridCase {
  const char* name;
  Placed volume;
  std::array<float, 9> rot; // grid steps (metres) as columns, rows of 3
  std::array<float, 3> move;
  std::array<int, 3> dims;
};

constexpr float kS = 3.0f * static_cast<float>(kMm);

const AffineGridCase kAffineGrids[] = {
    {"coronal volume, sheared grid",
     {{22, 20, 21}, 180, 90, k1mm, {0.011f, 0.010f, 0.010f}},
     {1.06f * kS, -0.21f * kS, 0.05f * kS, 0.19f * kS, 0.97f * kS, 0.16f * kS, -0.03f * kS,
      -0.15f * kS, 1.09f * kS},
     {-0.009f, -0.008f, -0.010f},
     {8, 8, 7}},
    {"axis-aligned volume, mirrored grid",
     {{20, 22, 19}, 0, 0, k1mm, {-0.010f, -0.011f, -0.009f}},
     {-0.98f * kS, 0.12f * kS, 0.0f, -0.07f * kS, 1.02f * kS, 0.22f * kS, 0.04f * kS, -0.19f * kS,
      0.93f * kS},
     {0.010f, -0.012f, -0.008f},
     {8, 7, 8}},
    {"oblique volume, sheared grid",
     {{24, 20, 18}, 20, 15, {1.1 * kMm, 0.9 * kMm, 1.3 * kMm}, {-0.012f, -0.010f, -0.009f}},
     {1.12f * kS, 0.31f * kS, -0.08f * kS, -0.02f * kS, 0.88f * kS, 0.27f * kS, 0.11f * kS, 0.0f,
      1.01f * kS},
     {-0.013f, -0.010f, -0.007f},
     {8, 8, 7}},
};

struct AffineScene {
  AffineScene(const AffineGridCase& c, bool clumped)
      : mri(turned(c.volume.turn_z, c.volume.turn_x, c.volume.step, c.volume.move)),
        use(clumped ? clumped_use(c.dims.data()) : scattered_use(c.dims.data())) {
    float rot[3][3];
    std::memcpy(rot, c.rot.data(), sizeof rot);
    const float move[3] = {c.move[0], c.move[1], c.move[2]};
    grid.reset(vesk_make_transform2(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, rot, move));
    geom = {{c.dims[0], c.dims[1], c.dims[2]},
            use.data(),
            grid.get(),
            {c.volume.dims[0], c.volume.dims[1], c.volume.dims[2]},
            mri.get()};
  }
  OwnedTrans mri, grid;
  std::vector<int> use;
  InterpolatorGeometry geom{};
};

} // namespace

TEST(InterpolatorMatrix, TemplateGridsAsThePerVoxelWalk) {
  for (const AffineGridCase& c : kAffineGrids)
    for (const bool clumped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (clumped ? ", clumped use" : ", scattered use"));
      const AffineScene scene(c, clumped);
      ASSERT_TRUE(scene.grid);
      const Built want = plain_walk(scene.geom);
      ASSERT_TRUE(want.mat) << want.error;
      // The grid reaches a good part of the volume.
      EXPECT_GT(want.nuse, c.volume.dims[0] * c.volume.dims[1] * c.volume.dims[2] / 20);
      expect_same_built(want, scene.geom);
      expect_streamed_as_whole(scene.geom);
    }
}
