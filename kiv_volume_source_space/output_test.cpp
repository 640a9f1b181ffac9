// The output file appears only complete, with its environment record, and a
// failed run leaves an existing file as it was.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/output_file.h"
#include "kiv_volume_source_space/roads.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "vesk/vesk_types.h"

using namespace testing_support;

namespace {

// Clears the error state first, so a later err_get_error check shows only this write's message.
// Returns -1 when the output file cannot be opened, else the writer's result. Owned calls
// kiv_output_close when it leaves scope, also after a failed write.
int write(const std::string& path, kivSourceSpace* s, int selected_only) {
  err_clear_error();
  const Owned<kivOutputFile, kiv_output_close> out{kiv_output_open(path.c_str())};
  if (!out)
    return -1;
  return write_source_space_file(out.get(), s, selected_only, "kiv_volume_source_space --src x");
}

} // namespace

// An existing file with mode 0640 is replaced and keeps that mode, and no second name is left in
// the directory. The grid of 3 by 3 by 3 points reads back as 27 points.
TEST(OutputFile, SuccessReplacesTheFileWithItsEnvironmentRecord) {
  TempDir dir;
  const std::string path = dir.file("src.vsk");
  write_text(path, "an older file");
  chmod(path.c_str(), 0640);
  SourceSpace s{make_grid_space(3, 3, 3, 0.005f)};
  ASSERT_EQ(0, write(path, s.get(), 1)) << err_get_error();
  EXPECT_EQ(std::vector<std::string>{"src.vsk"}, listing(dir.path()));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  // Only the first ten tag kinds are compared. The working directory and command line tags of the
  // environment record must come right after the file header, in their own block, before the next
  // block starts.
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

TEST(OutputFile, NewFileGetsTheUsualMode) {
  TempDir dir;
  const std::string path = dir.file("new.vsk");
  SourceSpace s{make_grid_space(2, 2, 2, 0.005f)};
  // The mask is set to 022 around the write, and the created file is expected to get 0644.
  const mode_t mask = umask(022);
  ASSERT_EQ(0, write(path, s.get(), 0)) << err_get_error();
  umask(mask);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
}

// Each case must return -1, set an error, and leave the directory holding only the requested name.
TEST(OutputFile, FailureLeavesTheOldFileUntouched) {
  struct Case {
    const char* name;
    bool make_dir; // the output name is a directory: refused before anything is written
    int nuse;
  };
  // 8 is the point count of the 2 by 2 by 2 grid, so only the case with 0 changes the space.
  const Case cases[] = {{"the writer fails", false, 0}, {"the name is a directory", true, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("src.vsk");
    // The old content includes a zero byte and 255, and it is compared byte for byte.
    const std::vector<unsigned char> old = {'o', 'l', 'd', 0, 1, 2, 255};
    if (c.make_dir)
      std::filesystem::create_directory(path);
    else
      write_bytes(path, old);
    SourceSpace s{make_grid_space(2, 2, 2, 0.005f)};
    // Clearing every inuse flag and nuse is what makes the selected-only write fail inside the
    // writer.
    if (c.nuse == 0) {
      std::fill(s->inuse, s->inuse + s->np, 0);
      s->nuse = 0;
    }
    EXPECT_EQ(-1, write(path, s.get(), 1));
    EXPECT_NE(nullptr, err_get_error());
    EXPECT_EQ(std::vector<std::string>{"src.vsk"}, listing(dir.path())); // no temporary left
    if (!c.make_dir) {
      EXPECT_EQ(old, read_bytes(path));
    }
  }
}

// A missing parent directory fails at open, and the error text is the path followed by the
// system's message.
TEST(OutputFile, MissingDirectory) {
  TempDir dir;
  const std::string path = dir.file("nowhere/src.vsk");
  SourceSpace s{make_grid_space(2, 2, 2, 0.005f)};
  EXPECT_EQ(-1, write(path, s.get(), 0));
  EXPECT_EQ(path + " : No such file or directory", err_get_error());
}

// Writing through a symbolic link replaces the link's target: the link stays a link, and the space
// is read back from the target.
TEST(OutputFile, SymbolicLinkKeepsPointingAtTheNewFile) {
  TempDir dir;
  const std::string target = dir.file("real.vsk");
  const std::string link = dir.file("link.vsk");
  write_text(target, "old");
  std::filesystem::create_symlink(target, link);
  SourceSpace s{make_grid_space(2, 2, 2, 0.005f)};
  ASSERT_EQ(0, write(link, s.get(), 0)) << err_get_error();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ((std::vector<std::string>{"link.vsk", "real.vsk"}), listing(dir.path()));
  EXPECT_EQ(1u, read_source_space_file(target).spaces.size());
}

TEST(OutputFile, ReadOnlyFileIsNotReplaced) {
  TempDir dir;
  const std::string path = dir.file("src.vsk");
  write_text(path, "protected");
  ASSERT_EQ(0, chmod(path.c_str(), 0444));
  // The directory is writable: only the check keeps the file from being
  // renamed over.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
  const std::string want = path + " : Permission denied";
  // The write must fail with exactly the permission message for the path.
  const auto attempt = [&] {
    SourceSpace s{make_grid_space(2, 2, 2, 0.005f)};
    return write(path, s.get(), 0) == -1 && err_get_error() && want == err_get_error();
  };
  // An empty result means the attempt could not run as an unprivileged user, so the test skips.
  // Otherwise the value is the attempt's result.
  const auto refused = as_unprivileged_user(attempt);
  if (!refused)
    GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_TRUE(*refused) << "the refusal as an unprivileged user";
  EXPECT_EQ(std::vector<std::string>{"src.vsk"}, listing(dir.path()));
  EXPECT_EQ(std::vector<unsigned char>({'p', 'r', 'o', 't', 'e', 'c', 't', 'e', 'd'}),
            read_bytes(path));
}

TEST(OutputFile, NameAtTheFileNameLengthLimit) {
  // The temporary name must not be longer than the name asked for.
  TempDir dir;
  // 251 characters plus ".vsk" make a 255-character name, the usual limit for one name on Linux
  // file systems.
  const std::string name = std::string(251, 'n') + ".vsk";
  const std::string path = dir.file(name);
  SourceSpace s{make_grid_space(2, 2, 2, 0.005f)};
  ASSERT_EQ(0, write(path, s.get(), 0)) << err_get_error();
  EXPECT_EQ(std::vector<std::string>{name}, listing(dir.path()));
}
