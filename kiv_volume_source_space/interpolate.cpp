// Trilinear interpolator from the source grid to every voxel of an MRI volume.
//
// The matrix has one row per MRI voxel (x fastest, then y, then z) and one
// column per grid point (numbered like the grid: x fastest). A row holds no
// entry, or the eight weights of the grid cell around the voxel, corners in
// the order
//   v000 v100 v110 v010 v001 v101 v111 v011   (offsets along x, y, z).
// A 256^3 volume has 16.7 million rows, so the matrix is built straight into
// its final block: one pass counts the rows with entries (one bit per voxel
// remembers which), a second fills them. Nothing else is held per voxel.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/mri_io.h"
#include "kiv/misc.h"
#include "kiv/num/sparse.h"
#include "kiv/num/transforms.h"
#include "kiv_volume_source_space/roads.h"

namespace {

constexpr int kCorners = 8;

// What the voxel walk needs; the MRI record itself is gone by then.
struct Walk {
  int dims[3];                  // grid width, height, depth
  const int* inuse;             // per grid point
  const veskCoordTrans* grid_t; // grid indices -> MRI surface RAS
  veskCoordTrans mri_t;         // MRI voxel -> MRI surface RAS
  int mri_dims[3];              // MRI width, height, depth
};

struct Cell {
  int corner[kCorners]; // grid point numbers
  float frac[3];        // position inside the cell along x, y, z
};

int vol_vertex(int width, int height, int jj, int kk, int pp) {
  return jj + width * (kk + height * pp);
}

// The grid cell that holds voxel (x, y, z), when the cell lies wholly
// inside the grid and one of its corners is in use.
bool locate(const Walk& w, int x, int y, int z, Cell* cell) {
  float r[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
  vesk_coord_trans(r, &w.mri_t, 1);
  vesk_coord_trans_inv(r, w.grid_t, 1);
  int low[3];
  for (int c = 0; c < 3; ++c) {
    const float fl = std::floor(r[c]);
    // Compared before the conversion, so that far-off or NaN positions
    // never reach an integer.
    if (!(fl >= 0.0f && static_cast<double>(fl) < static_cast<double>(w.dims[c]) - 1.0))
      return false;
    low[c] = static_cast<int>(fl);
    cell->frac[c] = r[c] - fl;
  }
  const int wd = w.dims[0], ht = w.dims[1];
  const int jj = low[0], kk = low[1], pp = low[2];
  const int corners[kCorners] = {vol_vertex(wd, ht, jj, kk, pp),
                                 vol_vertex(wd, ht, jj + 1, kk, pp),
                                 vol_vertex(wd, ht, jj + 1, kk + 1, pp),
                                 vol_vertex(wd, ht, jj, kk + 1, pp),
                                 vol_vertex(wd, ht, jj, kk, pp + 1),
                                 vol_vertex(wd, ht, jj + 1, kk, pp + 1),
                                 vol_vertex(wd, ht, jj + 1, kk + 1, pp + 1),
                                 vol_vertex(wd, ht, jj, kk + 1, pp + 1)};
  bool any = false;
  for (int k = 0; k < kCorners; ++k) {
    cell->corner[k] = corners[k];
    any = any || w.inuse[corners[k]] != 0;
  }
  return any;
}

// Weights with a factor 1 - f are formed in double precision, the one
// without in single precision. The products run left to right as written,
// so xfrac * yfrac of the third weight is a single-precision product that
// only then meets the double factor.
void weights(const float frac[3], float* out) {
  const double x = frac[0], y = frac[1], z = frac[2];
  const double ox = 1.0 - x, oy = 1.0 - y, oz = 1.0 - z;
  out[0] = static_cast<float>(ox * oy * oz);
  out[1] = static_cast<float>(x * oy * oz);
  out[2] = static_cast<float>(static_cast<double>(frac[0] * frac[1]) * oz);
  out[3] = static_cast<float>(ox * y * oz);
  out[4] = static_cast<float>(ox * oy * z);
  out[5] = static_cast<float>(x * oy * z);
  out[6] = frac[0] * frac[1] * frac[2];
  out[7] = static_cast<float>(ox * y * z);
}

// One bit per voxel (an eighth of a byte frame) remembers which rows get
// entries, so that the filling pass locates only those voxels again.
class RowSet {
public:
  explicit RowSet(long long nrow) : bits_(static_cast<std::size_t>((nrow + 63) / 64), 0) {}
  void add(long long row) { bits_[row >> 6] |= std::uint64_t{1} << (row & 63); }
  bool has(long long row) const { return (bits_[row >> 6] >> (row & 63)) & 1u; }

private:
  std::vector<std::uint64_t> bits_;
};

long long count_rows_with_entries(const Walk& w, RowSet& rows) {
  long long nuse = 0, row = 0;
  Cell cell;
  for (int z = 0; z < w.mri_dims[2]; ++z)
    for (int y = 0; y < w.mri_dims[1]; ++y)
      for (int x = 0; x < w.mri_dims[0]; ++x, ++row)
        if (locate(w, x, y, z, &cell)) {
          rows.add(row);
          ++nuse;
        }
  return nuse;
}

// Empty rows point at the start of the next row with entries (or at nz).
void fill_rows(const Walk& w, const RowSet& rows, kivSparseMatrix* mat) {
  int pos = 0, row = 0;
  Cell cell;
  for (int z = 0; z < w.mri_dims[2]; ++z)
    for (int y = 0; y < w.mri_dims[1]; ++y)
      for (int x = 0; x < w.mri_dims[0]; ++x, ++row) {
        mat->ptrs[row] = pos;
        if (!rows.has(row) || !locate(w, x, y, z, &cell))
          continue;
        for (int k = 0; k < kCorners; ++k)
          mat->inds[pos + k] = cell.corner[k];
        weights(cell.frac, mat->data + pos);
        pos += kCorners;
      }
  mat->ptrs[row] = pos;
}

kivSparseMatrix* make_interpolator(const Walk& w, int np, int* nuse_out) {
  const long long nvox = static_cast<long long>(w.mri_dims[0]) * w.mri_dims[1] * w.mri_dims[2];
  if (nvox <= 0) {
    err_set_error("No nonzero elements specified.");
    return nullptr;
  }
  RowSet rows(nvox);
  const long long nuse = count_rows_with_entries(w, rows);
  if (nuse <= 0) {
    err_set_error("No nonzero elements specified.");
    return nullptr;
  }
  if (nvox >= INT_MAX || nuse * kCorners > INT_MAX) {
    err_set_error("Too many nonzero elements for a sparse matrix.");
    return nullptr;
  }
  kivSparseMatrix* mat = kiv_alloc_sparse(VESKT_CODING_RCS, static_cast<int>(nvox), np,
                                          static_cast<int>(nuse * kCorners));
  if (!mat)
    return nullptr;
  fill_rows(w, rows, mat);
  *nuse_out = static_cast<int>(nuse);
  return mat;
}

// Every corner of every cell must name a grid point of the source space.
int check_grid(const kivSourceSpace* s) {
  if (!s->voxel_surf_RAS_t) {
    err_set_error("The source space has no grid transformation");
    return -1;
  }
  const long long n = static_cast<long long>(s->vol_dims[0]) * s->vol_dims[1] * s->vol_dims[2];
  if (s->vol_dims[0] <= 0 || s->vol_dims[1] <= 0 || s->vol_dims[2] <= 0 || n != s->np ||
      !s->inuse) {
    err_printf_set_error("The grid dimensions %d x %d x %d do not match the %d points of the "
                         "source space",
                         s->vol_dims[0], s->vol_dims[1], s->vol_dims[2], s->np);
    return -1;
  }
  return 0;
}

void replace_transform(veskCoordTrans** field, const veskCoordTrans* t) {
  std::free(*field);
  *field = vesk_dup_transform(t);
}

// Copies what the source space keeps of the MRI, printing it on the way.
void attach_mri_geometry(kivSourceSpace* s, const kivMRIdata* mri) {
  if (mri->voxel_surf_RAS_t) {
    kiv_print_coord_transform_label(stderr, "MRI volume : ", mri->voxel_surf_RAS_t);
    replace_transform(&s->MRI_voxel_surf_RAS_t, mri->voxel_surf_RAS_t);
    s->MRI_vol_dims[0] = mri->width;
    s->MRI_vol_dims[1] = mri->height;
    s->MRI_vol_dims[2] = mri->depth;
  }
  if (mri->surf_RAS_RAS_t) {
    kiv_print_coord_transform_label(stderr, "MRI volume : ", mri->surf_RAS_RAS_t);
    replace_transform(&s->MRI_surf_RAS_RAS_t, mri->surf_RAS_RAS_t);
  }
}

} // namespace

int add_interpolator(kivSourceSpace* s, const char* mriname) {
  if (!s || !mriname)
    return 0;
  if (check_grid(s) != 0)
    return -1;
  Walk w{};
  {
    // Only the geometry is needed: the voxel data goes before the matrix
    // is built, so that the two never occupy memory together.
    Owned<kivMRIdata, kiv_mri_free> mri{kiv_mri_read_vxm(mriname, 0, 0)};
    if (!mri)
      return -1;
    kiv_print_coord_transform_label(stderr, "Source space : ", s->voxel_surf_RAS_t);
    attach_mri_geometry(s, mri.get());
    if (!mri->voxel_surf_RAS_t) {
      err_printf_set_error("The MRI volume %s has no voxel to surface RAS transformation", mriname);
      return -1;
    }
    w.mri_t = *mri->voxel_surf_RAS_t;
    w.mri_dims[0] = mri->width;
    w.mri_dims[1] = mri->height;
    w.mri_dims[2] = mri->depth;
  }
  for (int c = 0; c < 3; ++c)
    w.dims[c] = s->vol_dims[c];
  w.inuse = s->inuse;
  w.grid_t = s->voxel_surf_RAS_t;
  std::fputs("Setting up interpolation...", stderr);
  int nuse = 0;
  kivSparseMatrix* mat = make_interpolator(w, s->np, &nuse);
  if (!mat)
    return -1;
  kiv_free_sparse(s->interpolator);
  s->interpolator = mat;
  std::free(s->MRI_volume);
  s->MRI_volume = kiv_strdup(mriname);
  std::fprintf(stderr, " %d/%d nonzero values [done]\n", nuse, mat->m);
  return 0;
}
