// Drops source points outside a closed surface or too close to it.
#pragma once

#include <cstdio>

#include "kiv/space/source_space.h"

/// What the distance limit is measured to: the nearest vertex of the
/// surface (the default), or the nearest point of its triangles
/// (kiv/geom/surface_distance.h).
inline constexpr int KIV_MINDIST_TO_VERTICES = 0;
inline constexpr int KIV_MINDIST_TO_SURFACE = 1;

/// The measure named by `word`, "vertices" or "surface", into *mindist_to;
/// any other word is refused with "The distance limit is measured to
/// vertices or surface, not WORD". 0 or -1.
int kiv_mindist_to_from_word(const char* word, int* mindist_to);

/// Solid-angle inside test plus distance limit (metres) to the nearest
/// vertex. 0, or -1 with the error pending (when memory runs out the spaces
/// may be partly filtered).
int kiv_filter_source_spaces(kivSurface* surf, float limit, const veskCoordTrans* mri_head_t,
                             kivSourceSpace** spaces, int nspace, std::FILE* filtered);

/// The same with the limit measured as `mindist_to` says (one of
/// KIV_MINDIST_TO_*; any other value is refused). A point outside the
/// surface counts as outside whatever the limit. 0 or -1, as above.
int kiv_filter_source_spaces_to(kivSurface* surf, float limit, int mindist_to,
                                const veskCoordTrans* mri_head_t, kivSourceSpace** spaces,
                                int nspace, std::FILE* filtered);
