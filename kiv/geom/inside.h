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
  int full_sums = 0; // points that needed the full solid-angle sum
};

/// The solid angles of all triangles at r, summed in triangle order.
double solid_angle_sum(const float r[3], const kivSurface* surf);
/// One point, given its full sum, by that sum and the full vertex scan.
Outcome decide_from_sum(const kivSurface* surf, float limit, const float r[3], double sum);
/// Every point by the full sum: the reference for decide().
void decide_all_by_full_sum(const kivSurface* surf, float limit, std::span<const Point> pts,
                            std::span<Outcome> out);
/// The outcome of decide_all_by_full_sum, without a full sum for most points.
Stats decide(const kivSurface* surf, float limit, std::span<const Point> pts,
             std::span<Outcome> out);

} // namespace kiv_inside
