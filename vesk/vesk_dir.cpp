// The tag directory: made by walking the tag sequence, checked when read
// from a file, and written behind a finished file.
//
// A directory is one 16-byte entry per tag of the sequence, in sequence
// order, then the terminating entry whose four words are all -1:
//   offset size  field
//        0    4  kind
//        4    4  type
//        8    4  size   data bytes of the tag
//       12    4  pos    file position of the tag's header
// On disk it is the data of a VESK_DIR tag behind the closing VESK_NOP,
// outside the sequence, found only through the VESK_DIR_POINTER tag.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "base/scope_exit.h"
#include "err/errors.h"
#include "vesk/vesk.h"
#include "vesk/vesk_internal.h"

namespace {

constexpr const char* kStoredDirDamaged =
    "Could not read the tag directory (file probably damaged)!";

veskDirEntry* copy_out(const std::vector<veskDirEntry>& v) {
  auto* out = static_cast<veskDirEntry*>(std::malloc(v.size() * sizeof(veskDirEntry)));
  if (!out) {
    err_set_memory_error("Could not allocate memory for the tag directory");
    return nullptr;
  }
  std::memcpy(out, v.data(), v.size() * sizeof(veskDirEntry));
  return out;
}

} // namespace

namespace vesk_internal {

SequenceWalker::SequenceWalker(std::FILE* f) : f_(f), length_(stream_length(f)) {}

int SequenceWalker::step(veskDirEntry& entry, vesk_int_t& next) {
  if (done_ || (length_ >= 0 && pos_ >= length_)) {
    done_ = true;
    return 0;
  }
  if (!visited_.insert(pos_).second) {
    err_printf_set_error("Tag at position %ld links back to position %ld (a loop in the tag "
                         "sequence)",
                         from_, pos_);
    return -1;
  }
  // Tags that do not overlap cannot outnumber the file's 16-byte headers.
  if (length_ >= 0 && ++steps_ > length_ / VESK_TAG_INFO_SIZE + 1) {
    err_printf_set_error("Tag sequence holds more tags than a file of %ld bytes can", length_);
    return -1;
  }
  if (std::fseek(f_, pos_, SEEK_SET) != 0) {
    err_set_sys_error("fseek");
    return -1;
  }
  unsigned char h[VESK_TAG_INFO_SIZE];
  if (std::fread(h, 1, sizeof h, f_) != sizeof h) {
    if (std::ferror(f_)) {
      err_set_sys_error("fread");
      return -1;
    }
    done_ = true; // the end of the file ends the sequence
    return 0;
  }
  entry.kind = be::load<vesk_int_t>(h);
  entry.type = be::load<vesk_int_t>(h + 4);
  entry.size = be::load<vesk_int_t>(h + 8);
  entry.pos = static_cast<vesk_int_t>(pos_);
  next = be::load<vesk_int_t>(h + 12);
  if (entry.size < 0) {
    err_printf_set_error("Tag at position %ld has a negative size (%d)", pos_, entry.size);
    return -1;
  }
  if (length_ >= 0 && entry.size > length_ - pos_ - VESK_TAG_INFO_SIZE) {
    err_printf_set_error("Tag at position %ld (kind %d, size %d) runs past the end of the file "
                         "(%ld bytes)",
                         pos_, entry.kind, entry.size, length_);
    return -1;
  }
  if (next > 0 && length_ >= 0 && next > length_ - VESK_TAG_INFO_SIZE) {
    err_printf_set_error("Tag at position %ld links to position %d, outside the file (%ld bytes)",
                         pos_, next, length_);
    return -1;
  }
  from_ = pos_;
  if (next > 0)
    pos_ = next;
  else if (next == 0)
    pos_ += VESK_TAG_INFO_SIZE + entry.size;
  else
    done_ = true;
  return 1;
}

int check_stored_dir(const veskTag& dir_tag, long length) {
  const long n = dir_tag.data ? dir_tag.size / static_cast<long>(sizeof(veskDirEntry)) : 0;
  const auto* dir = static_cast<const veskDirEntry*>(dir_tag.data);
  long term = 0;
  while (term < n && dir[term].kind != -1)
    ++term;
  if (term == n) {
    err_printf_set_error("%s It has no terminating entry.", kStoredDirDamaged);
    return -1;
  }
  if (term == 0) {
    err_printf_set_error("%s It lists no tag.", kStoredDirDamaged);
    return -1;
  }
  for (long i = 0; i < term; ++i) {
    const veskDirEntry& e = dir[i];
    const bool outside = e.pos < 0 || e.size < 0 ||
                         (length >= 0 && e.pos + long{VESK_TAG_INFO_SIZE} + e.size > length);
    if (outside) {
      err_printf_set_error("%s Entry %ld (kind %d) lies outside the file (pos = %d size = %d, "
                           "file %ld bytes).",
                           kStoredDirDamaged, i, e.kind, e.pos, e.size, length);
      return -1;
    }
  }
  return static_cast<int>(term + 1);
}

veskDirEntry* scan_dir(std::FILE* in, bool* damaged) {
  *damaged = false;
  if (std::fseek(in, 0, SEEK_SET) != 0)
    return nullptr;
  SequenceWalker walker(in);
  std::vector<veskDirEntry> dir;
  dir.reserve(100);
  veskDirEntry e{};
  vesk_int_t next = 0;
  for (;;) {
    const int rc = walker.step(e, next);
    if (rc < 0) {
      *damaged = !std::ferror(in);
      return nullptr;
    }
    if (rc == 0 || e.kind == VESK_DIR)
      break;
    dir.push_back(e);
    if (next < 0)
      break;
  }
  if (std::ferror(in))
    return nullptr;
  dir.push_back({-1, -1, -1, -1});
  return copy_out(dir);
}

} // namespace vesk_internal

veskDirEntry* vesk_make_dir(std::FILE* in) {
  bool damaged = false;
  return vesk_internal::scan_dir(in, &damaged);
}

int vesk_how_many_entries(const veskDirEntry* dir) {
  if (!dir)
    return 0;
  int n = 1;
  for (; dir->kind != -1; ++dir)
    ++n;
  return n;
}

int vesk_put_dir(std::FILE* out, veskDirEntry* dir) {
  const int n = vesk_how_many_entries(dir);
  int k = 0;
  while (k < n - 1 && dir[k].kind != VESK_DIR_POINTER)
    ++k;
  if (k >= n - 1) {
    std::fprintf(stderr, "Could not find place for directory!\n");
    return -1;
  }
  veskTag ptr{};
  auto release = scope_exit([&ptr] { std::free(ptr.data); });
  if (vesk_read_this_tag(out, dir[k].pos, &ptr) < 0 || !ptr.data || ptr.size < 4) {
    std::fprintf(stderr, "Could not read VESK_DIR_POINTER!\n");
    return -1;
  }
  veskTag dir_tag{VESK_DIR, VESKT_DIR_ENTRY_STRUCT,
                  static_cast<vesk_int_t>(n * sizeof(veskDirEntry)), -1, dir};
  const int where = vesk_write_this_tag(out, -1, &dir_tag);
  if (where < 0) {
    // The pointer still reads -1: the file stays valid without a directory.
    std::fprintf(stderr, "Could not update directory!\n");
    return 0;
  }
  const vesk_int_t value = where;
  std::memcpy(ptr.data, &value, sizeof value);
  if (vesk_write_this_tag(out, dir[k].pos, &ptr) < 0) {
    std::fprintf(stderr, "Could not update directory pointer!\n");
    return -1;
  }
  return 0;
}

namespace {

// The update mode built the directory by scanning: the file has none yet.
int add_dir(veskFile* file, const char* name) {
  if (!file)
    return -1;
  const auto close = scope_exit([file] { vesk_close(file); });
  if (vesk_put_dir(file->fd, file->dir) != 0) {
    // vesk_put_dir only prints; without this the caller would report
    // whatever message happened to be pending.
    err_printf_set_error("Could not write the tag directory of %s", name);
    return -1;
  }
  // Closing would flush without a word: a full disk must show here.
  return vesk_flush(file->fd, name);
}

} // namespace

int vesk_add_dir(const char* name) { return add_dir(vesk_open_update(name), name); }

int vesk_add_dir_stream(std::FILE* f, const char* name) {
  return add_dir(vesk_open_update_stream(f, name), name);
}
