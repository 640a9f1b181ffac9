// Writing BEM surfaces into tagged files, in the layout the BEM reader
// expects (see kiv/io/bem_io.cpp).
#pragma once

#include <cstdio>

#include "kiv/space/source_space.h"

/// Writes one VESKB_BEM_SURF block of `s` at the stream position, in this
/// order: VESK_SURF_SIGMA (only when sigma > 0), VESK_SURF_ID (an id <= 0 as
/// -1), VESK_COORD_FRAME, VESK_SURF_NNODE, VESK_SURF_NTRI, VESK_SURF_NODES
/// (rr, np x 3, metres), VESK_SURF_TRIANGLES (itris, ntri x 3, written with
/// vertex numbers from 1) and VESK_SURF_NORMALS when s->nn is set. The
/// record is left as it was. 0, or -1 with the pending error.
int kiv_write_bem_surface_block(std::FILE* out, const kivSurface* s, float sigma);

/// Writes the complete BEM file `name`: the opening tags, a VESKB_BEM block
/// holding VESK_BEM_COORD_FRAME (the first surface's frame) and one surface
/// block per record, the closing tag, and then the tag directory. `sigmas`
/// (nsurf conductivities) may be null. 0, or -1 with the pending error and
/// the file removed.
int kiv_write_bem_surfaces(const char* name, const kivSurface* const* surfs, int nsurf,
                           const float* sigmas);
