// Position files: layout from the first line, word/quote/comment rules,
// units, frames, orientations and every refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/roads.h"
#include "tests/support/support.h"

using testing_support::TempDir;
using testing_support::write_text;

namespace {

using Space = Owned<kivSourceSpace, kiv_free_source_space>;

// Pairs the built space (null when refused) with everything written to standard error during the
// build, so a test can compare the informational reports word for word.
struct Read {
  Space s;
  std::string err; // standard error output
};

// Clears any pending error first, so that err_get_error afterwards reflects only this build. With
// pos_mm defaulting to 1, file values are millimetres and come back in metres (10 becomes 0.010);
// pos_head 0 selects the MRI frame.
Read read(const std::string& path, int pos_mm = 1, int pos_head = 0) {
  err_clear_error();
  testing::internal::CaptureStderr();
  Space s{make_discrete_source_space(path.c_str(), pos_mm, pos_head)};
  return {std::move(s), testing::internal::GetCapturedStderr()};
}

// Positions (metres) and normals, flattened per source.
std::vector<float> positions(const kivSourceSpace* s) {
  // Flattens rr as x y z per source in source order, so a space of two sources yields six floats.
  std::vector<float> v;
  for (int k = 0; k < s->np; ++k)
    v.insert(v.end(), s->rr[k], s->rr[k] + 3);
  return v;
}
// Same layout for nn; these are unit vectors, and +z for every source when the file gives only
// positions.
std::vector<float> normals(const kivSourceSpace* s) {
  std::vector<float> v;
  for (int k = 0; k < s->np; ++k)
    v.insert(v.end(), s->nn[k], s->nn[k] + 3);
  return v;
}

void expect_near(const std::vector<float>& want, const std::vector<float>& got) {
  // Sizes are checked with ASSERT, which stops before indexing past the shorter vector. The 1e-6
  // tolerance absorbs float rounding of the millimetre-to-metre division, and the streamed index
  // names the failing element.
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(want[i], got[i], 1e-6f) << i;
}

} // namespace

TEST(DiscreteSource, ReadsPositionsAndOrientations) {
  struct Case {
    const char* name;
    std::string text;
    int pos_mm;
    std::vector<float> rr;
    std::vector<float> nn;
    const char* report;
  };
  // Worked cases: orientation (3, 0, 4) has length 5 and becomes (0.6, 0, 0.8). In "values span
  // lines", 9 values give 3 sources. In "comments, quotes and units", 7 and 8 sit in a comment and
  // "" is skipped, while " 5" and 6mm count, leaving 6 values and 2 sources.
  const Case cases[] = {
      {"three per line",
       "10 20 30\n1 2 3\n-4 -5 -6\n",
       1,
       {0.010f, 0.020f, 0.030f, 0.001f, 0.002f, 0.003f, -0.004f, -0.005f, -0.006f},
       {0, 0, 1, 0, 0, 1, 0, 0, 1},
       "Positions only (in millimeters)\n3 sources\n"},
      {"metres are not scaled",
       "10 20 30\n1 2 3\n",
       0,
       {10, 20, 30, 1, 2, 3},
       {0, 0, 1, 0, 0, 1},
       "Positions only (in meters)\n2 sources\n"},
      {"orientations are normalised",
       "1 2 3 0 0 2\n4 5 6 3 0 4\n",
       1,
       {0.001f, 0.002f, 0.003f, 0.004f, 0.005f, 0.006f},
       {0, 0, 1, 0.6f, 0, 0.8f},
       "Positions (in millimeters) and orientations\n2 sources\n"},
      {"values span lines",
       "1 2 3\n4\n5 6 7 8\n9\r\n",
       1,
       {0.001f, 0.002f, 0.003f, 0.004f, 0.005f, 0.006f, 0.007f, 0.008f, 0.009f},
       {0, 0, 1, 0, 0, 1, 0, 0, 1},
       "Positions only (in millimeters)\n3 sources\n"},
      {"comments, quotes and units",
       "1\t2 3\n# a comment 7 8\n% another\n\"4\" \"\" \" 5\" 6mm #c\n",
       1,
       {0.001f, 0.002f, 0.003f, 0.004f, 0.005f, 0.006f},
       {0, 0, 1, 0, 0, 1},
       "Positions only (in millimeters)\n2 sources\n"},
      {"a quoted word keeps its blanks",
       "1 2 3\n\"7 is seven\" 8 9",
       1,
       {0.001f, 0.002f, 0.003f, 0.007f, 0.008f, 0.009f},
       {0, 0, 1, 0, 0, 1},
       "Positions only (in millimeters)\n2 sources\n"},
      {"a comment may end at a carriage return",
       "1 2 3\n#x\r4 5 6",
       1,
       {0.001f, 0.002f, 0.003f, 0.004f, 0.005f, 0.006f},
       {0, 0, 1, 0, 0, 1},
       "Positions only (in millimeters)\n2 sources\n"},
      {"a quote inside a word is ordinary",
       "1 2 3\n4\"x 5 6",
       1,
       {0.001f, 0.002f, 0.003f, 0.004f, 0.005f, 0.006f},
       {0, 0, 1, 0, 0, 1},
       "Positions only (in millimeters)\n2 sources\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("pos.txt");
    write_text(path, c.text);
    const Read r = read(path, c.pos_mm);
    ASSERT_TRUE(r.s) << err_get_error();
    EXPECT_EQ(VESKV_SPACE_DISCRETE, r.s->type);
    EXPECT_EQ(VESKV_COORD_MRI, r.s->coord_frame);
    // A discrete space omits nothing, so every point stays in use and vertno is the identity.
    EXPECT_EQ(r.s->np, r.s->nuse);
    for (int k = 0; k < r.s->np; ++k) {
      EXPECT_EQ(1, r.s->inuse[k]);
      EXPECT_EQ(k, r.s->vertno[k]);
    }
    expect_near(c.rr, positions(r.s.get()));
    expect_near(c.nn, normals(r.s.get()));
    // The whole of standard error is compared, so both report lines must match in order and
    // wording.
    EXPECT_EQ(c.report, r.err);
    EXPECT_EQ(nullptr, r.s->neighbor_vert);
    EXPECT_EQ(nullptr, r.s->voxel_surf_RAS_t);
  }
}

// pos_head changes only the frame; positions are still scaled from millimetres to metres.
TEST(DiscreteSource, HeadCoordinatesAreKeptAsGiven) {
  TempDir dir;
  write_text(dir.file("pos.txt"), "10 20 30\n");
  const Read r = read(dir.file("pos.txt"), 1, 1);
  ASSERT_TRUE(r.s);
  EXPECT_EQ(VESKV_COORD_HEAD, r.s->coord_frame);
  expect_near({0.010f, 0.020f, 0.030f}, positions(r.s.get()));
}

TEST(DiscreteSource, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string err; // "@" stands for the file name
  };
  // One character beyond kMaxWord (999), in both its bare and its quoted form.
  const std::string long_word(1000, '1');
  // The first line is checked by splitting on blanks, not by the word rules, so # there is an item
  // that fails to parse. The words pass rewinds and rereads that line, which is how nan on the
  // first line is still refused. Ten values are not a multiple of 3, and nine are not a multiple
  // of 6.
  const Case cases[] = {
      {"empty file", "", "Bad source position data!"},
      {"comment on the first line", "# positions\n1 2 3\n",
       "Item # on a line cannot be interpreted as a float."},
      {"word on the first line", "1 2 x\n", "Item x on a line cannot be interpreted as a float."},
      {"empty first line", "\n1 2 3\n", "Cannot understand 0-item lines in source position file"},
      {"four values", "1 2 3 4\n", "Cannot understand 4-item lines in source position file"},
      {"not a number later", "1 2 3\n4 five 6\n", "Bad number : five"},
      // Values that would put sources nowhere, also on the first line.
      {"nan", "nan 2 3\n", "Bad number : nan"},
      {"infinity", "1 2 3\n4 -inf 6\n", "Bad number : -inf"},
      {"beyond the float range", "1 2 3\n4 5 1e39\n", "Bad number : 1e39"},
      {"nan orientation", "1 2 3 0 0 1\n4 5 6 0 NAN 1\n", "Bad number : NAN"},
      {"ten values", "1 2 3\n4 5 6 7 8 9 10\n", "Incorrect number of values in @"},
      {"nine values for six", "1 2 3 0 0 1\n4 5 6\n", "Incorrect number of values in @"},
      {"zero orientation", "1 2 3 0 0 1\n4 5 6 0 0 0\n",
       "One of the sources has zero length normal."},
      {"too long a word", "1 2 3\n4 5 " + long_word + "\n", "Too long a word in @"},
      {"too long a quoted word", "1 2 3\n4 5 \"" + long_word + "\"\n", "Too long a word in @"},
  };
  TempDir dir;
  const std::string path = dir.file("pos.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.text);
    const Read r = read(path);
    EXPECT_FALSE(r.s);
    std::string want = c.err;
    // Messages that name the file contain the temporary path, substituted for the '@' placeholder
    // here.
    if (const auto at = want.find('@'); at != std::string::npos)
      want.replace(at, 1, path);
    // err_get_error may return null when nothing is pending; "" is compared instead.
    EXPECT_EQ(want, err_get_error() ? err_get_error() : "");
  }
}

TEST(DiscreteSource, LongestWordIsAccepted) {
  TempDir dir;
  const std::string path = dir.file("pos.txt");
  // Exactly kMaxWord characters, which is accepted and parses as 0, giving a second source at (4,
  // 5, 0) mm.
  write_text(path, "1 2 3\n4 5 " + std::string(999, '0') + "\n");
  const Read r = read(path);
  ASSERT_TRUE(r.s) << err_get_error();
  EXPECT_EQ(2, r.s->np);
}

TEST(DiscreteSource, MissingFile) {
  TempDir dir;
  const std::string path = dir.file("none.txt");
  const Read r = read(path);
  EXPECT_FALSE(r.s);
  // The expected message is the path, " : ", then the system's error text.
  EXPECT_EQ(path + " : No such file or directory", err_get_error());
}

// A pipe cannot be rewound for the second pass over the words: every source
// must still arrive, and an empty pipe is an empty file.
TEST(DiscreteSource, ReadsFromAPipe) {
  struct Case {
    const char* name;
    std::string text;
    int np; // -1: refused
    std::string err;
  };
  const Case cases[] = {
      {"two sources", "1 2 3\n4 5 6\n", 2, ""},
      {"more than one read's worth", "1 2 3\n" + std::string(100000, ' ') + "4 5 6\n", 2, ""},
      {"empty", "", -1, "Bad source position data!"},
  };
  TempDir dir;
  const std::string path = dir.file("pos.fifo");
  // One FIFO serves every case in turn.
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening a FIFO blocks until the other end is opened too, so the writer must run alongside
    // the read.
    std::thread writer([&] {
      std::FILE* out = std::fopen(path.c_str(), "w");
      if (!out)
        return;
      // 100000 blanks exceed the 65536-byte chunk that rereadable reads from a pipe, which forces
      // several reads before the copy is complete.
      std::fwrite(c.text.data(), 1, c.text.size(), out);
      std::fclose(out);
    });
    const Read r = read(path);
    // Joined only after the read returns; the writer's fclose is what gives the reader end of
    // file.
    writer.join();
    // An empty pipe fails at the first fgets, exactly as an empty file does.
    if (c.np < 0) {
      EXPECT_FALSE(r.s);
      EXPECT_EQ(c.err, err_get_error() ? err_get_error() : "");
    } else {
      ASSERT_TRUE(r.s) << err_get_error();
      EXPECT_EQ(c.np, r.s->np);
      // Both accepted cases hold the sources (1, 2, 3) and (4, 5, 6) in millimetres.
      expect_near({0.001f, 0.002f, 0.003f, 0.004f, 0.005f, 0.006f}, positions(r.s.get()));
    }
  }
}
