// Linking tags into an existing file: what changes on disk, the new
// directory, the continuation link, and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "err/errors.h"
#include "tests/support/support.h"
#include "tests/support/vesk_fixtures.h"
#include "vesk/vesk.h"

using namespace testing_support;

namespace {

// Copies the pos field of the first n directory entries. Callers pass a count that includes the
// closing entry, whose position is -1.
std::vector<int> positions(const veskDirEntry* dir, int n) {
  std::vector<int> out;
  for (int k = 0; k < n; ++k)
    out.push_back(dir[k].pos);
  return out;
}

// The sequence as a reader walking the links finds it.
std::vector<int> walked_positions(const std::string& path) {
  // Builds the directory from a fresh stream, so the result comes from the links now on disk
  // rather than from the record's in-memory directory. An empty vector means the walk failed.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  veskDirEntry* dir = vesk_make_dir(f);
  std::fclose(f);
  if (!dir)
    return {};
  std::vector<int> out = positions(dir, vesk_how_many_entries(dir));
  std::free(dir);
  return out;
}

struct TwoTags {
  vesk_int_t a = 11;
  vesk_int_t b = 22;
  // Both links start at 99, so the checks can see that the insert rewrote them.
  veskTag tags[2] = {{VESK_SURF_ID, VESKT_INT, 4, 99, &a}, {VESK_SURF_NTRI, VESKT_INT, 4, 99, &b}};
};

} // namespace

TEST(VeskInsert, LinksNewTagsAfterABlockStart) {
  TempDir dir;
  const std::string path = dir.file("f.vsk");
  const VeskBytes original = small_vesk_file(); // block start at 76, surface id at 96
  write_bytes(path, original.bytes());
  TwoTags t;
  {
    Opened v(vesk_open_update(path.c_str()));
    ASSERT_NE(nullptr, v.f) << err_get_error();
    // Index 3 is the block start at 76. The two 20-byte tags go at the old end, at 152 and 172,
    // and the file grows from 152 to 192 bytes.
    ASSERT_EQ(0, vesk_insert_after(v.f, 3, t.tags, 2)) << err_get_error();
    EXPECT_EQ(10, v->nent);
    EXPECT_EQ((std::vector<int>{0, 36, 56, 76, 152, 172, 96, 116, 136, -1}),
              positions(v->dir, v->nent));
    EXPECT_EQ(VESK_SURF_NTRI, v->dir[5].kind);
  }
  // Zero means the next tag follows directly, here the second inserted tag at 172.
  EXPECT_EQ(0, t.tags[0].next);
  EXPECT_EQ(96, t.tags[1].next) << "the last links to where the sequence went on";
  // The values read back as 11 and 22, so the caller's data is in host order again after being
  // written.
  EXPECT_EQ(11, t.a);
  EXPECT_EQ(22, t.b);

  Bytes file = read_bytes(path);
  ASSERT_EQ(192u, file.size());
  EXPECT_EQ(152, be_word_at(file, 76 + 12));
  // Everything before the end is as it was, apart from that link.
  Bytes expected = original.bytes();
  expected.resize(192);
  std::copy(file.begin() + 152, file.end(), expected.begin() + 152);
  // The block start's link was 0 and 152 fits in one byte, so only the low byte of the big-endian
  // word at 88 differs. Zeroing it lets the whole file compare equal to the original plus the
  // appended tail.
  file[76 + 15] = 0;
  EXPECT_EQ(expected, file);
  EXPECT_EQ((std::vector<int>{0, 36, 56, 76, 152, 172, 96, 116, 136, -1}), walked_positions(path));
}

TEST(VeskInsert, AfterATagThatLinksOnThePositionIsKept) {
  VeskBytes b;
  b.start_file();
  b.int_tag(VESK_BLOCK_START, VESKB_KIV, 116); // 76: skips the tag at 96
  b.int_tag(VESK_SURF_ID, 9);                  // 96: outside the sequence
  b.int_tag(VESK_BLOCK_END, VESKB_KIV);        // 116
  b.end_file();                                // 136
  TempDir dir;
  const std::string path = dir.file("f.vsk");
  write_bytes(path, b.bytes());
  TwoTags t;
  {
    Opened v(vesk_open_update(path.c_str()));
    ASSERT_NE(nullptr, v.f) << err_get_error();
    EXPECT_EQ((std::vector<int>{0, 36, 56, 76, 116, 136, -1}), positions(v->dir, v->nent));
    ASSERT_EQ(0, vesk_insert_after(v.f, 3, t.tags, 2)) << err_get_error();
  }
  // The block start linked on to 116, so the inserted pair takes over that link rather than the
  // position right after 76.
  EXPECT_EQ(116, t.tags[1].next);
  const Bytes file = read_bytes(path);
  EXPECT_EQ(116, be_word_at(file, 172 + 12));
  EXPECT_EQ((std::vector<int>{0, 36, 56, 76, 152, 172, 116, 136, -1}), walked_positions(path));
}

TEST(VeskInsert, RefusalsLeaveTheFileAlone) {
  TempDir dir;
  const std::string path = dir.file("f.vsk");
  write_bytes(path, small_vesk_file().bytes());
  Opened v(vesk_open_update(path.c_str()));
  ASSERT_NE(nullptr, v.f) << err_get_error();
  TwoTags t;
  // A count of zero succeeds without touching the file or the directory.
  EXPECT_EQ(0, vesk_insert_after(v.f, 3, t.tags, 0));
  struct Case {
    int where;
    const char* err;
  };
  const Case cases[] = {
      {-1, "illegal insertion point in vesk_insert_after!"},
      {7, "illegal insertion point in vesk_insert_after!"}, // the terminator
      {6, "Cannot insert after the tag at position 136: it ends the tag sequence, and the inserted "
          "tags would link back to themselves (a loop)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Each refusal leaves the directory at its 8 entries, terminator included.
    EXPECT_EQ(-1, vesk_insert_after(v.f, c.where, t.tags, 2));
    EXPECT_STREQ(c.err, err_get_error());
    EXPECT_EQ(8, v->nent);
  }
  // Flushes before reading the file back, so anything still buffered in the stream would show up
  // in the comparison.
  std::fflush(v->fd);
  EXPECT_EQ(small_vesk_file().bytes(), read_bytes(path));
}

TEST(VeskInsert, FailedWriteChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("f.vsk");
  write_bytes(path, small_vesk_file().bytes());
  Opened v(vesk_open_update(path.c_str()));
  ASSERT_NE(nullptr, v.f) << err_get_error();
  // A stream that reads but cannot write; failures name the record's file.
  std::fclose(v->fd);
  // The record's stream is replaced by a read-only one on the same file, so the write of the new
  // tags fails.
  v->fd = std::fopen(path.c_str(), "rb");
  veskDirEntry* const before = v->dir;
  TwoTags t;
  EXPECT_EQ(-1, vesk_insert_after(v.f, 3, t.tags, 2));
  EXPECT_EQ(path + " : Bad file descriptor", err_get_error());
  // After the failure the record keeps the same directory array and the same count.
  EXPECT_EQ(before, v->dir);
  EXPECT_EQ(8, v->nent);
  EXPECT_EQ(11, t.a);
  EXPECT_EQ(small_vesk_file().bytes(), read_bytes(path));
}
