// Building .vsk files byte by byte for tests, and the set of damaged files
// that every reader of the format must refuse with a clear message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "vesk/vesk.h"

namespace testing_support {

using Bytes = std::vector<unsigned char>;

/// Big-endian 4-byte words.
Bytes be_words(std::span<const std::int32_t> words);
Bytes be_words(std::initializer_list<std::int32_t> words);
/// Big-endian single-precision floats.
Bytes be_floats(std::span<const float> values);
Bytes be_floats(std::initializer_list<float> values);
/// a followed by b.
Bytes concat(Bytes a, const Bytes& b);
/// Big-endian 4-byte word at `offset` of `bytes`.
std::int32_t be_word_at(const Bytes& bytes, std::size_t offset);

/// The identifier written into every fixture: version 1.3, hardware address
/// 00:11:22:33:44:55, time 1700000000 s 123456 us.
veskId fixture_id();

/// A .vsk file assembled tag by tag; every append returns the tag's position.
class VeskBytes {
public:
  /// A tag whose size field is the data length.
  int tag(int kind, int type, const Bytes& data, int next = 0);
  /// A tag whose size field says `size`, whatever data follows.
  int tag_sized(int kind, int type, int size, const Bytes& data, int next = 0);
  int int_tag(int kind, std::int32_t value, int next = 0);
  int id_tag(int kind);
  /// VESK_FILE_ID, VESK_DIR_POINTER (-1), VESK_FREE_LIST (-1): 0, 36, 56.
  void start_file();
  /// The closing VESK_NOP (next -1).
  int end_file();
  /// A VESK_DIR tag listing every tag appended so far (plus `extra`
  /// entries, then the all -1 terminator unless `terminate` is false), and
  /// the pointer at 36 set to it. Returns its position.
  int put_dir(const std::vector<veskDirEntry>& extra = {}, bool terminate = true);
  /// Directory entries of the tags appended so far.
  const std::vector<veskDirEntry>& entries() const { return entries_; }

  void set_word(std::size_t offset, std::int32_t value);
  const Bytes& bytes() const { return bytes_; }
  int size() const { return static_cast<int>(bytes_.size()); }

private:
  Bytes bytes_;
  std::vector<veskDirEntry> entries_;
};

/// The plain structure most fixtures vary:
///   0 file ID, 36 dir pointer, 56 free list, 76 block start 350,
///   96 surface id (int 1), 116 block end 350, 136 NOP; 152 bytes.
VeskBytes small_vesk_file();

/// One damaged (or borderline) file and what each reader makes of it.
struct DamagedFixture {
  std::string name;
  Bytes bytes;
  /// Message of the checked walk through the tag sequence ("" = it walks).
  std::string walk_error;
  /// Pending error after vesk_open ("" = it opens); "%s" stands for the
  /// file's name.
  std::string open_error;
  /// When the file opens: the kind of the matrix tag in block 350 that
  /// fails to be read, and the reader's message.
  int matrix_kind = 0;
  std::string matrix_error;
  /// Tag lines vesk_show prints before it stops.
  int shown = 0;
};

/// Every damaged fixture. Each one is small (a few hundred bytes).
std::vector<DamagedFixture> damaged_vesk_fixtures();

/// An unbuffered write-only stream that accepts `room` bytes and then fails
/// every write with ENOSPC (what a full disk does). Close with fclose.
std::FILE* stream_full_after(long room);

/// Replaces "%s" in `text` by `name`.
std::string with_name(const std::string& text, const std::string& name);

/// Everything written to a stream so far; the stream is flushed and rewound.
Bytes stream_bytes(std::FILE* f);

/// An open tagged file, closed when the scope ends.
struct Opened {
  veskFile* f;
  explicit Opened(veskFile* file) : f(file) {}
  ~Opened() { vesk_close(f); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  veskFile* operator->() const { return f; }
};

} // namespace testing_support
