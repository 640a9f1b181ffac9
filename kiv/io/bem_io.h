// BEM surfaces from tagged files.
#pragma once

#include "kiv/space/source_space.h"

/// Surface with id `which` (negative: the first). sigmap gets the
/// conductivity or -1. add_geometry: the full geometry, strict unless
/// `tolerant` (see kiv_source_space_add_geometry_info); otherwise triangle
/// data, and unit vertex normals when the file has none. Counts must match
/// the matrices and vertex numbers lie in 1 ... nnode. New record owned by
/// the caller; null with the pending error on failure.
kivSurface* kiv_read_bem_surface(const char* name, int which, int add_geometry, float* sigmap,
                                 int tolerant = 0);
