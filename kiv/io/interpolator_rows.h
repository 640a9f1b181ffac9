// The MRI interpolator of a source-space file, read a block of rows at a
// time instead of as one matrix: applying it to values on the grid needs
// each row once, and a 256^3 MRI's interpolator is hundreds of megabytes.
//
// The interpolator is an RCS sparse float matrix tag of m rows (one per MRI
// voxel) and n columns (one per grid point), read by the tag layer's row
// reader; what is kept here is where the tag sits in a source-space file.
#pragma once

#include "vesk/vesk.h"

struct kivInterpolatorRows;

/// A block of consecutive rows (see veskSparseRowBlock).
using kivRowBlock = veskSparseRowBlock;

/// Opens the interpolator of source space `number` (from 1, in file order)
/// of the file `name`. Null with the pending error when the file cannot be
/// read, or when its tag is damaged. A source space without an interpolator
/// gives null with no pending error (*missing set to 1).
kivInterpolatorRows* kiv_open_interpolator_rows(const char* name, int number, int* missing);
/// The matrix's rows and columns.
int kiv_interpolator_rows_m(const kivInterpolatorRows* r);
int kiv_interpolator_rows_n(const kivInterpolatorRows* r);
/// Reads the next block of at most `max_rows` rows (the first call starts
/// at row 0) into `block`, whose arrays stay valid until the next call. 1
/// with a block, 0 after the last row, -1 with the pending error when the
/// file is short or its pointers or columns leave the matrix.
int kiv_read_interpolator_rows(kivInterpolatorRows* r, int max_rows, kivRowBlock* block);
/// Releases the reader and closes the file; null is ignored.
void kiv_close_interpolator_rows(kivInterpolatorRows* r);
