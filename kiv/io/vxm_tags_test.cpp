// Trailing tag blocks: every id rule, the geometry text (ending, counting,
// seeking back), failures, the geometry taken from a group, and its printout.
#include "kiv/io/vxm_tags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err/errors.h"
#include "tests/support/support.h"

using testing_support::MemFile;
using Bytes = std::vector<unsigned char>;

namespace {

// Splits a value into four bytes, most significant first, the order that read_id and kiv_read_int
// expect; -5 goes through uint32_t and comes out as FF FF FF FB.
Bytes be32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
          static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
}

// The high 32 bits, then the low 32, each through be32; 1 << 50 gives 00 04 00 00 then 00 00 00
// 00.
Bytes be64(std::int64_t v) {
  Bytes hi = be32(static_cast<std::int32_t>(static_cast<std::uint64_t>(v) >> 32));
  const Bytes lo = be32(static_cast<std::int32_t>(v & 0xFFFFFFFF));
  hi.insert(hi.end(), lo.begin(), lo.end());
  return hi;
}

// Only the characters are copied, with no terminator, so a geometry text ends where the next
// item's bytes begin.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One group item, flattened so that a whole case can be compared field by field.
struct Item {
  std::int32_t tag;
  std::int64_t len;
  std::string data; // "-" for no data
};

// Written out here, not taken from the header, so that a changed notice fails.
const char* kNotice = "Encountered an unknown tag with no length speci"
                      "fication : %d\n";

// The text expected on stderr for an item that gets the unknown-tag notice.
std::string notice(int id) {
  char buf[128];
  std::snprintf(buf, sizeof buf, kNotice, id);
  return buf;
}

// Reads a block; returns the status and fills items and captured stderr.
int read_block(const Bytes& in, std::vector<Item>* items, std::string* err_out,
               long* end_pos = nullptr) {
  // The group is freed here even when the read failed, since items read before a failure stay in
  // it.
  MemFile f(in);
  void* group = nullptr;
  // Stderr is captured around the read only, so that only notices are compared with the case.
  testing::internal::CaptureStderr();
  const int rc = kiv_read_vxm_tags(f.get(), &group);
  *err_out = testing::internal::GetCapturedStderr();
  if (end_pos)
    *end_pos = std::ftell(f.get());
  items->clear();
  if (auto* grp = static_cast<kivVXMtagGroup*>(group)) {
    for (int k = 0; k < grp->ntags; ++k) {
      const kivVXMtag* t = grp->tags[k];
      std::string d = "-";
      // A geometry item holds a record, not bytes, so only its presence is compared.
      if (t->tag == VXM_TAG_VOL_GEOM) {
        d = t->data ? "geom" : "-";
      } else if (t->data) {
        d.assign(static_cast<const char*>(t->data), static_cast<std::size_t>(t->len));
        // The byte after the data is a zero, not counted in len.
        if (t->len != 4 || (t->tag != 2 && t->tag != 4)) {
          EXPECT_EQ('\0', static_cast<const char*>(t->data)[t->len]);
        }
      }
      items->push_back({t->tag, t->len, d});
    }
  } else {
    EXPECT_EQ(nullptr, group);
  }
  kiv_free_vxm_tag_group(group);
  return rc;
}

// The bytes of an integer item as stored, in host order, for comparison with the data that was
// read.
std::string host_int(std::int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }

// With no pending text given, the pending error is not checked; only failing cases give one.
struct BlockCase {
  const char* name;
  Bytes in;
  int rc;
  std::vector<Item> items;
  std::string err_stream;
  const char* pending; // expected pending error on failure
};

} // namespace

TEST(VxmTags, IdRules) {
  // Worked cases: id 30 with length 6 reads five bytes, "a.xfm", and the zero id after them ends
  // the block. Length 1 gives 0, which gets the notice and no data, so the next four bytes are id
  // 9. A negative length, like a zero one, is stored as 0. The length 1 << 50 is beyond the bytes
  // that follow, so the read fails with the length as given.
  const BlockCase cases[] = {
      {"empty stream: success and no group", {}, 0, {}, "", nullptr},
      {"id 0 ends the block even with bytes after it",
       cat({be32(0), be32(5), be64(2), text("ab")}),
       0,
       {},
       "",
       nullptr},
      {"id 1: notice, no data, next four bytes are the next id",
       cat({be32(1), be32(7), be64(3), text("xyz")}),
       0,
       {{1, 0, "-"}, {7, 3, "xyz"}},
       notice(1),
       nullptr},
      {"id 2: one integer in host order",
       cat({be32(2), be32(-5)}),
       0,
       {{2, 4, host_int(-5)}},
       "",
       nullptr},
      {"id 2 without its integer: stored without data",
       cat({be32(2), Bytes{0x01}}),
       0,
       {{2, 4, "-"}},
       "",
       nullptr},
      {"id 4 with length 0: one integer follows",
       cat({be32(4), be64(0), be32(77)}),
       0,
       {{4, 4, host_int(77)}},
       "",
       nullptr},
      {"id 4 with length 12: twelve bytes",
       cat({be32(4), be64(12), text("abcdefghijkl")}),
       0,
       {{4, 12, "abcdefghijkl"}},
       "",
       nullptr},
      {"id 30: length field counts one byte more",
       cat({be32(30), be32(6), text("a.xfm"), be32(0)}),
       0,
       {{30, 5, "a.xfm"}},
       "",
       nullptr},
      {"id 30 with length 1: nothing read, notice",
       cat({be32(30), be32(1), be32(9), be64(1), text("z")}),
       0,
       {{30, 0, "-"}, {9, 1, "z"}},
       notice(30),
       nullptr},
      {"other id with length 0: notice, no data",
       cat({be32(31), be64(0), be32(9), be64(1), text("z")}),
       0,
       {{31, 0, "-"}, {9, 1, "z"}},
       notice(31),
       nullptr},
      {"other id with negative length: notice",
       cat({be32(42), be64(-3)}),
       0,
       {{42, 0, "-"}},
       notice(42),
       nullptr},
      {"unreadable length field",
       cat({be32(7), Bytes{0, 0, 0}}),
       -1,
       {},
       "",
       "kiv_read_long could not read data"},
      {"unreadable 4-byte length of id 30",
       cat({be32(30), Bytes{0, 0}}),
       -1,
       {},
       "",
       "kiv_read_int could not read data"},
      {"data shorter than its length; earlier items stay",
       cat({be32(7), be64(1), text("a"), be32(8), be64(10), text("abc")}),
       -1,
       {{7, 1, "a"}},
       "",
       "Failed to read 10 bytes of tag data"},
      {"absurd length: refused without a huge allocation",
       cat({be32(8), be64(std::int64_t{1} << 50), text("abc")}),
       -1,
       {},
       "",
       "Failed to read 1125899906842624 bytes of tag data"},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no pending error, so a failure message comes from that case alone.
    err_clear_error();
    std::vector<Item> items;
    std::string err;
    EXPECT_EQ(c.rc, read_block(c.in, &items, &err));
    // The sizes must match before items are indexed by position.
    ASSERT_EQ(c.items.size(), items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
      EXPECT_EQ(c.items[k].tag, items[k].tag);
      EXPECT_EQ(c.items[k].len, items[k].len);
      EXPECT_EQ(c.items[k].data, items[k].data);
    }
    EXPECT_EQ(c.err_stream, err);
    if (c.pending) {
      EXPECT_STREQ(c.pending, err_get_error());
    }
  }
}

namespace {

// Exactly the text write_vol_geom prints, so reading it and printing it again must give it back
// unchanged.
const std::string kGeomText = "valid = 1  # volume info valid\n"
                              "filename = /data/T1.vxm\n"
                              "volume = 256 256 128\n"
                              "voxelsize = 1.0000 1.0000 1.2000\n"
                              "xras   = -1.0000 0.0000 0.0000\n"
                              "yras   = 0.0000 0.0000 -1.0000\n"
                              "zras   = 0.0000 1.0000 0.0000\n"
                              "cras   = 5.5000 -18.0000 0.2500\n";

// The geometry of the block's first id-20 item.
kivVolGeom* geom_of(const Bytes& in, int* rc, int* ntags = nullptr) {
  MemFile f(in);
  void* group = nullptr;
  *rc = kiv_read_vxm_tags(f.get(), &group);
  if (ntags)
    *ntags = group ? static_cast<kivVXMtagGroup*>(group)->ntags : 0;
  kivVolGeom* g = kiv_get_volume_geom_from_tag(group);
  kiv_free_vxm_tag_group(group);
  return g;
}

std::string printed(const kivVolGeom* g) {
  char* buf = nullptr;
  std::size_t n = 0;
  // The printout is collected in memory; a null record must print nothing.
  std::FILE* f = open_memstream(&buf, &n);
  kiv_print_volume_geom(f, g);
  std::fclose(f);
  std::string s(buf, n);
  std::free(buf);
  return s;
}

} // namespace

TEST(VxmTags, GeometryTextThenNextItem) {
  int rc = 0, ntags = 0;
  kivVolGeom* g =
      geom_of(cat({be32(20), text(kGeomText), be32(7), be64(3), text("abc")}), &rc, &ntags);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(2, ntags); // the id after the text was found
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(1, g->valid);
  EXPECT_STREQ("/data/T1.vxm", g->filename);
  EXPECT_EQ(256, g->width);
  EXPECT_EQ(128, g->depth);
  // Stored sizes are the printed millimetres divided by kMmPerM: 1.2 becomes 0.0012, and c_ras -18
  // becomes -0.018.
  EXPECT_FLOAT_EQ(0.0012f, g->zsize);
  EXPECT_FLOAT_EQ(-1.0f, g->y_ras[2]);
  EXPECT_FLOAT_EQ(-0.018f, g->c_ras[1]);
  // The printed form is the text it was read from.
  EXPECT_EQ(kGeomText, printed(g));
  kiv_free_vol_geom(g);
}

TEST(VxmTags, NinthLineIsLeftForTheBlockReader) {
  int rc = 0, ntags = 0;
  // "\0\0\0\x07" would be the next id; here a text line follows instead and
  // its first four characters become an id with an 8-byte length after it.
  kivVolGeom* g =
      geom_of(cat({be32(20), text(kGeomText), text("abcd"), be64(2), text("xy")}), &rc, &ntags);
  EXPECT_EQ(0, rc);
  EXPECT_EQ(2, ntags);
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(1, g->valid);
  kiv_free_vol_geom(g);

  std::vector<Item> items;
  std::string err;
  read_block(cat({be32(20), text(kGeomText), text("abcd"), be64(2), text("xy")}), &items, &err);
  ASSERT_EQ(2u, items.size());
  // The characters "abcd" read as a big-endian id.
  EXPECT_EQ(0x61626364, items[1].tag);
  EXPECT_EQ("xy", items[1].data);
}

TEST(VxmTags, GeometryTextVariants) {
  struct Case {
    const char* name;
    std::string text;
    int valid;
    const char* filename;
    float xsize;
    int width;
  };
  // A text with no valid line gives an empty record, dropping its name and size. Empty and unknown
  // lines are not keywords and are skipped. "filename =" has no word after the sign. "x" stops %d
  // at once, so the volume stays 0.
  const Case cases[] = {
      {"filename without valid: empty geometry", "filename = a.vxm\nvolume = 3 3 3\n", 0, nullptr,
       0.0f, 0},
      {"valid 0 still keeps the other fields", "valid = 0\nvolume = 4 5 6\n", 0, nullptr, 0.0f, 4},
      {"unknown and empty lines are skipped", "junk here\n\nvalid = 1\nvoxelsize = 2 2 2\n", 1,
       nullptr, 0.002f, 0},
      {"filename line without a name stores none", "valid = 1\nfilename =\n", 1, nullptr, 0.0f, 0},
      {"unparsable value leaves its field", "valid = 1\nvolume = x 2 3\n", 1, nullptr, 0.0f, 0},
      {"repeated keyword: the last one wins", "valid = 1\nvolume = 1 1 1\nvolume = 9 9 9\n", 1,
       nullptr, 0.0f, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = 0;
    kivVolGeom* g = geom_of(cat({be32(20), text(c.text)}), &rc);
    EXPECT_EQ(0, rc);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(c.valid, g->valid);
    if (c.filename)
      EXPECT_STREQ(c.filename, g->filename);
    else
      EXPECT_EQ(nullptr, g->filename);
    EXPECT_FLOAT_EQ(c.xsize, g->xsize);
    EXPECT_EQ(c.width, g->width);
    kiv_free_vol_geom(g);
  }
}

TEST(VxmTags, EightCountedLinesEndTheText) {
  // Repeated and unparsable keyword lines count too: after eight, "valid"
  // on the ninth line is no longer part of the text.
  std::string t;
  // Every line that parse_line accepts counts toward the eight, even when it repeats a keyword.
  for (int k = 0; k < 8; ++k)
    t += "volume = 1 2 3\n";
  t += "valid = 1\n";
  MemFile f(text(t));
  kivVolGeom* g = read_vol_geom(f.get());
  ASSERT_NE(nullptr, g);
  // With no valid line among the eight, the record is emptied, so the width read from the volume
  // lines is gone as well.
  EXPECT_EQ(0, g->valid);
  EXPECT_EQ(0, g->width);
  // The ninth line was given back.
  char line[64] = {};
  // This line can be read again only because the file could seek back to it.
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, f.get()));
  EXPECT_STREQ("valid = 1\n", line);
  kiv_free_vol_geom(g);
}

// A pipe cannot tell its position, so read_vol_geom cannot seek back. The line that starts with id
// 7's zero byte is consumed, and the next read_id meets the end of the stream.
TEST(VxmTags, PipeLosesTheLineThatEndedTheText) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const Bytes in = cat({be32(20), text("valid = 1\n"), be32(7), be64(1), text("q\n")});
  ASSERT_EQ(static_cast<ssize_t>(in.size()), write(fds[1], in.data(), in.size()));
  close(fds[1]);
  std::FILE* f = fdopen(fds[0], "rb");
  ASSERT_NE(nullptr, f);
  void* group = nullptr;
  EXPECT_EQ(0, kiv_read_vxm_tags(f, &group));
  // The line holding the next item was consumed by the text reader: the
  // block then ends without it.
  auto* grp = static_cast<kivVXMtagGroup*>(group);
  ASSERT_NE(nullptr, grp);
  // Only the geometry item is left, and the read still returns 0.
  ASSERT_EQ(1, grp->ntags);
  EXPECT_EQ(20, grp->tags[0]->tag);
  kiv_free_vxm_tag_group(group);
  std::fclose(f);
}

TEST(VxmTags, GeometryFromGroup) {
  int rc = 0;
  EXPECT_EQ(nullptr, kiv_get_volume_geom_from_tag(nullptr));
  // No id-20 item.
  EXPECT_EQ(nullptr, geom_of(cat({be32(7), be64(1), text("a")}), &rc));
  // The first id-20 item wins even when a later one has more.
  kivVolGeom* g = geom_of(cat({be32(20), text("valid = 1\nvolume = 1 2 3\n"), be32(20),
                               text("valid = 1\nvolume = 7 8 9\n")}),
                          &rc);
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(1, g->width);
  kiv_free_vol_geom(g);
}

TEST(VxmTags, PrintedForm) {
  EXPECT_EQ("", printed(nullptr));
  // The expected text below implies that a fresh record is all zeros. Its zero valid prints the
  // "invalid" remark, and its null name prints as empty. Sizes in metres print times kMmPerM, as
  // 0.0012 gives 1.2000.
  kivVolGeom* g = kiv_new_vol_geom();
  g->xsize = 0.001f;
  g->ysize = 0.001f;
  g->zsize = 0.0012f;
  EXPECT_EQ("valid = 0  # volume info invalid\n"
            "filename = \n"
            "volume = 0 0 0\n"
            "voxelsize = 1.0000 1.0000 1.2000\n"
            "xras   = 0.0000 0.0000 0.0000\n"
            "yras   = 0.0000 0.0000 0.0000\n"
            "zras   = 0.0000 0.0000 0.0000\n"
            "cras   = 0.0000 0.0000 0.0000\n",
            printed(g));
  kiv_free_vol_geom(g);
}
