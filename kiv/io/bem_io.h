// BEM surfaces from tagged files.
#pragma once

#include "kiv/space/source_space.h"

/// Surface with id `which` (negative: the first). sigmap gets the
/// conductivity or -1. Null on failure.
kivSurface* kiv_read_bem_surface(const char* name, int which, int add_geometry, float* sigmap);
kivSurface* kiv_read_bem_surface2(const char* name, int which, int add_geometry, float* sigmap);
