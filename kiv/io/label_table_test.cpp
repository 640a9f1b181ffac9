// Label tables: good texts and the lookups in them, and the refusals.
#include "kiv/io/label_table.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "tests/support/support.h"

namespace {

using Table = Owned<kivLabelTable, kiv_free_label_table>;

struct Want {
  int id;
  const char* name;
  int rgba[4];
};

struct GoodCase {
  const char* name;
  std::string text;
  std::vector<Want> labels;
};

const GoodCase kGood[] = {
    {"one line",
     "17 Left-Hippocampus 220 216 20 0\n",
     {{17, "Left-Hippocampus", {220, 216, 20, 0}}}},
    {"no final newline", "0 Unknown 0 0 0 0", {{0, "Unknown", {0, 0, 0, 0}}}},
    {"comments, blank lines, tabs and CRLF",
     "# a table\r\n\r\n  \t\n10\tLeft-Thalamus\t0 118 14 255 # trailing comment\r\n"
     "#49 Right-Thalamus 0 118 14 0\n49   Right-Thalamus   0 118 14 0\r\n",
     {{10, "Left-Thalamus", {0, 118, 14, 255}}, {49, "Right-Thalamus", {0, 118, 14, 0}}}},
    {"signs and extreme numbers",
     "+5 five 255 0 0 0\n-2147483648 lowest 0 0 0 0\n2147483647 highest 0 0 0 +255\n",
     {{5, "five", {255, 0, 0, 0}},
      {INT_MIN, "lowest", {0, 0, 0, 0}},
      {2147483647, "highest", {0, 0, 0, 255}}}},
    {"names with digits and punctuation",
     "3 3rd-Ventricle 204 182 142 0\n4 ctx_lh_G.S-1 1 2 3 4\n",
     {{3, "3rd-Ventricle", {204, 182, 142, 0}}, {4, "ctx_lh_G.S-1", {1, 2, 3, 4}}}},
};

// Each text is parsed from memory with an explicit byte length, so the parser does not depend on a
// terminating NUL. The name "lut.txt" is what the table keeps and what error messages would use.
TEST(LabelTable, GoodTexts) {
  for (const GoodCase& c : kGood) {
    SCOPED_TRACE(c.name);
    const Table t{
        kiv_parse_label_table(c.text.data(), static_cast<long long>(c.text.size()), "lut.txt")};
    // On a failed parse the pending error is printed with the assertion; that message names the
    // file and the line that was refused.
    ASSERT_TRUE(t) << err_get_error();
    EXPECT_STREQ("lut.txt", t->filename);
    // This is an assertion rather than an expectation because the loop below indexes c.labels by
    // t->nlabel. A count mismatch would otherwise read past the expected vector.
    ASSERT_EQ(static_cast<int>(c.labels.size()), t->nlabel);
    for (int k = 0; k < t->nlabel; ++k) {
      const Want& w = c.labels[static_cast<std::size_t>(k)];
      EXPECT_EQ(w.id, t->labels[k].id);
      EXPECT_STREQ(w.name, t->labels[k].name);
      for (int j = 0; j < 4; ++j)
        EXPECT_EQ(w.rgba[j], t->labels[k].rgba[j]);
      // Both lookups must return the address of the element inside the table's own array, so they
      // are compared by pointer, not by content.
      EXPECT_EQ(&t->labels[k], kiv_label_by_name(t.get(), w.name));
      EXPECT_EQ(&t->labels[k], kiv_label_by_number(t.get(), w.id));
    }
  }
}

// A miss returns null in each of these cases: a name that differs only in case, a prefix of a
// name, a null name, a number not in the table, and a null table.
TEST(LabelTable, LookupsThatFindNothing) {
  const std::string text = "17 Left-Hippocampus 220 216 20 0\n";
  const Table t{kiv_parse_label_table(text.data(), static_cast<long long>(text.size()), "t")};
  ASSERT_TRUE(t);
  EXPECT_EQ(nullptr, kiv_label_by_name(t.get(), "left-hippocampus")); // case matters
  EXPECT_EQ(nullptr, kiv_label_by_name(t.get(), "Left"));
  EXPECT_EQ(nullptr, kiv_label_by_name(t.get(), nullptr));
  EXPECT_EQ(nullptr, kiv_label_by_number(t.get(), 18));
  EXPECT_EQ(nullptr, kiv_label_by_name(nullptr, "Left-Hippocampus"));
  EXPECT_EQ(nullptr, kiv_label_by_number(nullptr, 17));
}

// A text that must be refused, paired with the exact pending error message it must leave.
struct BadCase {
  std::string text;
  const char* err;
};

const BadCase kBad[] = {
    {"", "The label table lut.txt holds no label."},
    {"# only a comment\n\n", "The label table lut.txt holds no label."},
    {"17 Left-Hippocampus 220 216 20\n",
     "lut.txt, line 1: expected 6 fields (id name r g b a), found 5."},
    {"# head\n17 Left Hippocampus 220 216 20 0\n",
     "lut.txt, line 2: expected 6 fields (id name r g b a), found 7."},
    {"x17 Left-Hippocampus 220 216 20 0\n",
     "lut.txt, line 1: the label number \"x17\" is not a 32-bit integer."},
    {"1.5 Half 1 2 3 4\n", "lut.txt, line 1: the label number \"1.5\" is not a 32-bit integer."},
    {"2147483648 Big 1 2 3 4\n",
     "lut.txt, line 1: the label number \"2147483648\" is not a 32-bit integer."},
    {"1 One 256 0 0 0\n",
     "lut.txt, line 1: the red value \"256\" is not an integer from 0 to 255."},
    {"1 One 0 -1 0 0\n",
     "lut.txt, line 1: the green value \"-1\" is not an integer from 0 to 255."},
    {"1 One 0 0 0.5 0\n",
     "lut.txt, line 1: the blue value \"0.5\" is not an integer from 0 to 255."},
    {"1 One 0 0 0 a\n", "lut.txt, line 1: the alpha value \"a\" is not an integer from 0 to 255."},
    {"1 42 0 0 0 0\n", "lut.txt, line 1: the label name \"42\" is a number; a name must not be, "
                       "or it could not be told from one."},
    {"1 -7 0 0 0 0\n", "lut.txt, line 1: the label name \"-7\" is a number; a name must not be, "
                       "or it could not be told from one."},
    {"1 Left,Right 0 0 0 0\n", "lut.txt, line 1: the label name \"Left,Right\" contains a comma; "
                               "lists of labels are separated by commas."},
    {"1 One 0 0 0 0\n\n1 Uno 0 0 0 0\n",
     "lut.txt, line 3: the label number 1 was already given on line 1."},
    {"1 One 0 0 0 0\n2 One 0 0 0 0\n",
     "lut.txt, line 2: the label name \"One\" was already given on line 1."},
    {std::string("1 One 0 0 0 0\n2 T\0wo 0 0 0 0\n", 28),
     "lut.txt, line 2: the line contains a NUL character."},
};

TEST(LabelTable, Refusals) {
  for (const BadCase& c : kBad) {
    SCOPED_TRACE(c.text);
    // Clearing first means the comparison below checks the message this parse set, not one left
    // over from an earlier case.
    err_clear_error();
    const Table t{
        kiv_parse_label_table(c.text.data(), static_cast<long long>(c.text.size()), "lut.txt")};
    // Wrapping the result in Table means a text that was wrongly accepted is still released.
    EXPECT_FALSE(t);
    EXPECT_STREQ(c.err, err_get_error());
  }
}

// Messages from files read from disk use the full path given as the file name. The test covers a
// bad line, a good file, a missing path and a directory.
TEST(LabelTable, ReadsAFileAndNamesOneItCannotRead) {
  testing_support::TempDir dir;
  const std::string path = dir.file("labels.txt");
  // The temporary ofstream is flushed and closed at the end of the full expression, so the file is
  // complete before the reader opens it.
  std::ofstream(path) << "# id name r g b a\n10 Left-Thalamus 0 118 14 0\n11 Oops 0 0\n";
  err_clear_error();
  EXPECT_FALSE(Table{kiv_read_label_table(path.c_str())});
  EXPECT_EQ(path + ", line 3: expected 6 fields (id name r g b a), found 4.",
            std::string(err_get_error()));

  // Opening the same path again truncates it by default, so only the one good line remains.
  std::ofstream(path) << "10 Left-Thalamus 0 118 14 0\n";
  const Table t{kiv_read_label_table(path.c_str())};
  ASSERT_TRUE(t);
  EXPECT_EQ(path, t->filename);
  EXPECT_EQ(10, kiv_label_by_name(t.get(), "Left-Thalamus")->id);

  const std::string missing = dir.file("none.txt");
  EXPECT_FALSE(Table{kiv_read_label_table(missing.c_str())});
  EXPECT_EQ("Cannot open the label table " + missing + ": No such file or directory",
            std::string(err_get_error()));
  // A directory gets past the open step and fails at the read step, which gives a message
  // different from the missing file's.
  EXPECT_FALSE(Table{kiv_read_label_table(dir.path().c_str())});
  EXPECT_EQ("Cannot read the label table " + dir.path() + ": Is a directory",
            std::string(err_get_error()));
}

} // namespace
