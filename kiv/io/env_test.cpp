// The environment record: where it goes, what the file looks like after
// it, and the refusals that leave the file alone.
#include "kiv/io/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "err/errors.h"
#include "tests/support/support.h"
#include "tests/support/vesk_fixtures.h"
#include "vesk/vesk.h"

using namespace testing_support;

namespace {

// Its length enters the expected growth of the file, and it is read back unchanged from the
// record's command-line tag.
constexpr const char* kCommand = "kiv_volume_source_space --grid 7 --src out.vsk";

// Opening tags; the given top-level blocks, each holding one surface id;
// the closing tag. Written with the library, a directory added.
void write_blocks(const std::string& path, const std::vector<int>& blocks) {
  // Mode "wb" replaces whatever is at `path`, so a test may reuse one file name for several cases.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  vesk_start_file(f);
  // Every block gets three tags (start, one int tag, end), and the int tag carries the block's own
  // kind as its value.
  for (int kind : blocks) {
    vesk_start_block(f, kind);
    vesk_write_int_tag(f, VESK_SURF_ID, kind);
    vesk_end_block(f, kind);
  }
  vesk_end_file(f);
  std::fclose(f);
  // The file is reopened for update only to write a directory and its pointer at byte 52, so the
  // tests can see attaching drop it: afterwards that word is -1.
  veskFile* v = vesk_open_update(path.c_str());
  ASSERT_NE(nullptr, v);
  vesk_put_dir(v->fd, v->dir);
  vesk_close(v);
}

// The bytes of the file once its directory has been removed.
Bytes without_directory(const std::string& path) {
  // The directory pointer is a big-endian word at byte 52; the directory lies at the end of the
  // file, so cutting there and setting the pointer to -1 gives the file with no directory. For a
  // directory at byte 400 the result is the first 400 bytes with bytes 52 to 55 set to 0xFF.
  const Bytes with = read_bytes(path);
  const std::int32_t where = be_word_at(with, 52);
  Bytes out(with.begin(), with.begin() + (where > 0 ? where : static_cast<long>(with.size())));
  out[52] = out[53] = out[54] = out[55] = 0xFF;
  return out;
}

struct Entry {
  int kind;
  int value; // int tags: the value; others 0
};

// The tag sequence as a reader finds it by walking the links.
std::vector<Entry> walk(const std::string& path) {
  // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions returning
  // void.
  veskFile* v = vesk_open(path.c_str());
  EXPECT_NE(nullptr, v) << err_get_error();
  std::vector<Entry> out;
  if (!v)
    return out;
  // Stops before the last directory entry, the same bound the insertion search uses.
  for (int k = 0; k < v->nent - 1; ++k) {
    veskTag tag{};
    vesk_read_this_tag(v->fd, v->dir[k].pos, &tag);
    // Only int tags give a value; for block starts and ends that value is the block kind.
    const int value = tag.type == VESKT_INT && tag.data ? *static_cast<int*>(tag.data) : 0;
    out.push_back({tag.kind, value});
    std::free(tag.data);
  }
  vesk_close(v);
  return out;
}

std::string cwd() { return std::filesystem::current_path().string(); }

} // namespace

TEST(AttachEnv, BlockIsTheFirstItemOfTheTopLevelBlock) {
  TempDir dir;
  const std::string path = dir.file("src.vsk");
  write_blocks(path, {VESKB_KIV});
  // The expected growth is measured against the file without its directory, since attaching
  // removes the directory.
  const Bytes before = without_directory(path);
  ASSERT_EQ(0, kiv_attach_env(path.c_str(), kCommand)) << err_get_error();

  const Bytes after = read_bytes(path);
  // 108 bytes for the five tag headers and fixed data, plus the working directory and the command
  // line without NUL.
  EXPECT_EQ(before.size() + 108 + cwd().size() + std::strlen(kCommand), after.size());
  EXPECT_EQ(static_cast<long long>(after.size() - before.size()), kiv_env_bytes(kCommand));
  EXPECT_EQ(-1, be_word_at(after, 52)) << "no directory";
  const std::vector<Entry> seq = walk(path);
  // Three opening tags, the KIV start, the five env tags, the surface id, the KIV end and the
  // final NOP: the env block sits before the block's own surface id.
  ASSERT_EQ(12u, seq.size());
  const int kinds[] = {VESK_FILE_ID,     VESK_DIR_POINTER, VESK_FREE_LIST,   VESK_BLOCK_START,
                       VESK_BLOCK_START, VESK_BLOCK_ID,    VESK_WORKING_DIR, VESK_COMMAND_LINE,
                       VESK_BLOCK_END,   VESK_SURF_ID,     VESK_BLOCK_END,   VESK_NOP};
  for (int k = 0; k < 12; ++k)
    EXPECT_EQ(kinds[k], seq[k].kind) << k;
  EXPECT_EQ(VESKB_KIV, seq[3].value);
  EXPECT_EQ(VESKB_ENV, seq[4].value);
  EXPECT_EQ(VESKB_ENV, seq[8].value);
}

TEST(AttachEnv, StringsAndIdentifierOfTheBlock) {
  TempDir dir;
  const std::string path = dir.file("src.vsk");
  write_blocks(path, {VESKB_KIV});
  ASSERT_EQ(0, kiv_attach_env(path.c_str(), kCommand)) << err_get_error();
  veskFile* v = vesk_open(path.c_str());
  ASSERT_NE(nullptr, v) << err_get_error();
  // The result is a null-terminated array of nodes, freed at the end with std::free.
  veskDirNode** env = vesk_dir_tree_find(v->dirtree, VESKB_ENV);
  ASSERT_NE(nullptr, env[0]);
  EXPECT_EQ(VESKB_KIV, env[0]->parent->type);
  ASSERT_NE(nullptr, env[0]->id);
  EXPECT_EQ(VESK_ID_VERSION, env[0]->id->version);
  veskTag* wd = vesk_dir_tree_get_tag(v, env[0], VESK_WORKING_DIR);
  veskTag* cmd = vesk_dir_tree_get_tag(v, env[0], VESK_COMMAND_LINE);
  ASSERT_NE(nullptr, wd);
  ASSERT_NE(nullptr, cmd);
  EXPECT_EQ(cwd(), static_cast<char*>(wd->data));
  EXPECT_STREQ(kCommand, static_cast<char*>(cmd->data));
  EXPECT_EQ(static_cast<int>(std::strlen(kCommand)), cmd->size) << "no NUL on disk";
  vesk_free_tag(wd);
  vesk_free_tag(cmd);
  std::free(env);
  vesk_close(v);
}

// Preference is KIV, then MEAS, then MRI, then BEM; any other kind is never chosen.
TEST(AttachEnv, PlaceOfInsertionByPreference) {
  struct Case {
    const char* name;
    std::vector<int> blocks;
    int chosen; // index into blocks
  };
  // For {BEM, SOURCE_SPACE, MRI} no KIV or MEAS block exists, so MRI at index 2 wins over BEM; for
  // {MRI, KIV, KIV} the first KIV, index 1, wins.
  const Case cases[] = {
      {"measurement before BEM", {VESKB_BEM, VESKB_MEAS}, 1},
      {"measurement after BEM", {VESKB_MEAS, VESKB_BEM}, 0},
      {"first of two top-level blocks", {VESKB_MRI, VESKB_KIV, VESKB_KIV}, 1},
      {"MRI before BEM", {VESKB_BEM, VESKB_SOURCE_SPACE, VESKB_MRI}, 2},
      {"BEM last", {VESKB_SOURCE_SPACE, VESKB_BEM}, 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("f.vsk");
    write_blocks(path, c.blocks);
    ASSERT_EQ(0, kiv_attach_env(path.c_str(), "cmd")) << err_get_error();
    const std::vector<Entry> seq = walk(path);
    // Each block is 3 tags; the chosen block's start is followed by the env block.
    const std::size_t start = 3 + 3 * static_cast<std::size_t>(c.chosen);
    // Makes sure entry start + 1 exists before it is read.
    ASSERT_GT(seq.size(), start + 1);
    EXPECT_EQ(VESK_BLOCK_START, seq[start].kind);
    EXPECT_EQ(c.blocks[c.chosen], seq[start].value);
    EXPECT_EQ(VESK_BLOCK_START, seq[start + 1].kind);
    EXPECT_EQ(VESKB_ENV, seq[start + 1].value);
  }
}

// Neither kind is in the preference list.
TEST(AttachEnv, NoSuitableBlockLeavesTheFileWithoutItsDirectoryOnly) {
  TempDir dir;
  const std::string path = dir.file("f.vsk");
  write_blocks(path, {VESKB_SOURCE_SPACE, VESKB_BEM_SURF});
  const Bytes before = without_directory(path);
  EXPECT_EQ(-1, kiv_attach_env(path.c_str(), "cmd"));
  EXPECT_STREQ("Suitable place for environment insertion not found.", err_get_error());
  // The expected bytes lack the directory: the file is changed by the open even though nothing is
  // inserted.
  EXPECT_EQ(before, read_bytes(path));
}

TEST(AttachEnv, MissingFileAndUnknownWorkingDirectory) {
  TempDir dir;
  const std::string missing = dir.file("missing.vsk");
  EXPECT_EQ(-1, kiv_attach_env(missing.c_str(), "cmd"));
  EXPECT_EQ("File " + missing + " does not exist. Cannot attach env info.", err_get_error());

  const std::string path = dir.file("f.vsk");
  write_blocks(path, {VESKB_KIV});
  // The whole file with its directory: the working directory is looked up before the file is
  // opened, so that failure leaves even the directory in place.
  const Bytes before = read_bytes(path);
  const std::string here = cwd();
  // Entering a directory and then removing it makes getcwd fail with ENOENT.
  const std::string gone = dir.file("gone");
  ASSERT_EQ(0, mkdir(gone.c_str(), 0700));
  ASSERT_EQ(0, chdir(gone.c_str()));
  ASSERT_EQ(0, rmdir(gone.c_str()));
  const int rc = kiv_attach_env(path.c_str(), "cmd");
  // The message is copied while still inside the removed directory, and a null pending error
  // becomes an empty string.
  const std::string err = err_get_error() ? err_get_error() : "";
  // The original directory is restored before the checks, so later tests run where they started.
  ASSERT_EQ(0, chdir(here.c_str()));
  EXPECT_EQ(-1, rc);
  EXPECT_EQ("Cannot determine the working directory (No such file or directory). Cannot attach "
            "env info.",
            err);
  EXPECT_EQ(before, read_bytes(path)) << "untouched";
}

// Root passes access(W_OK) on a 0444 file, so the refusal can only be seen as an unprivileged
// user.
TEST(AttachEnv, ReadOnlyFileIsRefusedAndUntouched) {
  TempDir dir;
  const std::string path = dir.file("f.vsk");
  write_blocks(path, {VESKB_KIV});
  ASSERT_EQ(0, chmod(path.c_str(), 0444));
  const Bytes before = read_bytes(path);
  const std::string want = "File " + path + " is not writable. Cannot attach env info.";
  // The working directory must stay readable for the unprivileged user.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const auto refused = as_unprivileged_user([&] {
    if (chdir(dir.path().c_str()) != 0)
      return false;
    const int rc = kiv_attach_env(path.c_str(), "cmd");
    const char* err = err_get_error();
    return rc == -1 && err && want == err;
  });
  // An empty result means privileges could not be dropped, not that the attach failed.
  if (!refused)
    GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_TRUE(*refused) << "the refusal as an unprivileged user";
  EXPECT_EQ(before, read_bytes(path)) << "not touched: the directory is still there";
}
