// The grid-to-MRI interpolator on hand-made grids and small volumes.
//
// Voxel sizes and grid spacing are powers of two, so that every position
// below is exact in single precision: the MRI has 32^3 voxels of 2^-10 m
// with identity axes, the grid a spacing of 8 voxels (2^-7 m) and its first
// point at voxel 8, so voxel x lies at grid index (x - 8) / 8.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/roads.h"
#include "kiv/geom/interpolator.h"
#include "kiv/io/mri_io.h"
#include "kiv/num/sparse.h"
#include "kiv/num/transforms.h"
#include "kiv/space/source_space_file.h"
#include "tests/support/interpolator_walk.h"
#include "tests/support/nifti_files.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

using OwnedSpace = Owned<kivSourceSpace, kiv_free_source_space>;

constexpr float kVoxel = 1.0f / 1024.0f; // metres
constexpr int kMri = 32;

// A grid of nx x ny x nz points with all points in use.
OwnedSpace make_grid(int nx, int ny, int nz, float origin = -8 * kVoxel) {
  OwnedSpace s{kiv_new_source_space(nx * ny * nz)};
  s->type = VESKV_SPACE_VOLUME;
  s->vol_dims[0] = nx;
  s->vol_dims[1] = ny;
  s->vol_dims[2] = nz;
  for (int k = 0; k < s->np; ++k)
    s->inuse[k] = 1;
  s->nuse = s->np;
  const float spacing = 8 * kVoxel;
  const float rot[3][3] = {{spacing, 0, 0}, {0, spacing, 0}, {0, 0, spacing}};
  const float move[3] = {origin, origin, origin};
  s->voxel_surf_RAS_t = vesk_make_transform2(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, rot, move);
  return s;
}

int vertex(const kivSourceSpace& s, int x, int y, int z) {
  return x + s.vol_dims[0] * (y + s.vol_dims[1] * z);
}

std::string write_mri(const TempDir& dir, const std::string& base, float size_mm = 0.9765625f) {
  VxmFile f;
  f.header.width = f.header.height = f.header.depth = kMri;
  f.header.size = {size_mm, size_mm, size_mm}; // 2^-10 m when 0.9765625 mm
  f.header.x_ras = {1, 0, 0};
  f.header.y_ras = {0, 1, 0};
  f.header.z_ras = {0, 0, 1};
  f.header.c_ras = {3, 4, 5};
  f.data.assign(kMri * kMri * kMri, 1);
  const std::string name = dir.file(base);
  if (base.ends_with(".vxz"))
    write_vxz(name, f);
  else
    write_vxm(name, f);
  return name;
}

struct Outcome {
  int rc;
  std::string err;
};
Outcome interpolate(kivSourceSpace* s, const std::string& name) {
  err_clear_error();
  ::testing::internal::CaptureStderr();
  const int rc = add_interpolator(s, name.c_str());
  return {rc, ::testing::internal::GetCapturedStderr()};
}

struct Entry {
  int col;
  float w;
};
std::vector<Entry> row_entries(const kivSparseMatrix* m, int x, int y, int z) {
  const int row = x + kMri * (y + kMri * z);
  std::vector<Entry> out;
  for (int p = m->ptrs[row]; p < m->ptrs[row + 1]; ++p)
    out.push_back({m->inds[p], m->data[p]});
  return out;
}

std::string error() { return err_get_error() ? err_get_error() : ""; }

} // namespace

TEST(Interpolator, WeightsCornersAndEmptyRows) {
  TempDir dir;
  const std::string name = write_mri(dir, "t1.vxm");
  OwnedSpace s = make_grid(3, 3, 3);
  // Every corner of cell (1, 1, 1) out of use; cell (0, 0, 0) keeps (0, 0, 0).
  for (int z = 1; z < 3; ++z)
    for (int y = 1; y < 3; ++y)
      for (int x = 1; x < 3; ++x)
        s->inuse[vertex(*s, x, y, z)] = 0;
  const Outcome r = interpolate(s.get(), name);
  ASSERT_EQ(0, r.rc) << error();
  const kivSparseMatrix* m = s->interpolator;
  ASSERT_TRUE(m);
  EXPECT_EQ(VESKT_CODING_RCS, m->coding);
  EXPECT_EQ(kMri * kMri * kMri, m->m);
  EXPECT_EQ(27, m->n);
  // Voxels 8..23 of each axis lie in cells 0 and 1; the 8^3 voxels of cell
  // (1, 1, 1) have no corner in use.
  const int nuse = 16 * 16 * 16 - 8 * 8 * 8;
  EXPECT_EQ(8 * nuse, m->nz);
  EXPECT_EQ(m->nz, m->ptrs[m->m]);

  const auto v = [&](int x, int y, int z) { return vertex(*s, x, y, z); };
  // Fractions 1/8, 2/8, 3/8: every corner gets its own weight (in 1/512),
  // corners out of use included.
  const std::vector<Entry> cell = row_entries(m, 9, 10, 11);
  const std::vector<Entry> want = {{v(0, 0, 0), 210}, {v(1, 0, 0), 30},  {v(1, 1, 0), 10},
                                   {v(0, 1, 0), 70},  {v(0, 0, 1), 126}, {v(1, 0, 1), 18},
                                   {v(1, 1, 1), 6},   {v(0, 1, 1), 42}};
  ASSERT_EQ(want.size(), cell.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(want[k].col, cell[k].col) << k;
    EXPECT_EQ(want[k].w / 512.0f, cell[k].w) << k;
  }
  // Exactly on grid point (1, 0, 1): weight 1 on v000, eight entries kept.
  const std::vector<Entry> on_point = row_entries(m, 16, 8, 16);
  ASSERT_EQ(8u, on_point.size());
  EXPECT_EQ(v(1, 0, 1), on_point[0].col);
  EXPECT_EQ(1.0f, on_point[0].w);
  for (std::size_t k = 1; k < 8; ++k)
    EXPECT_EQ(0.0f, on_point[k].w) << k;
  // Halfway along x only.
  const std::vector<Entry> half = row_entries(m, 12, 8, 8);
  ASSERT_EQ(8u, half.size());
  EXPECT_EQ(0.5f, half[0].w);
  EXPECT_EQ(v(1, 0, 0), half[1].col);
  EXPECT_EQ(0.5f, half[1].w);
  for (std::size_t k = 2; k < 8; ++k)
    EXPECT_EQ(0.0f, half[k].w) << k;

  struct Empty {
    const char* what;
    int x, y, z;
  };
  for (const Empty& e : {Empty{"before the grid", 7, 8, 8}, Empty{"last x plane", 24, 8, 8},
                         Empty{"last z plane", 8, 8, 24}, Empty{"beyond it", 31, 31, 31},
                         Empty{"cell out of use", 20, 17, 23}}) {
    EXPECT_TRUE(row_entries(m, e.x, e.y, e.z).empty()) << e.what;
  }
  // Every row holds 0 or 8 entries summing to 1.
  int rows_used = 0;
  for (int row = 0; row < m->m; ++row) {
    const int n = m->ptrs[row + 1] - m->ptrs[row];
    ASSERT_TRUE(n == 0 || n == 8) << row;
    if (n == 0)
      continue;
    ++rows_used;
    double sum = 0;
    for (int p = m->ptrs[row]; p < m->ptrs[row + 1]; ++p)
      sum += m->data[p];
    ASSERT_NEAR(1.0, sum, 1e-6) << row;
  }
  EXPECT_EQ(nuse, rows_used);
  EXPECT_NE(std::string::npos, r.err.find("Setting up interpolation... " + std::to_string(nuse) +
                                          "/32768 nonzero "
                                          "values [done]\n"));
}

TEST(Interpolator, ColumnsFollowTheGridNumbering) {
  TempDir dir;
  const std::string name = write_mri(dir, "t1.vxm");
  OwnedSpace s = make_grid(4, 3, 2); // x fastest, then y, then z
  ASSERT_EQ(0, interpolate(s.get(), name).rc) << error();
  const kivSparseMatrix* m = s->interpolator;
  EXPECT_EQ(24, m->n);
  const std::vector<Entry> cell = row_entries(m, 9, 10, 11);
  const int want[8] = {0, 1, 5, 4, 12, 13, 17, 16};
  ASSERT_EQ(8u, cell.size());
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(want[k], cell[k].col) << k;
  // Two planes make one layer of cells: z from voxel 16 on is on the last.
  EXPECT_TRUE(row_entries(m, 9, 10, 16).empty());
  EXPECT_EQ(8 * 24 * 16 * 8, m->nz);
}

TEST(Interpolator, RecordsTheMriAndReports) {
  TempDir dir;
  const std::string name = write_mri(dir, "t1 copy.vxz");
  OwnedSpace s = make_grid(3, 3, 3);
  const Outcome r = interpolate(s.get(), name);
  ASSERT_EQ(0, r.rc) << error();
  EXPECT_STREQ(name.c_str(), s->MRI_volume);
  EXPECT_EQ(kMri, s->MRI_vol_dims[0]);
  EXPECT_EQ(kMri, s->MRI_vol_dims[2]);
  ::testing::internal::CaptureStderr();
  Owned<kivMRIdata, kiv_mri_free> mri{kiv_mri_read(name.c_str(), -2, 0)};
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(mri);
  ASSERT_TRUE(s->MRI_voxel_surf_RAS_t);
  ASSERT_TRUE(s->MRI_surf_RAS_RAS_t);
  EXPECT_EQ(0, std::memcmp(mri->voxel_surf_RAS_t, s->MRI_voxel_surf_RAS_t, sizeof(veskCoordTrans)));
  EXPECT_EQ(0, std::memcmp(mri->surf_RAS_RAS_t, s->MRI_surf_RAS_RAS_t, sizeof(veskCoordTrans)));
  EXPECT_NE(mri->voxel_surf_RAS_t, s->MRI_voxel_surf_RAS_t);

  // The reader's line, the grid, the two MRI transformations, the count.
  const std::string::size_type reading = r.err.find("Reading " + name + "...[done]\n");
  const std::string::size_type grid = r.err.find("Source space : MRI voxel -> MRI (surface RAS)\n");
  const std::string::size_type vox = r.err.find("MRI volume : MRI voxel -> MRI (surface RAS)\n");
  const std::string::size_type ras =
      r.err.find("MRI volume : MRI (surface RAS) -> RAS (non-zero origin)\n");
  const std::string::size_type setup = r.err.find("Setting up interpolation... ");
  EXPECT_EQ(0u, reading);
  EXPECT_LT(reading, grid);
  EXPECT_LT(grid, vox);
  EXPECT_LT(vox, ras);
  EXPECT_LT(ras, setup);
  EXPECT_NE(std::string::npos, r.err.find("Source space : MRI voxel -> MRI (surface RAS)\n"
                                          "\t 0.007812  0.000000  0.000000\t  -7.81 mm\n"));
}

TEST(Interpolator, Failures) {
  TempDir dir;
  const std::string name = write_mri(dir, "t1.vxm");

  // A grid with a dimension of 1 has no cell.
  OwnedSpace thin = make_grid(1, 3, 3);
  Outcome r = interpolate(thin.get(), name);
  EXPECT_EQ(-1, r.rc);
  EXPECT_EQ("No nonzero elements specified.", error());
  EXPECT_EQ(nullptr, thin->interpolator);
  EXPECT_EQ(nullptr, thin->MRI_volume);
  EXPECT_TRUE(thin->MRI_voxel_surf_RAS_t); // copied before the failure, kept

  // Every point out of use.
  OwnedSpace unused = make_grid(3, 3, 3);
  for (int k = 0; k < unused->np; ++k)
    unused->inuse[k] = 0;
  EXPECT_EQ(-1, interpolate(unused.get(), name).rc);
  EXPECT_EQ("No nonzero elements specified.", error());

  // The grid far away from the volume.
  OwnedSpace far = make_grid(3, 3, 3, 1.0f);
  EXPECT_EQ(-1, interpolate(far.get(), name).rc);
  EXPECT_EQ("No nonzero elements specified.", error());

  OwnedSpace s = make_grid(3, 3, 3);
  EXPECT_EQ(-1, interpolate(s.get(), dir.file("missing.vxm")).rc);
  EXPECT_EQ(dir.file("missing.vxm") + " : No such file or directory", error());

  const std::string flat = write_mri(dir, "flat.vxm", 0.0f);
  r = interpolate(s.get(), flat);
  EXPECT_EQ(-1, r.rc);
  EXPECT_EQ("The MRI volume " + flat + " has no voxel to surface RAS transformation", error());
  EXPECT_EQ(nullptr, s->interpolator);

  // The grid's dimensions must account for its points.
  OwnedSpace odd = make_grid(3, 3, 3);
  odd->vol_dims[2] = 4;
  EXPECT_EQ(-1, interpolate(odd.get(), name).rc);
  EXPECT_EQ("The grid dimensions 3 x 3 x 4 do not match the 27 points of the source space",
            error());
}

TEST(Interpolator, NullInputsDoNothing) {
  OwnedSpace s = make_grid(3, 3, 3);
  EXPECT_EQ(0, add_interpolator(s.get(), nullptr));
  EXPECT_EQ(nullptr, s->interpolator);
  EXPECT_EQ(nullptr, s->MRI_volume);
  EXPECT_EQ(0, s->MRI_vol_dims[0]);
  EXPECT_EQ(0, add_interpolator(nullptr, "whatever.vxm"));
}

namespace {

// A volume of one byte value whose coronal axes are turned by a few degrees
// about two scanner axes.
VxmFile turned_coronal(std::array<int, 3> dims, std::array<float, 3> size,
                       std::array<float, 3> c_ras, unsigned char value) {
  VxmFile f;
  f.header.width = dims[0];
  f.header.height = dims[1];
  f.header.depth = dims[2];
  f.header.size = size;
  f.header.x_ras = {-0.9659258f, 0.2588190f, 0.0f};
  f.header.y_ras = {0.0449435f, 0.1677313f, -0.9848078f};
  f.header.z_ras = {-0.2548870f, -0.9512513f, -0.1736482f};
  f.header.c_ras = c_ras;
  f.data.assign(static_cast<std::size_t>(dims[0]) * dims[1] * dims[2], value);
  return f;
}

// The interpolator a run left in s (taken from it) is the walk's for s's
// grid and the volume's geometry, and the run's log gives its count of rows
// with entries and of rows.
void expect_walks_matrix(kivSourceSpace& s, const std::array<int, 3>& mri_dims,
                         const std::string& log) {
  const InterpolatorGeometry g{{s.vol_dims[0], s.vol_dims[1], s.vol_dims[2]},
                               s.inuse,
                               s.voxel_surf_RAS_t,
                               {mri_dims[0], mri_dims[1], mri_dims[2]},
                               s.MRI_voxel_surf_RAS_t};
  const Built want = plain_walk(g);
  ASSERT_TRUE(want.mat) << want.error;
  Built got;
  got.nuse = want.nuse;
  got.mat.reset(s.interpolator);
  s.interpolator = nullptr;
  expect_same(want, got);
  const int rows = mri_dims[0] * mri_dims[1] * mri_dims[2];
  EXPECT_NE(std::string::npos, log.find(" " + std::to_string(want.nuse) + "/" +
                                        std::to_string(rows) + " nonzero values [done]\n"));
}

} // namespace

TEST(InterpolatorMatrix, ObliqueVolumeFileThroughAddInterpolator) {
  TempDir dir;
  const std::string name = dir.file("oblique.vxm");
  write_vxm(name, turned_coronal({19, 23, 21}, {1.1f, 0.8f, 1.25f}, {1.5f, -2.0f, 3.0f}, 7));

  OwnedSpace s = make_grid(7, 6, 8, -0.011f);
  const int dims[3] = {7, 6, 8};
  const std::vector<int> use = scattered_use(dims);
  std::copy(use.begin(), use.end(), s->inuse);
  const Outcome r = interpolate(s.get(), name);
  ASSERT_EQ(0, r.rc) << error();
  ASSERT_TRUE(s->interpolator && s->MRI_voxel_surf_RAS_t);
  expect_walks_matrix(*s, {19, 23, 21}, r.err);
}

// The whole run: the tool writes the walk's matrix for its own grid and an
// oblique volume, and says nothing on standard output.
TEST(InterpolatorMatrix, TheToolWritesTheWalksMatrix) {
  TempDir dir;
  const std::string mri = dir.file("oblique.vxz");
  write_vxz(mri, turned_coronal({40, 36, 38}, {5.1f, 4.9f, 5.3f}, {2.5f, -1.0f, 4.0f}, 60));
  const std::string out = dir.file("src.vsk");
  const RunResult r = run_tool({"--grid", "17", "--mri", mri, "--src", out});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos, r.err.find("Wrote " + out + "\n"));

  ReadBack back = read_source_space_file(out);
  ASSERT_EQ("", back.error);
  ASSERT_EQ(1u, back.spaces.size());
  kivSourceSpace& s = *back.spaces[0];
  ASSERT_TRUE(s.interpolator && s.voxel_surf_RAS_t && s.MRI_voxel_surf_RAS_t && s.inuse);
  expect_walks_matrix(s, {40, 36, 38}, r.err);
}

// The tool's way: the matrix only counted, then made into the file as it is
// written. Same messages as the whole matrix, same file but for the time in
// the file's identifier.
TEST(InterpolatorPlan, WritesTheMatrixThatAddInterpolatorAttaches) {
  TempDir dir;
  const std::string name = dir.file("oblique.vxm");
  write_vxm(name, turned_coronal({19, 23, 21}, {1.1f, 0.8f, 1.25f}, {1.5f, -2.0f, 3.0f}, 7));
  const int dims[3] = {7, 6, 8};
  const std::vector<int> use = scattered_use(dims);
  OwnedSpace whole = make_grid(7, 6, 8, -0.011f), planned = make_grid(7, 6, 8, -0.011f);
  for (kivSourceSpace* s : {whole.get(), planned.get()}) {
    std::copy(use.begin(), use.end(), s->inuse);
    for (int k = 0; k < s->np; ++k)
      for (int c = 0; c < 3; ++c)
        s->rr[k][c] = s->nn[k][c] = 0.0f;
  }

  const Outcome added = interpolate(whole.get(), name);
  ASSERT_EQ(0, added.rc) << error();
  ::testing::internal::CaptureStderr();
  kivInterpolatorPlan* raw = nullptr;
  const int rc = plan_interpolator(planned.get(), name.c_str(), &raw);
  const Owned<kivInterpolatorPlan, kiv_free_interpolator_plan> plan{raw};
  EXPECT_EQ(added.err, ::testing::internal::GetCapturedStderr());
  ASSERT_EQ(0, rc) << error();
  ASSERT_TRUE(plan);
  EXPECT_EQ(nullptr, planned->interpolator);
  EXPECT_STREQ(name.c_str(), planned->MRI_volume);

  kivSourceSpace* spaces[1] = {whole.get()};
  ASSERT_EQ(0, kiv_write_source_spaces(dir.file("whole.vsk").c_str(), spaces, 1, 1)) << error();
  const kivMatrixSource source = kiv_interpolator_source(plan.get());
  ASSERT_EQ(0,
            kiv_write_source_space_with(dir.file("planned.vsk").c_str(), planned.get(), 1, &source))
      << error();
  std::vector<unsigned char> a = read_bytes(dir.file("whole.vsk"));
  std::vector<unsigned char> b = read_bytes(dir.file("planned.vsk"));
  ASSERT_EQ(a.size(), b.size());
  // The size counted before the work, from the plan's tag size.
  kivSourceSpace* counted[1] = {planned.get()};
  const long long tag_bytes[1] = {kiv_interpolator_tag_bytes(plan.get())};
  long long directory = 0;
  EXPECT_EQ(static_cast<long long>(b.size()),
            kiv_source_spaces_file_bytes(counted, 1, 1, tag_bytes, &directory) + directory);
  // The identifier's time (bytes 28 .. 35) is the only difference.
  std::fill(a.begin() + 28, a.begin() + 36, 0);
  std::fill(b.begin() + 28, b.begin() + 36, 0);
  const auto diff = std::mismatch(a.begin(), a.end(), b.begin());
  EXPECT_TRUE(diff.first == a.end()) << "first difference at byte " << diff.first - a.begin();
}

// A volume whose interpolator cannot be stored is refused once its header
// is read: before its half GiB of voxels is read or any large allocation, with
// the numbers and what to do, exit status 1 and the old output untouched.
// The volume is a sparse file, so that it costs no disk. Its row pointers
// alone would fit: the entries that the grid gives it are counted.
TEST(InterpolatorPlan, RefusesAVolumeTooLargeBeforeReadingIt) {
  TempDir dir;
  NiftiFile f;
  f.header.dim = {3, 1024, 1024, 511, 1, 1, 1, 1};
  f.header.srow_x = {1, 0, 0, -512};
  f.header.srow_y = {0, 1, 0, -512};
  f.header.srow_z = {0, 0, 1, -256};
  const std::string mri = dir.file("huge.nii");
  write_nii(mri, f);
  ASSERT_EQ(0, truncate(mri.c_str(), 352 + 1024LL * 1024 * 511));
  const std::string out = dir.file("src.vsk");
  write_text(out, "old output");

  const RunResult r = run_tool({"--mri", mri, "--src", out});
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  const std::regex refusal("The interpolator of the MRI volume " + mri +
                           R"( \(1024 x 1024 x 511 voxels\) needs ([0-9]+) bytes, more than the )"
                           R"(2147483647 bytes that one tag of the output file can hold\. Use a )"
                           R"(volume with coarser voxels, or a coarser grid \(--grid\)\.\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, refusal)) << r.err;
  EXPECT_LT(4 * (1024LL * 1024 * 511 + 1) + 16, std::stoll(m[1].str())) << "the row pointers alone";
  EXPECT_EQ(std::string::npos, r.err.find("Reading ")) << "the voxels were read";
  EXPECT_EQ("old output", read_text(out));
  EXPECT_EQ((std::vector<std::string>{"huge.nii", "src.vsk"}), listing(dir.path()));
  EXPECT_GT(256L << 10, children.ru_maxrss) << "KiB at the peak";
}

// The interpolator's tag fits, but the tags after it would start past the
// file's 32-bit positions: the whole file is counted with it and refused
// before the voxels are read, never left to a write that fails without a
// word. 812^3 voxels of 25 mm give only a few hundred rows with entries.
TEST(InterpolatorPlan, RefusesAnOutputFilePastItsPositionsBeforeReadingTheVolume) {
  TempDir dir;
  NiftiFile f = centred_cube(812, 25.0f);
  const std::string mri = dir.file("big.nii");
  write_nii(mri, f);
  ASSERT_EQ(0, truncate(mri.c_str(), 352 + 812LL * 812 * 812));
  const std::string out = dir.file("src.vsk");
  write_text(out, "old output");

  const RunResult r = run_tool({"--mri", mri, "--src", out});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  const std::regex refusal(
      "The output file " + out +
      R"( would take ([0-9]+) bytes with the interpolator of the MRI volume )" + mri +
      R"( \(812 x 812 x 812 voxels\), more than the 2147483647 bytes that )"
      R"(the 32-bit positions of a source-space file can address\. Use a )"
      R"(volume with coarser voxels, or a coarser grid \(--grid\)\.\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, refusal)) << r.err;
  EXPECT_LT(2147483647LL, std::stoll(m[1].str()));
  EXPECT_GT(2147483647LL + (64LL << 20), std::stoll(m[1].str())) << "not the interpolator's fault";
  EXPECT_EQ(std::string::npos, r.err.find("Reading ")) << "the voxels were read";
  EXPECT_EQ("old output", read_text(out));
  EXPECT_EQ((std::vector<std::string>{"big.nii", "src.vsk"}), listing(dir.path()));
}

// A volume whose row pointers alone pass what one tag holds is refused from
// its header, before the grid is made and before anything is counted (which
// took tens of seconds over two thousand million rows).
TEST(InterpolatorPlan, RefusesFromTheHeaderAloneWhatNoGridCouldStore) {
  TempDir dir;
  VxmFile column;
  column.header.width = 1;
  column.header.height = 1;
  column.header.depth = 2147483647;
  NiftiFile slab = centred_cube(1, 1.0f);
  slab.header.dim = {3, 1, 32767, 32767, 1, 1, 1, 1};
  struct Case {
    std::string mri;
    std::string dims;
    long long least;
  };
  const Case cases[] = {
      {dir.file("column.vxz"), "1 x 1 x 2147483647", 4 * 2147483648LL + 16},
      {dir.file("slab.nii.gz"), "1 x 32767 x 32767", 4 * (32767LL * 32767 + 1) + 16},
  };
  write_vxz(cases[0].mri, column);
  write_nii_gz(cases[1].mri, slab);
  const std::string out = dir.file("src.vsk");
  write_text(out, "old output");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mri);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run_tool({"--mri", c.mri, "--src", out});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(r.err.ends_with("The interpolator of the MRI volume " + c.mri + " (" + c.dims +
                                " voxels) needs at least " + std::to_string(c.least) +
                                " bytes, more than the 2147483647 bytes that one tag of the "
                                "output file can hold. Use a volume with coarser voxels.\n"))
        << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Setting up the sphere")) << "the grid was made";
    EXPECT_EQ("old output", read_text(out));
    EXPECT_EQ(3u, listing(dir.path()).size()) << "a temporary file was left";
    EXPECT_GT(5.0, took.count()) << "seconds (the counting took tens)";
  }
}
