// Linear MNI transform files: the text that structural MRI pipelines write
// for each subject (usually talairach.xfm), mapping the subject's scanner
// RAS (mm) to MNI space (mm):
//
//   MNI Transform File          the first line, exactly
//   % made by ...               '%' starts a comment line
//   Transform_Type = Linear;
//   Linear_Transform =
//    1.05 0.01 -0.02  -1.3      3 rows of 4 numbers, the last ended by ';'
//   -0.01 1.02  0.04  -17.8     (line breaks and blanks are free)
//    0.02 -0.03 1.12   20.5;
//
// Only one linear transform is read: any other type, a second transform or
// another statement is refused, as are a wrong count of numbers and a
// matrix that is not finite or is singular.
#pragma once

#include "vesk/vesk_types.h"

/// Reads a linear MNI transform file. The result maps scanner RAS
/// (VESKV_COORD_RAS) to MNI Talairach (VESKV_COORD_MNI_TAL) in metres, as
/// transformations are held: rot as written, move the written translation
/// / 1000; the inverse is filled. malloc'ed (release with free()), or null
/// with the pending error naming the file and what is wrong.
veskCoordTrans* kiv_read_mni_xfm(const char* filename);

/// The same from text in memory (len bytes); `filename` names it in
/// messages.
veskCoordTrans* kiv_parse_mni_xfm(const char* text, long long len, const char* filename);

/// surface RAS (VESKV_COORD_MRI) -> MNI Talairach: the volume's surface
/// RAS -> scanner RAS step (surf_RAS_RAS_t, from VESKV_COORD_MRI to
/// VESKV_COORD_RAS) followed by ras_mni_t, inverse filled. malloc'ed
/// (release with free()), or null with the pending error set when the
/// frames do not chain or the product is singular.
veskCoordTrans* kiv_surf_RAS_MNI_tal(const veskCoordTrans* surf_RAS_RAS_t,
                                     const veskCoordTrans* ras_mni_t);
