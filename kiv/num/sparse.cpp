// Sparse matrices: values, indices and pointers share one allocation.
#include "kiv/num/sparse.h"

#include <cstdlib>
#include <vector>

#include "err/errors.h"
#include "vesk/vesk.h"

// The record and its single block; the block holds nz floats, nz ints, then
// the pointers of every row (RCS) or column (CCS) and the end.
std::size_t kiv_sparse_block_bytes(int coding, int m, int n, int nz) {
  // The pointer array has one entry per row, or per column for CCS, plus a final end entry. For
  // example, RCS with m = 3 and nz = 2 needs 2 * (4 + 4) + 4 * 4 = 32 bytes, with 4-byte floats
  // and ints.
  const int npointer = (coding == VESKT_CODING_CCS ? n : m) + 1;
  return static_cast<std::size_t>(nz) * (sizeof(float) + sizeof(int)) +
         static_cast<std::size_t>(npointer) * sizeof(int);
}

kivSparseMatrix* kiv_alloc_sparse(int coding, int m, int n, int nz) {
  // Both allocations are made before either is checked, so one failure path frees both; std::free
  // ignores the null one. calloc leaves every record field not set below at zero.
  auto* mat = static_cast<kivSparseMatrix*>(std::calloc(1, sizeof(kivSparseMatrix)));
  void* blk = std::malloc(kiv_sparse_block_bytes(coding, m, n, nz));
  if (!mat || !blk) {
    std::free(mat);
    std::free(blk);
    err_set_memory_error("Could not allocate memory for a sparse matrix");
    return nullptr;
  }
  mat->coding = coding;
  mat->m = m;
  mat->n = n;
  mat->nz = nz;
  // The block is carved in this order: nz values, then nz indices from data + nz, then the
  // pointers from inds + nz.
  mat->data = static_cast<float*>(blk);
  mat->inds = reinterpret_cast<int*>(mat->data + nz);
  mat->ptrs = mat->inds + nz;
  return mat;
}

kivSparseMatrix* kiv_create_sparse_rcs(int nrow, int ncol, const int* nnz, int* const* colindex,
                                       float* const* vals) {
  // Negative counts add nothing. The sum is kept in long long so that many large rows cannot
  // overflow before the check against the int range.
  long long total = 0;
  for (int i = 0; i < nrow; ++i)
    total += nnz[i] > 0 ? nnz[i] : 0;
  // A matrix with no rows, or whose rows are all empty, is refused rather than built with nz = 0.
  if (nrow <= 0 || total <= 0) {
    err_set_error("No nonzero elements specified.");
    return nullptr;
  }
  if (total > 0x7fffffff) {
    err_set_error("Too many nonzero elements for a sparse matrix.");
    return nullptr;
  }
  kivSparseMatrix* mat = kiv_alloc_sparse(VESKT_CODING_RCS, nrow, ncol, static_cast<int>(total));
  if (!mat)
    return nullptr;
  int nz = 0;
  for (int i = 0; i < nrow; ++i) {
    // An empty row is marked -1 for now, and the backward pass below fills it in; a negative count
    // also runs the inner loop zero times.
    mat->ptrs[i] = nnz[i] > 0 ? nz : -1;
    for (int j = 0; j < nnz[i]; ++j, ++nz) {
      const int col = colindex[i][j];
      // A bad column frees the partly filled matrix, so the caller gets only null and the message.
      if (col < 0 || col >= ncol) {
        err_set_error("Column index out of range in kiv_create_sparse_rcs");
        kiv_free_sparse(mat);
        return nullptr;
      }
      mat->inds[nz] = col;
      mat->data[nz] = vals ? vals[i][j] : 0.0f;
    }
  }
  // Example: rows {}, {4, 1}, {} first give ptrs -1, 0, -1, 2, and after the backward pass 0, 0,
  // 2, 2.
  mat->ptrs[nrow] = nz;
  // Empty rows point at the start of the next non-empty row (or nz).
  for (int i = nrow - 1; i >= 0; --i)
    if (mat->ptrs[i] < 0)
      mat->ptrs[i] = mat->ptrs[i + 1];
  return mat;
}

kivSparseMatrix* kiv_pick_lower_triangle_rcs(const kivSparseMatrix* mat) {
  if (!mat || mat->coding != VESKT_CODING_RCS) {
    err_set_error("kiv_pick_lower_triangle_rcs: input matrix must be in compressed row format");
    return nullptr;
  }
  if (mat->m != mat->n) {
    err_set_error("The input matrix to kiv_pick_lower_triangle_rcs must be square");
    return nullptr;
  }
  std::vector<int> counts(static_cast<std::size_t>(mat->m), 0);
  std::vector<std::vector<int>> cols(static_cast<std::size_t>(mat->m));
  std::vector<std::vector<float>> vals(static_cast<std::size_t>(mat->m));
  // Keeps the entries whose column is at most the row number, in their stored order; for example,
  // row 1 with columns {2, 0, 1} keeps {0, 1}.
  for (int i = 0; i < mat->m; ++i) {
    for (int p = mat->ptrs[i]; p < mat->ptrs[i + 1]; ++p) {
      if (mat->inds[p] > i)
        continue;
      cols[i].push_back(mat->inds[p]);
      vals[i].push_back(mat->data[p]);
    }
    counts[i] = static_cast<int>(cols[i].size());
  }
  // These pointers into the per-row vectors stay valid because the vectors no longer change. A
  // matrix with nothing on or below its diagonal fails in kiv_create_sparse_rcs with "No nonzero
  // elements specified."
  std::vector<int*> colp(static_cast<std::size_t>(mat->m));
  std::vector<float*> valp(static_cast<std::size_t>(mat->m));
  for (int i = 0; i < mat->m; ++i) {
    colp[i] = cols[i].data();
    valp[i] = vals[i].data();
  }
  return kiv_create_sparse_rcs(mat->m, mat->n, counts.data(), colp.data(), valp.data());
}

void kiv_free_sparse(kivSparseMatrix* mat) { vesk_free_sparse_matrix(mat); }
