// The tag layer: reading and writing single tags, byte-order conversion of
// every data type, explanations, and the small system helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "err/errors.h"
#include "tests/support/support.h"
#include "tests/support/vesk_fixtures.h"
#include "vesk/vesk.h"

using namespace testing_support;

namespace {

// Tag kind used for the string tag below; the explanation table gives its text as "surface name
// ".
constexpr int kSurfName = 3102;

// An anonymous temporary stream that is closed when the object goes out of scope. contents()
// flushes, measures the length by seeking to the end, rewinds and reads every byte back. The read
// leaves the position at the end, so a later write appends unless the caller seeks first.
struct TmpStream {
  std::FILE* f = std::tmpfile();
  ~TmpStream() {
    if (f)
      std::fclose(f);
  }
  Bytes contents() const {
    std::fflush(f);
    // The comma operator seeks first, so ftell reports the length of the whole stream.
    const long end = (std::fseek(f, 0, SEEK_END), std::ftell(f));
    Bytes out(static_cast<std::size_t>(end));
    std::rewind(f);
    EXPECT_EQ(out.size(), std::fread(out.data(), 1, out.size(), f));
    return out;
  }
};

// Bytes 0, 1, 2, ... as a malloc'ed buffer (the layer may realloc it).
void* counting_bytes(int n) {
  // Allocating at least one byte keeps the pointer usable when n is 0.
  auto* p = static_cast<unsigned char*>(std::malloc(n > 0 ? n : 1));
  for (int k = 0; k < n; ++k)
    p[k] = static_cast<unsigned char>(k);
  return p;
}

// The counting bytes with `runs` of (width, count) reversed from the start
// of each record of `record` bytes; the rest untouched.
Bytes expect_swapped(int n, int record, std::vector<std::pair<int, int>> runs) {
  // Starts from the counting bytes. For n 10, record 4 and runs {(4, 1)}, a little-endian host
  // expects 3 2 1 0 7 6 5 4 8 9; the last two bytes lie past the last whole record.
  Bytes out(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k)
    out[k] = static_cast<unsigned char>(k);
  // Converting from big-endian to native order changes nothing on a big-endian host. A record of 0
  // marks types whose bytes stay where they are.
  if (be::host_is_big || record == 0)
    return out;
  // Only whole records are visited. Within one record, `at` walks the runs in order, so {(4, 2),
  // (8, 2)} reverses two words and then two 8-byte values.
  for (int r = 0; r + record <= n; r += record) {
    int at = r;
    for (auto [width, count] : runs)
      for (int u = 0; u < count; ++u, at += width)
        for (int i = 0; i < width / 2; ++i)
          std::swap(out[at + i], out[at + width - 1 - i]);
  }
  return out;
}

} // namespace

TEST(VeskTag, ReadsHeaderDataAndFollowsNext) {
  VeskBytes b;
  b.tag(kSurfName, VESKT_STRING, {'h', 'e', 'l', 'l', 'o'}); // 0, 21 bytes
  b.int_tag(VESK_SURF_ID, 7, 57);                            // 21, links past the NOP
  b.tag(VESK_NOP, VESKT_VOID, {}, -1);                       // 41
  b.int_tag(VESK_SURF_ID, 8);                                // 57
  MemFile f(b.bytes());
  veskTag tag{};
  // The reader returns the position where the tag started, here 0, and moves the stream according
  // to the tag's next field.
  EXPECT_EQ(0, vesk_read_tag(f.get(), &tag));
  ASSERT_NE(nullptr, tag.data);
  EXPECT_EQ(5, tag.size);
  EXPECT_STREQ("hello", static_cast<char*>(tag.data)); // NUL in the extra byte
  EXPECT_EQ(21, std::ftell(f.get())) << "next 0: directly behind the data";

  EXPECT_EQ(21, vesk_read_tag(f.get(), &tag));
  EXPECT_EQ(VESK_SURF_ID, tag.kind);
  EXPECT_EQ(7, *static_cast<vesk_int_t*>(tag.data));
  EXPECT_EQ(57, std::ftell(f.get())) << "a positive next moves the stream there";

  // The buffer from the int read; a read of size 0 must neither free it nor replace it.
  void* const kept = tag.data;
  // Seeks to the given position before reading and returns that position.
  EXPECT_EQ(41, vesk_read_this_tag(f.get(), 41, &tag));
  EXPECT_EQ(VESK_NOP, tag.kind);
  EXPECT_EQ(-1, tag.next);
  EXPECT_EQ(kept, tag.data) << "a tag of size 0 leaves the buffer alone";
  // 41 plus the 16 header bytes: a negative next does not move the stream any further.
  EXPECT_EQ(57, std::ftell(f.get())) << "directly behind the header";
  std::free(tag.data);
}

TEST(VeskTag, ReadFailuresNameTheTag) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* err;
  };
  // Each message carries the tag's start position and, once a header has been read, its kind and
  // size. The short header is 8 bytes, less than the 16 a header needs.
  const Case cases[] = {
      {"short header", be_words({3, 3}), "Failed to read tag info (pos = 0)"},
      {"short data", concat(be_words({3101, 3, 8, 0}), be_words({1})),
       "Failed to read tag data (pos = 0 kind = 3101 size = 8)"},
      {"negative size", concat(be_words({3101, 3, -4, 0}), be_words({1})),
       "Failed to read tag data (pos = 0 kind = 3101 size = -4)"},
      // Refused before any buffer is sized for it.
      {"size far past the end", concat(be_words({3101, 3, 0x7FFFFFF0, 0}), be_words({1})),
       "Failed to read tag data (pos = 0 kind = 3101 size = 2147483632)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFile f(c.bytes);
    veskTag tag{};
    EXPECT_EQ(-1, vesk_read_tag(f.get(), &tag));
    EXPECT_STREQ(c.err, err_get_error());
    std::free(tag.data);
  }
}

TEST(VeskTag, ReadTagInfoMovesToTheNextTag) {
  VeskBytes b;
  b.tag(VESK_SURF_ID, VESKT_INT, be_words({1, 2, 3})); // 0: next 0, size 12
  b.tag(VESK_SURF_ID, VESKT_INT, be_words({1}), 68);   // 28: next 68
  b.tag(VESK_NOP, VESKT_VOID, be_words({9}), -1);      // 48: closes, 4 data bytes
  b.tag(VESK_NOP, VESKT_VOID, {}, -1);                 // 68
  MemFile f(b.bytes());
  veskTag tag{};
  // Points at stack memory: the info reader must set data to null without freeing it, or the test
  // would crash.
  tag.data = &tag; // overwritten, not freed
  EXPECT_EQ(0, vesk_read_tag_info(f.get(), &tag));
  EXPECT_EQ(nullptr, tag.data);
  EXPECT_EQ(12, tag.size);
  // With next 0 the stream skips the 12 data bytes: 16 + 12 = 28.
  EXPECT_EQ(28, std::ftell(f.get()));
  EXPECT_EQ(28, vesk_read_tag_info(f.get(), &tag));
  // A positive next replaces the step past the data, so the stream lands at 68 instead of 48.
  EXPECT_EQ(68, std::ftell(f.get()));
  std::fseek(f.get(), 48, SEEK_SET);
  EXPECT_EQ(48, vesk_read_tag_info(f.get(), &tag));
  EXPECT_EQ(64, std::ftell(f.get())) << "a negative next stays behind the header";
  std::fseek(f.get(), 0, SEEK_END);
  // At the end of the stream no header can be read, so -1 comes back.
  EXPECT_EQ(-1, vesk_read_tag_info(f.get(), &tag));
}

TEST(VeskTag, WriteIsBigEndianAndLeavesTheCallerAlone) {
  TmpStream s;
  vesk_int_t value = 0x01020304;
  // The fields are kind, type, size, next and data, in that order; the value is held in host
  // order.
  veskTag tag{VESK_SURF_ID, VESKT_INT, 4, 0, &value};
  EXPECT_EQ(0, vesk_write_tag(s.f, &tag));
  // After the write the caller's value is still in host order.
  EXPECT_EQ(0x01020304, value);
  EXPECT_EQ(VESK_SURF_ID, tag.kind);
  EXPECT_EQ(4, tag.size);
  // The four header words come first, then the data bytes 1 2 3 4, big-endian on any host.
  EXPECT_EQ(concat(be_words({VESK_SURF_ID, VESKT_INT, 4, 0}), Bytes{1, 2, 3, 4}), s.contents());

  // At the end for a negative position.
  std::fseek(s.f, 0, SEEK_SET);
  // A position of -1 sends the write to the end, offset 20, whatever the current position is; the
  // stream grows to 40 bytes.
  EXPECT_EQ(20, vesk_write_this_tag(s.f, -1, &tag));
  EXPECT_EQ(40u, s.contents().size());
  // Only the header, still announcing 4 bytes.
  std::fseek(s.f, 0, SEEK_END);
  // Writes the header alone at the current position, 40; the data pointer is neither written out
  // nor cleared.
  EXPECT_EQ(40, vesk_write_tag_info(s.f, &tag));
  EXPECT_EQ(&value, tag.data);
  const Bytes all = s.contents();
  EXPECT_EQ(be_words({VESK_SURF_ID, VESKT_INT, 4, 0}), Bytes(all.begin() + 40, all.end()));
}

TEST(VeskTag, FailedWriteRestoresTheCallersData) {
  TempDir dir;
  write_bytes(dir.file("ro"), {});
  // An empty file opened for reading only, so even the header write fails.
  std::FILE* ro = std::fopen(dir.file("ro").c_str(), "rb");
  ASSERT_NE(nullptr, ro);
  std::FILE* header_only = stream_full_after(16); // the data write fails
  ASSERT_NE(nullptr, header_only);
  // Two failure points, before the header and between header and data. In both, the floats must
  // come back in host order and the header fields unchanged.
  for (std::FILE* f : {ro, header_only}) {
    vesk_float_t values[2] = {1.5f, -2.25f};
    veskTag tag{VESK_SURF_ID, VESKT_FLOAT, 8, 0, values};
    EXPECT_EQ(-1, vesk_write_tag(f, &tag));
    // 17 is the length of the prefix "vesk_write_tag : "; the rest of the message depends on the
    // stream error.
    EXPECT_EQ(0, std::strncmp("vesk_write_tag : ", err_get_error(), 17)) << err_get_error();
    EXPECT_EQ(1.5f, values[0]);
    EXPECT_EQ(-2.25f, values[1]);
    EXPECT_EQ(VESKT_FLOAT, tag.type);
    EXPECT_EQ(8, tag.size);
    std::fclose(f);
  }
}

// Positions are 32-bit in the format: the last byte they can name still
// takes a tag, the next one is refused with a message (never a negative
// position that passes for a failure with nothing said), and nothing is
// written. The file is sparse, so the test costs no disk.
TEST(VeskTag, RefusesATagPastTheLastPositionWithAMessage) {
  TempDir dir;
  const std::string name = dir.file("big.vsk");
  std::FILE* f = std::fopen(name.c_str(), "w+b");
  ASSERT_NE(nullptr, f);
  // Gives the stream the name that the write refusal below uses as its prefix; vesk_unname_stream
  // removes it at the end.
  vesk_name_stream(f, "big.vsk");
  vesk_int_t value = 7;
  veskTag tag{VESK_SURF_ID, VESKT_INT, 4, 0, &value};
  // The largest value a 32-bit signed position can hold still takes a tag. The write returns that
  // position and leaves the stream at 2147483647 + 20 = 2147483667.
  EXPECT_EQ(INT32_MAX, vesk_write_this_tag(f, INT32_MAX, &tag)) << err_get_error();
  const long end = std::ftell(f);
  EXPECT_EQ(-1, vesk_write_tag(f, &tag));
  EXPECT_STREQ("big.vsk: a tag cannot start at byte 2147483667, past the 2147483647 bytes that "
               "the 32-bit positions of a tagged file can address",
               err_get_error());
  // A position of -1 means the end, which is the same refused position.
  EXPECT_EQ(-1, vesk_write_this_tag(f, -1, &tag));
  // The seek measures the file length, which must match the length recorded after the one accepted
  // write.
  EXPECT_EQ(end, (std::fseek(f, 0, SEEK_END), std::ftell(f))) << "something was written";
  EXPECT_EQ(7, value);

  // Reading there is refused in the same terms.
  veskTag back{};
  // Reading the tag at INT32_MAX works and leaves the stream at 2147483667 again.
  EXPECT_EQ(INT32_MAX, vesk_read_this_tag(f, INT32_MAX, &back)) << err_get_error();
  EXPECT_EQ(7, *static_cast<vesk_int_t*>(back.data));
  // The read refusal names the same position but carries no stream name.
  EXPECT_EQ(-1, vesk_read_tag(f, &back));
  EXPECT_STREQ("A tag at byte 2147483667 lies past the 2147483647 bytes that the 32-bit "
               "positions of a tagged file can address",
               err_get_error());
  // Reading only the header is refused at that position too.
  EXPECT_EQ(-1, vesk_read_tag_info(f, &back));
  std::free(back.data);
  vesk_unname_stream(f);
  std::fclose(f);
}

// Each case gives a type, the buffer size, the record length (0 means no byte moves) and the
// (width, count) runs swapped from the start of each record.
TEST(VeskTag, ConvertsEveryDataTypeAsTabled) {
  struct Case {
    vesk_int_t type;
    int size;
    int record;
    std::vector<std::pair<int, int>> runs;
  };
  const Case cases[] = {
      {VESKT_VOID, 8, 0, {}},
      {VESKT_BYTE, 8, 0, {}},
      {VESKT_STRING, 8, 0, {}},
      {2, 5, 2, {{2, 1}}}, // the odd last byte stays
      {7, 4, 2, {{2, 1}}},
      {16, 4, 2, {{2, 1}}},
      {VESKT_INT, 10, 4, {{4, 1}}}, // two trailing bytes stay
      {VESKT_FLOAT, 8, 4, {{4, 1}}},
      {6, 8, 4, {{4, 1}}},
      {8, 8, 4, {{4, 1}}},
      {VESKT_COMPLEX_FLOAT, 16, 4, {{4, 1}}},
      {VESKT_DOUBLE, 20, 8, {{8, 1}}},
      {9, 16, 8, {{8, 1}}},
      {11, 16, 8, {{8, 1}}},
      {VESKT_COMPLEX_DOUBLE, 16, 8, {{8, 1}}},
      {VESKT_CH_INFO_STRUCT, 192, 96, {{4, 20}}}, // names stay
      {VESKT_ID_STRUCT, 40, 20, {{4, 5}}},
      {VESKT_DIR_ENTRY_STRUCT, 32, 16, {{4, 4}}},
      {VESKT_DIG_POINT_STRUCT, 20, 20, {{4, 5}}},
      {VESKT_CH_POS_STRUCT, 52, 52, {{4, 13}}},
      {VESKT_COORD_TRANS_STRUCT, 104, 104, {{4, 26}}},
      {VESKT_DATA_REF_STRUCT, 24, 24, {{4, 2}, {8, 2}}},
      {12, 8, 0, {}},
      {36, 8, 0, {}},
      {99, 8, 0, {}},
      {-5, 8, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    veskTag tag{1, c.type, c.size, 0, counting_bytes(c.size)};
    // From big-endian to native: on a little-endian host every listed run reverses, and on a
    // big-endian host nothing changes.
    vesk_convert_tag_data(&tag, VESKV_BIG_ENDIAN, VESKV_NATIVE_ENDIAN);
    const auto* p = static_cast<unsigned char*>(tag.data);
    // For example, the 192-byte case holds two 96-byte records, each with 20 words reversed and
    // its last 16 bytes untouched.
    EXPECT_EQ(expect_swapped(c.size, c.record, c.runs), Bytes(p, p + c.size));
    std::free(tag.data);
  }
}

TEST(VeskTag, ConvertsOldPackWordsThenShorts) {
  veskTag tag{1, VESKT_OLD_PACK, 13, 0, counting_bytes(13)};
  vesk_convert_tag_data(&tag, VESKV_BIG_ENDIAN, VESKV_LITTLE_ENDIAN);
  // Bytes 0 to 7 are expected as two reversed words. From byte 8 on, the tail of a pairwise swap
  // applies: bytes 8/9 and 10/11 exchange and byte 12 stays.
  Bytes want = expect_swapped(8, 4, {{4, 1}});
  const Bytes tail = expect_swapped(13, 2, {{2, 1}});
  want.insert(want.end(), tail.begin() + 8, tail.end());
  const auto* p = static_cast<unsigned char*>(tag.data);
  // expect_swapped models big-endian to native, which is the identity on a big-endian host, so it
  // cannot describe this big-to-little conversion there. The check runs only on little-endian
  // hosts.
  if (!be::host_is_big) {
    EXPECT_EQ(want, Bytes(p, p + 13));
  }
  std::free(tag.data);
}

TEST(VeskTag, SameOrderConvertsNothing) {
  veskTag tag{1, VESKT_INT, 8, 0, counting_bytes(8)};
  const int host = vesk_native_endian();
  // Native order and the host's own order are the same order, so neither direction swaps anything.
  vesk_convert_tag_data(&tag, VESKV_NATIVE_ENDIAN, host);
  vesk_convert_tag_data(&tag, host, VESKV_NATIVE_ENDIAN);
  const auto* p = static_cast<unsigned char*>(tag.data);
  EXPECT_EQ(expect_swapped(8, 0, {}), Bytes(p, p + 8));
  std::free(tag.data);
  EXPECT_EQ(be::host_is_big ? VESKV_BIG_ENDIAN : VESKV_LITTLE_ENDIAN, vesk_native_endian());
}

TEST(VeskTag, ConvertsDenseMatrixValuesAndTrailer) {
  // Six floats, then the trailer cols 3, rows 2 and ndim 2: 36 bytes in all.
  const Bytes file = concat(be_floats({1, 2, 3, 4, 5, 6}), be_words({3, 2, 2}));
  void* data = std::malloc(file.size());
  std::memcpy(data, file.data(), file.size());
  veskTag tag{VESK_SURF_NODES, VESKT_MATRIX_FLOAT, 36, 0, data};
  vesk_convert_tag_data(&tag, VESKV_BIG_ENDIAN, VESKV_NATIVE_ENDIAN);
  const auto* f = static_cast<const float*>(data);
  // The trailer starts after the six values, at word 6.
  const auto* w = static_cast<const vesk_int_t*>(data) + 6;
  EXPECT_EQ((std::vector<float>{1, 2, 3, 4, 5, 6}), std::vector<float>(f, f + 6));
  EXPECT_EQ((std::vector<vesk_int_t>{3, 2, 2}), std::vector<vesk_int_t>(w, w + 3));
  // And back: the file bytes again.
  vesk_convert_tag_data(&tag, VESKV_NATIVE_ENDIAN, VESKV_BIG_ENDIAN);
  EXPECT_EQ(file, Bytes(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + 36));
  std::free(data);
}

TEST(VeskTag, SparseMatrixRoundTripsAndUnknownShapesStayPut) {
  // RCS 2 x 3, three values: values, column indices, row pointers, trailer.
  const Bytes file = concat(concat(be_floats({1.5f, 2.5f, 3.5f}), be_words({2, 0, 1, 0, 1, 3})),
                            be_words({3, 2, 3, 2}));
  // 3 values, 6 index words and 4 trailer words make 13 words, 52 bytes.
  auto* data = static_cast<unsigned char*>(std::malloc(file.size()));
  std::memcpy(data, file.data(), file.size());
  veskTag tag{1, VESKT_RCS_MATRIX_FLOAT, static_cast<vesk_int_t>(file.size()), 0, data};
  vesk_convert_tag_data(&tag, VESKV_BIG_ENDIAN, VESKV_NATIVE_ENDIAN);
  const auto* w = reinterpret_cast<const vesk_int_t*>(data);
  EXPECT_EQ(2.5f, reinterpret_cast<const float*>(data)[1]);
  // From index 3 on come the six index words and then the trailer: nz 3, the two dimensions and
  // ndim 2.
  EXPECT_EQ((std::vector<vesk_int_t>{2, 0, 1, 0, 1, 3, 3, 2, 3, 2}),
            std::vector<vesk_int_t>(w + 3, w + 13));
  vesk_convert_tag_data(&tag, VESKV_NATIVE_ENDIAN, VESKV_BIG_ENDIAN);
  EXPECT_EQ(file, Bytes(data, data + file.size()));
  std::free(data);

  // ndim 3 in a sparse trailer: only the last word turns.
  veskTag three{1, VESKT_CCS_MATRIX_FLOAT, 24, 0, counting_bytes(24)};
  vesk_convert_tag_data(&three, VESKV_BIG_ENDIAN, VESKV_NATIVE_ENDIAN);
  Bytes want = expect_swapped(24, 0, {});
  // On a little-endian host bytes 20 to 23 reverse, and every other byte keeps its counted value.
  if (!be::host_is_big)
    std::reverse(want.begin() + 20, want.end());
  EXPECT_EQ(want, Bytes(static_cast<unsigned char*>(three.data),
                        static_cast<unsigned char*>(three.data) + 24));
  std::free(three.data);
}

TEST(VeskTag, MatrixCountsBeyondTheDataTouchNothingOutside) {
  // Dimensions, nz and pointer counts that promise far more than the data
  // holds: the conversion must stay inside the buffer (checked under ASan).
  const std::vector<std::pair<vesk_int_t, Bytes>> cases = {
      {VESKT_MATRIX_FLOAT, be_words({7, 1000, 1000, 2})},
      {VESKT_MATRIX_FLOAT, be_words({7, -3, 5, 2})},
      {VESKT_MATRIX_FLOAT, be_words({7, 1000000000, 2})},
      {VESKT_CCS_MATRIX_FLOAT, be_words({7, 7, 100000, 3, 3, 2})},
      {VESKT_RCS_MATRIX_FLOAT, be_words({7, 7, 1, 2000000000, 3, 2})},
      {VESKT_RCS_MATRIX_FLOAT, be_words({7, 7, -1, 3, 3, 2})},
      {VESKT_MATRIX | VESKT_DOUBLE, be_words({7, 2, 2})},
      {VESKT_MATRIX_FLOAT, be_words({2})},
      // A dimension count whose trailer size overflows 32 bits.
      {VESKT_MATRIX_FLOAT, be_words({0x7fffffff})},
      {VESKT_MATRIX_INT, be_words({7, 7, 0x7fffffff})},
  };
  for (const auto& [type, file] : cases) {
    auto* data = static_cast<unsigned char*>(std::malloc(file.size()));
    std::memcpy(data, file.data(), file.size());
    veskTag tag{1, type, static_cast<vesk_int_t>(file.size()), 0, data};
    // Converting there and back must restore every byte, whichever words the conversion chose to
    // turn.
    vesk_convert_tag_data(&tag, VESKV_BIG_ENDIAN, VESKV_NATIVE_ENDIAN);
    vesk_convert_tag_data(&tag, VESKV_NATIVE_ENDIAN, VESKV_BIG_ENDIAN);
    EXPECT_EQ(file, Bytes(data, data + file.size())) << "there and back again";
    std::free(data);
  }
}

TEST(VeskTag, HeaderConversionAndTypeParts) {
  veskTag tag{1, 2, 3, -1, nullptr};
  // Two conversions cancel each other, so the header ends as it started on any host.
  vesk_convert_tag_info(&tag);
  vesk_convert_tag_info(&tag);
  EXPECT_EQ(1, tag.kind);
  EXPECT_EQ(-1, tag.next);
  if (!be::host_is_big) {
    vesk_convert_tag_info(&tag);
    // A third swap on a little-endian host turns kind 1 into 0x01000000.
    EXPECT_EQ(0x01000000, tag.kind);
  }
  // A type word splits into a fundamental part, a matrix coding and a base type; a plain string
  // type has fundamental part 0.
  EXPECT_EQ(VESKT_MATRIX, vesk_type_fundamental(VESKT_RCS_MATRIX_FLOAT));
  EXPECT_EQ(VESKT_CODING_RCS, vesk_type_matrix_coding(VESKT_RCS_MATRIX_FLOAT));
  EXPECT_EQ(VESKT_FLOAT, vesk_type_base(VESKT_RCS_MATRIX_FLOAT));
  EXPECT_EQ(0, vesk_type_fundamental(VESKT_STRING));
}

TEST(VeskExplain, PaddedTextsFromTheTable) {
  struct Case {
    int kind;
    const char* text;
  };
  const Case cases[] = {
      {3102, "surface name   "}, {3104, "surface ntri   "}, {104, "{              "},
      {3103, "surf.  nnode   "}, {4005, "vol.  urname   "}, {245, "HPI coil no"},
      {601, "event list"},       {2020, "MRI orig source"}, {206, "comment        "},
      {151, "acq. stim seq. "},  {3550, "unknown"},         {3401, "unknown"},
      {-1, "unknown"},
  };
  // The texts come back padded exactly as the table stores them. Kinds without an entry, negatives
  // included, give "unknown".
  for (const Case& c : cases)
    EXPECT_STREQ(c.text, vesk_get_tag_explanation(c.kind)) << c.kind;
}

TEST(VeskSystem, TimeAndTruncation) {
  long secs = 0, usecs = -1;
  EXPECT_EQ(0, vesk_get_time(&secs, &usecs));
  EXPECT_GT(secs, 1600000000L);
  // usecs starts at -1, so this check also shows that the call wrote it; it must lie in 0 to
  // 999999.
  EXPECT_GE(usecs, 0L);
  EXPECT_LT(usecs, 1000000L);

  TempDir dir;
  write_bytes(dir.file("t"), Bytes(100, 7));
  std::FILE* f = std::fopen(dir.file("t").c_str(), "r+b");
  ASSERT_NE(nullptr, f);
  // Truncation goes through the stream's descriptor and cuts the 100 bytes down to 40.
  EXPECT_EQ(0, vesk_truncate_file(fileno(f), 40));
  std::fclose(f);
  EXPECT_EQ(40u, read_bytes(dir.file("t")).size());
  // An invalid descriptor gives -1.
  EXPECT_EQ(-1, vesk_truncate_file(-1, 0));
}
