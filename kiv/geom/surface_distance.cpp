// Point-to-triangle distances and the binned test "nearer than the limit".
//
// Why the bins miss no triangle that the formula puts nearer than the
// limit: the closest point q is moved into the triangle's bounding box B
// before the distance is taken, so each difference p[j] - q[j] is at least
// the gap between p[j] and B along axis j; rounding the difference, the
// squares, their sum and the root loses at most 4 units of 2^-53 of it.
// A distance below the limit L therefore puts p within L (1 + 2^-50) of B
// along every axis. A triangle is binned by B widened by
// E = L (1 + 1e-6) + M 2^-46 (M the largest magnitude of a corner), which
// covers that band even after the widening itself is rounded, and the bin
// of a coordinate is a monotone function of it, so p falls in one of the
// triangle's bins.
#include "kiv/geom/surface_distance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "err/errors.h"
#include "kiv/geom/inside_vec.h"

namespace {

using kiv_inside::cross;
using kiv_inside::dot;
using kiv_inside::V3;
using kiv_inside::v3;

// Bins per axis at most: the bins of a head stay a few hundred thousand.
constexpr double kMaxBinsPerAxis = 128;

// The point of segment a-b nearest to p; a when the segment is a point.
V3 on_segment(V3 p, V3 a, V3 b) {
  const V3 ab = b - a;
  const double len2 = dot(ab, ab);
  if (!(len2 > 0))
    return a;
  const double t = std::clamp(dot(p - a, ab) / len2, 0.0, 1.0);
  return a + t * ab;
}

// The closest point of a proper triangle (n = ab x ac, n.n > 0) by its
// Voronoi regions: the corners' regions, the edges', then the face.
V3 on_triangle(V3 p, V3 a, V3 b, V3 c, V3 n, double nn) {
  const V3 ab = b - a, ac = c - a, ap = p - a, bp = p - b, cp = p - c;
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  if (d1 <= 0 && d2 <= 0)
    return a;
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0 && d4 <= d3)
    return b;
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0)
    return on_segment(p, a, b);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6)
    return c;
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0)
    return on_segment(p, a, c);
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0)
    return on_segment(p, b, c);
  // Inside the face: the foot of the perpendicular onto the plane.
  return p - (dot(ap, n) / nn) * n;
}

V3 clamp_into(V3 q, V3 lo, V3 hi) {
  return {std::clamp(q.x, lo.x, hi.x), std::clamp(q.y, lo.y, hi.y), std::clamp(q.z, lo.z, hi.z)};
}

double distance(V3 p, V3 q) {
  const V3 d = p - q;
  return std::sqrt(dot(d, d));
}

bool finite(V3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

} // namespace

double kiv_point_triangle_distance(const float p[3], const float a[3], const float b[3],
                                   const float c[3]) {
  const V3 P = v3(p), A = v3(a), B = v3(b), C = v3(c);
  if (!finite(P) || !finite(A) || !finite(B) || !finite(C))
    return std::numeric_limits<double>::quiet_NaN();
  const V3 lo = {std::min({A.x, B.x, C.x}), std::min({A.y, B.y, C.y}), std::min({A.z, B.z, C.z})};
  const V3 hi = {std::max({A.x, B.x, C.x}), std::max({A.y, B.y, C.y}), std::max({A.z, B.z, C.z})};
  const V3 n = cross(B - A, C - A);
  const double nn = dot(n, n);
  if (nn > 0 && std::isfinite(nn))
    return distance(P, clamp_into(on_triangle(P, A, B, C, n, nn), lo, hi));
  // No plane to project on: the nearest of the three edges.
  return std::min({distance(P, clamp_into(on_segment(P, A, B), lo, hi)),
                   distance(P, clamp_into(on_segment(P, B, C), lo, hi)),
                   distance(P, clamp_into(on_segment(P, C, A), lo, hi))});
}

namespace {

double distance_to_triangle(const float* p, const kivSurface* surf, int t) {
  const int* v = surf->itris[t];
  return kiv_point_triangle_distance(p, surf->rr[v[0]], surf->rr[v[1]], surf->rr[v[2]]);
}

} // namespace

double kiv_surface_distance(const float p[3], const kivSurface* surf) {
  double best = std::numeric_limits<double>::infinity();
  if (!surf || !surf->itris || !surf->rr)
    return best;
  for (int t = 0; t < surf->ntri; ++t)
    best = std::min(best, distance_to_triangle(p, surf, t));
  return best;
}

namespace kiv_inside {

namespace {

// The triangle's bounding box, widened by e.
TriangleBox widened_box(const kivSurface* surf, int t, double e) {
  TriangleBox b;
  const int* v = surf->itris[t];
  for (int j = 0; j < 3; ++j) {
    const double x0 = surf->rr[v[0]][j], x1 = surf->rr[v[1]][j], x2 = surf->rr[v[2]][j];
    b.lo[j] = std::min({x0, x1, x2}) - e;
    b.hi[j] = std::max({x0, x1, x2}) + e;
  }
  return b;
}

double largest_magnitude(const kivSurface* surf) {
  double m = 0;
  for (int t = 0; t < surf->ntri; ++t)
    for (int c = 0; c < 3; ++c)
      for (int j = 0; j < 3; ++j)
        m = std::max(m, std::fabs(double{surf->rr[surf->itris[t][c]][j]}));
  return m;
}

} // namespace

void TriangleBins::build(const kivSurface* surf, float limit, std::size_t max_items) {
  surf_ = surf;
  limit_ = limit;
  tris_ = {};
  boxes_.clear();
  if (!surf || !surf->itris || !surf->rr || surf->ntri <= 0 || !(limit > 0))
    return;
  const double e = double{limit} * (1 + 1e-6) + std::ldexp(largest_magnitude(surf), -46);
  if (!std::isfinite(e))
    return;
  std::vector<TriangleBox>& boxes = boxes_;
  boxes.resize(static_cast<std::size_t>(surf->ntri));
  double lo[3], hi[3];
  for (int j = 0; j < 3; ++j) {
    lo[j] = std::numeric_limits<double>::infinity();
    hi[j] = -lo[j];
  }
  for (int t = 0; t < surf->ntri; ++t) {
    const TriangleBox& b = boxes[static_cast<std::size_t>(t)] = widened_box(surf, t, e);
    for (int j = 0; j < 3; ++j) {
      lo[j] = std::min(lo[j], b.lo[j]);
      hi[j] = std::max(hi[j], b.hi[j]);
    }
  }
  const double span = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  side_ = std::max({double{limit}, span / kMaxBinsPerAxis, std::numeric_limits<double>::min()});
  // Coarser bins until the entries fit; a single bin always does.
  for (;; side_ *= 2) {
    std::size_t nb = 1;
    for (int j = 0; j < 3; ++j) {
      origin_[j] = lo[j];
      n_[j] = static_cast<std::size_t>(std::floor((hi[j] - lo[j]) / side_)) + 1;
      nb *= n_[j];
    }
    const bool fits = tris_.build(
        nb,
        [&](auto&& emit) {
          for (std::size_t t = 0; t < boxes.size(); ++t) {
            std::size_t first[3], last[3];
            for (int j = 0; j < 3; ++j) {
              first[j] = index_of(boxes[t].lo[j], j);
              last[j] = index_of(boxes[t].hi[j], j);
            }
            for (std::size_t x = first[0]; x <= last[0]; ++x)
              for (std::size_t y = first[1]; y <= last[1]; ++y)
                for (std::size_t z = first[2]; z <= last[2]; ++z)
                  emit((x * n_[1] + y) * n_[2] + z, static_cast<std::uint32_t>(t));
          }
        },
        nb == 1 ? std::numeric_limits<std::size_t>::max() : max_items);
    if (fits)
      return;
  }
}

// The bin along axis j of a coordinate known to lie in the bins' range.
std::size_t TriangleBins::index_of(double x, int j) const {
  const double f = std::floor((x - origin_[j]) / side_);
  return static_cast<std::size_t>(std::clamp(f, 0.0, static_cast<double>(n_[j] - 1)));
}

bool TriangleBins::bin_of(const float* r, std::size_t* b) const {
  std::size_t k = 0;
  for (int j = 0; j < 3; ++j) {
    const double f = std::floor((double{r[j]} - origin_[j]) / side_);
    // Also false for NaN: such a point is near no triangle by the formula.
    if (!(f >= 0 && f < static_cast<double>(n_[j])))
      return false;
    k = k * n_[j] + static_cast<std::size_t>(f);
  }
  *b = k;
  return true;
}

bool TriangleBins::closer_than_limit(const float* r) const {
  std::size_t b = 0;
  if (tris_.empty() || !bin_of(r, &b))
    return false;
  const double p[3] = {r[0], r[1], r[2]};
  for (std::uint32_t t : tris_[b]) {
    // Outside the widened box the formula cannot come below the limit.
    const TriangleBox& box = boxes_[t];
    if (p[0] < box.lo[0] || p[0] > box.hi[0] || p[1] < box.lo[1] || p[1] > box.hi[1] ||
        p[2] < box.lo[2] || p[2] > box.hi[2])
      continue;
    if (distance_to_triangle(r, surf_, static_cast<int>(t)) < limit_)
      return true;
  }
  return false;
}

} // namespace kiv_inside

int kiv_points_too_close_to_surface(const kivSurface* surf, float limit,
                                    std::span<const std::array<float, 3>> pts,
                                    std::span<unsigned char> too_close) {
  try {
    kiv_inside::TriangleBins bins;
    bins.build(surf, limit);
    for (std::size_t k = 0; k < pts.size() && k < too_close.size(); ++k)
      too_close[k] = bins.closer_than_limit(pts[k].data()) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    err_set_memory_error("Cannot allocate the bins of the surface's triangles.");
    return -1;
  }
  return 0;
}
