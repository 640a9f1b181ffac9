// Helpers shared inside the tagged-file library and with the vesk_show
// inspector: the check of a file's opening tag, the file length behind a
// stream, writing arrays in file order, the checked walk through a tag sequence, the check of a
// stored directory and the choice of the machine identifier. Not part of the library's C interface.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/byte_order.h"
#include "err/errors.h"
#include "vesk/vesk_types.h"

namespace vesk_internal {

/// Checks that the tag at the stream's position is the 20-byte identifier
/// every file opens with (reads its header only). 0, or -1 with the pending
/// error "File <name> does not start properly!"; errno stays as the read
/// left it, so that a caller can still report a failed read.
int check_start(std::FILE* f, const char* name);

/// Length in bytes of the file behind a stream (also a memory stream), or -1
/// when it cannot be known (a pipe). The stream position is kept.
long stream_length(std::FILE* f);

/// Host-order 4-byte word at byte offset `off` of a buffer (any alignment).
inline vesk_int_t word_at(const void* data, long off) {
  vesk_int_t v;
  std::memcpy(&v, static_cast<const unsigned char*>(data) + off, sizeof v);
  return v;
}

/// Writes n bytes. A write is only whole when the stream's error indicator
/// stays clear as well: an unbuffered stream may count bytes it never wrote.
/// Goes in pieces, and stops between them when the call is cancelled
/// (the caller's failure path, write_failed or fwrite_failed, says so).
inline bool write_all(std::FILE* f, const void* p, std::size_t n) {
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  const auto* b = static_cast<const unsigned char*>(p);
  do {
    const std::size_t k = std::min(n, kPiece);
    if (err_cancelled() || std::fwrite(b, 1, k, f) != k || std::ferror(f))
      return false;
    b += k;
    n -= k;
  } while (n > 0);
  return true;
}

/// Writes `count` elements in file order through a staging buffer that stays
/// in the cache: the caller's array is only read, and each of its bytes is
/// touched once on its way to the stream. 0, or -1 (see fwrite_failed).
template <class T> int write_array(std::FILE* f, const T* p, long long count) {
  unsigned char buf[64 * 1024];
  constexpr long long kChunk = sizeof buf / sizeof(T);
  for (long long done = 0; done < count; done += kChunk) {
    const auto n = static_cast<std::size_t>(std::min(kChunk, count - done));
    be::copy_to_file(std::span<const T>(p + done, n), buf);
    if (!write_all(f, buf, n * sizeof(T))) // looks at the cancel flag too
      return -1;
  }
  return 0;
}

/// What a failed write on `out` is reported under: the name given to the
/// stream (vesk_name_stream), else `call`. Leaves errno alone.
const char* write_error_tag(const std::FILE* out, const char* call);

/// Records why a raw write of matrix data failed; always -1.
inline int fwrite_failed(std::FILE* out) {
  if (err_check_cancel() != 0)
    return -1;
  if (std::ferror(out))
    err_set_sys_error(write_error_tag(out, "fwrite"));
  else
    err_set_error("fwrite failed");
  return -1;
}

/// Walks a tag sequence from position 0 along the `next` links, reading only
/// headers. Every step checks what a damaged or hostile file could get
/// wrong, so that a walk always ends: a negative size, data running past the
/// end of the file, a link outside the file, a link back to a tag already
/// visited (a loop).
class SequenceWalker {
public:
  explicit SequenceWalker(std::FILE* f);

  /// 1: the header of the next tag is in `entry` (kind, type, size, its
  /// position) and `next`; 0: the sequence has ended (end of file, or the
  /// previous tag closed it); -1: damage or a failed stream operation, with
  /// the pending error set.
  int step(veskDirEntry& entry, vesk_int_t& next);

  /// Length of the file, or -1 when unknown.
  long length() const { return length_; }

private:
  std::FILE* f_;
  long length_;
  long pos_ = 0;
  long from_ = -1; // the tag whose link led to pos_
  long steps_ = 0;
  bool done_ = false;
  std::unordered_set<long> visited_;
};

/// Checks a directory tag read from a file of `length` bytes (-1 unknown):
/// it must list at least one tag and end with the all -1 entry within its
/// data, and every listed tag must lie inside the file. Returns the number of
/// entries up to and including the terminator, or -1 with the pending error
/// set (the message begins with "Could not read the tag directory (file
/// probably damaged)!").
int check_stored_dir(const veskTag& dir_tag, long length);

/// vesk_make_dir, telling apart a damaged sequence (`*damaged`, with the
/// pending error describing the damage) from a failed stream.
veskDirEntry* scan_dir(std::FILE* in, bool* damaged);

/// One entry of the interface list as the machine-identifier scan sees it.
struct Interface {
  std::string name;
  bool ipv4 = false;
  bool has_hwaddr = false; // SIOCGIFHWADDR succeeded
  unsigned char hwaddr[6] = {};
};

/// Picks the machine identifier from an interface list: the address of
/// "eth0" when it qualifies, else of the last qualifying interface (IPv4,
/// readable non-zero hardware address). Returns the number of qualifying
/// interfaces seen (0: machid is 0, 0).
int pick_machid(const std::vector<Interface>& list, int* machid);

} // namespace vesk_internal
