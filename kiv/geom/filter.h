// Drops source points outside a closed surface or too close to it.
#pragma once

#include <cstdio>

#include "kiv/space/source_space.h"

/// Solid-angle inside test plus distance limit (metres). 0, or -1 with the
/// error pending (when memory runs out the spaces may be partly filtered).
int kiv_filter_source_spaces(kivSurface* surf, float limit, const veskCoordTrans* mri_head_t,
                             kivSourceSpace** spaces, int nspace, std::FILE* filtered);
