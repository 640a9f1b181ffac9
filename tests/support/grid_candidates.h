// The points that the grid builder hands to the inside test, made the same
// way outside it, so that benchmarks can time the test on its own.
#pragma once

#include "kiv/space/source_space.h"

namespace testing_support {

/// The grid of spacing `grid` (metres) over the surface's extent, with the
/// points farther from the centre of mass than the farthest vertex marked
/// not in use. The caller owns the result.
kivSourceSpace* grid_candidates(const kivSurface* surf, float grid);

} // namespace testing_support
