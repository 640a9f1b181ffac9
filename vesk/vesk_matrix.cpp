// Dense matrix tags: writing float and integer matrices, reading their
// dimensions and turning a tag that has been read into a row-pointer
// matrix without copying its data.
//
// The data of a dense matrix tag (type 0x40000004 float, 0x40000003 int),
// all words big-endian, for R rows of C columns:
//   offset      size    content
//        0      4*R*C   the elements, row by row (the first dimension, C,
//                       varies fastest)
//   4*R*C           4   C
//   4*R*C+4         4   R
//   4*R*C+8         4   ndim = 2
// Other dimension counts (1..9) store their dimensions fastest first.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byte_order.h"
#include "err/errors.h"
#include "vesk/vesk.h"
#include "vesk/vesk_internal.h"

namespace {

constexpr int kMaxDims = 9;

template <class T>
int write_dense(std::FILE* out, int kind, vesk_int_t type, T** mat, int rows, int cols,
                const char* who) {
  const long long size = 4LL * rows * cols + 12;
  if (rows < 0 || cols < 0 || size > INT32_MAX) {
    err_printf_set_error("%s: a %d x %d matrix does not fit in one tag", who, rows, cols);
    return -1;
  }
  veskTag head{kind, type, static_cast<vesk_int_t>(size), 0, nullptr};
  const int pos = vesk_write_tag_info(out, &head);
  if (pos < 0)
    return -1;
  for (int k = 0; k < rows; ++k)
    if (vesk_internal::write_array(out, mat[k], cols) != 0)
      return vesk_internal::fwrite_failed(out);
  unsigned char trailer[12];
  be::store<vesk_int_t>(cols, trailer);
  be::store<vesk_int_t>(rows, trailer + 4);
  be::store<vesk_int_t>(2, trailer + 8);
  if (!vesk_internal::write_all(out, trailer, sizeof trailer))
    return vesk_internal::fwrite_failed(out);
  return pos;
}

// The row-pointer form over the tag's own data block. A matrix without
// rows still gets one pointer, at the block, so that it can be released as
// every other matrix (block first, then the pointers).
template <class T> T** take_rows(veskTag* tag, vesk_int_t rows, vesk_int_t cols) {
  auto** m = static_cast<T**>(std::malloc((rows > 0 ? rows : 1) * sizeof(T*)));
  if (!m) {
    err_set_memory_error("Could not allocate memory for the matrix rows");
    return nullptr;
  }
  T* block = static_cast<T*>(tag->data);
  m[0] = block;
  for (vesk_int_t k = 1; k < rows; ++k)
    m[k] = block + static_cast<std::size_t>(k) * cols;
  tag->data = nullptr;
  return m;
}

template <class T> T** get_dense(veskTag* tag, vesk_int_t type, const char* who) {
  if (tag->type != type) {
    err_printf_set_error("%s: wrong data type!", who);
    return nullptr;
  }
  vesk_int_t* dims = vesk_get_matrix_dims(tag);
  if (!dims)
    return nullptr;
  const vesk_int_t ndim = dims[0];
  const vesk_int_t cols = ndim >= 1 ? dims[1] : 0;
  const vesk_int_t rows = ndim >= 2 ? dims[2] : 0;
  std::free(dims);
  if (ndim != 2) {
    err_printf_set_error("%s: wrong # of dimensions!", who);
    return nullptr;
  }
  // Unsigned 64 bits hold 4 x the product of any two 32-bit counts, so
  // dimensions whose 32-bit product wraps cannot match the size.
  if (cols < 0 || rows < 0 || tag->size < 12 ||
      static_cast<std::uint64_t>(tag->size) !=
          4u * static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(rows) + 12) {
    err_printf_set_error("%s: wrong data size!", who);
    return nullptr;
  }
  return take_rows<T>(tag, rows, cols);
}

} // namespace

int vesk_write_float_matrix(std::FILE* out, int kind, float** mat, int rows, int cols) {
  return write_dense(out, kind, VESKT_MATRIX_FLOAT, mat, rows, cols, "vesk_write_float_matrix");
}

int vesk_write_int_matrix(std::FILE* out, int kind, int** mat, int rows, int cols) {
  return write_dense(out, kind, VESKT_MATRIX_INT, mat, rows, cols, "vesk_write_int_matrix");
}

vesk_int_t* vesk_get_matrix_dims(veskTag* tag) {
  if (!tag->data) {
    err_set_error("vesk_get_matrix_dims: no data available!");
    return nullptr;
  }
  if (vesk_type_fundamental(tag->type) != VESKT_MATRIX) {
    err_set_error("vesk_get_matrix_dims: tag does not contain a matrix!");
    return nullptr;
  }
  const long size = tag->size;
  if (size < 4) {
    err_set_error("vesk_get_matrix_dims: too small matrix data!");
    return nullptr;
  }
  const vesk_int_t ndim = vesk_internal::word_at(tag->data, size - 4);
  if (ndim < 1 || ndim > kMaxDims) {
    err_set_error("vesk_get_matrix_dims: unreasonable # of dimensions!");
    return nullptr;
  }
  const vesk_int_t coding = vesk_type_matrix_coding(tag->type);
  int nwords = 0; // trailer words before ndim that are returned
  if (coding == VESKT_CODING_DENSE) {
    if (size < 4L * (ndim + 1)) {
      err_set_error("vesk_get_matrix_dims: too small matrix data!");
      return nullptr;
    }
    nwords = ndim;
  } else if (coding == VESKT_CODING_CCS || coding == VESKT_CODING_RCS) {
    if (size < 4L * (ndim + 2)) {
      err_set_error("vesk_get_matrix_sparse_dims: too small matrix data!");
      return nullptr;
    }
    nwords = ndim + 1;
  } else {
    err_set_error("vesk_get_matrix_dims: unknown matrix coding.");
    return nullptr;
  }
  auto* dims = static_cast<vesk_int_t*>(std::malloc((nwords + 1) * sizeof(vesk_int_t)));
  if (!dims) {
    err_set_memory_error("Could not allocate memory for matrix dimensions");
    return nullptr;
  }
  dims[0] = ndim;
  const long dims_at = size - 4L * (ndim + 1);
  for (int i = 0; i < ndim; ++i)
    dims[1 + i] = vesk_internal::word_at(tag->data, dims_at + 4L * i);
  if (nwords > ndim)
    dims[1 + ndim] = vesk_internal::word_at(tag->data, dims_at - 4);
  return dims;
}

float** vesk_get_float_matrix(veskTag* tag) {
  return get_dense<float>(tag, VESKT_MATRIX_FLOAT, "vesk_get_float_matrix");
}

int** vesk_get_int_matrix(veskTag* tag) {
  return get_dense<int>(tag, VESKT_MATRIX_INT, "vesk_get_int_matrix");
}

namespace {

template <class T> void free_rows(T** mat) {
  if (!mat)
    return;
  std::free(mat[0]);
  std::free(mat);
}

} // namespace

void vesk_free_float_matrix(float** mat) { free_rows(mat); }
void vesk_free_int_matrix(int** mat) { free_rows(mat); }
