// The run's output file appears only complete, with its environment record,
// and a failed run, a full disk included, leaves an existing file as it was.
// What the output file itself refuses and keeps is tested beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/roads.h"
#include "kiv/io/output_file.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/vesk_fixtures.h"
#include "vesk/vesk_types.h"

using namespace testing_support;

namespace {

int write(const std::string& path, kivSourceSpace* s, int selected_only) {
  err_clear_error();
  const Owned<kivOutputFile, kiv_output_close> out{kiv_output_open(path.c_str())};
  if (!out)
    return -1;
  return write_source_space_file(out.get(), &s, 1, selected_only,
                                 "kiv_volume_source_space --src x");
}

} // namespace

TEST(OutputFile, SuccessReplacesTheFileWithItsEnvironmentRecord) {
  TempDir dir;
  const std::string path = dir.file("src.vsk");
  write_text(path, "an older file");
  SourceSpace s{make_grid_space(3, 3, 3, 0.005f)};
  ASSERT_EQ(0, write(path, s.get(), 1)) << err_get_error();
  EXPECT_EQ(std::vector<std::string>{"src.vsk"}, listing(dir.path()));
  const std::vector<int> kinds = tag_kinds(path);
  const std::vector<int> head = {
      VESK_FILE_ID,  VESK_DIR_POINTER, VESK_FREE_LIST,    VESK_BLOCK_START, VESK_BLOCK_START,
      VESK_BLOCK_ID, VESK_WORKING_DIR, VESK_COMMAND_LINE, VESK_BLOCK_END,   VESK_BLOCK_START};
  ASSERT_GE(kinds.size(), head.size());
  EXPECT_EQ(head, std::vector<int>(kinds.begin(), kinds.begin() + head.size()));
  ReadBack rb = read_source_space_file(path);
  ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
  EXPECT_EQ(27, rb.spaces[0]->np);
}

TEST(OutputFile, FailureLeavesTheOldFileUntouched) {
  struct Case {
    const char* name;
    bool nothing_in_use; // the writer refuses the record
    long file_limit;     // bytes a file may grow to (a full disk)
    const char* message; // "%s" stands for the output's name
  };
  const Case cases[] = {
      {"the writer fails", true, 1L << 30,
       "No vertices in use. Cannot write active-only vertices from this source space"},
      {"the disk is full", false, 4096, "%s : File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("src.vsk");
    const std::vector<unsigned char> old = {'o', 'l', 'd', 0, 1, 2, 255};
    write_bytes(path, old);
    const std::string message = in_child_with_file_limit(c.file_limit, [&] {
      SourceSpace s{make_grid_space(10, 10, 10, 0.005f)};
      if (c.nothing_in_use) {
        std::fill(s->inuse, s->inuse + s->np, 0);
        s->nuse = 0;
      }
      return write(path, s.get(), 1) == 0 ? std::string("written") : std::string(err_get_error());
    });
    EXPECT_EQ(with_name(c.message, path), message);
    EXPECT_EQ(std::vector<std::string>{"src.vsk"}, listing(dir.path())); // no temporary left
    EXPECT_EQ(old, read_bytes(path));
  }
}
