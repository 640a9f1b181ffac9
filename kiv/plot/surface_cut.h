// The outline of a triangulated surface on a plane normal to a world axis.
#pragma once

#include <array>
#include <vector>

#include "kiv/space/source_space.h"

/// A piece of the outline: two points on the plane, metres.
struct CutSegment {
  std::array<float, 3> a, b;
};

/// One segment for every triangle that the plane {r[axis] = pos} crosses.
/// A vertex on the plane counts as lying above it, and a triangle that only
/// touches the plane gives none, so that on a closed surface the segments
/// join end to end into closed outlines.
std::vector<CutSegment> cut_surface(const kivSurface& s, int axis, double pos);
