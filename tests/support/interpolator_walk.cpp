/*
 * Builds the matrix that interpolates a grid onto MRI voxels the plain way, as a result to compare
 * other builds against. walk_voxel carries a voxel through mri_t and the inverse of grid_t into
 * grid indices. It then picks the eight corners of the enclosing cell and their trilinear weights.
 * plain_walk repeats this for every voxel, x fastest, and passes the rows to
 * kiv_create_sparse_rcs. expect_same compares two results byte for byte, and the use patterns
 * supply grids to walk.
 */
#include "tests/support/interpolator_walk.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "err/errors.h"
#include "kiv/num/transforms.h"

namespace testing_support {

namespace {

// A null message becomes empty, so results compare as strings.
std::string error() { return err_get_error() ? err_get_error() : ""; }

// Index of the first element whose bytes differ, or -1 when all n match.
template <class T> long long first_difference(const T* a, const T* b, long long n) {
  for (long long k = 0; k < n; ++k)
    if (std::memcmp(a + k, b + k, sizeof(T)) != 0)
      return k;
  return -1;
}

// One voxel of the walk: its eight columns and weights, or false for an
// empty row.
bool walk_voxel(const InterpolatorGeometry& g, int x, int y, int z, std::array<int, 8>* cols,
                std::array<float, 8>* vals) {
  const int wd = g.grid_dims[0], ht = g.grid_dims[1], dp = g.grid_dims[2];
  const auto vol_vertex = [&](int jj, int kk, int pp) { return jj + wd * (kk + ht * pp); };
  float r[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
  vesk_coord_trans(r, g.mri_t, 1);
  vesk_coord_trans_inv(r, g.grid_t, 1);
  const float fl[3] = {std::floor(r[0]), std::floor(r[1]), std::floor(r[2])};
  const int dims[3] = {wd, ht, dp};
  bool inside = true;
  for (int c = 0; c < 3; ++c)
    inside = inside && fl[c] >= 0.0f && static_cast<double>(fl[c]) < dims[c] - 1.0;
  if (!inside)
    return false;
  const int jj = static_cast<int>(fl[0]), kk = static_cast<int>(fl[1]),
            pp = static_cast<int>(fl[2]);
  // Corners go round the lower face (jj, kk), (jj + 1, kk), (jj + 1, kk + 1), (jj, kk + 1), then
  // the same on pp + 1; the weights follow this order.
  const std::array<int, 8> v = {vol_vertex(jj, kk, pp),
                                vol_vertex(jj + 1, kk, pp),
                                vol_vertex(jj + 1, kk + 1, pp),
                                vol_vertex(jj, kk + 1, pp),
                                vol_vertex(jj, kk, pp + 1),
                                vol_vertex(jj + 1, kk, pp + 1),
                                vol_vertex(jj + 1, kk + 1, pp + 1),
                                vol_vertex(jj, kk + 1, pp + 1)};
  // A row is empty only when no corner is in use; otherwise all eight corners get weights, even
  // those not in use.
  bool any = false;
  for (int k : v)
    any = any || g.inuse[k] != 0;
  if (!any)
    return false;
  // Fractions (0.25, 0.5, 0) give weights 0.375, 0.125, 0.125, 0.375 and four zeros, summing to 1.
  const float xfrac = r[0] - jj, yfrac = r[1] - kk, zfrac = r[2] - pp;
  *vals = {static_cast<float>((1.0 - xfrac) * (1.0 - yfrac) * (1.0 - zfrac)),
           static_cast<float>(xfrac * (1.0 - yfrac) * (1.0 - zfrac)),
           static_cast<float>(xfrac * yfrac * (1.0 - zfrac)),
           static_cast<float>((1.0 - xfrac) * yfrac * (1.0 - zfrac)),
           static_cast<float>((1.0 - xfrac) * (1.0 - yfrac) * zfrac),
           static_cast<float>(xfrac * (1.0 - yfrac) * zfrac),
           xfrac * yfrac * zfrac,
           static_cast<float>((1.0 - xfrac) * yfrac * zfrac)};
  *cols = v;
  return true;
}

} // namespace

// Rows are voxels in x-fastest order and columns are grid vertices. Empty rows have zero nonzeros
// but still pass their zero-filled arrays. nuse counts the rows that are not empty.
Built plain_walk(const InterpolatorGeometry& g) {
  const int mw = g.mri_dims[0], mh = g.mri_dims[1], md = g.mri_dims[2];
  const int wd = g.grid_dims[0], ht = g.grid_dims[1], dp = g.grid_dims[2];
  const int nvox = mw * mh * md;
  std::vector<int> nnz(static_cast<std::size_t>(nvox), 0);
  std::vector<std::array<int, 8>> cols(static_cast<std::size_t>(nvox));
  std::vector<std::array<float, 8>> vals(static_cast<std::size_t>(nvox));
  Built out;
  int row = 0;
  for (int z = 0; z < md; ++z)
    for (int y = 0; y < mh; ++y)
      for (int x = 0; x < mw; ++x, ++row)
        if (walk_voxel(g, x, y, z, &cols[row], &vals[row])) {
          nnz[row] = 8;
          ++out.nuse;
        }
  std::vector<int*> colp;
  std::vector<float*> valp;
  for (int k = 0; k < nvox; ++k) {
    colp.push_back(cols[k].data());
    valp.push_back(vals[k].data());
  }
  // Cleared first, so a recorded message comes only from this creation.
  err_clear_error();
  out.mat.reset(kiv_create_sparse_rcs(nvox, wd * ht * dp, nnz.data(), colp.data(), valp.data()));
  if (!out.mat)
    out.error = error();
  return out;
}

// The same per-voxel test as plain_walk, restricted to x in [x_first, x_end), counting non-empty
// rows.
long long walk_rows_used(const InterpolatorGeometry& g, int x_first, int x_end) {
  std::array<int, 8> cols;
  std::array<float, 8> vals;
  long long n = 0;
  for (int z = 0; z < g.mri_dims[2]; ++z)
    for (int y = 0; y < g.mri_dims[1]; ++y)
      for (int x = x_first; x < x_end; ++x)
        n += walk_voxel(g, x, y, z, &cols, &vals) ? 1 : 0;
  return n;
}

void expect_same(const Built& want, const Built& got) {
  // Error messages must match first; two absent matrices then count as equal.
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

// A fixed pattern keeps the vertices whose (k * 7919) % 11 is at least 3, eight residues of
// eleven. It clears a slab of layers pp 1..2 in the upper half of kk.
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

// A hollow ellipsoidal shell centred at 0.4 of each extent, with squared normalized radius between
// 0.15 and 1.
std::vector<int> clumped_use(const int dims[3]) {
  std::vector<int> use(static_cast<std::size_t>(dims[0]) * dims[1] * dims[2]);
  for (int pp = 0, k = 0; pp < dims[2]; ++pp)
    for (int kk = 0; kk < dims[1]; ++kk)
      for (int jj = 0; jj < dims[0]; ++jj, ++k) {
        const int at[3] = {jj, kk, pp};
        double r2 = 0;
        for (int c = 0; c < 3; ++c) {
          const double d = (at[c] - 0.4 * (dims[c] - 1)) / (0.3 * dims[c] + 0.5);
          r2 += d * d;
        }
        use[k] = r2 <= 1.0 && r2 >= 0.15;
      }
  // The last vertex is forced into use, so the pattern is never empty.
  use.back() = 1;
  return use;
}

} // namespace testing_support
