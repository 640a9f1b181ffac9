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
//
// A matrix too large to be held is written in pieces: the header first
// (its size needs nz, so the entries are counted before), then values,
// indices and pointers, each piece at its own place in the file, in any
// order and from any thread, then the four words. The file's bytes are
// those of the matrix written whole.
//
// A matrix too large to be held is read (RCS only) a block of rows at a
// time, each block straight from its places in the three arrays.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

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

// nz, m, n and ndim = 2 behind the three arrays. 0 or -1.
int write_trailer(std::FILE* out, vesk_int_t nz, vesk_int_t m, vesk_int_t n) {
  if (write_word(out, nz) != 0 || write_word(out, m) != 0 || write_word(out, n) != 0 ||
      write_word(out, 2) != 0)
    return vesk_internal::fwrite_failed(out);
  return 0;
}

long long pointer_count(vesk_int_t coding, long long m, long long n) {
  return (coding == VESKT_CODING_CCS ? n : m) + 1;
}

// Where the parts lie, from the first value on.
long long indices_at(long long nz) { return 4 * nz; }
long long pointers_at(long long nz) { return 8 * nz; }
long long trailer_at(vesk_int_t coding, long long m, long long n, long long nz) {
  return pointers_at(nz) + 4 * pointer_count(coding, m, n);
}
constexpr int kTrailerWords = 4; // nz, m, n, ndim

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

// In the same pass, whether the indices are sorted within each row (RCS)
// or column (CCS), with or without an index twice: a user of the matrix
// can then skip sorting it. Needs sound pointers.
bool indices_are_sound(veskSparseMatrix& s, long long nptr) {
  const vesk_int_t limit = s.coding == VESKT_CODING_CCS ? s.m : s.n;
  bool sorted = true, strict = true;
  for (long long r = 0; r + 1 < nptr; ++r) {
    vesk_int_t last = -1;
    for (vesk_int_t k = s.ptrs[r]; k < s.ptrs[r + 1]; ++k) {
      const vesk_int_t j = s.inds[k];
      if (j < 0 || j >= limit)
        return false;
      sorted = sorted && j >= last;
      strict = strict && j > last;
      last = j;
    }
  }
  s.sorted = sorted ? 1 : 0;
  s.canonical = strict ? 1 : 0;
  return true;
}

// The header of a sparse matrix tag, after the checks every matrix must
// pass. 0 or -1.
int write_sparse_header(std::FILE* out, int kind, vesk_int_t coding, vesk_int_t m, vesk_int_t n,
                        vesk_int_t nz) {
  if (coding != VESKT_CODING_CCS && coding != VESKT_CODING_RCS) {
    err_set_error("Incomprehensible sparse matrix coding");
    return -1;
  }
  const long long nptr = pointer_count(coding, m, n);
  if (4LL * nz <= 0 || 4LL * nptr <= 0) {
    err_set_error("vesk_write_float_ccs_matrix: negative vector size(s) in sparse matrix!\n");
    return -1;
  }
  const long long size = vesk_sparse_matrix_tag_size(coding, m, n, nz);
  if (size > INT32_MAX) {
    err_set_error("vesk_write_float_sparse_matrix: the matrix does not fit in one tag");
    return -1;
  }
  const vesk_int_t type =
      coding == VESKT_CODING_CCS ? VESKT_CCS_MATRIX_FLOAT : VESKT_RCS_MATRIX_FLOAT;
  veskTag head{kind, type, static_cast<vesk_int_t>(size), 0, nullptr};
  return vesk_write_tag_info(out, &head) < 0 ? -1 : 0;
}

// `count` words in file order at byte `at` of the file, through a staging
// buffer that stays in the cache. 0, or the errno of the failed write (-1
// when the file took no more bytes without saying why; ECANCELED when the
// call was cancelled).
template <class T> int put_words(int fd, long long at, const T* p, long long count) {
  unsigned char buf[64 * 1024];
  constexpr long long kChunk = sizeof buf / sizeof(T);
  for (long long done = 0; done < count; done += kChunk) {
    if (err_cancelled())
      return ECANCELED;
    const auto n = static_cast<std::size_t>(std::min(kChunk, count - done));
    be::copy_to_file(std::span<const T>(p + done, n), buf);
    for (std::size_t off = 0; off < n * sizeof(T);) {
      const ssize_t w = pwrite(fd, buf + off, n * sizeof(T) - off,
                               static_cast<off_t>(at + 4 * done + static_cast<long long>(off)));
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        return w < 0 && errno != 0 ? errno : -1;
      off += static_cast<std::size_t>(w);
    }
  }
  return 0;
}

} // namespace

long long vesk_sparse_matrix_tag_size(vesk_int_t coding, long long m, long long n, long long nz) {
  return 8 * nz + 4 * pointer_count(coding, m, n) + 16;
}

int vesk_begin_sparse_matrix(std::FILE* out, int kind, vesk_int_t coding, vesk_int_t m,
                             vesk_int_t n, vesk_int_t nz, veskSparseTagWriter* w) {
  // The pieces go to their offsets in the file, past the stream.
  if (std::ftell(out) < 0) {
    err_set_sys_error("ftell");
    return -1;
  }
  if (write_sparse_header(out, kind, coding, m, n, nz) != 0)
    return -1;
  const long at = std::ftell(out);
  if (std::fflush(out) != 0 || at < 0)
    return vesk_internal::fwrite_failed(out);
  *w = veskSparseTagWriter{
      fileno(out), coding, m, n, nz, at, vesk_internal::write_error_tag(out, "fwrite")};
  return 0;
}

int vesk_put_sparse_entries(const veskSparseTagWriter* w, long long first, const vesk_float_t* data,
                            const vesk_int_t* inds, long long count) {
  const int rc = put_words(w->fd, w->data_at + 4 * first, data, count);
  return rc != 0 ? rc : put_words(w->fd, w->data_at + indices_at(w->nz) + 4 * first, inds, count);
}

int vesk_put_sparse_pointers(const veskSparseTagWriter* w, long long first, const vesk_int_t* ptrs,
                             long long count) {
  return put_words(w->fd, w->data_at + pointers_at(w->nz) + 4 * first, ptrs, count);
}

int vesk_sparse_put_failed(const veskSparseTagWriter* w, int failure) {
  if (err_check_cancel() != 0)
    return -1;
  if (failure <= 0) {
    err_set_error("fwrite failed");
    return -1;
  }
  errno = failure;
  err_set_sys_error(w->what);
  return -1;
}

int vesk_end_sparse_matrix(std::FILE* out, const veskSparseTagWriter* w) {
  const long long words_at = w->data_at + trailer_at(w->coding, w->m, w->n, w->nz);
  if (std::fseek(out, static_cast<long>(words_at), SEEK_SET) != 0) {
    err_set_sys_error("fseek");
    return -1;
  }
  return write_trailer(out, w->nz, w->m, w->n);
}

int vesk_write_float_sparse_matrix(std::FILE* out, int kind, veskSparseMatrix* mat) {
  if (write_sparse_header(out, kind, mat->coding, mat->m, mat->n, mat->nz) != 0)
    return -1;
  const long long nptr = pointer_count(mat->coding, mat->m, mat->n);
  if (vesk_internal::write_array(out, mat->data, mat->nz) != 0 ||
      vesk_internal::write_array(out, mat->inds, mat->nz) != 0 ||
      vesk_internal::write_array(out, mat->ptrs, nptr) != 0)
    return vesk_internal::fwrite_failed(out);
  return write_trailer(out, mat->nz, mat->m, mat->n);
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
  if (!indices_are_sound(s, nptr)) {
    err_printf_set_error("%s: index outside the matrix!", kWho);
    return nullptr;
  }
  auto* out = static_cast<veskSparseMatrix*>(std::malloc(sizeof(veskSparseMatrix)));
  if (!out) {
    err_set_memory_error("Could not allocate memory for a sparse matrix");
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

// --- rows a block at a time ---------------------------------------------------------
struct veskSparseRows {
  std::FILE* in = nullptr;
  std::string what;
  off_t data_at = 0; // first value
  vesk_int_t m = 0, n = 0, nz = 0;
  vesk_int_t next_row = 0;
  std::vector<vesk_int_t> ptrs;
  std::vector<vesk_float_t> data;
  std::vector<vesk_int_t> inds;
};

namespace {

template <class T>
int read_words(veskSparseRows* r, long long at, std::vector<T>* out, std::size_t count) {
  out->resize(count);
  if (count == 0)
    return 0;
  if (fseeko(r->in, static_cast<off_t>(r->data_at + at), SEEK_SET) != 0 ||
      std::fread(out->data(), sizeof(T), count, r->in) != count) {
    err_printf_set_error("%s is cut short", r->what.c_str());
    return -1;
  }
  be::to_host(std::span<T>(*out));
  return 0;
}

int rows_damaged(const veskSparseRows* r) {
  err_printf_set_error("%s is damaged", r->what.c_str());
  return -1;
}

// The dimensions from the end of the tag, checked against its size.
int read_dimensions(veskSparseRows* r, const veskDirEntry& e) {
  if (e.type != VESKT_RCS_MATRIX_FLOAT || e.size < 4 * kTrailerWords)
    return rows_damaged(r);
  r->data_at = static_cast<off_t>(e.pos) + VESK_TAG_INFO_SIZE;
  std::vector<vesk_int_t> t;
  if (read_words(r, e.size - 4 * kTrailerWords, &t, kTrailerWords) != 0)
    return -1;
  r->nz = t[0];
  r->m = t[1];
  r->n = t[2];
  if (t[3] != 2 || r->nz < 0 || r->m < 0 || r->n < 0 ||
      vesk_sparse_matrix_tag_size(VESKT_CODING_RCS, r->m, r->n, r->nz) != e.size)
    return rows_damaged(r);
  return 0;
}

// Pointers climb within the entries (from 0 at the first row, to nz at the
// last); columns lie inside the matrix.
bool block_is_sound(const veskSparseRows& r, vesk_int_t first, vesk_int_t count) {
  if (first == 0 && r.ptrs[0] != 0)
    return false;
  if (first + count == r.m && r.ptrs[static_cast<std::size_t>(count)] != r.nz)
    return false;
  for (vesk_int_t k = 0; k < count; ++k) {
    const vesk_int_t a = r.ptrs[static_cast<std::size_t>(k)];
    const vesk_int_t b = r.ptrs[static_cast<std::size_t>(k) + 1];
    if (a < 0 || b < a || b > r.nz)
      return false;
  }
  return std::all_of(r.inds.begin(), r.inds.end(), [&](vesk_int_t c) { return c >= 0 && c < r.n; });
}

} // namespace

veskSparseRows* vesk_open_sparse_rows(std::FILE* in, const veskDirEntry* e, const char* what) {
  auto* r = new veskSparseRows;
  r->in = in;
  r->what = what;
  if (read_dimensions(r, *e) != 0) {
    delete r;
    return nullptr;
  }
  return r;
}

vesk_int_t vesk_sparse_rows_m(const veskSparseRows* r) { return r->m; }
vesk_int_t vesk_sparse_rows_n(const veskSparseRows* r) { return r->n; }

int vesk_read_sparse_rows(veskSparseRows* r, int max_rows, veskSparseRowBlock* block) {
  const vesk_int_t first = r->next_row;
  if (first >= r->m)
    return 0;
  const vesk_int_t count = std::clamp<vesk_int_t>(max_rows, 1, r->m - first);
  if (read_words(r, pointers_at(r->nz) + 4LL * first, &r->ptrs,
                 static_cast<std::size_t>(count) + 1) != 0)
    return -1;
  const vesk_int_t p0 = r->ptrs.front(), p1 = r->ptrs.back();
  if (p0 < 0 || p1 < p0 || p1 > r->nz)
    return rows_damaged(r);
  const auto entries = static_cast<std::size_t>(p1 - p0);
  if (read_words(r, 4LL * p0, &r->data, entries) != 0 ||
      read_words(r, indices_at(r->nz) + 4LL * p0, &r->inds, entries) != 0)
    return -1;
  if (!block_is_sound(*r, first, count))
    return rows_damaged(r);
  *block = {first, count, r->ptrs.data(), r->data.data(), r->inds.data()};
  r->next_row = first + count;
  return 1;
}

void vesk_close_sparse_rows(veskSparseRows* r) { delete r; }
