// The tag layer: one tag at a time between a stream and a veskTag record,
// with the conversion of headers and data between file (big-endian) and
// host byte order. The layout of a tag on disk: vesk_types.h.
//
// The trailer of a matrix tag (type VESKT_MATRIX | coding | base) sits at
// the end of its data:   ... [nz] dim_1 ... dim_ndim ndim
// (nz only for the sparse codings; dimensions fastest-varying first).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// What converting the data of one tag does: runs of units to reverse, each
// `count` units of `width` bytes from byte `at`. The runs never overlap, so
// they may be applied in any order and in pieces, which lets a large tag be
// converted piece by piece as it is read.
struct Swap {
  long long at;
  long long count;
  int width;
};
struct Plan {
  std::array<Swap, 4> runs{};
  int n = 0;
  // False when the tag's conversion cannot be said in a few runs (records
  // with parts that stay, such as the name of a channel): it is then done
  // on the whole data at once.
  bool simple = true;
  void add(long long at, long long count, int width) {
    if (count > 0)
      runs[static_cast<std::size_t>(n++)] = {at, count, width};
  }
};

// Applies the runs of `plan`, or only those that start on a multiple of
// their width (`aligned`, else the others), to the piece of the data from
// byte `from` to `from + len`, held at p. A piece that starts on a multiple
// of 8 cuts no aligned run within a unit.
void apply(const Plan& plan, unsigned char* p, long long from, long long len, bool aligned) {
  for (int k = 0; k < plan.n; ++k) {
    const Swap& r = plan.runs[static_cast<std::size_t>(k)];
    if (aligned != (r.at % r.width == 0))
      continue;
    const long long lo = std::max(r.at, from);
    const long long hi = std::min(r.at + r.count * r.width, from + len);
    if (lo < hi)
      be::swap_units(p + (lo - from), static_cast<std::size_t>(r.width),
                     static_cast<std::size_t>((hi - lo) / r.width));
  }
}

// Two 32-bit words, then 16-bit values to the end.
void old_pack_plan(long size, Plan& plan) {
  if (size < 8) {
    plan.add(0, size / 4, 4);
    return;
  }
  plan.add(0, 2, 4);
  plan.add(8, size / 2 - 4, 2);
}

void plain_plan(vesk_int_t type, long size, Plan& plan) {
  if (type == VESKT_OLD_PACK) {
    old_pack_plan(size, plan);
    return;
  }
  for (const Layout& l : kLayouts)
    if (l.type == type) {
      if (l.record <= 0)
        return;
      const Run& run = l.runs[0];
      if (l.runs[1].count != 0 || run.width * run.count != l.record) {
        plan.simple = false;
        return;
      }
      plan.add(0, size / l.record * run.count, run.width);
      return;
    }
}

void convert_records(unsigned char* p, long size, const Layout& l) {
  const long nrec = size / l.record;
  for (long r = 0; r < nrec; ++r, p += l.record) {
    unsigned char* q = p;
    for (const Run& run : l.runs) {
      be::swap_units(q, static_cast<std::size_t>(run.width), static_cast<std::size_t>(run.count));
      q += run.width * run.count;
    }
  }
}

// The records whose conversion is no plan of a few runs.
void convert_unplanned(veskTag* tag) {
  for (const Layout& l : kLayouts)
    if (l.type == tag->type && l.record > 0)
      convert_records(bytes_of(tag), tag->size, l);
}

struct MatrixShape {
  long long elements = 0; // values to convert
  long long room = 0;     // bytes available for them before the trailer
};

// The words of a matrix trailer are read through `word(offset)`, which
// gives a word's value in host order, or sets `missing` when it cannot.
struct Words {
  const unsigned char* p; // the bytes from `at` on
  long long at;
  long long len;
  bool file_order; // the bytes are big-endian
  mutable bool missing = false;
  vesk_int_t operator()(long long off) const {
    if (off < at || off + 4 > at + len) {
      missing = true;
      return 0;
    }
    return file_order ? be::load<vesk_int_t>(p + (off - at)) : vesk_internal::word_at(p, off - at);
  }
};

// Dense trailer: dims then ndim. False when the data cannot hold the
// dimensions it announces.
bool dense_shape(const Words& word, long size, vesk_int_t ndim, Plan& plan, MatrixShape& shape) {
  // In 64 bits: a count of 2^31 - 1 must not wrap when the trailer word is
  // added.
  if (ndim < 1 || size < 4LL * ndim + 4)
    return false;
  const long first = size - 4L * ndim - 4;
  plan.add(first, ndim, 4);
  // The product saturates at kCap, beyond any tag size: only a comparison
  // with the data size follows.
  constexpr long long kCap = 1LL << 40;
  long long np = 1;
  bool sane = true;
  for (vesk_int_t i = 0; i < ndim; ++i) {
    const vesk_int_t d = word(first + 4L * i);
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
bool sparse_shape(const Words& word, long size, vesk_int_t ndim, vesk_int_t coding, Plan& plan,
                  MatrixShape& shape) {
  if (ndim < 1 || ndim > 2 || size < 4LL * (ndim + 2))
    return false;
  const long first = size - 4L * (ndim + 2);
  plan.add(first, 1 + ndim, 4);
  const vesk_int_t nz = word(first);
  vesk_int_t dims[2] = {0, 0};
  for (vesk_int_t i = 0; i < ndim; ++i)
    dims[i] = word(first + 4L * (i + 1));
  if (ndim != 2)
    return false;
  const long long nptr = 1LL + (coding == VESKT_CODING_CCS ? dims[1] : dims[0]);
  // Indices and pointers must lie before the trailer, or nothing is touched.
  if (nz < 0 || nptr < 1 || 8LL * nz + 4LL * nptr > first)
    return false;
  plan.add(4LL * nz, nz + nptr, 4);
  shape.elements = nz;
  shape.room = 4LL * nz;
  return true;
}

void element_plan(vesk_int_t base, const MatrixShape& s, Plan& plan) {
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
  plan.add(0, count, width);
}

// The trailer's own words are reversed too, the number of dimensions always.
void matrix_plan(vesk_int_t type, long size, const Words& word, Plan& plan) {
  if (size <= 3)
    return;
  const vesk_int_t ndim = word(size - 4);
  plan.add(size - 4, 1, 4);
  const vesk_int_t coding = vesk_type_matrix_coding(type);
  MatrixShape shape;
  bool ok = false;
  if (coding == VESKT_CODING_DENSE)
    ok = dense_shape(word, size, ndim, plan, shape);
  else if (coding == VESKT_CODING_CCS || coding == VESKT_CODING_RCS)
    ok = sparse_shape(word, size, ndim, coding, plan, shape);
  if (ok)
    element_plan(vesk_type_base(type), shape, plan);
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

// Tags from this size on are read past the stream's buffer, straight into
// their array, in pieces small enough to be converted while still in the
// cache: the data crosses memory once instead of three times.
constexpr long kDirectSize = 1L << 20;
constexpr long long kDirectPiece = 256LL << 10; // a multiple of 8, see apply()
// A matrix's plan needs its trailer, read first; a longer trailer (only a
// damaged tag has one) is converted after the whole read.
constexpr long long kTrailerRead = 4096;
// Arrays from this size on are asked of the kernel as huge pages, which
// spares the fault of every small page on first touch.
constexpr std::size_t kHugeSize = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A block that free() releases like any other.
void* allocate_data(std::size_t bytes) {
  if (bytes < kHugeSize)
    return std::malloc(bytes);
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
#ifdef MADV_HUGEPAGE
  // Only advice: where the kernel has no huge pages, small ones serve.
  if (p)
    madvise(p, rounded, MADV_HUGEPAGE);
#endif
  return p;
}

// n bytes at `offset` of the file, or false after a failed or short read.
bool read_at(int fd, void* p, long long n, long long offset) {
  auto* at = static_cast<unsigned char*>(p);
  while (n > 0) {
    const ssize_t k = pread(fd, at, static_cast<std::size_t>(n), static_cast<off_t>(offset));
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    at += k;
    offset += k;
    n -= k;
  }
  return true;
}

// How the data of a tag turns from file to host order; for a matrix, from
// its trailer read ahead of the rest. -1 when that read fails.
int plan_for(int fd, long long data_at, const veskTag* tag, Plan& plan) {
  if (vesk_type_fundamental(tag->type) != VESKT_MATRIX) {
    plain_plan(tag->type, tag->size, plan);
    return 0;
  }
  const long long size = tag->size;
  const long long len = std::min(size, kTrailerRead);
  std::array<unsigned char, kTrailerRead> tail;
  if (!read_at(fd, tail.data(), len, data_at + size - len))
    return -1;
  const Words word{tail.data(), size - len, len, true};
  matrix_plan(tag->type, tag->size, word, plan);
  if (word.missing)
    plan.simple = false;
  return 0;
}

// read_data for a large tag of a file: into its final array by pread, and
// converted to host order here. The stream is left behind the data.
int read_direct(std::FILE* in, int fd, long pos, veskTag* tag) {
  const long long data_at = pos + VESK_TAG_INFO_SIZE;
  const long long size = tag->size;
  const bool convert = !be::host_is_big;
  Plan plan;
  if (convert && plan_for(fd, data_at, tag, plan) != 0) {
    set_data_read_error(pos, tag);
    return -1;
  }
  const bool is_string = tag->type == VESKT_STRING;
  // The old contents are of no use: free them rather than have realloc copy them.
  std::free(tag->data);
  tag->data = allocate_data(static_cast<std::size_t>(size) + (is_string ? 1 : 0));
  if (!tag->data) {
    err_set_memory_error("vesk_read_tag: memory allocation failed.");
    return -1;
  }
  unsigned char* p = bytes_of(tag);
  for (long long off = 0; off < size; off += kDirectPiece) {
    if (err_check_cancel() != 0)
      return -1;
    const long long k = std::min(kDirectPiece, size - off);
    if (!read_at(fd, p + off, k, data_at + off)) {
      set_data_read_error(pos, tag);
      return -1;
    }
    if (convert && plan.simple)
      apply(plan, p + off, off, k, true);
  }
  if (convert && plan.simple)
    apply(plan, p, 0, size, false);
  else if (convert)
    vesk_convert_tag_data(tag, VESKV_BIG_ENDIAN, VESKV_NATIVE_ENDIAN);
  if (is_string)
    reinterpret_cast<char*>(p)[size] = '\0';
  if (std::fseek(in, static_cast<long>(data_at + size), SEEK_SET) != 0) {
    err_set_sys_error("fseek");
    return -1;
  }
  return 0;
}

// Reads the data of a tag whose header has been read, and turns it to host
// order (`converted`: this is done). The size is compared with what the
// file still holds before anything is allocated, so that a damaged size
// never asks for more memory than the file could fill.
int read_data(std::FILE* in, long pos, veskTag* tag, bool* converted) {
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
  // A known length with a descriptor: a regular file, where pread works.
  const int fd = fileno(in);
  if (tag->size >= kDirectSize && length >= 0 && fd >= 0) {
    *converted = true;
    return read_direct(in, fd, pos, tag);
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

int write_failed(const veskWriter& out, const char* what) {
  if (err_check_cancel() != 0)
    return -1;
  if (std::ferror(out.stream))
    err_set_sys_error(vesk_internal::write_error_tag(out, "vesk_write_tag"));
  else
    err_set_error(what);
  return -1;
}

// Tag positions are 32-bit in the format (links, directory entries and the
// results here), so a tag must start where an int can say. A position past
// that would come back negative and pass for a failure with nothing said.
int position_past_limit(const veskWriter& f, long pos) {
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
  Plan plan;
  if (vesk_type_fundamental(tag->type) == VESKT_MATRIX) {
    // The counts of the trailer are read before their bytes turn.
    const Words word{bytes_of(tag), 0, tag->size, from != vesk_native_endian()};
    matrix_plan(tag->type, tag->size, word, plan);
  } else {
    plain_plan(tag->type, tag->size, plan);
  }
  if (!plan.simple) {
    convert_unplanned(tag);
    return;
  }
  apply(plan, bytes_of(tag), 0, tag->size, true);
  apply(plan, bytes_of(tag), 0, tag->size, false);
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
  bool converted = false;
  if (read_data(in, pos, tag, &converted) != 0)
    return -1;
  int result = static_cast<int>(pos);
  if (tag->next > 0 && std::fseek(in, tag->next, SEEK_SET) != 0) {
    err_set_sys_error("fseek");
    result = -1;
  }
  if (!converted)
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

int vesk_write_tag(veskWriter out, veskTag* tag) {
  const long pos = std::ftell(out.stream);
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
  if (!vesk_internal::write_all(out.stream, h, sizeof h))
    return write_failed(out, "vesk_write_tag could not write info");
  if (tag->size > 0 && tag->data) {
    const auto n = static_cast<std::size_t>(tag->size);
    if (!vesk_internal::write_all(out.stream, tag->data, n))
      return write_failed(out, "vesk_write_tag could not write data");
  }
  return static_cast<int>(pos);
}

int vesk_write_tag_info(veskWriter out, veskTag* tag) {
  vesk_data_t* const data = tag->data;
  tag->data = nullptr;
  const int pos = vesk_write_tag(out, tag);
  tag->data = data;
  return pos;
}

int vesk_write_this_tag(veskWriter out, long pos, veskTag* tag) {
  if (seek_to(out.stream, pos) != 0)
    return -1;
  return vesk_write_tag(out, tag);
}

int vesk_get_time(long* secs, long* usecs) {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    const int why = errno;
    err_report(ERR_WARNING, "gettimeofday: %s\n", std::strerror(why));
    *secs = 0;
    *usecs = 0;
    return -1;
  }
  *secs = static_cast<long>(tv.tv_sec);
  *usecs = static_cast<long>(tv.tv_usec);
  return 0;
}

int vesk_truncate_file(int fd, long length) { return ftruncate(fd, static_cast<off_t>(length)); }
