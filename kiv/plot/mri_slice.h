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

/// The voxel nearest to voxel coordinates vox in a volume of `dims`
/// voxels (halves round up); false when it lies outside or vox is NaN.
bool nearest_voxel(const int dims[3], const float vox[3], int at[3]);

/// The eight voxels around a point and its place between them: voxels
/// low and high along each axis (equal on the last voxel), frac the
/// weight of high.
struct TrilinearCell {
  int low[3], high[3];
  float frac[3];
};
/// The cell of voxel coordinates vox in a volume of `dims` voxels; false
/// unless the point lies in the box of voxel centres. Exact for every
/// dimension an int holds.
bool trilinear_cell(const int dims[3], const float vox[3], TrilinearCell* cell);

/// 0 ... 255 for value v in the window; 0 for NaN.
unsigned char grey_level(const GreyWindow& w, float v);
