// Inside-surface decisions for many points at once. The reference is the
// solid-angle sum over every triangle with the distance to the nearest vertex;
// the fast path reaches the same outcome for every point, falling back to the
// reference wherever its own arithmetic cannot be sure.
#pragma once

#include <span>

#include "kiv/geom/inside_grid.h"
#include "kiv/geom/inside_sum.h"
#include "kiv/space/source_space.h"

namespace kiv_inside {

struct Stats {
  int full_sums = 0; // points that needed the full solid-angle sum
};

/// The outcome of decide_all_by_full_sum, without a full sum for most points.
/// Stops early, with outcomes left undecided, when the calling thread's
/// cancel flag is raised (err_cancelled): the caller checks it after.
/// `grid`, when the points are those of a grid not aligned with the axes,
/// lets their rows be swept as lines (the outcomes are the same without).
Stats decide(const kivSurface* surf, float limit, std::span<const Point> pts,
             std::span<Outcome> out, const GridFrame* grid = nullptr);

} // namespace kiv_inside
