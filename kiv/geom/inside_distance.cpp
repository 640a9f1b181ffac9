// Binned vertex distances.
#include "kiv/geom/inside_distance.h"

#include <algorithm>
#include <cmath>

#include "kiv/geom/inside_sum.h"

namespace kiv_inside {

// Cells are numbered row-major with z fastest, the same order closer_than_limit reads them in, and
// coordinates beyond the grid clamp into its edge cells. With n_ = {4, 5, 6}, cell (1, 2, 3) is
// (1*5 + 2)*6 + 3 = 45.
std::size_t VertexBins::bin_of(const float* r) const {
  std::size_t b = 0;
  for (int j = 0; j < 3; ++j) {
    const double f =
        std::clamp(std::floor((r[j] - origin_[j]) / side_), 0.0, static_cast<double>(n_[j]) - 1.0);
    b = b * n_[j] + static_cast<std::size_t>(f);
  }
  return b;
}

void VertexBins::build(const kivSurface* surf, float limit) {
  surf_ = surf;
  limit_ = limit;
  const int np = surf->np;
  // Without vertices the buckets stay empty, and closer_than_limit answers false for every point.
  if (np <= 0 || !surf->rr)
    return;
  double lo[3], hi[3];
  for (int j = 0; j < 3; ++j)
    lo[j] = hi[j] = surf->rr[0][j];
  for (int k = 0; k < np; ++k)
    for (int j = 0; j < 3; ++j) {
      lo[j] = std::min(lo[j], double{surf->rr[k][j]});
      hi[j] = std::max(hi[j], double{surf->rr[k][j]});
    }
  const double ext = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  // At least the limit (with room for single-precision rounding of the
  // distances), so that only the 27 bins around a point can hold a vertex
  // nearer than the limit.
  side_ = std::max({1.001 * double{limit}, ext / 64.0, 1e-30});
  std::size_t nb = 1;
  for (int j = 0; j < 3; ++j) {
    origin_[j] = lo[j];
    // As side_ is at least ext/64, an axis gets at most 65 cells.
    n_[j] = static_cast<std::size_t>(std::min(std::floor((hi[j] - lo[j]) / side_) + 1, 65.0));
    nb *= n_[j];
  }
  verts_.build(nb, [&](auto&& emit) {
    for (int k = 0; k < np; ++k)
      emit(bin_of(surf->rr[k]), static_cast<std::uint32_t>(k));
  });
}

bool VertexBins::closer_than_limit(const float* r) const {
  if (verts_.empty())
    return false;
  std::size_t lo[3], hi[3];
  for (int j = 0; j < 3; ++j) {
    const double f = std::floor((r[j] - origin_[j]) / side_);
    // A point more than one cell outside the box of the vertices lies at least side_ from all of
    // them, which is more than the limit.
    if (f < -1 || f > static_cast<double>(n_[j]))
      return false;
    // The cells f-1 to f+1, clipped to the grid: for f = -1 only cell 0, and for f = n_[j] only
    // the last cell.
    lo[j] = f < 1 ? 0 : static_cast<std::size_t>(f) - 1;
    hi[j] = static_cast<std::size_t>(std::min(f + 1, static_cast<double>(n_[j]) - 1));
  }
  for (std::size_t x = lo[0]; x <= hi[0]; ++x)
    for (std::size_t y = lo[1]; y <= hi[1]; ++y)
      for (std::size_t z = lo[2]; z <= hi[2]; ++z)
        for (std::uint32_t k : verts_[(x * n_[1] + y) * n_[2] + z])
          if (vertex_gap(surf_->rr[k], r) < limit_)
            return true;
  return false;
}

} // namespace kiv_inside
