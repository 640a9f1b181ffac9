// The tool end to end against what a run can meet besides good input: output
// names that are not regular files, missing directories and unreadable
// volumes found before the long work, numbers that are not finite, and
// signals in the middle of a large --mri run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

constexpr const char* kInsideStep = "Checking that the sources are inside";

// A failed run: status 1, nothing on standard output, the message last,
// and the grid never begun.
void expect_refused_early(const RunResult& r, const std::string& message) {
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_TRUE(r.err.ends_with(message + "\n")) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find(kInsideStep)) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("Setting up the sphere")) << r.err;
}

} // namespace

TEST(HostileRuns, OutputThatIsNotARegularFileIsRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make;
  };
  const Case cases[] = {
      {"device node", make_null_device},
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }},
      {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string node = dir.file("null");
    ASSERT_TRUE(c.make(node)) << "cannot make the node";
    const mode_t type = file_type(node);
    expect_refused_early(run_tool({"--src", node}), node + " is not a regular file");
    EXPECT_EQ(type, file_type(node));
    EXPECT_EQ(std::vector<std::string>{"null"}, listing(dir.path()));
  }
}

TEST(HostileRuns, DanglingLinkCreatesItsTarget) {
  TempDir dir;
  std::filesystem::create_symlink("made.vsk", dir.file("link.vsk"));
  const RunResult r = run_tool({"--grid", "20", "--src", dir.file("link.vsk")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.vsk")));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("made.vsk")));
  EXPECT_EQ((std::vector<std::string>{"link.vsk", "made.vsk"}), listing(dir.path()));
}

TEST(HostileRuns, UnusableFilesAreFoundBeforeTheGrid) {
  TempDir dir;
  const std::string out = dir.file("src.vsk");
  const std::string nowhere = dir.file("nowhere/src.vsk");
  expect_refused_early(run_tool({"--src", nowhere}), nowhere + " : No such file or directory");
  struct Case {
    std::string mri;
    std::string message;
  };
  const Case cases[] = {
      {dir.file("t1.mgz"), "Filename should end with vxm, vxz, nii or nii.gz"},
      {dir.file("missing.vxm"), dir.file("missing.vxm") + " : No such file or directory"},
      {dir.file("missing.vxz"), dir.file("missing.vxz") + " does not exist or is not readable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mri);
    expect_refused_early(run_tool({"--mri", c.mri, "--src", out}), c.message);
    EXPECT_TRUE(listing(dir.path()).empty()) << "no output and no temporary file";
  }
}

// A grid too fine for the memory under ulimit -v is refused before any of
// it is built, with both figures and the option to change; the old output
// stays and no temporary is left. The box of the sphere of radius 2 mm at
// 0.005 mm would be 803^3 points; its row pointers alone are 4 GB.
TEST(HostileRuns, GridTooLargeForTheMemoryIsRefusedBeforeTheBuild) {
  if (kAddressChecked)
    GTEST_SKIP() << "address-space limits do not apply under the address checker";
  TempDir dir;
  const std::string out = dir.file("src.vsk");
  write_text(out, "old");
  struct Case {
    std::vector<std::string> grid;
    std::string points;
  };
  const Case cases[] = {
      {{"--grid", "0.3"}, "217081801"},
      {{"--grid", "0.005", "--rad", "2"}, "517781627"},
      {{"--grid", "0.01", "--rad", "2"}, "65450827"},
      {{"--grid", "0.5"}, "47045881"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grid[1]);
    std::string command = "ulimit -v 4000000 && exec \"$0\" --src \"$1\"";
    std::vector<std::string> args = {"-c", command, tool_path(), out};
    for (std::size_t k = 0; k < c.grid.size(); ++k) {
      args[1] += " \"$" + std::to_string(k + 2) + "\"";
      args.push_back(c.grid[k]);
    }
    RunOptions opts;
    opts.env["KIV_ROOT"] = build_root();
    const RunResult r = run_program("/bin/sh", args, opts);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    const std::string head = "\nThe grid of " + c.points + " points needs about ";
    const auto at = r.err.rfind(head);
    ASSERT_NE(std::string::npos, at) << r.err;
    const std::string message = r.err.substr(at + 1);
    EXPECT_TRUE(message.ends_with(" this process can have. Use a coarser --grid.\n")) << message;
    EXPECT_NE(std::string::npos, message.find(" GB of memory, more than the ")) << message;
    EXPECT_EQ(std::string::npos, r.err.find("sources before omitting any")) << r.err;
    EXPECT_EQ("old", read_text(out));
    EXPECT_EQ(std::vector<std::string>{"src.vsk"}, listing(dir.path()));
  }
}

TEST(HostileRuns, NumbersMustBeFinite) {
  TempDir dir;
  const std::string out = dir.file("src.vsk");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--grid", "inf"}, "Could not interpret the distance."},
      {{"--grid", "nan"}, "Could not interpret the distance."},
      {{"--grid", "1e39"}, "Could not interpret the distance."},
      {{"--mindist", "nan"}, "Could not interpret the distance."},
      {{"--mindist", "-inf"}, "Could not interpret the distance."},
      {{"--exclude", "inf"}, "Could not interpret the distance."},
      {{"--rad", "nan"}, "Incomprehensible radius : nan"},
      {{"--rad", "inf"}, "Incomprehensible radius : inf"},
      {{"--origin", "nan:0:0"}, "Could not interpret the origin."},
      {{"--origin", "0:0:-inf"}, "Could not interpret the origin."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--src", out});
    const RunResult r = run_tool(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.message + "\n", r.err);
    EXPECT_FALSE(file_exists(out));
  }
  // A position file's values likewise.
  write_text(dir.file("pos.txt"), "1 2 3\n4 nan 6\n");
  const RunResult r = run_tool({"--pos", dir.file("pos.txt"), "--src", out});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.err.ends_with("Bad number : nan\n")) << r.err;
  EXPECT_EQ(std::vector<std::string>{"pos.txt"}, listing(dir.path()));
}

// Signals in the middle of a run that reads a 256^3 volume: the run ends by
// the signal, the old output is intact, and (but for SIGKILL, which cannot
// be caught) no temporary file is left.
class SignalDuringRun : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_.emplace();
    VxmFile big;
    big.header.width = big.header.height = big.header.depth = 256;
    big.data.assign(256u * 256u * 256u, 7);
    write_vxm(dir_->file("t1.vxm"), big);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Starts the tool on the sphere road with --mri, stderr into a file.
  static pid_t start(const std::string& out, const std::string& err) {
    const pid_t pid = fork();
    if (pid != 0)
      return pid;
    // Dispositions inherited from whatever started the tests do not count.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
      signal(sig, SIG_DFL);
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_WRONLY);
    if (fd < 0 || null < 0 || dup2(fd, 2) < 0 || dup2(null, 1) < 0)
      _exit(120);
    setenv("KIV_ROOT", build_root().c_str(), 1);
    const std::string tool = tool_path(), mri = dir_->file("t1.vxm");
    execl(tool.c_str(), tool.c_str(), "--mri", mri.c_str(), "--src", out.c_str(),
          static_cast<char*>(nullptr));
    _exit(121);
  }

  // True once the run has reached the volume (its temporary file exists by
  // then); false when it ended or took too long.
  static bool wait_for_volume(pid_t pid, const std::string& err) {
    for (int k = 0; k < 6000; ++k) {
      if (read_text(err).find("Reading ") != std::string::npos)
        return true;
      if (waitpid(pid, nullptr, WNOHANG) != 0)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> t;
    for (const std::string& n : listing(dir))
      if (n.rfind(".kiv_output.", 0) == 0)
        t.push_back(n);
    return t;
  }

  static std::optional<TempDir> dir_;
};

std::optional<TempDir> SignalDuringRun::dir_;

TEST_F(SignalDuringRun, OldOutputSurvivesAndNoTemporaryIsLeft) {
  for (const int sig : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    TempDir work;
    const std::string out = work.file("src.vsk");
    const std::vector<unsigned char> old = {'o', 'l', 'd', 0, 255};
    write_bytes(out, old);
    const std::string err = dir_->file("stderr-" + std::to_string(sig) + ".txt");
    const pid_t pid = start(out, err);
    ASSERT_GT(pid, 0);
    const bool reached = wait_for_volume(pid, err);
    if (!reached)
      kill(pid, SIGKILL);
    EXPECT_EQ(1u, temporaries(work.path()).size()) << "prepared before the work";
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(reached) << "the run did not reach the volume";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(sig, WTERMSIG(status));
    EXPECT_EQ(old, read_bytes(out));
    if (sig != SIGKILL) {
      EXPECT_EQ(std::vector<std::string>{"src.vsk"}, listing(work.path()));
    }
  }
}
