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
// Both passes run over runs of slices shared among threads: the fill is
// where the fresh block is first touched, and page faults on two cores
// take half the time of those on one.
//
// Most voxels of a head volume lie far from the grid. An MRI row (fixed y
// and z) is a straight line in grid space, so only the stretch of it that
// can reach a grid cell is transformed at all; a voxel there is located
// with exactly the single-precision operations of the two transformation
// calls, so every weight and column is the one of the plain per-voxel walk.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/mri_io.h"
#include "kiv/misc.h"
#include "kiv/num/sparse.h"
#include "kiv/num/transforms.h"
#include "kiv_volume_source_space/interpolate.h"
#include "kiv_volume_source_space/roads.h"

namespace {

constexpr int kCorners = 8;

// The voxel -> continuous grid index map of one voxel: vesk_coord_trans
// with the MRI's transformation, then vesk_coord_trans_inv with the grid's,
// split so that the voxels of a row share their y and z terms. Every
// product and sum is the one of those calls, in single precision and in
// the same order (move first, then the x, y and z terms), so the positions
// are bit for bit theirs.
class VoxelToGrid {
public:
  struct Row {
    float ty[3]; // rot[j][1] * y
    float tz[3]; // rot[j][2] * z
  };

  VoxelToGrid(const veskCoordTrans& mri, const veskCoordTrans& grid) {
    for (int j = 0; j < 3; ++j) {
      move_[j] = mri.move[j];
      for (int k = 0; k < 3; ++k) {
        rot_[j][k] = mri.rot[j][k];
        inv_[j][k] = grid.invrot[j][k];
      }
      invmove_[j] = grid.invmove[j];
    }
  }

  Row row(int y, int z) const {
    Row r;
    for (int j = 0; j < 3; ++j) {
      r.ty[j] = rot_[j][1] * static_cast<float>(y);
      r.tz[j] = rot_[j][2] * static_cast<float>(z);
    }
    return r;
  }

  void at(const Row& r, int x, float g[3]) const {
    const float fx = static_cast<float>(x);
    float p[3];
    for (int j = 0; j < 3; ++j) {
      float v = move_[j];
      v += rot_[j][0] * fx;
      v += r.ty[j];
      v += r.tz[j];
      p[j] = v;
    }
    for (int c = 0; c < 3; ++c) {
      float v = invmove_[c];
      v += inv_[c][0] * p[0];
      v += inv_[c][1] * p[1];
      v += inv_[c][2] * p[2];
      g[c] = v;
    }
  }

private:
  float move_[3];
  float rot_[3][3];
  float inv_[3][3];
  float invmove_[3];
};

// The stretch of an MRI row that can land in a grid cell. The map is
// affine, so in exact arithmetic the row's grid position is a + b x along
// each axis; the stretch is where all three lie in [0, dim - 1], widened
// by a bound on the rounding of the single-precision map and then by a
// voxel on each side. Voxels outside it cannot get entries.
class RowBounds {
public:
  explicit RowBounds(const InterpolatorGeometry& geom) : width_(geom.mri_dims[0]) {
    const veskCoordTrans& m = *geom.mri_t;
    const veskCoordTrans& g = *geom.grid_t;
    // Largest magnitude of each term sum of the first map over the volume.
    double reach[3];
    for (int j = 0; j < 3; ++j) {
      reach[j] = std::fabs(double{m.move[j]});
      for (int k = 0; k < 3; ++k)
        reach[j] += std::fabs(double{m.rot[j][k]}) * std::max(geom.mri_dims[k] - 1, 0);
    }
    bool finite = true;
    for (int c = 0; c < 3; ++c) {
      a0_[c] = g.invmove[c];
      double terms = std::fabs(double{g.invmove[c]});
      for (int j = 0; j < 3; ++j) {
        const double inv = g.invrot[c][j];
        a0_[c] += inv * m.move[j];
        b_[c] += inv * m.rot[j][0];
        ay_[c] += inv * m.rot[j][1];
        az_[c] += inv * m.rot[j][2];
        terms += std::fabs(inv) * reach[j];
      }
      // Each single-precision operation errs by at most 2^-24 of its
      // result, and no partial sum exceeds `terms`; a dozen such errors
      // per axis at most, allowed for 64 times over.
      const double margin = std::ldexp(terms, -18) + 1e-9;
      lo_[c] = -margin;
      hi_[c] = (geom.grid_dims[c] - 1.0) + margin;
      finite = finite && std::isfinite(a0_[c]) && std::isfinite(b_[c]) && std::isfinite(ay_[c]) &&
               std::isfinite(az_[c]) && std::isfinite(margin);
    }
    finite_ = finite;
  }

  // First and last x of row (y, z) to visit; first > last when none.
  std::pair<int, int> span(int y, int z) const {
    if (!finite_)
      return {0, width_ - 1};
    double xmin = 0.0, xmax = width_ - 1.0;
    for (int c = 0; c < 3; ++c) {
      const double a = a0_[c] + ay_[c] * y + az_[c] * z;
      if (b_[c] == 0.0) {
        if (!(a >= lo_[c] && a <= hi_[c]))
          return {0, -1};
        continue;
      }
      double t1 = (lo_[c] - a) / b_[c], t2 = (hi_[c] - a) / b_[c];
      if (b_[c] < 0.0)
        std::swap(t1, t2);
      xmin = std::max(xmin, t1);
      xmax = std::min(xmax, t2);
    }
    if (std::isnan(xmin) || std::isnan(xmax))
      return {0, width_ - 1};
    if (xmin > xmax)
      return {0, -1};
    return {static_cast<int>(std::max(std::floor(xmin) - 1.0, 0.0)),
            static_cast<int>(std::min(std::ceil(xmax) + 1.0, width_ - 1.0))};
  }

private:
  int width_;
  bool finite_ = true;
  double a0_[3] = {}, ay_[3] = {}, az_[3] = {}, b_[3] = {};
  double lo_[3] = {}, hi_[3] = {};
};

// One byte per grid cell: whether any of its eight corners is in use.
class CellMap {
public:
  explicit CellMap(const InterpolatorGeometry& geom) {
    nx_ = std::max(geom.grid_dims[0] - 1, 0);
    ny_ = std::max(geom.grid_dims[1] - 1, 0);
    const int nz = std::max(geom.grid_dims[2] - 1, 0);
    used_.assign(static_cast<std::size_t>(nx_) * ny_ * nz, 0);
    const int wd = geom.grid_dims[0], ht = geom.grid_dims[1];
    const int* inuse = geom.inuse;
    std::size_t k = 0;
    for (int pp = 0; pp < nz; ++pp)
      for (int kk = 0; kk < ny_; ++kk)
        for (int jj = 0; jj < nx_; ++jj, ++k) {
          const int* v = inuse + (jj + static_cast<std::size_t>(wd) * (kk + ht * pp));
          const std::size_t up = wd, back = static_cast<std::size_t>(wd) * ht;
          used_[k] = (v[0] | v[1] | v[up] | v[up + 1] | v[back] | v[back + 1] | v[back + up] |
                      v[back + up + 1]) != 0;
        }
  }
  bool used(int jj, int kk, int pp) const {
    return used_[jj + static_cast<std::size_t>(nx_) * (kk + static_cast<std::size_t>(ny_) * pp)];
  }

private:
  int nx_ = 0, ny_ = 0;
  std::vector<std::uint8_t> used_;
};

struct Cell {
  int low[3];    // grid indices of corner v000
  float frac[3]; // position inside the cell along x, y, z
};

// The cell holding grid position g, when it lies wholly inside the grid:
// the floor of each coordinate must satisfy 0 <= floor < dim - 1.
// Comparing g itself is the same test, since dim - 1 is a whole number,
// and keeps far-off or NaN positions away from the integer conversion.
bool cell_of(const float g[3], const double last[3], Cell* cell) {
  for (int c = 0; c < 3; ++c) {
    if (!(g[c] >= 0.0f && static_cast<double>(g[c]) < last[c]))
      return false;
  }
  for (int c = 0; c < 3; ++c) {
    // g >= 0 here, so the conversion truncates to the floor.
    cell->low[c] = static_cast<int>(g[c]);
    cell->frac[c] = g[c] - static_cast<float>(cell->low[c]);
  }
  return true;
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

void corners(const Cell& cell, int wd, int ht, int* out) {
  const int jj = cell.low[0], kk = cell.low[1], pp = cell.low[2];
  const int v000 = jj + wd * (kk + ht * pp);
  const int up = wd, back = wd * ht;
  out[0] = v000;
  out[1] = v000 + 1;
  out[2] = v000 + up + 1;
  out[3] = v000 + up;
  out[4] = v000 + back;
  out[5] = v000 + back + 1;
  out[6] = v000 + back + up + 1;
  out[7] = v000 + back + up;
}

// One bit per voxel (an eighth of a byte frame) remembers which rows get
// entries, so that the filling pass locates only those voxels again. Each
// slab has its own, so no two threads ever share a word.
class RowSet {
public:
  RowSet(long long first, long long nrow)
      : first_(first), bits_(static_cast<std::size_t>((nrow + 63) / 64), 0) {}
  void add(long long row) {
    const long long k = row - first_;
    bits_[k >> 6] |= std::uint64_t{1} << (k & 63);
  }
  bool has(long long row) const {
    const long long k = row - first_;
    return (bits_[k >> 6] >> (k & 63)) & 1u;
  }

private:
  long long first_;
  std::vector<std::uint64_t> bits_;
};

class Locator {
public:
  explicit Locator(const InterpolatorGeometry& geom)
      : map_(*geom.mri_t, *geom.grid_t), bounds_(geom), cells_(geom) {
    for (int c = 0; c < 3; ++c)
      last_[c] = static_cast<double>(geom.grid_dims[c]) - 1.0;
  }
  VoxelToGrid::Row row(int y, int z) const { return map_.row(y, z); }
  std::pair<int, int> span(int y, int z) const { return bounds_.span(y, z); }
  // Voxel x of the row gets entries: its cell, inside the grid and in use.
  bool locate(const VoxelToGrid::Row& r, int x, Cell* cell) const {
    float g[3];
    map_.at(r, x, g);
    return cell_of(g, last_, cell) && cells_.used(cell->low[0], cell->low[1], cell->low[2]);
  }

private:
  VoxelToGrid map_;
  RowBounds bounds_;
  CellMap cells_;
  double last_[3];
};

// A run of whole MRI slices. Slabs are counted and filled independently,
// each by whichever thread takes it; their entries follow one another in
// slice order, so the matrix does not depend on who did what.
struct Slab {
  Slab(const InterpolatorGeometry& geom, int first, int end)
      : z0(first), z1(end),
        first_row(static_cast<long long>(geom.mri_dims[0]) * geom.mri_dims[1] * first),
        rows(first_row,
             static_cast<long long>(geom.mri_dims[0]) * geom.mri_dims[1] * (end - first)) {}
  int z0, z1;          // slices z0 .. z1 - 1
  long long first_row; // row of voxel (0, 0, z0)
  RowSet rows;         // the slab's rows with entries
  long long nuse = 0;  // how many
  long long pos = 0;   // index of the slab's first entry
};

void count_rows_with_entries(const InterpolatorGeometry& geom, const Locator& loc, Slab& slab) {
  Cell cell;
  const long long width = geom.mri_dims[0];
  const int height = geom.mri_dims[1];
  long long base = slab.first_row;
  for (int z = slab.z0; z < slab.z1; ++z)
    for (int y = 0; y < height; ++y, base += width) {
      const auto [first, last] = loc.span(y, z);
      const VoxelToGrid::Row r = loc.row(y, z);
      for (int x = first; x <= last; ++x)
        if (loc.locate(r, x, &cell)) {
          slab.rows.add(base + x);
          ++slab.nuse;
        }
    }
}

// Memory advice for the whole pages inside [p, p + bytes). Only a hint:
// where the kernel does not take it, nothing changes but the time.
void advise_pages(const void* p, std::size_t bytes, int advice) {
  static const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || bytes == 0)
    return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const auto mask = static_cast<std::uintptr_t>(page) - 1;
  const std::uintptr_t first = (start + mask) & ~mask, end = (start + bytes) & ~mask;
  if (end > first)
    (void)madvise(reinterpret_cast<void*>(first), end - first, advice);
}

// The block is written once from end to end; huge pages spare most of the
// page faults of a few hundred MiB.
void prefer_huge_pages(const kivSparseMatrix* mat) {
  advise_pages(mat->data, kiv_sparse_block_bytes(mat->coding, mat->m, mat->n, mat->nz),
               MADV_HUGEPAGE);
}

// Where huge pages are not to be had, a virtual machine spends more time
// trapping each first write to a small page than zeroing it; one call
// per range makes the kernel fault them all in at once.
void prefault(const Slab& slab, const kivSparseMatrix* mat, long long rows) {
#ifdef MADV_POPULATE_WRITE
  const auto entries = static_cast<std::size_t>(slab.nuse) * kCorners;
  advise_pages(mat->data + slab.pos, entries * sizeof(float), MADV_POPULATE_WRITE);
  advise_pages(mat->inds + slab.pos, entries * sizeof(int), MADV_POPULATE_WRITE);
  advise_pages(mat->ptrs + slab.first_row, static_cast<std::size_t>(rows) * sizeof(int),
               MADV_POPULATE_WRITE);
#else
  (void)slab, (void)mat, (void)rows;
#endif
}

// Empty rows point at the start of the next row with entries (or at nz).
// The sizes are local copies: the stores into the matrix could otherwise
// alias them and force a reload for every voxel.
void fill_rows(const InterpolatorGeometry& geom, const Locator& loc, const Slab& slab,
               kivSparseMatrix* mat) {
  const int width = geom.mri_dims[0], height = geom.mri_dims[1];
  const int wd = geom.grid_dims[0], ht = geom.grid_dims[1];
  prefault(slab, mat, static_cast<long long>(width) * height * (slab.z1 - slab.z0));
  int pos = static_cast<int>(slab.pos);
  long long row = slab.first_row;
  Cell cell;
  for (int z = slab.z0; z < slab.z1; ++z)
    for (int y = 0; y < height; ++y) {
      const VoxelToGrid::Row r = loc.row(y, z);
      for (int x = 0; x < width; ++x, ++row) {
        mat->ptrs[row] = pos;
        if (!slab.rows.has(row) || !loc.locate(r, x, &cell))
          continue;
        corners(cell, wd, ht, mat->inds + pos);
        weights(cell.frac, mat->data + pos);
        pos += kCorners;
      }
    }
}

// Below this many voxels a second thread costs more than it saves.
constexpr long long kVoxelsPerThread = 1 << 18;

// The processors this process may run on: a pipeline pinned to a few cores
// of a large server gets no more threads than those.
long long usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

int threads_to_use(int asked, long long nvox) {
  if (asked > 0)
    return asked;
  return static_cast<int>(
      std::clamp(nvox / kVoxelsPerThread, 1LL, std::min(usable_processors(), 8LL)));
}

// Several slabs per thread, so that a thread whose slabs miss the grid
// takes over work from the others.
std::vector<Slab> make_slabs(const InterpolatorGeometry& geom, int threads) {
  const int depth = geom.mri_dims[2];
  const int n = threads == 1 ? 1 : std::min(depth, 16 * threads);
  std::vector<Slab> slabs;
  slabs.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k)
    slabs.emplace_back(geom, static_cast<int>(static_cast<long long>(depth) * k / n),
                       static_cast<int>(static_cast<long long>(depth) * (k + 1) / n));
  return slabs;
}

// Runs work on every slab, the calling thread and threads - 1 others taking
// the next slab not yet taken. Without threads to be had, the calling
// thread does it all. work must not throw.
template <class Work> void on_each_slab(std::vector<Slab>& slabs, int threads, const Work& work) {
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < slabs.size();)
      work(slabs[k]);
  };
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads && static_cast<std::size_t>(t) < slabs.size(); ++t) {
    try {
      helpers.emplace_back(worker);
    } catch (const std::exception&) {
      break;
    }
  }
  worker();
  for (std::thread& t : helpers)
    t.join();
}

// The matrix of make_interpolator_matrix; the scratch tables may throw.
kivSparseMatrix* build_matrix(const InterpolatorGeometry& geom, int threads, int* nuse_out) {
  const int* md = geom.mri_dims;
  const int* gd = geom.grid_dims;
  const long long nvox = static_cast<long long>(md[0]) * md[1] * md[2];
  const long long np = static_cast<long long>(gd[0]) * gd[1] * gd[2];
  if (nvox >= INT_MAX || np > INT_MAX) {
    err_set_error("Too many nonzero elements for a sparse matrix.");
    return nullptr;
  }
  const Locator loc(geom);
  threads = threads_to_use(threads, nvox);
  std::vector<Slab> slabs = make_slabs(geom, threads);
  on_each_slab(slabs, threads, [&](Slab& slab) { count_rows_with_entries(geom, loc, slab); });
  long long nuse = 0;
  for (Slab& slab : slabs) {
    slab.pos = nuse * kCorners;
    nuse += slab.nuse;
  }
  if (nuse <= 0) {
    err_set_error("No nonzero elements specified.");
    return nullptr;
  }
  if (nuse * kCorners > INT_MAX) {
    err_set_error("Too many nonzero elements for a sparse matrix.");
    return nullptr;
  }
  kivSparseMatrix* mat = kiv_alloc_sparse(VESKT_CODING_RCS, static_cast<int>(nvox),
                                          static_cast<int>(np), static_cast<int>(nuse * kCorners));
  if (!mat)
    return nullptr;
  prefer_huge_pages(mat);
  on_each_slab(slabs, threads, [&](Slab& slab) { fill_rows(geom, loc, slab, mat); });
  mat->ptrs[nvox] = mat->nz;
  *nuse_out = static_cast<int>(nuse);
  return mat;
}

} // namespace

kivSparseMatrix* make_interpolator_matrix(const InterpolatorGeometry& geom, int* nuse_out,
                                          int threads) {
  const int* md = geom.mri_dims;
  const int* gd = geom.grid_dims;
  if (std::min({md[0], md[1], md[2], gd[0], gd[1], gd[2]}) <= 0) {
    err_set_error("No nonzero elements specified.");
    return nullptr;
  }
  try {
    return build_matrix(geom, threads, nuse_out);
  } catch (const std::bad_alloc&) {
    err_set_error("Could not allocate memory for the interpolator");
    return nullptr;
  }
}

namespace {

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
  InterpolatorGeometry geom{
      {s->vol_dims[0], s->vol_dims[1], s->vol_dims[2]}, s->inuse, s->voxel_surf_RAS_t, {}, nullptr};
  veskCoordTrans mri_t{};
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
    mri_t = *mri->voxel_surf_RAS_t;
    geom.mri_dims[0] = mri->width;
    geom.mri_dims[1] = mri->height;
    geom.mri_dims[2] = mri->depth;
  }
  geom.mri_t = &mri_t;
  std::fputs("Setting up interpolation...", stderr);
  int nuse = 0;
  kivSparseMatrix* mat = make_interpolator_matrix(geom, &nuse);
  if (!mat)
    return -1;
  kiv_free_sparse(s->interpolator);
  s->interpolator = mat;
  std::free(s->MRI_volume);
  s->MRI_volume = kiv_strdup(mriname);
  std::fprintf(stderr, " %d/%d nonzero values [done]\n", nuse, mat->m);
  return 0;
}
