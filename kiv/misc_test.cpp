// Heap string copies, install-tree file names and the version line.
#include "kiv/misc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "base/owned.h"
#include "base/version.h"
#include "err/errors.h"

namespace {

// Sets or unsets KIV_ROOT for one test and puts the old value back.
class KivRoot {
public:
  explicit KivRoot(const char* value) {
    if (const char* old = std::getenv("KIV_ROOT"))
      old_ = old;
    if (value)
      setenv("KIV_ROOT", value, 1);
    else
      unsetenv("KIV_ROOT");
  }
  ~KivRoot() {
    if (old_)
      setenv("KIV_ROOT", old_->c_str(), 1);
    else
      unsetenv("KIV_ROOT");
  }

private:
  std::optional<std::string> old_;
};

std::string version_line(const char* name) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  kiv_print_version_info(f, name, "1.11", "Jan  2 2025", "03:04:05");
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

} // namespace

TEST(Misc, StrdupCopiesAndKeepsNull) {
  EXPECT_EQ(nullptr, kiv_strdup(nullptr));
  const char text[] = "abc";
  Malloced<char> copy{kiv_strdup(text)};
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(text, copy.get());
  EXPECT_STREQ("abc", copy.get());
  Malloced<char> empty{kiv_strdup("")};
  ASSERT_NE(nullptr, empty);
  EXPECT_STREQ("", empty.get());
}

TEST(Misc, ComposeKivName) {
  struct Case {
    const char* root;
    const char* path;
    const char* file;
    const char* result; // null: fails with `err` as the message's first line
    const char* err;
  };
  const Case cases[] = {
      {"/opt/kiv", "share/kiv", "icos.vsk", "/opt/kiv/share/kiv/icos.vsk", nullptr},
      {"/opt/kiv", nullptr, "icos.vsk", "/opt/kiv/icos.vsk", nullptr},
      {"/opt/kiv", "", "icos.vsk", "/opt/kiv/icos.vsk", nullptr},
      {"/opt/kiv", "share/kiv", nullptr, nullptr, "No file name specified to kiv_compose_kiv_name"},
      // Not in this test program's tree either (the directory above its own).
      {nullptr, "share/kiv", "no-such-file.vsk", nullptr, "Environment variable KIV_ROOT not set"},
      {"", "share/kiv", "no-such-file.vsk", nullptr, "Environment variable KIV_ROOT not set"},
      // The file name is checked before the environment.
      {nullptr, "share/kiv", nullptr, nullptr, "No file name specified to kiv_compose_kiv_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root ? c.root : "(unset)") + " " + (c.path ? c.path : "(null)") +
                 " " + (c.file ? c.file : "(null)"));
    KivRoot root(c.root);
    err_clear_error();
    Malloced<char> name{kiv_compose_kiv_name(c.path, c.file)};
    if (c.result) {
      ASSERT_NE(nullptr, name);
      EXPECT_STREQ(c.result, name.get());
      EXPECT_EQ(nullptr, err_get_error());
    } else {
      EXPECT_EQ(nullptr, name);
      ASSERT_NE(nullptr, err_get_error());
      const std::string err = err_get_error();
      EXPECT_EQ(c.err, err.substr(0, err.find('\n')));
    }
  }
}

// Without KIV_ROOT the file is looked for in the program's install tree:
// the directory above the one holding this test program.
TEST(Misc, ComposeKivNameFromTheProgramsInstallTree) {
  KivRoot root(nullptr);
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path tree = exe.parent_path().parent_path();
  const std::string here = exe.parent_path().filename();

  // A file that is there: this program itself, seen from the tree above.
  Malloced<char> name{kiv_compose_kiv_name(here.c_str(), exe.filename().c_str())};
  ASSERT_NE(nullptr, name) << err_get_error();
  EXPECT_EQ(exe.string(), name.get());

  err_clear_error();
  EXPECT_EQ(nullptr, kiv_compose_kiv_name("share/kiv", "no-such-file.vsk"));
  ASSERT_NE(nullptr, err_get_error());
  EXPECT_EQ("Environment variable KIV_ROOT not set\n"
            "\tand share/kiv/no-such-file.vsk is not in the program's install tree either: " +
                (tree / "share/kiv/no-such-file.vsk").string() +
                " (No such file or directory)\n"
                "\tSet KIV_ROOT to the install root, the directory that holds "
                "share/kiv/no-such-file.vsk.",
            err_get_error());
}

TEST(Misc, VersionLineUsesBaseName) {
  EXPECT_EQ("kiv_volume_source_space version 1.11 compiled at Jan  2 2025 03:04:05\n",
            version_line("/usr/local/bin/kiv_volume_source_space"));
  EXPECT_EQ("tool version 1.11 compiled at Jan  2 2025 03:04:05\n", version_line("tool"));
  EXPECT_EQ("tool version 1.11 compiled at Jan  2 2025 03:04:05\n", version_line("./tool"));
  EXPECT_EQ(" version 1.11 compiled at Jan  2 2025 03:04:05\n", version_line("dir/"));
}

// Every program prints the version of base/version.h; a release sets it in
// the build's project() as well.
TEST(Misc, ProjectVersionIsTheBuildsVersion) {
  std::ifstream in(std::string(KIV_SOURCE_ROOT) + "/CMakeLists.txt");
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(project\(\w+ VERSION ([0-9.]+))")));
  EXPECT_EQ(m[1].str(), kProjectVersion);
}
