// Trilinear interpolator from the source grid to every voxel of an MRI volume.
//
// The matrix has one row per MRI voxel (x fastest, then y, then z) and one
// column per grid point (numbered like the grid: x fastest). A row holds no
// entry, or the eight weights of the grid cell around the voxel, corners in
// the order
//   v000 v100 v110 v010 v001 v101 v111 v011   (offsets along x, y, z).
// A 256^3 volume has 16.7 million rows, so the matrix is never built from
// per-row lists: one pass counts the rows with entries, a second makes them
// straight into their final place, the matrix's one block or the file.
// Both passes run over runs of slices shared among threads. Since every
// run's first entry and first row are known from the counts, the runs are
// made independently: in memory, the fill is where the fresh block is first
// touched, and page faults on two cores take half the time of those on one;
// into a file, each run writes its pieces at their own offsets.
//
// Most voxels of a head volume lie far from the grid. An MRI row (fixed y
// and z) is a straight line in grid space, so only the stretch of it that
// can reach a grid cell is transformed at all; a voxel there is located
// with exactly the single-precision operations of the two transformation
// calls, so every weight and column is the one of the plain per-voxel walk.
// Counting needs only the cells, and a voxel clear of every cell boundary
// by more than the rounding of those operations is in the cell of its
// exact position: rows are counted by runs of voxels in one cell.
#include "kiv/geom/interpolator.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/geom/interpolator_locate.h"
#include "kiv/num/sparse.h"
#include "kiv/parallel.h"
#include "vesk/vesk.h"

namespace {

using kiv_interp::Cell;
using kiv_interp::Locator;
using kiv_interp::VoxelToGrid;

constexpr int kCorners = 8;

// Counting and making locate the voxels alike; should they ever disagree,
// the result is refused rather than written out of place.
constexpr const char* kMiscountedMessage = "The interpolator changed between counting and writing";
constexpr const char* kNoMemoryMessage = "Could not allocate memory for the interpolator";

// The scratch tables and buffers may throw; the C-style calls return
// `failed` with the error pending instead.
template <class R, class F> R or_no_memory(R failed, F&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    err_set_memory_error(kNoMemoryMessage);
    return failed;
  }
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

// A run of whole MRI slices. Runs are counted and made independently, each
// by whichever thread takes it; their entries follow one another in slice
// order, so the matrix does not depend on who did what.
struct Slab {
  int z0, z1;          // slices z0 .. z1 - 1
  long long first_row; // row of voxel (0, 0, z0)
  long long rows;      // rows of the run
  long long nuse = 0;  // rows with entries
  long long pos = 0;   // index of the run's first entry
};

// A run stops early when the call is cancelled; kiv_run_tasks then fails.
void count_rows_with_entries(const Locator& loc, int height, Slab& slab) {
  for (int z = slab.z0; z < slab.z1 && !err_cancelled(); ++z)
    for (int y = 0; y < height; ++y)
      slab.nuse += loc.count(y, z);
}

// Below this many voxels a second thread costs more than it saves.
constexpr long long kVoxelsPerThread = 1 << 18;

// Several runs per thread, so that a thread whose runs miss the grid takes
// over work from the others.
std::vector<Slab> make_slabs(const int mri_dims[3], int threads) {
  const int depth = mri_dims[2];
  const long long plane = static_cast<long long>(mri_dims[0]) * mri_dims[1];
  const int n = threads == 1 ? 1 : std::min(depth, 16 * threads);
  std::vector<Slab> slabs;
  slabs.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const auto z0 = static_cast<int>(static_cast<long long>(depth) * k / n);
    const auto z1 = static_cast<int>(static_cast<long long>(depth) * (k + 1) / n);
    slabs.push_back({z0, z1, plane * z0, plane * (z1 - z0)});
  }
  return slabs;
}

// Where a run's rows go: set_pointers(pos, n) gives the next n rows the
// entry index pos (empty rows point at the next row's first entry),
// add_row(cell) appends the eight entries of the next row.
//
// Straight into the matrix's block.
class MatrixSink {
public:
  MatrixSink(kivSparseMatrix* mat, const Slab& slab, int wd, int ht)
      : ptrs_(mat->ptrs + slab.first_row), inds_(mat->inds + slab.pos), data_(mat->data + slab.pos),
        end_(inds_ + slab.nuse * kCorners), wd_(wd), ht_(ht) {
    // On a virtual machine a trapped first write to each small page costs
    // more than the write; the run's ranges are faulted in at once.
    const auto entries = static_cast<std::size_t>(slab.nuse) * kCorners;
    kiv_prefault_for_write(data_, entries * sizeof(float));
    kiv_prefault_for_write(inds_, entries * sizeof(int));
    kiv_prefault_for_write(ptrs_, static_cast<std::size_t>(slab.rows) * sizeof(int));
  }
  void set_pointers(long long pos, long long n) {
    ptrs_ = std::fill_n(ptrs_, n, static_cast<int>(pos));
  }
  void add_row(const Cell& cell) {
    // More rows than counted would run into the next run's entries.
    if (inds_ == end_) {
      miscounted_ = true;
      return;
    }
    corners(cell, wd_, ht_, inds_);
    weights(cell.frac, data_);
    inds_ += kCorners;
    data_ += kCorners;
  }
  bool failed() const { return miscounted_; }
  // Every counted entry made, and no more.
  bool complete() const { return !miscounted_ && inds_ == end_; }

private:
  int* ptrs_;
  int* inds_;
  float* data_;
  const int* end_;
  int wd_, ht_;
  bool miscounted_ = false;
};

// Into a sparse matrix tag, through buffers of `block` entries and `block`
// pointers that go to their places in the file whenever they are full. A
// failed write stops the writing; the first failure is kept.
class TagSink {
public:
  TagSink(const veskSparseTagWriter& tag, const Slab& slab, int wd, int ht, std::size_t block)
      : tag_(tag), wd_(wd), ht_(ht), block_(block), data_(block), inds_(block), ptrs_(block),
        entry_at_(slab.pos), pointer_at_(slab.first_row) {}
  void set_pointers(long long pos, long long n) {
    if (n == 1 && nptr_ + 1 < block_) { // the common case: a voxel near the grid
      ptrs_[nptr_++] = static_cast<int>(pos);
      return;
    }
    while (n > 0 && failure_ == 0) {
      const auto take =
          static_cast<std::size_t>(std::min(n, static_cast<long long>(block_ - nptr_)));
      std::fill_n(ptrs_.begin() + static_cast<std::ptrdiff_t>(nptr_), take, static_cast<int>(pos));
      nptr_ += take;
      n -= static_cast<long long>(take);
      if (nptr_ == block_)
        flush_pointers();
    }
  }
  void add_row(const Cell& cell) {
    if (nent_ + kCorners <= block_) {
      corners(cell, wd_, ht_, inds_.data() + nent_);
      weights(cell.frac, data_.data() + nent_);
      nent_ += kCorners;
      return;
    }
    int cols[kCorners];
    float w[kCorners];
    corners(cell, wd_, ht_, cols);
    weights(cell.frac, w);
    // A block may end inside a row's entries.
    for (int k = 0; k < kCorners; ++k) {
      if (nent_ == block_)
        flush_entries();
      inds_[nent_] = cols[k];
      data_[nent_] = w[k];
      ++nent_;
    }
  }
  bool failed() const { return failure_ != 0; }
  // Writes what is still held; the first failure, or 0.
  int finish() {
    flush_entries();
    flush_pointers();
    return failure_;
  }
  long long entries_written() const { return entry_at_; }

private:
  void flush_entries() {
    if (failure_ == 0 && nent_ > 0)
      failure_ = vesk_put_sparse_entries(&tag_, entry_at_, data_.data(), inds_.data(),
                                         static_cast<long long>(nent_));
    entry_at_ += static_cast<long long>(nent_);
    nent_ = 0;
  }
  void flush_pointers() {
    if (failure_ == 0 && nptr_ > 0)
      failure_ =
          vesk_put_sparse_pointers(&tag_, pointer_at_, ptrs_.data(), static_cast<long long>(nptr_));
    pointer_at_ += static_cast<long long>(nptr_);
    nptr_ = 0;
  }

  const veskSparseTagWriter& tag_;
  int wd_, ht_;
  std::size_t block_;
  std::vector<float> data_;
  std::vector<int> inds_, ptrs_;
  std::size_t nent_ = 0, nptr_ = 0;
  long long entry_at_, pointer_at_; // indices of the first entry and pointer held
  int failure_ = 0;
};

// The rows of one run, in order: every row a pointer, the rows with entries
// their eight. Rows outside the stretch that can reach the grid are empty.
template <class Sink>
void make_rows(const Locator& loc, int width, int height, const Slab& slab, Sink& sink) {
  long long pos = slab.pos;
  Cell cell;
  for (int z = slab.z0; z < slab.z1 && !err_cancelled(); ++z)
    for (int y = 0; y < height; ++y) {
      const auto [first, last] = loc.span(y, z);
      if (first > last) {
        sink.set_pointers(pos, width);
        continue;
      }
      sink.set_pointers(pos, first);
      const VoxelToGrid::Row r = loc.row(y, z);
      for (int x = first; x <= last; ++x) {
        sink.set_pointers(pos, 1);
        if (loc.locate(r, x, &cell)) {
          sink.add_row(cell);
          pos += kCorners;
        }
      }
      sink.set_pointers(pos, width - 1 - last);
      if (sink.failed())
        return;
    }
}

} // namespace

struct kivInterpolatorPlan {
  kivInterpolatorPlan(const InterpolatorGeometry& geom, int nthreads)
      : loc(geom), threads(nthreads), slabs(make_slabs(geom.mri_dims, nthreads)) {
    for (int c = 0; c < 3; ++c) {
      grid_dims[c] = geom.grid_dims[c];
      mri_dims[c] = geom.mri_dims[c];
    }
  }
  long long rows() const { return static_cast<long long>(mri_dims[0]) * mri_dims[1] * mri_dims[2]; }
  long long columns() const {
    return static_cast<long long>(grid_dims[0]) * grid_dims[1] * grid_dims[2];
  }
  Locator loc;
  int threads;
  std::vector<Slab> slabs;
  int grid_dims[3], mri_dims[3];
  long long nuse = 0;
};

namespace {

// The plan of a geometry that has at least one voxel and one grid point;
// the scratch tables may throw.
kivInterpolatorPlan* plan(const InterpolatorGeometry& geom, int threads) {
  const int* md = geom.mri_dims;
  const int* gd = geom.grid_dims;
  // Rows beyond 32-bit indices are counted all the same, so that the size
  // of the matrix that cannot be stored is known; the product of three
  // dimensions only has to fit in 64 bits.
  const double rows = static_cast<double>(md[0]) * md[1] * md[2];
  const long long np = static_cast<long long>(gd[0]) * gd[1] * gd[2];
  if (rows > 0x1p62 || np > INT_MAX) {
    err_set_error("Too many nonzero elements for a sparse matrix.");
    return nullptr;
  }
  const long long nvox = static_cast<long long>(md[0]) * md[1] * md[2];
  threads = kiv_threads_for(threads, nvox, kVoxelsPerThread);
  auto p = std::make_unique<kivInterpolatorPlan>(geom, threads);
  if (kiv_run_tasks(p->slabs.size(), threads, [&](std::size_t k) {
        count_rows_with_entries(p->loc, md[1], p->slabs[k]);
      }) != 0)
    return nullptr;
  for (Slab& slab : p->slabs) {
    slab.pos = p->nuse * kCorners;
    p->nuse += slab.nuse;
  }
  return p.release();
}

// The failures of a matrix that cannot be made: too many rows, no
// entries, or too many entries.
int check_entries(const kivInterpolatorPlan& p) {
  if (p.rows() >= INT_MAX) {
    err_set_error("Too many nonzero elements for a sparse matrix.");
    return -1;
  }
  if (p.nuse <= 0) {
    err_set_error("No nonzero elements specified.");
    return -1;
  }
  if (p.nuse * kCorners > INT_MAX) {
    err_set_error("Too many nonzero elements for a sparse matrix.");
    return -1;
  }
  return 0;
}

kivSparseMatrix* build_matrix(const kivInterpolatorPlan& p, int* nuse_out) {
  if (check_entries(p) != 0)
    return nullptr;
  const long long nvox = p.rows();
  kivSparseMatrix* mat =
      kiv_alloc_sparse(VESKT_CODING_RCS, static_cast<int>(nvox), static_cast<int>(p.columns()),
                       static_cast<int>(p.nuse * kCorners));
  if (!mat)
    return nullptr;
  // The block is written once from end to end; huge pages spare most of
  // the page faults of a few hundred MiB.
  kiv_prefer_huge_pages(mat->data, kiv_sparse_block_bytes(mat->coding, mat->m, mat->n, mat->nz));
  std::vector<char> complete(p.slabs.size(), 0);
  const int ran = kiv_run_tasks(p.slabs.size(), p.threads, [&](std::size_t k) {
    MatrixSink sink(mat, p.slabs[k], p.grid_dims[0], p.grid_dims[1]);
    make_rows(p.loc, p.mri_dims[0], p.mri_dims[1], p.slabs[k], sink);
    complete[k] = sink.complete();
  });
  if (ran != 0) {
    kiv_free_sparse(mat);
    return nullptr;
  }
  if (std::find(complete.begin(), complete.end(), 0) != complete.end()) {
    kiv_free_sparse(mat);
    err_set_error(kMiscountedMessage);
    return nullptr;
  }
  mat->ptrs[nvox] = mat->nz;
  *nuse_out = static_cast<int>(p.nuse);
  return mat;
}

constexpr long long kDefaultBlock = 1 << 16;

int write_matrix(const kivInterpolatorPlan& p, std::FILE* out, int kind, long long block) {
  if (check_entries(p) != 0)
    return -1;
  const auto nz = static_cast<vesk_int_t>(p.nuse * kCorners);
  veskSparseTagWriter tag{};
  if (vesk_begin_sparse_matrix(out, kind, VESKT_CODING_RCS, static_cast<vesk_int_t>(p.rows()),
                               static_cast<vesk_int_t>(p.columns()), nz, &tag) != 0)
    return -1;
  const auto room = static_cast<std::size_t>(block > 0 ? block : kDefaultBlock);
  // What went wrong in each run; the threads leave the pending error alone.
  enum Outcome : char { kDone, kWriteFailed, kNoMemory, kMiscounted };
  std::vector<Outcome> outcomes(p.slabs.size(), kDone);
  std::vector<int> failures(p.slabs.size(), 0);
  const int ran = kiv_run_tasks(p.slabs.size(), p.threads, [&](std::size_t k) {
    const Slab& slab = p.slabs[k];
    try {
      TagSink sink(tag, slab, p.grid_dims[0], p.grid_dims[1], room);
      make_rows(p.loc, p.mri_dims[0], p.mri_dims[1], slab, sink);
      failures[k] = sink.finish();
      if (failures[k] != 0)
        outcomes[k] = kWriteFailed;
      else if (sink.entries_written() != slab.pos + slab.nuse * kCorners)
        outcomes[k] = kMiscounted;
    } catch (const std::bad_alloc&) {
      outcomes[k] = kNoMemory;
    }
  });
  if (ran != 0)
    return -1;
  for (std::size_t k = 0; k < p.slabs.size(); ++k) {
    switch (outcomes[k]) {
    case kDone:
      break;
    case kWriteFailed:
      return vesk_sparse_put_failed(&tag, failures[k]);
    case kNoMemory:
      err_set_memory_error(kNoMemoryMessage);
      return -1;
    case kMiscounted:
      err_set_error(kMiscountedMessage);
      return -1;
    }
  }
  const vesk_int_t end = nz;
  if (const int rc = vesk_put_sparse_pointers(&tag, p.rows(), &end, 1); rc != 0)
    return vesk_sparse_put_failed(&tag, rc);
  return vesk_end_sparse_matrix(out, &tag);
}

bool has_no_voxel_or_point(const InterpolatorGeometry& geom) {
  const int* md = geom.mri_dims;
  const int* gd = geom.grid_dims;
  return std::min({md[0], md[1], md[2], gd[0], gd[1], gd[2]}) <= 0;
}

} // namespace

kivSparseMatrix* make_interpolator_matrix(const InterpolatorGeometry& geom, int* nuse_out,
                                          int threads) {
  const Owned<kivInterpolatorPlan, kiv_free_interpolator_plan> p{
      kiv_plan_interpolator(geom, threads)};
  return p ? kiv_interpolator_matrix(p.get(), nuse_out) : nullptr;
}

kivInterpolatorPlan* kiv_plan_interpolator(const InterpolatorGeometry& geom, int threads) {
  if (has_no_voxel_or_point(geom)) {
    err_set_error("No nonzero elements specified.");
    return nullptr;
  }
  return or_no_memory<kivInterpolatorPlan*>(nullptr, [&] { return plan(geom, threads); });
}

void kiv_free_interpolator_plan(kivInterpolatorPlan* plan) { delete plan; }

kivSparseMatrix* kiv_interpolator_matrix(const kivInterpolatorPlan* plan, int* nuse) {
  return or_no_memory<kivSparseMatrix*>(nullptr, [&] { return build_matrix(*plan, nuse); });
}

long long kiv_interpolator_rows_used(const kivInterpolatorPlan* plan) { return plan->nuse; }

long long kiv_interpolator_tag_bytes(const kivInterpolatorPlan* plan) {
  return vesk_sparse_matrix_tag_size(VESKT_CODING_RCS, plan->rows(), plan->columns(),
                                     plan->nuse * kCorners);
}

int kiv_write_interpolator(const kivInterpolatorPlan* plan, std::FILE* out, int kind,
                           long long block) {
  return or_no_memory(-1, [&] { return write_matrix(*plan, out, kind, block); });
}

kivMatrixSource kiv_interpolator_source(const kivInterpolatorPlan* plan) {
  return {[](const void* p, std::FILE* out, int kind) {
            return kiv_write_interpolator(static_cast<const kivInterpolatorPlan*>(p), out, kind);
          },
          plan};
}
