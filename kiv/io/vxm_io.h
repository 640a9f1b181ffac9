// The .vxm voxel-volume format (a .vxz is its gzip-compressed form, read
// through decompress.h). Reached through mri_io.h, which picks the format.
//
// All numbers big-endian:
//   offset size field
//        0    4 version      must be 1
//        4   12 width, height, depth (voxels along x, y, z)
//       16    4 nframes
//       20    4 type         0 uchar, 1 int, 3 float, 4 short, 6 tensor; others float
//       24    4 dof          carried along
//       28    2 ras_good     geometry below valid when nonzero
//       30   12 xsize ysize zsize (mm)
//       42   36 x_ras y_ras z_ras (axis directions)
//       78   12 c_ras (mm)
//       90  194 reserved
//      284      nframes frames of width*height*depth voxels, x fastest
//               then TR, flip angle, TE, TI, FoV (5 floats, optional)
//               then the trailing tag block (optional; vxm_tags.h)
#pragma once

#include <cstdio>

#include "kiv/io/volume_reading.h"

/// Reads the rest of a .vxm file whose first four bytes, `version`, were
/// already read from `in`, into `mri` (made by the caller, with its file
/// name), as far as r.extent says; the transformations are left to the
/// caller. Nothing is sought: unwanted bytes are read and dropped. 0, or -1
/// with the pending error set.
int kiv_vxm_read(std::FILE* in, int version, kivMRIdata* mri, const volume::Request& r);
