// The grid-to-MRI interpolator on hand-made grids and small volumes.
//
// Voxel sizes and grid spacing are powers of two, so that every position
// below is exact in single precision: the MRI has 32^3 voxels of 2^-10 m
// with identity axes, the grid a spacing of 8 voxels (2^-7 m) and its first
// point at voxel 8, so voxel x lies at grid index (x - 8) / 8.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/mri_io.h"
#include "kiv/num/sparse.h"
#include "kiv/num/transforms.h"
#include "kiv_volume_source_space/interpolate.h"
#include "kiv_volume_source_space/roads.h"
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
  Owned<kivMRIdata, kiv_mri_free> mri{kiv_mri_read_vxm(name.c_str(), -2, 0)};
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

// ---------------------------------------------------------------------------
// The whole matrix against the per-voxel walk as the interpolator is defined,
// byte for byte, on small volumes and grids of many shapes.

namespace {

using OwnedMatrix = Owned<kivSparseMatrix, kiv_free_sparse>;
using OwnedTrans = Malloced<veskCoordTrans>;

struct Built {
  OwnedMatrix mat;
  int nuse = 0;
  std::string error;
};

// For every voxel: both transformation calls, the floor of each grid
// coordinate, the test that the cell lies inside the grid, the eight
// corners, at least one in use, and the weights as the C expressions with
// their double factors 1 - f. Built from per-row lists.
Built plain_walk(const InterpolatorGeometry& g) {
  const int mw = g.mri_dims[0], mh = g.mri_dims[1], md = g.mri_dims[2];
  const int wd = g.grid_dims[0], ht = g.grid_dims[1], dp = g.grid_dims[2];
  const int nvox = mw * mh * md;
  std::vector<int> nnz(static_cast<std::size_t>(nvox), 0);
  std::vector<std::array<int, 8>> cols(static_cast<std::size_t>(nvox));
  std::vector<std::array<float, 8>> vals(static_cast<std::size_t>(nvox));
  const auto vol_vertex = [&](int jj, int kk, int pp) { return jj + wd * (kk + ht * pp); };
  Built out;
  int row = 0;
  for (int z = 0; z < md; ++z)
    for (int y = 0; y < mh; ++y)
      for (int x = 0; x < mw; ++x, ++row) {
        float r[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
        vesk_coord_trans(r, g.mri_t, 1);
        vesk_coord_trans_inv(r, g.grid_t, 1);
        const float fl[3] = {std::floor(r[0]), std::floor(r[1]), std::floor(r[2])};
        const int dims[3] = {wd, ht, dp};
        bool inside = true;
        for (int c = 0; c < 3; ++c)
          inside = inside && fl[c] >= 0.0f && static_cast<double>(fl[c]) < dims[c] - 1.0;
        if (!inside)
          continue;
        const int jj = static_cast<int>(fl[0]), kk = static_cast<int>(fl[1]),
                  pp = static_cast<int>(fl[2]);
        const std::array<int, 8> v = {vol_vertex(jj, kk, pp),
                                      vol_vertex(jj + 1, kk, pp),
                                      vol_vertex(jj + 1, kk + 1, pp),
                                      vol_vertex(jj, kk + 1, pp),
                                      vol_vertex(jj, kk, pp + 1),
                                      vol_vertex(jj + 1, kk, pp + 1),
                                      vol_vertex(jj + 1, kk + 1, pp + 1),
                                      vol_vertex(jj, kk + 1, pp + 1)};
        bool any = false;
        for (int k : v)
          any = any || g.inuse[k] != 0;
        if (!any)
          continue;
        const float xfrac = r[0] - jj, yfrac = r[1] - kk, zfrac = r[2] - pp;
        vals[row] = {static_cast<float>((1.0 - xfrac) * (1.0 - yfrac) * (1.0 - zfrac)),
                     static_cast<float>(xfrac * (1.0 - yfrac) * (1.0 - zfrac)),
                     static_cast<float>(xfrac * yfrac * (1.0 - zfrac)),
                     static_cast<float>((1.0 - xfrac) * yfrac * (1.0 - zfrac)),
                     static_cast<float>((1.0 - xfrac) * (1.0 - yfrac) * zfrac),
                     static_cast<float>(xfrac * (1.0 - yfrac) * zfrac),
                     xfrac * yfrac * zfrac,
                     static_cast<float>((1.0 - xfrac) * yfrac * zfrac)};
        cols[row] = v;
        nnz[row] = 8;
        ++out.nuse;
      }
  std::vector<int*> colp;
  std::vector<float*> valp;
  for (int k = 0; k < nvox; ++k) {
    colp.push_back(cols[k].data());
    valp.push_back(vals[k].data());
  }
  err_clear_error();
  out.mat.reset(kiv_create_sparse_rcs(nvox, wd * ht * dp, nnz.data(), colp.data(), valp.data()));
  if (!out.mat)
    out.error = error();
  return out;
}

Built fast_build(const InterpolatorGeometry& g, int threads) {
  Built out;
  err_clear_error();
  out.mat.reset(make_interpolator_matrix(g, &out.nuse, threads));
  if (!out.mat)
    out.error = error();
  return out;
}

template <class T> long long first_difference(const T* a, const T* b, long long n) {
  for (long long k = 0; k < n; ++k)
    if (std::memcmp(a + k, b + k, sizeof(T)) != 0)
      return k;
  return -1;
}

void expect_same(const Built& want, const Built& got) {
  ASSERT_EQ(want.error, got.error);
  if (!want.mat) {
    EXPECT_FALSE(got.mat);
    return;
  }
  ASSERT_TRUE(got.mat);
  const kivSparseMatrix& a = *want.mat;
  const kivSparseMatrix& b = *got.mat;
  EXPECT_EQ(want.nuse, got.nuse);
  EXPECT_EQ(a.coding, b.coding);
  ASSERT_EQ(a.m, b.m);
  ASSERT_EQ(a.n, b.n);
  ASSERT_EQ(a.nz, b.nz);
  // Bytes, not values: -0 and +0 differ here, as they would in the file.
  EXPECT_EQ(-1, first_difference(a.ptrs, b.ptrs, a.m + 1LL)) << "pointers";
  EXPECT_EQ(-1, first_difference(a.inds, b.inds, a.nz)) << "column numbers";
  // The message is only formed on failure, when k names a weight.
  const long long k = first_difference(a.data, b.data, a.nz);
  EXPECT_EQ(-1, k) << "weight " << k << ": want " << a.data[k] << ", got " << b.data[k];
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

// Most points in use, a scattering out of use, and one slab of cells with
// no corner in use at all.
std::vector<int> scattered_use(const int dims[3]) {
  std::vector<int> use(static_cast<std::size_t>(dims[0]) * dims[1] * dims[2]);
  for (int pp = 0, k = 0; pp < dims[2]; ++pp)
    for (int kk = 0; kk < dims[1]; ++kk)
      for (int jj = 0; jj < dims[0]; ++jj, ++k) {
        const bool slab = pp >= 1 && pp <= 2 && kk >= dims[1] / 2;
        use[k] = !slab && (k * 7919) % 11 >= 3;
      }
  return use;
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
void expect_same_as_walk(const Placed& v, const Placed& gr) {
  const OwnedTrans mri = turned(v.turn_z, v.turn_x, v.step, v.move);
  const OwnedTrans grid = turned(gr.turn_z, gr.turn_x, gr.step, gr.move);
  ASSERT_TRUE(mri && grid);
  const std::vector<int> use = scattered_use(gr.dims.data());
  const InterpolatorGeometry g{{gr.dims[0], gr.dims[1], gr.dims[2]},
                               use.data(),
                               grid.get(),
                               {v.dims[0], v.dims[1], v.dims[2]},
                               mri.get()};
  expect_same_built(plain_walk(g), g);
}

} // namespace

TEST(InterpolatorMatrix, SameAsThePerVoxelWalk) {
  for (const GeometryCase& c : kGeometries) {
    SCOPED_TRACE(c.name);
    expect_same_as_walk(c.volume, c.grid);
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
    expect_same_as_walk(v, gr);
  }
}

// Transformations written out by hand, inverses included, for positions
// that no volume header gives. Only the forward half of the volume's and
// the inverse half of the grid's transformation take part.
TEST(InterpolatorMatrix, HandMadeTransformations) {
  constexpr float nz = -0.0f, inf = std::numeric_limits<float>::infinity(),
                  nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float s = 1.0f / 1024.0f, g = 1024.0f / 4.0f; // voxel size, grid steps per metre
  const auto volume = [](std::array<float, 9> rot, std::array<float, 3> move) {
    veskCoordTrans t{};
    t.from = VESKV_COORD_MRI_VOXEL;
    t.to = VESKV_COORD_MRI;
    std::memcpy(t.rot, rot.data(), sizeof t.rot);
    std::memcpy(t.move, move.data(), sizeof t.move);
    return t;
  };
  const auto grid_inverse = [](std::array<float, 9> invrot, std::array<float, 3> invmove) {
    veskCoordTrans t{};
    t.from = VESKV_COORD_MRI_VOXEL;
    t.to = VESKV_COORD_MRI;
    std::memcpy(t.invrot, invrot.data(), sizeof t.invrot);
    std::memcpy(t.invmove, invmove.data(), sizeof t.invmove);
    return t;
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
