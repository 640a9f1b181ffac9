// The grid-to-MRI interpolator as it is defined, voxel by voxel, for tests
// to compare the fast builder and the written files with, byte for byte.
#pragma once

#include <string>
#include <vector>

#include "base/owned.h"
#include "kiv/geom/interpolator.h"
#include "kiv/num/sparse.h"

namespace testing_support {

using OwnedMatrix = Owned<kivSparseMatrix, kiv_free_sparse>;

/// A matrix with its count of rows with entries, or the error that stopped it.
struct Built {
  OwnedMatrix mat;
  int nuse = 0;
  std::string error;
};

/// For every voxel: both transformation calls, the floor of each grid
/// coordinate, the test that the cell lies inside the grid, the eight
/// corners, at least one in use, and the weights as the C expressions with
/// their double factors 1 - f. Built from per-row lists.
Built plain_walk(const InterpolatorGeometry& g);

/// The rows of the walk with entries among the voxels x_first <= x < x_end
/// of every MRI row: for volumes too large to walk whole.
long long walk_rows_used(const InterpolatorGeometry& g, int x_first, int x_end);

/// Expects `got` to be `want` byte for byte: -0 and +0 differ, as they
/// would in a file.
void expect_same(const Built& want, const Built& got);

/// Most points in use, a scattering out of use, and one slab of cells with
/// no corner in use at all.
std::vector<int> scattered_use(const int dims[3]);

/// A hollow ball of points in use off the grid's centre, as a head fills a
/// grid laid over a larger box, and one lone point in use in a far corner:
/// lines of cells change use several times, and the box of used cells is
/// the grid's.
std::vector<int> clumped_use(const int dims[3]);

} // namespace testing_support
