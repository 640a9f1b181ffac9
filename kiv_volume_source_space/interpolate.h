// The grid-to-MRI interpolation matrix on its own, apart from reading the
// MRI volume: add_interpolator builds it from the volume's geometry.
#pragma once

#include "vesk/vesk_types.h"

struct InterpolatorGeometry {
  int grid_dims[3];             // grid width, height, depth
  const int* inuse;             // per grid point, nonzero when in use
  const veskCoordTrans* grid_t; // grid indices -> MRI surface RAS; its inverse is used
  int mri_dims[3];              // MRI width, height, depth
  const veskCoordTrans* mri_t;  // MRI voxel -> MRI surface RAS
};

/// The trilinear interpolation matrix, row-compressed: one row per MRI voxel
/// (x fastest, then y, then z), one column per grid point (x fastest), each
/// row empty or holding the eight weights of the grid cell around the voxel.
/// *nuse gets the number of rows with entries. The caller owns the result
/// (kiv_free_sparse). Null with the error pending when no row gets an entry
/// or the matrix is too large for one. The work is shared among `threads`
/// threads, or as many as pay on this machine when 0; the result is the
/// same whatever the number.
kivSparseMatrix* make_interpolator_matrix(const InterpolatorGeometry& geom, int* nuse,
                                          int threads = 0);
