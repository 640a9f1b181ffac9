// The distance limit measured to the surface itself: a point is too close
// when some triangle of the surface lies nearer than the limit, not only
// some vertex.
//
// One formula decides, for the reference scan over every triangle and for
// the binned scan alike (kiv_point_triangle_distance): the corners and the
// point are taken exactly into double precision, the closest point of the
// triangle is found by its Voronoi regions (a corner, an edge, or the
// projection onto the plane), moved into the triangle's bounding box, and
// the distance to it is compared with the limit as "distance < limit". The
// binned scan only picks the triangles to try: every triangle that this
// formula can put nearer than the limit is among them (see the .cpp), so
// both scans decide every point the same way, bit for bit.
//
// Unlike the vertex rule, distances are not capped at 1 m: a limit of any
// size is measured as given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kiv/geom/inside_bucket.h"
#include "kiv/space/source_space.h"

/// Distance from p to the triangle a, b, c (metres, any units alike), by the
/// one formula above. A degenerate triangle (corners on a line or on one
/// point) measures as the nearest of its three edges. NaN when an input is
/// not finite.
double kiv_point_triangle_distance(const float p[3], const float a[3], const float b[3],
                                   const float c[3]);

/// The reference: the smallest kiv_point_triangle_distance from p to any
/// triangle of surf (rr and itris), +infinity when it has none.
double kiv_surface_distance(const float p[3], const kivSurface* surf);

namespace kiv_inside {

/// A triangle's bounding box, widened (metres).
struct TriangleBox {
  double lo[3], hi[3];
};

/// Bins of a surface's triangles for the test "some triangle lies nearer
/// than the limit": each triangle sits in every bin that its bounding box,
/// widened by the limit, touches, so a point needs to try only the
/// triangles of its own bin.
class TriangleBins {
public:
  /// Bins of surf's triangles (rr, itris, ntri) for limit > 0 (metres).
  /// Bins are made coarser until they hold at most `max_items` entries
  /// (a triangle in several bins counts in each). Throws std::bad_alloc
  /// when memory runs out.
  void build(const kivSurface* surf, float limit, std::size_t max_items = std::size_t{1} << 25);
  /// Some triangle lies nearer to r than the limit: the reference's
  /// "kiv_surface_distance(r) < limit", exactly.
  bool closer_than_limit(const float* r) const;

private:
  std::size_t index_of(double x, int j) const;
  bool bin_of(const float* r, std::size_t* b) const;

  const kivSurface* surf_ = nullptr;
  double limit_ = 0;
  double origin_[3] = {0, 0, 0}, side_ = 1;
  std::size_t n_[3] = {0, 0, 0};
  Buckets<std::uint32_t> tris_;
  std::vector<TriangleBox> boxes_; // each triangle's, widened
};

} // namespace kiv_inside

/// For each point (npt x 3, metres, in the surface's frame) whether it lies
/// nearer than `limit` to some triangle of surf, as the reference scan
/// decides: too_close[k] 1 or 0. limit <= 0 marks no point. 0, or -1 with
/// the pending error when memory runs out.
int kiv_points_too_close_to_surface(const kivSurface* surf, float limit,
                                    std::span<const std::array<float, 3>> pts,
                                    std::span<unsigned char> too_close);
