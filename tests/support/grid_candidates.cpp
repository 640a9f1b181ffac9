/*
 * Builds a volume source space of grid points over the surface's vertex bounding box, with each
 * bound pushed outward to a whole grid step beyond it. Only points no farther from the vertex
 * centroid than the farthest vertex are marked in use. The space is held by an Owned guard while
 * it is filled, then handed to the caller.
 */
#include "tests/support/grid_candidates.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "base/owned.h"

namespace testing_support {

kivSourceSpace* grid_candidates(const kivSurface* surf, float grid) {
  float lo[3], hi[3], cm[3] = {0, 0, 0};
  for (int c = 0; c < 3; ++c)
    lo[c] = hi[c] = surf->rr[0][c];
  for (int k = 0; k < surf->np; ++k)
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], surf->rr[k][c]);
      hi[c] = std::max(hi[c], surf->rr[k][c]);
      cm[c] += surf->rr[k][c];
    }
  for (float& v : cm)
    v /= static_cast<float>(surf->np);
  const auto dist = [&](const float* r) {
    return std::sqrt((r[0] - cm[0]) * (r[0] - cm[0]) + (r[1] - cm[1]) * (r[1] - cm[1]) +
                     (r[2] - cm[2]) * (r[2] - cm[2]));
  };
  float maxdist = 0;
  for (int k = 0; k < surf->np; ++k)
    maxdist = std::max(maxdist, dist(surf->rr[k]));
  // Rounds away from zero and one step past the value: with grid 0.01, 0.034 gives 4, -0.034 gives
  // -4, 0.03 gives 4 and 0 gives -1.
  const auto bound = [&](float v) {
    const int n = static_cast<int>(std::floor(std::fabs(double{v}) / grid));
    return v > 0 ? n + 1 : -1 - n;
  };
  std::vector<std::array<float, 3>> pts;
  for (int z = bound(lo[2]); z <= bound(hi[2]); ++z)
    for (int y = bound(lo[1]); y <= bound(hi[1]); ++y)
      for (int x = bound(lo[0]); x <= bound(hi[0]); ++x)
        pts.push_back({static_cast<float>(x) * grid, static_cast<float>(y) * grid,
                       static_cast<float>(z) * grid});
  Owned<kivSourceSpace, kiv_free_source_space> s{
      kiv_new_source_space(static_cast<int>(pts.size()))};
  s->type = VESKV_SPACE_VOLUME;
  for (int k = 0; k < s->np; ++k) {
    for (int c = 0; c < 3; ++c)
      s->rr[k][c] = pts[static_cast<std::size_t>(k)][c];
    // The comparison includes equality, so a point exactly as far as the farthest vertex stays in
    // use.
    s->inuse[k] = dist(s->rr[k]) <= maxdist;
    s->nuse += s->inuse[k];
  }
  return s.release();
}

} // namespace testing_support
