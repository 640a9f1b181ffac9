// The full solid-angle sum: one solid angle per triangle, added in triangle
// order, and the distance to the nearest vertex.
#include "kiv/geom/inside_sum.h"

namespace kiv_inside {

// Gives the reference inside test its numbers: each triangle's solid angle at a point, their sum,
// and the distance to the nearest vertex. triangle_angle forms the corner vectors in single
// precision and passes them to solid_angle, which returns twice the atan2 of the triple product
// over a term built from the lengths and dot products. solid_angle_sum adds these in triangle
// order. decide_from_sum then calls a point outside when the sum strays from 4 pi; otherwise the
// point is too close if the limit exceeds its nearest vertex distance.
double solid_angle(V3 a, V3 b, V3 c) {
  const double la = norm(a), lb = norm(b), lc = norm(c);
  const double triple = dot(cross(a, b), c);
  const double s = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
  return 2.0 * std::atan2(triple, s);
}

double triangle_angle(const float* r1, const float* r2, const float* r3, const float* r) {
  float ra[3], rb[3], rc[3];
  for (int j = 0; j < 3; ++j) {
    // Rounded in float, as the full sum does, so that other paths repeating this arithmetic get
    // the same bits.
    ra[j] = r1[j] - r[j];
    rb[j] = r2[j] - r[j];
    rc[j] = r3[j] - r[j];
  }
  return solid_angle(v3(ra), v3(rb), v3(rc));
}

float vertex_distance(const float* r, const kivSurface* surf) {
  // Starting at kFarAway caps the result, and a surface with no vertices yields kFarAway.
  float mindist = kFarAway;
  for (int k = 0; k < surf->np; ++k) {
    const float dist = vertex_gap(surf->rr[k], r);
    if (dist < mindist)
      mindist = dist;
  }
  return mindist;
}

double solid_angle_sum(const float r[3], const kivSurface* surf) {
  double sum = 0.0;
  // No triangles gives a sum of 0, which outside_by_sum reports as outside.
  if (!surf->tris)
    return sum;
  for (int k = 0; k < surf->ntri; ++k) {
    const kivTriangle& t = surf->tris[k];
    sum += triangle_angle(t.r1, t.r2, t.r3, r);
  }
  return sum;
}

Outcome decide_from_sum(const kivSurface* surf, float limit, const float r[3], double sum) {
  if (outside_by_sum(sum))
    return Outcome::kOutside;
  // A limit of zero or less skips the vertex scan.
  if (limit > 0 && limit > vertex_distance(r, surf))
    return Outcome::kTooClose;
  return Outcome::kInUse;
}

void decide_all_by_full_sum(const kivSurface* surf, float limit, std::span<const Point> pts,
                            std::span<Outcome> out) {
  for (std::size_t k = 0; k < pts.size(); ++k)
    out[k] = decide_from_sum(surf, limit, pts[k].data(), solid_angle_sum(pts[k].data(), surf));
}

} // namespace kiv_inside
