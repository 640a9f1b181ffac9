// .vsk files assembled byte by byte, and the damaged files of the format.
#include "tests/support/vesk_fixtures.h"

#include <cerrno>
#include <cstring>

namespace testing_support {

namespace {

// Stores the four bytes of `v` most significant first at `p`.
void put_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The identifier is five big-endian words, 20 bytes, which with the 16-byte tag head makes the
// first tag 36 bytes long.
Bytes id_bytes(const veskId& id) {
  return be_words({id.version, id.machid[0], id.machid[1], id.time.secs, id.time.usecs});
}

// A dense float matrix tag's data with the given trailer, values 1, 2, ...
Bytes dense_float(int nvalues, std::initializer_list<std::int32_t> trailer) {
  Bytes data;
  // Values run 1, 2, 3, … so a reader's misplaced element shows up as a wrong number.
  for (int k = 0; k < nvalues; ++k)
    data = concat(data, be_floats({static_cast<float>(k + 1)}));
  return concat(data, be_words(trailer));
}

// small_vesk_file with a matrix tag in place of the surface id.
VeskBytes with_matrix(int kind, int type, const Bytes& data) {
  // This replaces the surface id tag at 96 of the small file, so the matrix tag sits at position
  // 96.
  VeskBytes b;
  b.start_file();
  b.int_tag(VESK_BLOCK_START, VESKB_KIV);
  b.tag(kind, type, data);
  b.int_tag(VESK_BLOCK_END, VESKB_KIV);
  b.end_file();
  return b;
}

// A broken tag sequence makes the open fail too, with the walk message appended to the directory
// error.
DamagedFixture sequence_damage(std::string name, VeskBytes b, std::string walk, int shown) {
  std::string open = "Could not create tag directory! " + walk;
  return {std::move(name), b.bytes(), std::move(walk), std::move(open), 0, "", shown};
}

// Five lines: the three file-header tags, the block start, and the matrix tag.
DamagedFixture matrix_damage(std::string name, VeskBytes b, int kind, std::string error) {
  // vesk_show prints the lines through the matrix tag itself.
  return {std::move(name), b.bytes(), "", "", kind, std::move(error), 5};
}

std::vector<DamagedFixture> sequence_fixtures() {
  std::vector<DamagedFixture> out;
  // The file stops after the damaged tag, without block end or closing NOP.
  VeskBytes neg;
  neg.start_file();
  neg.int_tag(VESK_BLOCK_START, VESKB_KIV);
  neg.tag_sized(VESK_SURF_ID, VESKT_INT, -8, be_words({1}));
  // `shown` is 4: the tags at 0, 36, 56 and 76 print before the one at 96.
  out.push_back(
      sequence_damage("negative size", neg, "Tag at position 96 has a negative size (-8)", 4));

  VeskBytes past;
  past.start_file();
  past.int_tag(VESK_BLOCK_START, VESKB_KIV);
  past.tag_sized(VESK_SURF_ID, VESKT_INT, 1000, be_words({1}));
  past.int_tag(VESK_BLOCK_END, VESKB_KIV);
  past.end_file();
  out.push_back(sequence_damage(
      "size past the end", past,
      "Tag at position 96 (kind 3101, size 1000) runs past the end of the file (152 bytes)", 4));

  VeskBytes outside = small_vesk_file();
  // Offset 96 + 12 is the `next` field of the surface id tag, the fourth word of its head.
  outside.set_word(96 + 12, 100000);
  out.push_back(sequence_damage(
      "next outside the file", outside,
      "Tag at position 96 links to position 100000, outside the file (152 bytes)", 4));

  VeskBytes loop = small_vesk_file();
  // 116 + 12 is the `next` field of the block end; pointing it at 76 makes the walk revisit the
  // block start.
  loop.set_word(116 + 12, 76);
  out.push_back(sequence_damage(
      "next loops back", loop,
      "Tag at position 116 links back to position 76 (a loop in the tag sequence)", 6));
  return out;
}

std::vector<DamagedFixture> directory_fixtures() {
  const std::string damaged = "Could not read the tag directory (file probably damaged)!";
  std::vector<DamagedFixture> out;
  VeskBytes ptr = small_vesk_file();
  // 36 + 16 is the data word of the directory pointer tag; no directory tag is written at all.
  ptr.set_word(36 + 16, 100000);
  out.push_back({"directory pointer outside the file", ptr.bytes(), "", damaged, 0, "", 7});

  VeskBytes entry = small_vesk_file();
  // The extra entry follows the seven real ones, so it is entry 7. The directory tag at 152 holds
  // nine 16-byte entries with the terminator, 16 + 144 = 160 bytes, giving the 312-byte file.
  entry.put_dir({{VESK_BLOCK_START, VESKT_INT, 4, 100000}});
  out.push_back({"directory entry outside the file", entry.bytes(), "",
                 damaged + " Entry 7 (kind 104) lies outside the file (pos = 100000 size = 4, "
                           "file 312 bytes).",
                 0, "", 7});

  VeskBytes unterminated = small_vesk_file();
  unterminated.put_dir({}, false);
  out.push_back({"directory without terminating entry", unterminated.bytes(), "",
                 damaged + " It has no terminating entry.", 0, "", 7});
  return out;
}

std::vector<DamagedFixture> block_fixtures() {
  std::vector<DamagedFixture> out;
  VeskBytes stray;
  stray.start_file();
  // The block end lands at 76, right after the file header, with no start before it.
  stray.int_tag(VESK_BLOCK_END, VESKB_KIV);
  stray.end_file();
  out.push_back({"block end without start", stray.bytes(), "",
                 "Block end at position 76 has no matching block start (file probably damaged)", 0,
                 "", 3});

  VeskBytes open_block;
  open_block.start_file();
  open_block.int_tag(VESK_BLOCK_START, VESKB_KIV);
  open_block.int_tag(VESK_SURF_ID, 1);
  open_block.end_file();
  // An empty `open_error` records that this file still opens; only the tag count shown is checked.
  out.push_back({"block start never ended", open_block.bytes(), "", "", 0, "", 6});

  VeskBytes no_kind;
  no_kind.start_file();
  // Both block tags carry empty data, so neither holds a kind word.
  no_kind.tag(VESK_BLOCK_START, VESKT_INT, {});
  no_kind.tag(VESK_BLOCK_END, VESKT_INT, {});
  no_kind.end_file();
  out.push_back({"block start without kind", no_kind.bytes(), "",
                 "Block start at position 76 holds no block kind (file probably damaged)", 0, "",
                 6});

  // Ten bytes are too short for even the first tag head; "%s" is filled in by `with_name`.
  out.push_back(
      {"not a tagged file", Bytes(10, 'x'), "", "File %s does not start properly!", 0, "", 0});
  return out;
}

std::vector<DamagedFixture> matrix_fixtures() {
  std::vector<DamagedFixture> out;
  // 2 x 3 values, a trailer that claims 3 x 3.
  out.push_back(
      matrix_damage("dense dimensions disagree with size",
                    with_matrix(VESK_SURF_NODES, VESKT_MATRIX_FLOAT, dense_float(6, {3, 3, 2})),
                    VESK_SURF_NODES, "vesk_get_float_matrix: wrong data size!"));
  // 4 * 32768 * 32768 + 12 wraps to 12 in 32 bits.
  out.push_back(
      matrix_damage("dense dimensions overflow 32 bits",
                    with_matrix(VESK_SURF_NODES, VESKT_MATRIX_FLOAT, be_words({32768, 32768, 2})),
                    VESK_SURF_NODES, "vesk_get_float_matrix: wrong data size!"));
  // 4 * 1073741827 + 12 wraps to 24 in 32 bits, the size of the tag.
  out.push_back(matrix_damage(
      "integer matrix size wraps in 32 bits",
      with_matrix(VESK_SURF_TRIANGLES, VESKT_MATRIX_INT, be_words({1, 2, 3, 1, 1073741827, 2})),
      VESK_SURF_TRIANGLES, "vesk_get_int_matrix: wrong data size!"));
  out.push_back(
      matrix_damage("negative dense dimensions",
                    with_matrix(VESK_SURF_NODES, VESKT_MATRIX_FLOAT, dense_float(1, {-1, -1, 2})),
                    VESK_SURF_NODES, "vesk_get_float_matrix: wrong data size!"));
  out.push_back(
      matrix_damage("unreasonable number of dimensions",
                    with_matrix(VESK_SURF_NODES, VESKT_MATRIX_FLOAT, dense_float(2, {1, 2, 10})),
                    VESK_SURF_NODES, "vesk_get_matrix_dims: unreasonable # of dimensions!"));
  // RCS 2 x 2, two values: pointers 0, 2, 1 fall back.
  const Bytes values = be_floats({1.0f, 2.0f});
  // The data are the two values, the column indices {0, 1}, the pointers {0, 2, 1}, then a
  // four-word trailer whose first word is the value count.
  out.push_back(matrix_damage(
      "sparse pointers fall back",
      with_matrix(VESK_SOURCE_INTERPOLATOR, VESKT_RCS_MATRIX_FLOAT,
                  concat(concat(values, be_words({0, 1, 0, 2, 1})), be_words({2, 2, 2, 2}))),
      VESK_SOURCE_INTERPOLATOR,
      "vesk_get_float_sparse_matrix: pointers do not climb from 0 to the number of values!"));
  // Column index 5 lies past the two columns of a 2 × 2 matrix.
  out.push_back(matrix_damage(
      "sparse index outside the matrix",
      with_matrix(VESK_SOURCE_INTERPOLATOR, VESKT_RCS_MATRIX_FLOAT,
                  concat(concat(values, be_words({0, 5, 0, 1, 2})), be_words({2, 2, 2, 2}))),
      VESK_SOURCE_INTERPOLATOR, "vesk_get_float_sparse_matrix: index outside the matrix!"));
  // nz claims a million values in a 48-byte tag.
  out.push_back(matrix_damage(
      "sparse count disagrees with size",
      with_matrix(VESK_SOURCE_INTERPOLATOR, VESKT_RCS_MATRIX_FLOAT,
                  concat(concat(values, be_words({0, 1, 0, 1, 2})), be_words({1000000, 2, 2, 2}))),
      VESK_SOURCE_INTERPOLATOR, "vesk_get_float_sparse_matrix: wrong data size!"));
  return out;
}

} // namespace

Bytes be_words(std::span<const std::int32_t> words) {
  // The output is sized up front; each word is stored at byte 4k.
  Bytes out(words.size() * 4);
  std::size_t k = 0;
  for (std::int32_t w : words)
    put_be32(&out[4 * k++], static_cast<std::uint32_t>(w));
  return out;
}

Bytes be_words(std::initializer_list<std::int32_t> words) {
  return be_words(std::span<const std::int32_t>(words.begin(), words.size()));
}

Bytes be_floats(std::span<const float> values) {
  Bytes out(values.size() * 4);
  std::size_t k = 0;
  for (float v : values) {
    std::uint32_t u;
    // The float's bit pattern is copied unchanged into an integer and stored big-endian.
    std::memcpy(&u, &v, 4);
    put_be32(&out[4 * k++], u);
  }
  return out;
}

Bytes be_floats(std::initializer_list<float> values) {
  return be_floats(std::span<const float>(values.begin(), values.size()));
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `at` throws std::out_of_range when the word would run past the end of `bytes`.
std::int32_t be_word_at(const Bytes& bytes, std::size_t offset) {
  const std::uint32_t u = (std::uint32_t{bytes.at(offset)} << 24) |
                          (std::uint32_t{bytes.at(offset + 1)} << 16) |
                          (std::uint32_t{bytes.at(offset + 2)} << 8) | bytes.at(offset + 3);
  return static_cast<std::int32_t>(u);
}

veskId fixture_id() {
  veskId id{};
  id.version = VESK_ID_VERSION;
  id.machid[0] = 0x00112233;
  id.machid[1] = 0x44550000;
  id.time.secs = 1700000000;
  id.time.usecs = 123456;
  return id;
}

// The tag starts at the current end of the buffer; its directory entry records the claimed `size`,
// not the data length, so a lying size reaches the directory too.
int VeskBytes::tag_sized(int kind, int type, int size, const Bytes& data, int next) {
  const int pos = this->size();
  const Bytes head = be_words({kind, type, size, next});
  bytes_.insert(bytes_.end(), head.begin(), head.end());
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  entries_.push_back({kind, type, size, pos});
  return pos;
}

int VeskBytes::tag(int kind, int type, const Bytes& data, int next) {
  return tag_sized(kind, type, static_cast<int>(data.size()), data, next);
}

int VeskBytes::int_tag(int kind, std::int32_t value, int next) {
  return tag(kind, VESKT_INT, be_words({value}), next);
}

int VeskBytes::id_tag(int kind) { return tag(kind, VESKT_ID_STRUCT, id_bytes(fixture_id())); }

// These three tags are 36, 20 and 20 bytes long, which puts the first tag after them at 76.
void VeskBytes::start_file() {
  id_tag(VESK_FILE_ID);
  int_tag(VESK_DIR_POINTER, -1);
  int_tag(VESK_FREE_LIST, -1);
}

int VeskBytes::end_file() { return tag(VESK_NOP, VESKT_VOID, {}, -1); }

int VeskBytes::put_dir(const std::vector<veskDirEntry>& extra, bool terminate) {
  // The list is copied before the directory tag is appended, so the directory never lists itself.
  std::vector<veskDirEntry> list = entries_;
  list.insert(list.end(), extra.begin(), extra.end());
  if (terminate)
    list.push_back({-1, -1, -1, -1});
  Bytes data;
  for (const veskDirEntry& e : list)
    data = concat(data, be_words({e.kind, e.type, e.size, e.pos}));
  const int pos = tag(VESK_DIR, VESKT_DIR_ENTRY_STRUCT, data, -1);
  // The pointer at 52 exists only after `start_file`; otherwise `set_word` throws.
  set_word(36 + 16, pos);
  return pos;
}

void VeskBytes::set_word(std::size_t offset, std::int32_t value) {
  // Checking the last byte through `at` makes a word that does not fit entirely throw
  // std::out_of_range.
  put_be32(&bytes_.at(offset + 3) - 3, static_cast<std::uint32_t>(value));
}

VeskBytes small_vesk_file() {
  VeskBytes b;
  b.start_file();
  b.int_tag(VESK_BLOCK_START, VESKB_KIV);
  b.int_tag(VESK_SURF_ID, 1);
  b.int_tag(VESK_BLOCK_END, VESKB_KIV);
  b.end_file();
  return b;
}

std::vector<DamagedFixture> damaged_vesk_fixtures() {
  std::vector<DamagedFixture> out;
  // Groups come in the order sequence, directory, block, matrix; each fixture is moved out of its
  // group.
  for (auto* group : {sequence_fixtures, directory_fixtures, block_fixtures, matrix_fixtures})
    for (DamagedFixture& f : group())
      out.push_back(std::move(f));
  return out;
}

namespace {

struct FullDisk {
  long room;
  long pos = 0;
};

ssize_t full_write(void* cookie, const char* /*buf*/, size_t size) {
  auto* d = static_cast<FullDisk*>(cookie);
  // A cookie writer reports failure with 0, never a negative count: stdio
  // would take -1 for a count and run past the end of a large buffer.
  if (d->pos + static_cast<long>(size) > d->room) {
    errno = ENOSPC;
    return 0;
  }
  d->pos += static_cast<long>(size);
  return static_cast<ssize_t>(size);
}

int full_seek(void* cookie, off64_t* offset, int whence) {
  auto* d = static_cast<FullDisk*>(cookie);
  // SEEK_END is taken relative to `room`, the size of the imagined disk.
  const long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? d->pos : d->room;
  d->pos = base + static_cast<long>(*offset);
  *offset = d->pos;
  return 0;
}

int full_close(void* cookie) {
  // The stream owns the cookie: fclose reaches this and deletes it.
  delete static_cast<FullDisk*>(cookie);
  return 0;
}

} // namespace

std::FILE* stream_full_after(long room) {
  // The read function is null, so the stream can only be written.
  cookie_io_functions_t io{nullptr, full_write, full_seek, full_close};
  std::FILE* f = fopencookie(new FullDisk{room}, "wb", io);
  if (f)
    std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

std::string with_name(const std::string& text, const std::string& name) {
  std::string out = text;
  const auto at = out.find("%s");
  // Only the first "%s" is replaced; text without one is returned unchanged.
  if (at != std::string::npos)
    out.replace(at, 2, name);
  return out;
}

Bytes stream_bytes(std::FILE* f) {
  std::fflush(f);
  // The size comes from the end position; a short read returns an empty buffer instead of partial
  // data.
  std::fseek(f, 0, SEEK_END);
  Bytes out(static_cast<std::size_t>(std::ftell(f)));
  std::rewind(f);
  if (std::fread(out.data(), 1, out.size(), f) != out.size())
    out.clear();
  return out;
}

} // namespace testing_support
