// The full sum at a point within rounding reach of some triangles. Those
// are evaluated exactly as the full sum does. The rest of the surface, an
// open patch whose rim is the near set's boundary, is closed by strips from
// the rim to infinity: with them its solid angle is a multiple of 4 pi, the
// same at p as at a point x just off the surface, where the winding number
// and the near triangles' and strips' angles are all well defined. Every
// vertex is taken as the full sum at p sees it (single-precision
// differences), so that the pieces fit together exactly.
#pragma once

#include <span>

#include "kiv/geom/inside_close.h"
#include "kiv/geom/inside_rows.h"

namespace kiv_inside {

class NearSums {
public:
  /// `margin`: the widening of the triangles' boxes; `reach`: how far the
  /// single-precision differences move a corner.
  NearSums(const ClosedSurface& closed, Rows& rows, double margin, double reach)
      : closed_(closed), rows_(rows), margin_(margin), reach_(reach) {}

  /// The closed surface's sum at p (caps included), given the triangles
  /// within reach of p; false when it cannot be made certain.
  bool sum_at(const float* p, std::span<const Id> near, double& sum);

private:
  bool winding_off(const float* p, std::span<const Id> near, V3& off, int& w);

  const ClosedSurface& closed_;
  Rows& rows_;
  double margin_;
  double reach_;
};

} // namespace kiv_inside
