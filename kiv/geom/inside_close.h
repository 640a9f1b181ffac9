// The surface as the inside test sees it: triangles whose corners are
// numbered by position, closed where it is open. Every directed edge a->b
// that no edge b->a matches lies on a loop of such edges; each loop gets an
// apex and one cap triangle per edge, wound so that the caps match those
// edges. With the caps every edge is matched, and the surface's solid angle
// at a point is 4 pi times a winding number minus the caps' own angle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "kiv/geom/inside_vec.h"
#include "kiv/space/source_space.h"

namespace kiv_inside {

using Id = std::uint32_t;

/// Added to a point, scaled to the step at hand, this moves it off every
/// plane and line of a grid aligned with the axes (and off the centre of a
/// loop of edges): no two of its components are equal, none is zero or a
/// simple ratio of another.
inline constexpr V3 kOffGrid = {0.1372, 0.0917, 0.1713};

struct Tri {
  const float* v[3];
  Id id[3];            // corner positions, one number per distinct position
  double lo[3], hi[3]; // bounding box widened by the rounding reach
  bool sliver;         // too thin for a trustworthy distance
};

struct ClosedSurface {
  std::vector<Tri> tris; // the surface's triangles, then the caps
  std::size_t ncap = 0;
  std::vector<const float*> pos;         // one position per id
  std::deque<std::array<float, 3>> apex; // one per loop; never moves once made

  std::span<const Tri> caps() const { return {tris.data() + tris.size() - ncap, ncap}; }
};

/// The surface's triangles and the caps over its open edges; false when a
/// corner is missing or not finite.
bool close_surface(const kivSurface* surf, ClosedSurface& closed);

/// Each triangle's box widened by `margin`, and its sliver flag.
void set_boxes(ClosedSurface& closed, double margin);

bool finite3(const float* r);

} // namespace kiv_inside
