// The bounding surface of a volume source space, chosen as the tool chooses
// it: the inner skull of a BEM file, a Brellix surface, or a sphere.
#pragma once

#include "kiv/space/source_space.h"

/// The inner skull (id 1) of `bemname`, else the Brellix surface `surfname`,
/// else the sphere of radius `rad` (metres) around r0 made from
/// $KIV_ROOT/share/kiv/icos.vsk. Prints the choice's "Loaded ..." /
/// "Setting up the sphere..." line. New record owned by the caller; null with
/// the pending error on failure.
kivSurface* kiv_load_bounding_surface(const char* bemname, const char* surfname, const float r0[3],
                                      float rad);
