// A synthetic head MRI for examples and benchmarks: scalp, skull, a
// textured brain with two ventricles, and the eyes in front, so that a
// picture of it shows which way is right, anterior and superior.
#pragma once

#include <string>

#include "tests/support/vxm_files.h"

namespace testing_support {

/// size^3 byte voxels of voxel_mm, with the default axes (voxel x to the
/// left, y down, z forward) and the volume's centre at the origin of surface
/// RAS. The head is an ellipsoid of semi-axes 75 (R), 95 (A) and 85 (S) mm
/// around (0, 0, 10) mm; the eyes lie at R = +-32, A = 78, S = -15 mm.
VxmFile synthetic_head(int size, float voxel_mm);

/// Voxel (x, y, z) of synthetic_head(size, voxel_mm), for writers that make
/// a large volume a slice at a time.
unsigned char synthetic_head_voxel(int size, float voxel_mm, int x, int y, int z);

/// Writes synthetic_head(size, voxel_mm) with `header`'s axes (its
/// dimensions and voxel sizes are set here) to stem.vxm a slice at a time,
/// so that the writing process stays small: children it starts begin with
/// its peak memory on record. gzipped: compressed to stem.vxz instead. The
/// name written.
std::string write_synthetic_head(const std::string& stem, VxmFile header, int size, float voxel_mm,
                                 bool gzipped);

} // namespace testing_support
