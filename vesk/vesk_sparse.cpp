// Sparse float matrix tags in compressed column (CCS) or row (RCS) storage.
//
// The data of a sparse matrix tag (type 0x40100004 CCS, 0x40200004 RCS), an
// m x n matrix with nz stored values and P = n+1 (CCS) or m+1 (RCS)
// pointers, all words big-endian:
//   offset        size  content
//        0        4*nz  values (float)
//     4*nz        4*nz  index of each value: its row (CCS) or column (RCS)
//     8*nz         4*P  start of each column (row) in values/indices, then nz
//   8*nz+4*P         4  nz
//   8*nz+4*P+4       4  m
//   8*nz+4*P+8       4  n
//   8*nz+4*P+12      4  ndim = 2
// The reader keeps this block as the matrix's one allocation: values,
// indices and pointers are already where veskSparseMatrix wants them.
#include <cstdint>
#include <cstdlib>

#include "base/byte_order.h"
#include "err/errors.h"
#include "vesk/vesk.h"
#include "vesk/vesk_internal.h"

namespace {

constexpr const char* kWho = "vesk_get_float_sparse_matrix";

int write_word(std::FILE* out, vesk_int_t value) {
  unsigned char b[4];
  be::store<vesk_int_t>(value, b);
  return vesk_internal::write_all(out, b, sizeof b) ? 0 : -1;
}

long long pointer_count(vesk_int_t coding, long long m, long long n) {
  return (coding == VESKT_CODING_CCS ? n : m) + 1;
}

// Pointers must climb from 0 to nz and every index must name a row (CCS)
// or a column (RCS) of the matrix.
bool layout_is_sound(const veskSparseMatrix& s, long long nptr) {
  if (s.ptrs[0] != 0 || s.ptrs[nptr - 1] != s.nz)
    return false;
  for (long long k = 1; k < nptr; ++k)
    if (s.ptrs[k] < s.ptrs[k - 1])
      return false;
  return true;
}

bool indices_are_sound(const veskSparseMatrix& s) {
  const vesk_int_t limit = s.coding == VESKT_CODING_CCS ? s.m : s.n;
  for (vesk_int_t k = 0; k < s.nz; ++k)
    if (s.inds[k] < 0 || s.inds[k] >= limit)
      return false;
  return true;
}

} // namespace

int vesk_write_float_sparse_matrix(std::FILE* out, int kind, veskSparseMatrix* mat) {
  const vesk_int_t coding = mat->coding;
  if (coding != VESKT_CODING_CCS && coding != VESKT_CODING_RCS) {
    err_set_error("Incomprehensible sparse matrix coding");
    return -1;
  }
  const long long nptr = pointer_count(coding, mat->m, mat->n);
  if (4LL * mat->nz <= 0 || 4LL * nptr <= 0) {
    err_set_error("vesk_write_float_ccs_matrix: negative vector size(s) in sparse matrix!\n");
    return -1;
  }
  const long long size = 8LL * mat->nz + 4LL * nptr + 16;
  if (size > INT32_MAX) {
    err_set_error("vesk_write_float_sparse_matrix: the matrix does not fit in one tag");
    return -1;
  }
  const vesk_int_t type =
      coding == VESKT_CODING_CCS ? VESKT_CCS_MATRIX_FLOAT : VESKT_RCS_MATRIX_FLOAT;
  veskTag head{kind, type, static_cast<vesk_int_t>(size), 0, nullptr};
  if (vesk_write_tag_info(out, &head) < 0)
    return -1;
  if (vesk_internal::write_array(out, mat->data, mat->nz) != 0 ||
      vesk_internal::write_array(out, mat->inds, mat->nz) != 0 ||
      vesk_internal::write_array(out, mat->ptrs, nptr) != 0)
    return vesk_internal::fwrite_failed(out);
  if (write_word(out, mat->nz) != 0 || write_word(out, mat->m) != 0 ||
      write_word(out, mat->n) != 0 || write_word(out, 2) != 0)
    return vesk_internal::fwrite_failed(out);
  return 0;
}

veskSparseMatrix* vesk_get_float_sparse_matrix(veskTag* tag) {
  if (tag->type != VESKT_CCS_MATRIX_FLOAT && tag->type != VESKT_RCS_MATRIX_FLOAT) {
    err_printf_set_error("%s: wrong data type!", kWho);
    return nullptr;
  }
  vesk_int_t* dims = vesk_get_matrix_dims(tag);
  if (!dims)
    return nullptr;
  const vesk_int_t ndim = dims[0];
  veskSparseMatrix s{};
  s.coding = vesk_type_matrix_coding(tag->type);
  if (ndim == 2) {
    s.m = dims[1];
    s.n = dims[2];
    s.nz = dims[3];
  }
  std::free(dims);
  if (ndim != 2) {
    err_printf_set_error("%s: wrong # of dimensions!", kWho);
    return nullptr;
  }
  const long long nptr = pointer_count(s.coding, s.m, s.n);
  if (s.m < 0 || s.n < 0 || s.nz < 0 || tag->size != 8LL * s.nz + 4LL * nptr + 16) {
    err_printf_set_error("%s: wrong data size!", kWho);
    return nullptr;
  }
  s.data = static_cast<vesk_float_t*>(tag->data);
  s.inds = reinterpret_cast<vesk_int_t*>(s.data + s.nz);
  s.ptrs = s.inds + s.nz;
  if (!layout_is_sound(s, nptr)) {
    err_printf_set_error("%s: pointers do not climb from 0 to the number of values!", kWho);
    return nullptr;
  }
  if (!indices_are_sound(s)) {
    err_printf_set_error("%s: index outside the matrix!", kWho);
    return nullptr;
  }
  auto* out = static_cast<veskSparseMatrix*>(std::malloc(sizeof(veskSparseMatrix)));
  if (!out) {
    err_set_error("Could not allocate memory for a sparse matrix");
    return nullptr;
  }
  *out = s;
  tag->data = nullptr;
  return out;
}

void vesk_free_sparse_matrix(veskSparseMatrix* mat) {
  if (!mat)
    return;
  std::free(mat->data);
  std::free(mat);
}
