// A synthetic head MRI for examples and benchmarks: scalp, skull, a
// textured brain with two ventricles, and the eyes in front, so that a
// picture of it shows which way is right, anterior and superior.
#pragma once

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

} // namespace testing_support
