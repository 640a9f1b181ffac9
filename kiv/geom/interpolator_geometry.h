// The two geometries that make an interpolator from a source grid to an
// MRI volume.
#pragma once

#include "vesk/vesk_types.h"

struct InterpolatorGeometry {
  int grid_dims[3];             // grid width, height, depth
  const int* inuse;             // per grid point, nonzero when in use
  const veskCoordTrans* grid_t; // grid indices -> MRI surface RAS; its inverse is used
  int mri_dims[3];              // MRI width, height, depth
  const veskCoordTrans* mri_t;  // MRI voxel -> MRI surface RAS
};
