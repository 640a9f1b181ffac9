// The tag layer: one tag at a time between a stream and a veskTag record,
// with the conversion of headers and data between file (big-endian) and
// host byte order. The layout of a tag on disk: vesk_types.h.
//
// The trailer of a matrix tag (type VESKT_MATRIX | coding | base) sits at
// the end of its data:   ... [nz] dim_1 ... dim_ndim ndim
// (nz only for the sparse codings; dimensions fastest-varying first).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byte_order.h"
#include "base/scope_exit.h"
#include "err/errors.h"
#include "vesk/vesk.h"
#include "vesk/vesk_internal.h"

namespace {

// How the values of one non-matrix data type are reversed: each record of
// `record` bytes holds up to two runs of `count` units of `width` bytes.
struct Run {
  int width;
  int count;
};
struct Layout {
  vesk_int_t type;
  int record;
  std::array<Run, 2> runs;
};

constexpr std::array<Layout, 21> kLayouts{{
    {2, 2, {{{2, 1}, {0, 0}}}},
    {7, 2, {{{2, 1}, {0, 0}}}},
    {16, 2, {{{2, 1}, {0, 0}}}},
    {VESKT_INT, 4, {{{4, 1}, {0, 0}}}},
    {VESKT_FLOAT, 4, {{{4, 1}, {0, 0}}}},
    {6, 4, {{{4, 1}, {0, 0}}}},
    {8, 4, {{{4, 1}, {0, 0}}}},
    {VESKT_DOUBLE, 8, {{{8, 1}, {0, 0}}}},
    {9, 8, {{{8, 1}, {0, 0}}}},
    {11, 8, {{{8, 1}, {0, 0}}}},
    {VESKT_COMPLEX_FLOAT, 4, {{{4, 1}, {0, 0}}}},
    {VESKT_COMPLEX_DOUBLE, 8, {{{8, 1}, {0, 0}}}},
    {VESKT_CH_INFO_STRUCT, 96, {{{4, 20}, {0, 0}}}}, // the 16 name characters stay
    {VESKT_ID_STRUCT, 20, {{{4, 5}, {0, 0}}}},
    {VESKT_DIR_ENTRY_STRUCT, 16, {{{4, 4}, {0, 0}}}},
    {VESKT_DIG_POINT_STRUCT, 20, {{{4, 5}, {0, 0}}}},
    {VESKT_CH_POS_STRUCT, 52, {{{4, 13}, {0, 0}}}},
    {VESKT_COORD_TRANS_STRUCT, 104, {{{4, 26}, {0, 0}}}},
    {VESKT_DATA_REF_STRUCT, 24, {{{4, 2}, {8, 2}}}},
    // Bytes, strings and void are never reversed.
    {VESKT_BYTE, 0, {{{0, 0}, {0, 0}}}},
    {VESKT_STRING, 0, {{{0, 0}, {0, 0}}}},
}};

unsigned char* bytes_of(veskTag* tag) { return static_cast<unsigned char*>(tag->data); }

void convert_records(unsigned char* p, long size, const Layout& l) {
  if (l.record <= 0)
    return;
  const long nrec = size / l.record;
  for (long r = 0; r < nrec; ++r, p += l.record) {
    unsigned char* q = p;
    for (const Run& run : l.runs) {
      be::swap_units(q, static_cast<std::size_t>(run.width), static_cast<std::size_t>(run.count));
      q += run.width * run.count;
    }
  }
}

// Two 32-bit words, then 16-bit values to the end.
void convert_old_pack(unsigned char* p, long size) {
  if (size < 8) {
    be::swap_units(p, 4, static_cast<std::size_t>(size / 4));
    return;
  }
  be::swap_units(p, 4, 2);
  const long units = size / 2 - 4;
  if (units > 0)
    be::swap_units(p + 8, 2, static_cast<std::size_t>(units));
}

void convert_plain(veskTag* tag) {
  unsigned char* p = bytes_of(tag);
  if (tag->type == VESKT_OLD_PACK) {
    convert_old_pack(p, tag->size);
    return;
  }
  for (const Layout& l : kLayouts)
    if (l.type == tag->type) {
      convert_records(p, tag->size, l);
      return;
    }
}

// Reverses one 4-byte word of a matrix trailer and returns its value.
// `host_first`: the buffer is in host order before the reversal, so the
// count is read before its bytes turn.
vesk_int_t swap_count(unsigned char* p, bool host_first) {
  vesk_int_t v = 0;
  if (host_first)
    v = vesk_internal::word_at(p, 0);
  be::swap_units(p, 4, 1);
  if (!host_first)
    v = vesk_internal::word_at(p, 0);
  return v;
}

struct MatrixShape {
  long long elements = 0; // values to convert
  long long room = 0;     // bytes available for them before the trailer
};

// Dense trailer: dims then ndim. False when the data cannot hold the
// dimensions it announces.
bool dense_shape(unsigned char* p, long size, vesk_int_t ndim, bool host_first,
                 MatrixShape& shape) {
  // In 64 bits: a count of 2^31 - 1 must not wrap when the trailer word is
  // added.
  if (ndim < 1 || size < 4LL * ndim + 4)
    return false;
  const long first = size - 4L * ndim - 4;
  // The product saturates at kCap, beyond any tag size: only a comparison
  // with the data size follows.
  constexpr long long kCap = 1LL << 40;
  long long np = 1;
  bool sane = true;
  for (vesk_int_t i = 0; i < ndim; ++i) {
    const vesk_int_t d = swap_count(p + first + 4L * i, host_first);
    if (d < 0)
      sane = false;
    else if (np != 0)
      np = d > kCap / np ? kCap : np * d;
  }
  shape.elements = sane ? np : 0;
  shape.room = first;
  return true;
}

// Sparse trailer: nz, m, n, ndim; values, indices and pointers in front.
bool sparse_shape(unsigned char* p, long size, vesk_int_t ndim, vesk_int_t coding, bool host_first,
                  MatrixShape& shape) {
  if (ndim < 1 || ndim > 2 || size < 4LL * (ndim + 2))
    return false;
  const long first = size - 4L * (ndim + 2);
  const vesk_int_t nz = swap_count(p + first, host_first);
  vesk_int_t dims[2] = {0, 0};
  for (vesk_int_t i = 0; i < ndim; ++i)
    dims[i] = swap_count(p + first + 4L * (i + 1), host_first);
  if (ndim != 2)
    return false;
  const long long nptr = 1LL + (coding == VESKT_CODING_CCS ? dims[1] : dims[0]);
  // Indices and pointers must lie before the trailer, or nothing is touched.
  if (nz < 0 || nptr < 1 || 8LL * nz + 4LL * nptr > first)
    return false;
  be::swap_units(p + 4L * nz, 4, static_cast<std::size_t>(nz + nptr));
  shape.elements = nz;
  shape.room = 4LL * nz;
  return true;
}

void convert_elements(unsigned char* p, vesk_int_t base, const MatrixShape& s) {
  int width = 0;
  long long count = s.elements;
  switch (base) {
  case VESKT_INT:
  case VESKT_FLOAT:
    width = 4;
    break;
  case VESKT_DOUBLE:
    width = 8;
    break;
  case VESKT_COMPLEX_FLOAT:
    width = 4, count *= 2;
    break;
  case VESKT_COMPLEX_DOUBLE:
    width = 8, count *= 2;
    break;
  default:
    return;
  }
  // Dimensions that disagree with the size leave the values as they are;
  // the matrix readers refuse such tags.
  if (count <= 0 || count * width > s.room)
    return;
  be::swap_units(p, static_cast<std::size_t>(width), static_cast<std::size_t>(count));
}

void convert_matrix(veskTag* tag, bool host_first) {
  if (!tag->data || tag->size <= 3)
    return;
  unsigned char* p = bytes_of(tag);
  const long size = tag->size;
  const vesk_int_t ndim = swap_count(p + size - 4, host_first);
  const vesk_int_t coding = vesk_type_matrix_coding(tag->type);
  MatrixShape shape;
  bool ok = false;
  if (coding == VESKT_CODING_DENSE)
    ok = dense_shape(p, size, ndim, host_first, shape);
  else if (coding == VESKT_CODING_CCS || coding == VESKT_CODING_RCS)
    ok = sparse_shape(p, size, ndim, coding, host_first, shape);
  if (ok)
    convert_elements(p, vesk_type_base(tag->type), shape);
}

int real_endian(int code) { return code == VESKV_NATIVE_ENDIAN ? vesk_native_endian() : code; }

void decode_header(const unsigned char* h, veskTag* tag) {
  tag->kind = be::load<vesk_int_t>(h);
  tag->type = be::load<vesk_int_t>(h + 4);
  tag->size = be::load<vesk_int_t>(h + 8);
  tag->next = be::load<vesk_int_t>(h + 12);
}

void encode_header(const veskTag* tag, unsigned char* h) {
  be::store<vesk_int_t>(tag->kind, h);
  be::store<vesk_int_t>(tag->type, h + 4);
  be::store<vesk_int_t>(tag->size, h + 8);
  be::store<vesk_int_t>(tag->next, h + 12);
}

void set_data_read_error(long pos, const veskTag* tag) {
  err_printf_set_error("Failed to read tag data (pos = %d kind = %d size = %d)",
                       static_cast<int>(pos), tag->kind, tag->size);
}

// Reads the data of a tag whose header has been read. The size is compared
// with what the file still holds before anything is allocated, so that a
// damaged size never asks for more memory than the file could fill.
int read_data(std::FILE* in, long pos, veskTag* tag) {
  if (tag->size < 0) {
    set_data_read_error(pos, tag);
    return -1;
  }
  if (tag->size == 0)
    return 0;
  const long length = vesk_internal::stream_length(in);
  if (length >= 0 && tag->size > length - (pos + VESK_TAG_INFO_SIZE)) {
    set_data_read_error(pos, tag);
    return -1;
  }
  const bool is_string = tag->type == VESKT_STRING;
  const std::size_t room = static_cast<std::size_t>(tag->size) + (is_string ? 1 : 0);
  void* buf = std::realloc(tag->data, room);
  if (!buf) {
    err_set_memory_error("vesk_read_tag: memory allocation failed.");
    return -1;
  }
  tag->data = buf;
  // In pieces, so that a cancelled call stops within a large tag.
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  auto* at = static_cast<unsigned char*>(buf);
  for (auto left = static_cast<std::size_t>(tag->size); left > 0;) {
    if (err_check_cancel() != 0)
      return -1;
    const std::size_t k = std::min(left, kPiece);
    if (std::fread(at, 1, k, in) != k) {
      set_data_read_error(pos, tag);
      return -1;
    }
    at += k;
    left -= k;
  }
  if (is_string)
    static_cast<char*>(buf)[tag->size] = '\0';
  return 0;
}

int write_failed(std::FILE* out, const char* what) {
  if (err_check_cancel() != 0)
    return -1;
  if (std::ferror(out))
    err_set_sys_error(vesk_internal::write_error_tag(out, "vesk_write_tag"));
  else
    err_set_error(what);
  return -1;
}

// Tag positions are 32-bit in the format (links, directory entries and the
// results here), so a tag must start where an int can say. A position past
// that would come back negative and pass for a failure with nothing said.
int position_past_limit(const std::FILE* f, long pos) {
  err_printf_set_error("%s: a tag cannot start at byte %ld, past the %d bytes that the 32-bit "
                       "positions of a tagged file can address",
                       vesk_internal::write_error_tag(f, "vesk_write_tag"), pos, INT32_MAX);
  return -1;
}

int read_past_limit(long pos) {
  err_printf_set_error("A tag at byte %ld lies past the %d bytes that the 32-bit positions of a "
                       "tagged file can address",
                       pos, INT32_MAX);
  return -1;
}

int seek_to(std::FILE* f, long pos) {
  const int rc = pos < 0 ? std::fseek(f, 0, SEEK_END) : std::fseek(f, pos, SEEK_SET);
  if (rc != 0) {
    err_set_sys_error("fseek");
    return -1;
  }
  return 0;
}

} // namespace

namespace vesk_internal {

long stream_length(std::FILE* f) {
  const int fd = fileno(f);
  struct stat st;
  if (fd >= 0) {
    // Reading requires a positioning call after writing, which flushes, so
    // the size on disk is the stream's size here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      return -1;
    return static_cast<long>(st.st_size);
  }
  // A memory stream: measure by seeking.
  const long here = std::ftell(f);
  if (here < 0 || std::fseek(f, 0, SEEK_END) != 0)
    return -1;
  const long end = std::ftell(f);
  std::fseek(f, here, SEEK_SET);
  return end;
}

} // namespace vesk_internal

int vesk_native_endian(void) { return be::host_is_big ? VESKV_BIG_ENDIAN : VESKV_LITTLE_ENDIAN; }

vesk_int_t vesk_type_fundamental(vesk_int_t type) { return type & VESKT_FUNDAMENTAL_MASK; }
vesk_int_t vesk_type_matrix_coding(vesk_int_t type) { return type & VESKT_CODING_MASK; }
vesk_int_t vesk_type_base(vesk_int_t type) { return type & VESKT_BASE_MASK; }

void vesk_convert_tag_info(veskTag* tag) {
  if (be::host_is_big)
    return;
  tag->kind = be::byteswap(tag->kind);
  tag->type = be::byteswap(tag->type);
  tag->size = be::byteswap(tag->size);
  tag->next = be::byteswap(tag->next);
}

void vesk_convert_tag_data(veskTag* tag, int from_endian, int to_endian) {
  if (!tag->data || tag->size <= 0)
    return;
  const int from = real_endian(from_endian);
  const int to = real_endian(to_endian);
  if (from == to)
    return;
  if (vesk_type_fundamental(tag->type) == VESKT_MATRIX)
    convert_matrix(tag, from == vesk_native_endian());
  else
    convert_plain(tag);
}

int vesk_read_tag(std::FILE* in, veskTag* tag) {
  const long pos = std::ftell(in);
  if (pos > INT32_MAX)
    return read_past_limit(pos);
  unsigned char h[VESK_TAG_INFO_SIZE];
  if (std::fread(h, 1, sizeof h, in) != sizeof h) {
    err_printf_set_error("Failed to read tag info (pos = %d)", static_cast<int>(pos));
    return -1;
  }
  decode_header(h, tag);
  if (read_data(in, pos, tag) != 0)
    return -1;
  int result = static_cast<int>(pos);
  if (tag->next > 0 && std::fseek(in, tag->next, SEEK_SET) != 0) {
    err_set_sys_error("fseek");
    result = -1;
  }
  vesk_convert_tag_data(tag, VESKV_BIG_ENDIAN, VESKV_NATIVE_ENDIAN);
  return result;
}

int vesk_read_this_tag(std::FILE* in, long pos, veskTag* tag) {
  if (std::fseek(in, pos, SEEK_SET) != 0) {
    err_set_sys_error("fseek");
    return -1;
  }
  return vesk_read_tag(in, tag);
}

int vesk_read_tag_info(std::FILE* in, veskTag* tag) {
  const long pos = std::ftell(in);
  if (pos > INT32_MAX)
    return read_past_limit(pos);
  tag->data = nullptr;
  unsigned char h[VESK_TAG_INFO_SIZE];
  if (std::fread(h, 1, sizeof h, in) != sizeof h)
    return -1;
  decode_header(h, tag);
  int rc = 0;
  if (tag->next > 0)
    rc = std::fseek(in, tag->next, SEEK_SET);
  else if (tag->next == 0 && tag->size > 0)
    rc = std::fseek(in, tag->size, SEEK_CUR);
  if (rc != 0) {
    err_set_sys_error("fseek");
    return -1;
  }
  return static_cast<int>(pos);
}

int vesk_write_tag(std::FILE* out, veskTag* tag) {
  const long pos = std::ftell(out);
  if (pos < 0) {
    err_set_sys_error(vesk_internal::write_error_tag(out, "ftell"));
    return -1;
  }
  if (pos > INT32_MAX)
    return position_past_limit(out, pos);
  unsigned char h[VESK_TAG_INFO_SIZE];
  encode_header(tag, h);
  // The caller's data goes out in file order and comes back in host order
  // on every path.
  vesk_convert_tag_data(tag, VESKV_NATIVE_ENDIAN, VESKV_BIG_ENDIAN);
  auto restore =
      scope_exit([tag] { vesk_convert_tag_data(tag, VESKV_BIG_ENDIAN, VESKV_NATIVE_ENDIAN); });
  if (!vesk_internal::write_all(out, h, sizeof h))
    return write_failed(out, "vesk_write_tag could not write info");
  if (tag->size > 0 && tag->data) {
    const auto n = static_cast<std::size_t>(tag->size);
    if (!vesk_internal::write_all(out, tag->data, n))
      return write_failed(out, "vesk_write_tag could not write data");
  }
  return static_cast<int>(pos);
}

int vesk_write_tag_info(std::FILE* out, veskTag* tag) {
  vesk_data_t* const data = tag->data;
  tag->data = nullptr;
  const int pos = vesk_write_tag(out, tag);
  tag->data = data;
  return pos;
}

int vesk_write_this_tag(std::FILE* out, long pos, veskTag* tag) {
  if (seek_to(out, pos) != 0)
    return -1;
  return vesk_write_tag(out, tag);
}

int vesk_get_time(long* secs, long* usecs) {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    std::perror("gettimeofday");
    *secs = 0;
    *usecs = 0;
    return -1;
  }
  *secs = static_cast<long>(tv.tv_sec);
  *usecs = static_cast<long>(tv.tv_usec);
  return 0;
}

int vesk_truncate_file(int fd, long length) { return ftruncate(fd, static_cast<off_t>(length)); }
