// Writing files: the opening and closing tags, blocks, value tags, the
// directory, and identifiers with their machine part.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "err/errors.h"
#include "tests/support/support.h"
#include "tests/support/vesk_fixtures.h"
#include "vesk/vesk.h"
#include "vesk/vesk_internal.h"

using namespace testing_support;

namespace {

// Writes the smallest complete file: opening tags, one empty block of
// `kind`, the closing tag.
void write_empty_block_file(const std::string& path, int kind) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  // Each write returns the offset where its tag starts: the identifier tag takes 16+20 bytes and
  // the pointer 16+4, so the free-list tag starts at 56, and the block tags follow at 76 and 96,
  // 20 bytes each. The bare stream converts to a writer without a name.
  EXPECT_EQ(56, vesk_start_file(f));
  EXPECT_EQ(76, vesk_start_block(f, kind));
  EXPECT_EQ(96, vesk_end_block(f, kind));
  EXPECT_EQ(116, vesk_end_file(f));
  std::fclose(f);
}

// Reopens the closed file for update and appends the directory built from its tags, which also
// rewrites the pointer's data to the directory's offset.
void add_directory(const std::string& path) {
  veskFile* v = vesk_open_update(path.c_str());
  ASSERT_NE(nullptr, v) << err_get_error();
  EXPECT_EQ(0, vesk_put_dir(v->fd, v->dir));
  vesk_close(v);
}

// Reads the tag at `pos` of a file (data in host order); free tag.data.
veskTag tag_at(std::FILE* f, long pos) {
  // A failed read leaves the tag zeroed, with a null data pointer, so the caller's free stays
  // harmless.
  veskTag tag{};
  EXPECT_EQ(pos, vesk_read_this_tag(f, pos, &tag)) << err_get_error();
  return tag;
}

} // namespace

TEST(VeskWrite, SmallestFileMatchesTheLayoutByteForByte) {
  TempDir dir;
  const std::string path = dir.file("empty.vsk");
  write_empty_block_file(path, VESKB_SOURCE_SPACE);
  const Bytes before = read_bytes(path);
  // 116 for the NOP's offset plus its 16-byte header gives 132; nothing follows the closing tag
  // yet.
  ASSERT_EQ(132u, before.size());
  // Byte 52 is the pointer tag's data, 36 for its offset plus 16 for its header.
  EXPECT_EQ(-1, be_word_at(before, 52)) << "pointer data FF FF FF FF before the directory";

  add_directory(path);
  const Bytes file = read_bytes(path);

  VeskBytes want;
  want.start_file();
  want.int_tag(VESK_BLOCK_START, VESKB_SOURCE_SPACE);
  want.int_tag(VESK_BLOCK_END, VESKB_SOURCE_SPACE);
  want.end_file();
  // The expected directory starts where the written file ended, at 132.
  EXPECT_EQ(132, want.put_dir());
  Bytes expected = want.bytes();
  // The identifier is made at run time: take it from the file, after
  // checking its version word.
  ASSERT_EQ(260u, file.size());
  EXPECT_EQ(VESK_ID_VERSION, be_word_at(file, 16));
  // Bytes 16 to 36 are the 20-byte identifier, which holds a time and a machine part; only its
  // version word can be predicted.
  std::copy(file.begin() + 16, file.begin() + 36, expected.begin() + 16);
  EXPECT_EQ(expected, file);
  EXPECT_EQ(132, be_word_at(file, 52));
  EXPECT_EQ(Bytes(before.begin() + 36, before.begin() + 52),
            Bytes(file.begin() + 36, file.begin() + 52))
      << "the pointer's header is unchanged";
  // The directory tag's size field sits 8 bytes into its header: six tags plus the all -1
  // terminator, 16 bytes each, give 112, and 132+16+112 is the 260 checked above.
  EXPECT_EQ(112, be_word_at(file, 132 + 8)) << "7 entries including the terminator";
}

TEST(VeskWrite, ValueTagsReadBackAsWritten) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  veskCoordTrans t{};
  t.from = VESKV_COORD_MRI_VOXEL;
  t.to = VESKV_COORD_MRI;
  for (int i = 0; i < 3; ++i) {
    t.rot[i][i] = 0.001f * static_cast<float>(i + 1);
    t.move[i] = -0.1f * static_cast<float>(i);
    t.invrot[i][i] = 1000.0f / static_cast<float>(i + 1);
    t.invmove[i] = 0.5f;
  }
  const veskCoordTrans copy = t;
  const int p_int = vesk_write_int_tag(f, VESK_SURF_ID, -123456);
  const int p_float = vesk_write_float_tag(f, VESK_SOURCE_DIST_LIMIT, 0.25f);
  const int p_string = vesk_write_string_tag(f, VESK_COMMAND_LINE, "kiv --src x");
  const int p_trans = vesk_write_coord_trans(f, &t);
  // An empty or null text writes nothing and returns 0, so these two calls move the stream by
  // nothing.
  EXPECT_EQ(0, vesk_write_string_tag(f, VESK_WORKING_DIR, ""));
  EXPECT_EQ(0, vesk_write_string_tag(f, VESK_WORKING_DIR, nullptr));
  // Offsets follow from the header size: int 0+16+4 = 20, float 20+20 = 40, the 11-character
  // string 40+16+11 = 67.
  EXPECT_EQ((std::vector<int>{0, 20, 40, 67}),
            (std::vector<int>{p_int, p_float, p_string, p_trans}));
  EXPECT_EQ(0, std::memcmp(&copy, &t, sizeof t)) << "the caller's record is unchanged";
  // The transformation tag is a 16-byte header plus the 104-byte record, so the stream ends at
  // 187.
  EXPECT_EQ(67 + 16 + 104, std::ftell(f)) << "empty strings write nothing";

  veskTag a = tag_at(f, p_int);
  EXPECT_EQ(VESKT_INT, a.type);
  EXPECT_EQ(-123456, *static_cast<vesk_int_t*>(a.data));
  veskTag b = tag_at(f, p_float);
  EXPECT_EQ(VESKT_FLOAT, b.type);
  EXPECT_EQ(0.25f, *static_cast<vesk_float_t*>(b.data));
  veskTag c = tag_at(f, p_string);
  EXPECT_EQ(11, c.size);
  EXPECT_STREQ("kiv --src x", static_cast<char*>(c.data));
  veskTag d = tag_at(f, p_trans);
  EXPECT_EQ(VESK_COORD_TRANS, d.kind);
  EXPECT_EQ(VESKT_COORD_TRANS_STRUCT, d.type);
  ASSERT_EQ(104, d.size);
  // The reader returns the data in host order, so a byte compare with the record as written must
  // match.
  EXPECT_EQ(0, std::memcmp(&copy, d.data, sizeof copy));
  for (veskTag* tag : {&a, &b, &c, &d}) {
    EXPECT_EQ(0, tag->next);
    std::free(tag->data);
  }
  std::fclose(f);
}

TEST(VeskWrite, EndFileAndWriteFailures) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  // On an empty stream the closing tag starts at offset 0, which is its return value.
  EXPECT_EQ(0, vesk_end_file(f));
  veskTag nop = tag_at(f, 0);
  EXPECT_EQ(VESK_NOP, nop.kind);
  EXPECT_EQ(VESKT_VOID, nop.type);
  EXPECT_EQ(0, nop.size);
  EXPECT_EQ(-1, nop.next);
  EXPECT_EQ(16, std::ftell(f));
  std::fclose(f);

  TempDir dir;
  write_bytes(dir.file("ro"), {});
  std::FILE* ro = std::fopen(dir.file("ro").c_str(), "rb");
  ASSERT_NE(nullptr, ro);
  // The stream is open only for reading, so the first write fails; without a writer name the
  // message names vesk_write_tag.
  EXPECT_EQ(-1, vesk_start_file(ro));
  EXPECT_EQ(0, std::strncmp("vesk_write_tag : ", err_get_error(), 17)) << err_get_error();
  EXPECT_EQ(-1, vesk_start_block(ro, VESKB_KIV));
  std::fclose(ro);
}

// A writer's name goes with it to every failed write of the tag layer, and
// the streamed sparse writer keeps it for its whole tag.
TEST(VeskWrite, NamedWriterNamesItsFailures) {
  TempDir dir;
  const std::string path = dir.file("f.vsk");
  write_bytes(path, {});
  std::FILE* ro = std::fopen(path.c_str(), "rb"); // reads, cannot write
  ASSERT_NE(nullptr, ro);
  // The name points into path, which outlives every write below.
  const veskWriter named{ro, path.c_str()};
  float row[2] = {1, 2};
  float* rows[1] = {row};
  vesk_float_t data[1] = {1};
  vesk_int_t inds[1] = {0}, ptrs[2] = {0, 1};
  // The sparse record has one element at row 0, column 0; its sorted and canonical flags are left
  // at 0.
  veskSparseMatrix sparse{VESKT_CODING_RCS, 1, 1, 1, data, inds, ptrs};
  const std::function<int()> writes[] = {
      [&] { return vesk_write_int_tag(named, VESK_BLOCK_START, 1); },
      [&] { return vesk_write_float_matrix(named, 1, rows, 1, 2); },
      [&] { return vesk_write_float_sparse_matrix(named, 1, &sparse); },
      [&] { return vesk_start_file(named); },
  };
  for (const auto& write : writes) {
    err_clear_error();
    EXPECT_EQ(-1, write());
    // Each message is cleared first, so a stale one from an earlier write cannot satisfy this
    // check.
    EXPECT_EQ(path + " : Bad file descriptor", err_get_error());
  }
  std::fclose(ro);

  std::FILE* rw = std::fopen(path.c_str(), "w+b");
  ASSERT_NE(nullptr, rw);
  veskSparseTagWriter w{};
  ASSERT_EQ(
      0, vesk_begin_sparse_matrix(veskWriter{rw, path.c_str()}, 1, VESKT_CODING_RCS, 1, 1, 1, &w));
  // The streamed writer keeps the name it was begun with, so a failure reported later still
  // carries it.
  EXPECT_EQ(-1, vesk_sparse_put_failed(&w, EBADF));
  EXPECT_EQ(path + " : Bad file descriptor", err_get_error());
  // Begun on a bare stream, the same failure is reported under fwrite with the system text.
  ASSERT_EQ(0, vesk_begin_sparse_matrix(rw, 1, VESKT_CODING_RCS, 1, 1, 1, &w));
  EXPECT_EQ(-1, vesk_sparse_put_failed(&w, EBADF));
  EXPECT_EQ(std::string("fwrite : ") + std::strerror(EBADF), err_get_error());
  std::fclose(rw);
}

TEST(VeskWrite, PutDirMessages) {
  TempDir dir;
  const std::string path = dir.file("f.vsk");
  write_empty_block_file(path, VESKB_KIV);
  // A directory without a VESK_DIR_POINTER entry gives no place to record where the directory
  // starts.
  veskDirEntry no_pointer[] = {{VESK_FILE_ID, VESKT_ID_STRUCT, 20, 0}, {-1, -1, -1, -1}};
  // Position 5000 lies past the 132-byte file, so the pointer tag cannot be read.
  veskDirEntry lost_pointer[] = {{VESK_DIR_POINTER, VESKT_INT, 4, 5000}, {-1, -1, -1, -1}};
  veskDirEntry good[] = {{VESK_FILE_ID, VESKT_ID_STRUCT, 20, 0},
                         {VESK_DIR_POINTER, VESKT_INT, 4, 36},
                         {-1, -1, -1, -1}};
  struct Case {
    const char* mode;
    veskDirEntry* dir;
    int rc;
    const char* printed;
  };
  const Case cases[] = {
      {"r+b", no_pointer, -1, "Could not find place for directory!\n"},
      {"r+b", lost_pointer, -1, "Could not read VESK_DIR_POINTER!\n"},
      // Readable but not writable: the file stays valid without a directory.
      {"rb", good, 0, "Could not update directory!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    std::FILE* f = std::fopen(path.c_str(), c.mode);
    ASSERT_NE(nullptr, f);
    testing::internal::CaptureStderr();
    // Messages go to stderr, not to the error text, so the captured output is compared.
    EXPECT_EQ(c.rc, vesk_put_dir(f, c.dir));
    EXPECT_EQ(c.printed, testing::internal::GetCapturedStderr());
    std::fclose(f);
    const Bytes after = read_bytes(path);
    // In every case, the 0 return included, the file keeps its size and its pointer stays -1.
    EXPECT_EQ(132u, after.size()) << "nothing written";
    EXPECT_EQ(-1, be_word_at(after, 52));
  }
}

TEST(VeskId, NewIdentifiersCarryVersionTimeAndMachine) {
  long secs = 0, usecs = 0;
  ASSERT_EQ(0, vesk_get_time(&secs, &usecs));
  veskId id{};
  ASSERT_EQ(0, vesk_new_file_id(&id));
  EXPECT_EQ(0x00010003, id.version);
  // The time taken just before bounds the identifier's seconds from below; five seconds of slack
  // cover a slow run.
  EXPECT_LE(secs, id.time.secs);
  EXPECT_LE(id.time.secs, secs + 5);
  EXPECT_GE(id.time.usecs, 0);
  // The upper bound leaves 1000 microseconds above one second.
  EXPECT_LT(id.time.usecs, 1000000 + 1000);
  int machid[2] = {-1, -1};
  if (vesk_get_machid(machid) == 0) {
    EXPECT_EQ(machid[0], id.machid[0]);
    EXPECT_EQ(machid[1], id.machid[1]);
    // Six address bytes fill the first word and the top half of the second; the rest stays zero.
    EXPECT_EQ(0, machid[1] & 0xFFFF) << "two zero bytes after the six address bytes";
    EXPECT_TRUE(machid[0] != 0 || machid[1] != 0);
  } else {
    EXPECT_EQ(0, machid[0]);
    EXPECT_EQ(0, machid[1]);
    EXPECT_EQ(0, id.machid[0]);
    EXPECT_EQ(0, id.machid[1]);
  }
}

TEST(VeskId, MachineIdentifierPrefersEth0ElseTheLastQualifying) {
  using vesk_internal::Interface;
  // Each case lists interfaces in order; the loopback one with a zero address never supplies an
  // identifier.
  const Interface lo{"lo", true, true, {0, 0, 0, 0, 0, 0}};
  const Interface wlan{"wlan0", true, true, {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}};
  const Interface eth0{"eth0", true, true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
  const Interface eth1{"eth1", true, true, {0x02, 0, 0, 0, 0, 0x01}};
  const Interface eth0_v6{"eth0", false, true, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
  const Interface no_hw{"eth0", true, false, {}};
  struct Case {
    const char* name;
    std::vector<Interface> list;
    int found;
    int id0;
    int id1;
  };
  // Expected words pack the chosen address big-endian: 00 11 22 33 44 55 gives 0x00112233 and
  // 0x44550000. In the third case found is 2 although eth1, which also qualifies, follows eth0.
  const Case cases[] = {
      {"loopback only", {lo}, 0, 0, 0},
      {"nothing listed", {}, 0, 0, 0},
      {"eth0 after another", {lo, wlan, eth0, eth1}, 2, 0x00112233, 0x44550000},
      {"last qualifying without eth0",
       {eth1, lo, wlan},
       2,
       static_cast<int>(0xA0B1C2D3u),
       static_cast<int>(0xE4F50000u)},
      {"eth0 not IPv4", {eth1, eth0_v6}, 1, 0x02000000, 0x00010000},
      {"eth0 without address",
       {wlan, no_hw},
       1,
       static_cast<int>(0xA0B1C2D3u),
       static_cast<int>(0xE4F50000u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sevens show that both words are written even when nothing is found.
    int machid[2] = {7, 7};
    EXPECT_EQ(c.found, vesk_internal::pick_machid(c.list, machid));
    EXPECT_EQ(c.id0, machid[0]);
    EXPECT_EQ(c.id1, machid[1]);
  }
}

TEST(VeskId, MachineIdentifierOfThisMachine) {
  int machid[2] = {7, 7};
  const int rc = vesk_get_machid(machid);
  if (rc == 0) {
    EXPECT_EQ(0, machid[1] & 0xFFFF);
  } else {
    // On failure both words are zeroed and an error text is left for the caller.
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(0, machid[0]);
    EXPECT_EQ(0, machid[1]);
    ASSERT_NE(nullptr, err_get_error());
  }
}
