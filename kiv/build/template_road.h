// The template-grid road of a build: the subject's surface RAS -> MNI
// transformation for the request, and the grid laid out with it.
#pragma once

#include "kiv/build/build.h"
#include "kiv/space/source_space.h"

/// The subject's surface RAS -> MNI Talairach transformation that `req`
/// names: its transform file (req->mni_xfm) after the step from surface
/// RAS to scanner RAS of its MRI volume. malloc'ed, or null with the
/// pending error (null and no error without a transform file).
veskCoordTrans* kiv_request_surf_mni(const kivBuildRequest* req);

/// Refuses, before any work, a template grid asked for without a transform
/// file: "--template-grid needs --mni-xfm.". 0 or -1.
int kiv_check_template_grid(const kivBuildRequest* req);

/// The grid of `req` inside `surf`: the template grid laid out through
/// `surf_mni_t` (surface RAS -> MNI) when req->template_grid is set, else
/// the subject grid. Null with the pending error.
kivSourceSpace* make_grid_road(const kivBuildRequest* req, kivSurface* surf,
                               const veskCoordTrans* surf_mni_t);
