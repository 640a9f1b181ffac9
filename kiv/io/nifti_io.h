// NIfTI-1 single-file volumes (.nii; a .nii.gz arrives here decompressed),
// read into the same record as a .vxm volume. Reached through mri_io.h,
// which picks the format.
//
// Header, 348 bytes, in the file's byte order: the one in which sizeof_hdr
// reads 348.
//   offset size field
//        0    4 sizeof_hdr            348
//       40   16 dim[8]                int16: rank (3 or 4), x, y, z, frames
//       70    2 datatype              int16
//       76   32 pixdim[8]             qfac, then the voxel sizes
//      108    4 vox_offset            where the voxels start (float)
//      112    8 scl_slope, scl_inter  value = slope * stored + inter
//      123    1 xyzt_units            low 3 bits: 1 m, 2 mm, 3 um
//      252    4 qform_code, sform_code
//      256   24 quatern_b, c, d, qoffset_x, y, z
//      280   48 srow_x, srow_y, srow_z
//      344    4 magic                 "n+1\0"
//   vox_offset  frames of x * y * z voxels, x fastest
#pragma once

#include <cstdio>

#include "kiv/io/volume_reading.h"

/// Whether `first`, the first four bytes of a file read as the big-endian
/// int that a .vxm file starts with, is the sizeof_hdr of a NIfTI header
/// (version 1 or 2) in either byte order.
bool kiv_is_nifti(int first);

/// Reads the rest of a NIfTI file whose first four bytes, `first`, were
/// already read from `in`, into `mri` (made by the caller, with its file
/// name): dimensions, voxel type, geometry fields and, as far as r.extent
/// says, the frames that r.frame selects, as for a .vxm file. The
/// transformations are left to the caller. `*orientation_unknown` becomes 1
/// when the header gives voxel sizes but neither an sform nor a qform. 0, or
/// -1 with the pending error set.
int kiv_nifti_read(std::FILE* in, int first, kivMRIdata* mri, const volume::Request& r,
                   int* orientation_unknown);

/// The warning line for a volume whose orientation is unknown.
void kiv_nifti_warn_orientation_unknown(const char* filename);
