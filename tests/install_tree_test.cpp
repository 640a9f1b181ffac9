// The install tree as a user gets it: installed to a prefix with
// `cmake --install`, then moved to another directory. The tool finds its
// data in that tree without KIV_ROOT, KIV_ROOT still wins when it is set, and
// the manual page lists every option of the usage text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

using namespace testing_support;

namespace {

class InstallTree : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string prefix = dir_.file("prefix");
    const RunResult r =
        run_program(KIV_CMAKE_COMMAND, {"--install", build_root(), "--prefix", prefix});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    root_ = dir_.file("moved");
    std::filesystem::rename(prefix, root_);
  }

  RunResult tool(const std::vector<std::string>& args, std::optional<std::string> kiv_root) {
    RunOptions o;
    o.env["KIV_ROOT"] = kiv_root;
    return run_program(root_ + "/bin/kiv_volume_source_space", args, o);
  }

  TempDir dir_;
  std::string root_;
};

} // namespace

TEST_F(InstallTree, FindsItsDataAfterBeingMoved) {
  const std::string data = root_ + "/share/kiv/icos.vsk";
  const std::string elsewhere = dir_.file("elsewhere");
  std::filesystem::create_directory(elsewhere);
  const std::string out = dir_.file("out.vsk");
  struct Case {
    const char* name;
    std::optional<std::string> kiv_root;
    bool remove_data; // from the moved tree, before the run
    int status;
    std::string err_end;
  };
  const Case cases[] = {
      {"unset", std::nullopt, false, 0, "Wrote " + out + "\n"},
      {"empty", "", false, 0, "Wrote " + out + "\n"},
      {"naming a tree without the data", elsewhere, false, 1,
       "Setting up the sphere...\n" + elsewhere +
           "/share/kiv/icos.vsk : No such file or directory\n"},
      {"unset, the data gone", std::nullopt, true, 1,
       "Setting up the sphere...\n"
       "Environment variable KIV_ROOT not set\n"
       "\tand share/kiv/icos.vsk is not in the program's install tree either: " +
           data +
           " (No such file or directory)\n"
           "\tSet KIV_ROOT to the install root, the directory that holds share/kiv/icos.vsk.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out);
    if (c.remove_data)
      std::filesystem::remove(data);
    const RunResult r = tool({"--grid", "20", "--src", out}, c.kiv_root);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
    EXPECT_EQ(c.status == 0, file_exists(out));
  }
}

TEST_F(InstallTree, ManPageListsEveryOptionOfTheUsageText) {
  const std::string page = read_text(root_ + "/share/man/man1/kiv_volume_source_space.1");
  EXPECT_EQ(0u,
            page.rfind(".TH KIV_VOLUME_SOURCE_SPACE 1 \"\" \"kiv_volume_source_space 1.11\"", 0))
      << page.substr(0, 200);
  EXPECT_NE(std::string::npos,
            page.find("\n.SH NAME\nkiv_volume_source_space \\- create a volume source space\n"));

  const RunResult help = tool({"--help"}, std::nullopt);
  ASSERT_EQ(1, help.status);
  // Each option line of the usage text: the option and its argument in an
  // 18-character column after the tab.
  std::istringstream lines(help.err);
  int options = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("\t--", 0) != 0)
      continue;
    ++options;
    std::istringstream column(line.substr(1, 18));
    std::string name, argument;
    column >> name >> argument;
    SCOPED_TRACE(name);
    // Every hyphen is escaped, those inside a name (--mni-xfm) too.
    std::string escaped;
    for (const char ch : name)
      escaped += ch == '-' ? std::string("\\-") : std::string(1, ch);
    name = escaped;
    const std::string heading =
        argument.empty() ? ".B " + name + "\n" : ".BI " + name + " \" " + argument + "\"\n";
    EXPECT_NE(std::string::npos, page.find("\n.TP\n" + heading)) << page;
  }
  EXPECT_EQ(22, options) << help.err;
  // A description, with a continuation line of the usage text joined to it.
  EXPECT_NE(std::string::npos, page.find("\nuse a sphere with this origin given MRI coordinates "
                                         "(default = 0.0:0.0:0.0 mm)\n"))
      << page;
}
