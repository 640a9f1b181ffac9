// The trilinear interpolator from a source grid to every voxel of an MRI
// volume, made from the two geometries alone: whole in memory, or counted
// first and then written straight into a file, never whole in memory.
#pragma once

#include <cstdio>

#include "kiv/geom/interpolator_geometry.h"
#include "kiv/space/source_space_file.h"
#include "vesk/vesk_types.h"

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

/// The interpolator of a geometry counted, not yet made: the rows that get
/// entries are known, and with them the exact size of the matrix's tag.
/// It keeps what it needs of the geometry (a byte per grid cell).
struct kivInterpolatorPlan;

/// Counts the rows with entries (no allocation that grows with the volume).
/// Null with the error pending when the matrix could not be indexed with
/// 32-bit numbers whatever its entries. `threads` as above.
kivInterpolatorPlan* kiv_plan_interpolator(const InterpolatorGeometry& geom, int threads = 0);
void kiv_free_interpolator_plan(kivInterpolatorPlan* plan);

/// Rows with entries (each has eight).
long long kiv_interpolator_rows_used(const kivInterpolatorPlan* plan);

/// Bytes of the data of the matrix's tag (vesk_sparse_matrix_tag_size):
/// more than INT32_MAX cannot be stored.
long long kiv_interpolator_tag_bytes(const kivInterpolatorPlan* plan);

/// The matrix of make_interpolator_matrix, from its plan; *nuse and the
/// failures as there.
kivSparseMatrix* kiv_interpolator_matrix(const kivInterpolatorPlan* plan, int* nuse);

/// Writes the matrix of make_interpolator_matrix as the sparse tag `kind`
/// at the stream's position, with the bytes vesk_write_float_sparse_matrix
/// would write, and leaves the stream behind it. Each thread holds at most
/// `block` entries and `block` row pointers at a time (0: a default of a
/// few hundred KiB). The stream's file must be seekable. 0, or -1 with the
/// error pending (also when no row gets an entry, as make_interpolator_matrix).
int kiv_write_interpolator(const kivInterpolatorPlan* plan, veskWriter out, int kind,
                           long long block = 0);

/// The plan as the source-space writer's interpolator (kiv_write_interpolator
/// with the default block); the plan must outlive the writing.
kivMatrixSource kiv_interpolator_source(const kivInterpolatorPlan* plan);
