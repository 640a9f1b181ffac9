// The subject's surface RAS -> MNI transformation that a template grid is
// laid out with, for a build that names a transform file and a volume.
#pragma once

#include "vesk/vesk_types.h"

/// The transform file `mni_xfm` (scanner RAS -> MNI) after the step from
/// surface RAS to scanner RAS of the MRI volume `mriname`, whose header
/// alone is read. malloc'ed, or null with the pending error.
veskCoordTrans* kiv_request_surf_mni(const char* mni_xfm, const char* mriname);
