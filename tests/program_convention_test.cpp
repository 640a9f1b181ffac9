// The command-line convention that the picture program, the exporter and the
// inspector share (README.md): --help lists the usage on standard output
// with status 0, --version prints the version line on standard error with
// status 0, also after a word the program does not know, and such a word is
// named, followed by the usage on standard error, with status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

using namespace testing_support;

namespace {

struct Program {
  const char* path;
  const char* base; // the name in the version line
};

const Program kPrograms[] = {
    {KIV_PLOT_PATH, "kiv_plot_source_space"},
    {KIV_TO_NIFTI_PATH, "kiv_source_space_to_nifti"},
    {VESK_SHOW_PATH, "vesk_show"},
};

TEST(ProgramConvention, HelpVersionAndUnknownWords) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.base);
    const std::string usage = std::string("usage: ") + p.path + " ";
    const RunResult help = run_program(p.path, {"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_EQ("", help.err);
    EXPECT_EQ(0u, help.out.rfind(usage, 0)) << help.out;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"--bogus", "--version"}}) {
      const RunResult version = run_program(p.path, args);
      EXPECT_EQ(0, version.status);
      EXPECT_EQ("", version.out);
      EXPECT_EQ(0u, version.err.rfind(std::string(p.base) + " version 1.11 compiled at ", 0))
          << version.err;
      EXPECT_EQ(version.err.size(), version.err.find('\n') + 1) << "one line";
    }

    const RunResult unknown = run_program(p.path, {"--bogus", "x"});
    EXPECT_EQ(1, unknown.status);
    EXPECT_EQ("", unknown.out);
    EXPECT_EQ("Unrecognized argument : --bogus\n" + help.out, unknown.err);
  }
}

} // namespace
