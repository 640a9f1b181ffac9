// The reference inside test: the solid angles of all triangles at a point,
// summed in triangle order, and the vertex scan of the distance limit. The
// fast path reuses its pieces and its thresholds.
#pragma once

#include <array>
#include <cmath>
#include <span>

#include "kiv/geom/inside_vec.h"
#include "kiv/space/source_space.h"

namespace kiv_inside {

enum class Outcome : unsigned char { kInUse, kOutside, kTooClose };
using Point = std::array<float, 3>;

/// The solid angles of all triangles at r, summed in triangle order.
double solid_angle_sum(const float r[3], const kivSurface* surf);
/// One point, given its full sum, by that sum and the full vertex scan.
Outcome decide_from_sum(const kivSurface* surf, float limit, const float r[3], double sum);
/// Every point by the full sum: the reference for decide().
void decide_all_by_full_sum(const kivSurface* surf, float limit, std::span<const Point> pts,
                            std::span<Outcome> out);

constexpr double kFourPi = 12.566370614359172;
constexpr double kSolidTolerance = 1e-5;
// Points farther than this from every vertex are taken to be this far away.
constexpr float kFarAway = 1.0f;

inline bool outside_by_sum(double sum) { return std::fabs(sum / kFourPi - 1.0) > kSolidTolerance; }

/// Solid angle at the origin of the triangle a, b, c (double throughout).
double solid_angle(V3 a, V3 b, V3 c);
/// Solid angle of the triangle r1, r2, r3 seen from r, as the full sum takes
/// it: the vectors to the corners are formed in single precision, everything
/// after that is double.
double triangle_angle(const float* r1, const float* r2, const float* r3, const float* r);
/// Distance from r to vertex v in single precision: the one formula of the
/// vertex scan, which the binned scan must repeat bit for bit.
inline float vertex_gap(const float* v, const float* r) {
  const float d[3] = {v[0] - r[0], v[1] - r[1], v[2] - r[2]};
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}
/// Distance to the nearest vertex, single precision, at most kFarAway.
float vertex_distance(const float* r, const kivSurface* surf);

} // namespace kiv_inside
