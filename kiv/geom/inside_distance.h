// The distance limit by binned vertices: the reference's test "limit >
// distance to the nearest vertex" for a limit of at most 1 m looks only at
// the vertices in the bins around the point, with the same single-precision
// formula.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/geom/inside_bucket.h"
#include "kiv/space/source_space.h"

namespace kiv_inside {

class VertexBins {
public:
  /// Bins of the surface's vertices, at least `limit` wide (0 < limit <= 1 m).
  void build(const kivSurface* surf, float limit);
  /// Some vertex lies nearer to r than the limit.
  bool closer_than_limit(const float* r) const;

private:
  std::size_t bin_of(const float* r) const;

  const kivSurface* surf_ = nullptr;
  float limit_ = 0;
  double origin_[3] = {0, 0, 0}, side_ = 1;
  std::size_t n_[3] = {0, 0, 0};
  Buckets<std::uint32_t> verts_;
};

} // namespace kiv_inside
