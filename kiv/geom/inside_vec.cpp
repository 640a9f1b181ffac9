// Distances between points, segments and triangles.
#include "kiv/geom/inside_vec.h"

#include <algorithm>

namespace kiv_inside {

// Measures distances for the inside test in double precision. point_segment_distance and
// segment_distance clamp the closest-point parameters to each segment. triangle_distance uses the
// distance to the plane when q projects inside the triangle, and otherwise the nearest of its
// three edges.
double point_segment_distance(V3 p, V3 a, V3 b) {
  const V3 ab = b - a;
  const double len2 = dot(ab, ab);
  // A zero-length segment gives t = 0, the distance to a.
  double t = len2 > 0 ? dot(p - a, ab) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return norm(p - (a + t * ab));
}

double segment_distance(V3 p1, V3 q1, V3 p2, V3 q2) {
  const V3 d1 = q1 - p1, d2 = q2 - p2, r = p1 - p2;
  const double a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
  double s = 0, t = 0;
  if (a <= 0 && e <= 0)
    return norm(r);
  if (a <= 0) {
    t = std::clamp(f / e, 0.0, 1.0);
  } else {
    const double c = dot(d1, r);
    if (e <= 0) {
      s = std::clamp(-c / a, 0.0, 1.0);
    } else {
      const double b = dot(d1, d2);
      const double denom = a * e - b * b;
      // Parallel segments (denom 0) fix s = 0 and derive t from it.
      s = denom > 0 ? std::clamp((b * f - c * e) / denom, 0.0, 1.0) : 0.0;
      t = (b * s + f) / e;
      // When t leaves [0, 1] it is clamped, and s is found again for that end of the second
      // segment.
      if (t < 0) {
        t = 0;
        s = std::clamp(-c / a, 0.0, 1.0);
      } else if (t > 1) {
        t = 1;
        s = std::clamp((b - c) / a, 0.0, 1.0);
      }
    }
  }
  return norm((p1 + s * d1) - (p2 + t * d2));
}

double triangle_distance(V3 q, V3 a, V3 b, V3 c) {
  const V3 n = cross(b - a, c - a);
  // Each test checks that q lies on the inner side of one edge, measured against n, so the corner
  // order does not matter.
  const bool inside = dot(cross(b - a, q - a), n) >= 0 && dot(cross(c - b, q - b), n) >= 0 &&
                      dot(cross(a - c, q - c), n) >= 0;
  if (inside)
    return std::fabs(dot(n, q - a)) / norm(n);
  return std::min({point_segment_distance(q, a, b), point_segment_distance(q, b, c),
                   point_segment_distance(q, c, a)});
}

} // namespace kiv_inside
