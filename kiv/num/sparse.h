// Sparse matrices in the one-block layout of veskSparseMatrix.
#pragma once

#include <cstddef>

#include "vesk/vesk_types.h"

/// Row-compressed nrow x ncol matrix from per-row column lists and values
/// (vals may be null: all values 0). Null on failure.
kivSparseMatrix* kiv_create_sparse_rcs(int nrow, int ncol, const int* nnz, int* const* colindex,
                                       float* const* vals);
/// Entries on and below the diagonal of a square RCS matrix, or null.
kivSparseMatrix* kiv_pick_lower_triangle_rcs(const kivSparseMatrix* mat);
/// An m x n matrix of `coding` with room for nz entries in the one-block
/// layout, contents unset (builders fill it in place). Null on failure.
kivSparseMatrix* kiv_alloc_sparse(int coding, int m, int n, int nz);
/// Bytes of the one block of such a matrix: values, indices and pointers.
/// Those who advise the kernel about the block or account for its memory
/// need the same figure as the allocation.
std::size_t kiv_sparse_block_bytes(int coding, int m, int n, int nz);
void kiv_free_sparse(kivSparseMatrix* mat);
