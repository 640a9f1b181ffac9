// The run's output file appears only complete, with its environment record,
// and a failed run, a full disk included, leaves an existing file as it was.
// What the output file itself refuses and keeps is tested beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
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

constexpr const char* kCommand = "kiv_volume_source_space --src x";

int write(const std::string& path, kivSourceSpace* s, int selected_only) {
  err_clear_error();
  const Owned<kivOutputFile, kiv_output_close> out{kiv_output_open(path.c_str())};
  if (!out)
    return -1;
  return write_source_space_file(out.get(), &s, 1, selected_only, kCommand);
}

} // namespace

TEST(OutputFile, SuccessReplacesTheFileWithItsEnvironmentRecord) {
  TempDir dir;
  const std::string path = dir.file("src.vsk");
  write_text(path, "an older file");
  SourceSpace s{make_grid_space(3, 3, 3, 0.005f)};
  kivSourceSpace* spaces[1] = {s.get()};
  const long long counted = output_file_bytes(spaces, 1, {path.c_str(), kCommand, 1});
  ASSERT_EQ(0, write(path, s.get(), 1)) << err_get_error();
  EXPECT_EQ(std::vector<std::string>{"src.vsk"}, listing(dir.path()));
  EXPECT_EQ(counted, static_cast<long long>(read_bytes(path).size())) << "the size counted before";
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

// A file whose tags would start past the 32-bit positions of the format is
// refused from its counted size before a byte is written: the record here
// has no arrays at all, only the number of its points. The size is the
// opening tags, the block tags and the NOP (288 bytes), 24 bytes a point for
// the positions and normals, and the environment record.
TEST(OutputFile, AFileBeyondItsPositionsIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string path = dir.file("src.vsk");
  write_text(path, "an older file");
  kivSourceSpace big{};
  big.type = VESKV_SPACE_DISCRETE;
  big.id = -1;
  big.coord_frame = VESKV_COORD_MRI;
  big.np = 100000000;
  const long long bytes = 288 + 24LL * big.np + 108 +
                          static_cast<long long>(std::filesystem::current_path().string().size() +
                                                 std::strlen(kCommand));
  EXPECT_EQ(-1, write(path, &big, 0));
  EXPECT_EQ("The output file " + path + " would take " + std::to_string(bytes) +
                " bytes, more than the 2147483647 bytes that the 32-bit positions of a "
                "source-space file can address. Use a coarser grid (--grid).",
            err_get_error());
  EXPECT_EQ(std::vector<std::string>{"src.vsk"}, listing(dir.path()));
  EXPECT_EQ("an older file", read_text(path));
  big.np = 80000000; // 1.9 GB
  kivSourceSpace* spaces[1] = {&big};
  EXPECT_EQ(0, check_output_size(spaces, 1, {path.c_str(), kCommand, 0}));
}
