// Inside-surface decisions for many points at once. The reference is the
// solid-angle sum over every triangle with the distance to the nearest vertex;
// the fast path reaches the same outcome for every point, falling back to the
// reference wherever its own arithmetic cannot be sure.
#pragma once

#include <array>
#include <span>

#include "kiv/space/source_space.h"

namespace kiv_inside {

enum class Outcome : unsigned char { kInUse, kOutside, kTooClose };
using Point = std::array<float, 3>;

struct Stats {
  int points = 0;    // points decided
  int full_sums = 0; // points that needed the full solid-angle sum
  int near = 0;      // points within rounding reach of a triangle's box
  int caps = 0;      // triangles added to close an open or unpaired surface
};

/// The solid angles of all triangles at r, summed in triangle order.
double solid_angle_sum(const float r[3], const kivSurface* surf);
/// One point by the full sum and the full vertex scan.
Outcome decide_one(const kivSurface* surf, float limit, const float r[3]);
/// The same, given the point's full sum.
Outcome decide_from_sum(const kivSurface* surf, float limit, const float r[3], double sum);
/// Every point by the full sum: the reference for decide().
void decide_all_by_full_sum(const kivSurface* surf, float limit, std::span<const Point> pts,
                            std::span<Outcome> out);
/// The outcome of decide_one for every point, without a full sum for most.
Stats decide(const kivSurface* surf, float limit, std::span<const Point> pts,
             std::span<Outcome> out);

} // namespace kiv_inside
