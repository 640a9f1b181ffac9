// Row crossings for the points of a grid that is not aligned with the axes
// (a template grid carried into a subject's space): its rows are straight
// lines, but the points of one row share no coordinate, so the rows of the
// plain sweep hold one point each. Seen through the inverse of the grid's
// placement the points are whole grid indices on lines along the axes.
// The surface is carried there instead, each corner rounded once, and the
// plain sweep runs on it. A winding number found there is the subject's
// (its sign turned for a placement that mirrors) wherever the point lies
// farther from the surface than the two roundings together, and far
// enough in the subject's space for the full sum to be a multiple of 4 pi:
// the sweep's box margin is widened to that. Every other point goes back
// to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "kiv/geom/inside_close.h"
#include "kiv/geom/inside_rows.h"
#include "kiv/geom/inside_sum.h"

namespace kiv_inside {

/// Where the points of a grid lie: point k is the placement of its grid
/// indices, move + rot index[k], up to rounding.
struct GridFrame {
  double rot[3][3];
  double move[3];
  std::span<const Point> index; // whole numbers, one triple per point
};

class GridRows {
public:
  /// `margin`: the box margin of the plain sweep in the points' space.
  /// False when the placement cannot be used (singular, not finite).
  bool build(const ClosedSurface& closed, const GridFrame& frame, std::span<const Point> pts,
             double margin);
  /// Sweeps `subset` along the grid's three axes: the winding numbers found
  /// go to `sink`'s resolved(), every other point to its retry().
  void sweep(std::span<const std::uint32_t> subset, LineSink& sink);

private:
  ClosedSurface closed_;                   // the surface in grid indices
  std::deque<std::array<float, 3>> store_; // its corners
  std::span<const Point> index_;
  std::optional<Rows> rows_;
  int sign_ = 1;
};

} // namespace kiv_inside
