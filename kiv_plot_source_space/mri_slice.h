// Grey levels of an MRI volume on a slice plane: the window from the
// volume's 1st to its 99.5th percentile, and the voxel value at any world
// point through the volume's own voxel-to-surface-RAS transformation.
#pragma once

#include "kiv/io/mri_io.h"

enum class Resampling { Nearest, Trilinear };

/// Values mapped to black (lo) and to white (hi); hi > lo.
struct GreyWindow {
  float lo, hi;
};

/// The 1st and 99.5th percentiles of the finite voxels of `vol` (the value
/// of rank floor(p * (n - 1)) in ascending order). A window of zero width
/// is widened to one unit above lo, so that lo stays black and anything
/// brighter is white.
GreyWindow grey_window(const kivMRIvolume& vol);

/// The voxel value at voxel coordinates (x, y, z) (not integers in general),
/// or NaN outside the volume. Trilinear resampling needs the point inside
/// the box of voxel centres; nearest rounds to the closest voxel.
float sample_voxel(const kivMRIvolume& vol, const float vox[3], Resampling how);

/// 0 ... 255 for value v in the window; 0 for NaN.
unsigned char grey_level(const GreyWindow& w, float v);
