// The labels of a grid in a source-space file: tags that a reader which
// skips unknown kinds can pass over without losing anything else, counted
// as the writer writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/misc.h"
#include "kiv/space/source_space_file.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "vesk/vesk.h"

using namespace testing_support;

namespace {

constexpr std::size_t kTagHeader = 16;

// A 4 x 3 x 2 grid whose points in use carry the labels 7 and 9.
SourceSpace labelled_grid() {
  SourceSpace s{make_grid_space(4, 3, 2, 0.005f, {1, 2, 5, 6, 13, 22})};
  s->labels = static_cast<int*>(std::calloc(static_cast<std::size_t>(s->np), sizeof(int)));
  for (int k = 0; k < s->np; ++k)
    s->labels[k] = s->inuse[k] ? (k < 10 ? 7 : 9) : 0;
  s->nlabel = 2;
  s->label_table = static_cast<kivLabel*>(std::calloc(2, sizeof(kivLabel)));
  s->label_table[0] = {7, kiv_strdup("Seven"), {1, 2, 3, 4}};
  s->label_table[1] = {9, kiv_strdup("Nine"), {255, 0, 128, 0}};
  return s;
}

void drop_labels(kivSourceSpace* s) {
  std::free(s->labels);
  s->labels = nullptr;
  for (int j = 0; j < s->nlabel; ++j)
    std::free(s->label_table[j].name);
  std::free(s->label_table);
  s->label_table = nullptr;
  s->nlabel = 0;
}

struct Seen {
  int kind;
  std::vector<unsigned char> data;
  bool operator==(const Seen&) const = default;
};

// The tags as a reader that knows only the older kinds sees them: the
// label kinds passed over, and so are the file's identity (a time stamp)
// and its directory (whose positions differ).
std::vector<Seen> older_reader_view(const std::string& path) {
  const std::vector<unsigned char> file = read_bytes(path);
  std::vector<Seen> seen;
  for (const veskDirEntry& e : scan_tags(path)) {
    if ((e.kind >= VESK_SOURCE_LABELS && e.kind <= VESK_SOURCE_LABEL_COLORS) ||
        e.kind == VESK_FILE_ID || e.kind == VESK_DIR || e.kind == VESK_DIR_POINTER)
      continue;
    const auto at = static_cast<std::size_t>(e.pos) + kTagHeader;
    seen.push_back(
        {e.kind, std::vector<unsigned char>(file.begin() + static_cast<long>(at),
                                            file.begin() + static_cast<long>(at + e.size))});
  }
  return seen;
}

TEST(LabelsFile, AReaderSkippingTheNewKindsLosesNothingElse) {
  for (const int write_all : {0, 1}) {
    SCOPED_TRACE(write_all ? "all points" : "points in use");
    TempDir dir;
    const std::string with = dir.file("with.vsk"), without = dir.file("without.vsk");
    SourceSpace s = labelled_grid();
    kivSourceSpace* spaces[1] = {s.get()};
    ASSERT_EQ(0, kiv_write_source_spaces(with.c_str(), spaces, 1, write_all)) << err_get_error();
    // The label tags close the block.
    const std::vector<int> kinds = tag_kinds(with);
    const std::vector<int> label_kinds = {VESK_SOURCE_LABELS, VESK_SOURCE_LABEL_IDS,
                                          VESK_SOURCE_LABEL_NAMES, VESK_SOURCE_LABEL_COLORS};
    const auto first = std::find(kinds.begin(), kinds.end(), VESK_SOURCE_LABELS);
    ASSERT_NE(kinds.end(), first);
    EXPECT_EQ(label_kinds, std::vector<int>(first, first + 4));
    EXPECT_EQ(VESK_BLOCK_END, first[4]);
    drop_labels(s.get());
    ASSERT_EQ(0, kiv_write_source_spaces(without.c_str(), spaces, 1, write_all));
    EXPECT_TRUE(older_reader_view(with) == older_reader_view(without));
  }
}

TEST(LabelsFile, ReadBackInBothForms) {
  for (const int write_all : {0, 1}) {
    SCOPED_TRACE(write_all ? "all points" : "points in use");
    TempDir dir;
    const std::string path = dir.file("l.vsk");
    SourceSpace s = labelled_grid();
    kivSourceSpace* spaces[1] = {s.get()};
    long long directory = 0;
    const long long counted =
        kiv_source_spaces_file_bytes(spaces, 1, write_all, nullptr, &directory);
    ASSERT_EQ(0, kiv_write_source_spaces(path.c_str(), spaces, 1, write_all));
    EXPECT_EQ(counted + directory, static_cast<long long>(read_bytes(path).size()));
    ReadBack back = read_source_space_file(path);
    ASSERT_EQ(1u, back.spaces.size()) << back.error;
    const kivSourceSpace& r = *back.spaces[0];
    ASSERT_TRUE(r.labels);
    std::vector<int> want;
    for (int k = 0; k < s->np; ++k)
      if (write_all || s->inuse[k])
        want.push_back(s->labels[k]);
    EXPECT_EQ(want, std::vector<int>(r.labels, r.labels + r.np));
    ASSERT_EQ(2, r.nlabel);
    EXPECT_STREQ("Nine", r.label_table[1].name);
    EXPECT_EQ(128, r.label_table[1].rgba[2]);
  }
}

} // namespace
