// Output files: what may be replaced, where a link leads, that the file is
// handed over open, and that no temporary file outlives a failure, a close or
// (when the program asked for it) a terminating signal.
#include "kiv/io/output_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "tests/support/support.h"

using namespace testing_support;

namespace {

using Output = Owned<kivOutputFile, kiv_output_close>;

std::string error() { return err_get_error() ? err_get_error() : ""; }

// Writes `text` into a new output for `name` and commits it.
int put(const std::string& name, const std::string& text) {
  err_clear_error();
  const Output out{kiv_output_open(name.c_str())};
  if (!out)
    return -1;
  std::fputs(text.c_str(), kiv_output_stream(out.get()));
  return kiv_output_commit(out.get());
}

// Runs `body` in a child process, which ends by _exit or by a signal; the
// child's wait status.
int child_status(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    body();
    _exit(4); // bodies end the child themselves
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

struct sigaction disposition(int sig) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa;
}

} // namespace

TEST(OutputFileModule, RefusesWhatIsNotARegularFile) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make; // false: cannot be made here
  };
  const Case cases[] = {
      {"character device", make_null_device},
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }},
      {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }},
      {"socket",
       [](const std::string& p) {
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         if (fd < 0 || p.size() >= sizeof addr.sun_path)
           return false;
         std::strcpy(addr.sun_path, p.c_str());
         const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
         close(fd);
         return ok;
       }},
      {"link to a directory",
       [](const std::string& p) {
         return mkdir((p + ".d").c_str(), 0755) == 0 && symlink((p + ".d").c_str(), p.c_str()) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string node = dir.file("out.vsk");
    if (!c.make(node)) {
      ADD_FAILURE() << "cannot make the node";
      continue;
    }
    const std::vector<std::string> before = listing(dir.path());
    const mode_t type = file_type(node);
    EXPECT_EQ(-1, put(node, "content"));
    EXPECT_EQ(node + " is not a regular file", error());
    EXPECT_EQ(before, listing(dir.path()));
    EXPECT_EQ(type, file_type(node));
  }
}

TEST(OutputFileModule, SymbolicLinksLeadToTheFileReplaced) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  // A link to an existing file: the file is replaced, the link stays.
  write_text(dir.file("sub/real.vsk"), "old");
  std::filesystem::create_symlink("sub/real.vsk", dir.file("link.vsk"));
  ASSERT_EQ(0, put(dir.file("link.vsk"), "new")) << error();
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.vsk")));
  EXPECT_EQ("new", read_text(dir.file("sub/real.vsk")));
  // A dangling link, relative to its own directory and through a second
  // link: the file it names is created.
  std::filesystem::create_symlink("made.vsk", dir.file("sub/second"));
  std::filesystem::create_symlink("sub/second", dir.file("dangling.vsk"));
  ASSERT_EQ(0, put(dir.file("dangling.vsk"), "created")) << error();
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("dangling.vsk")));
  EXPECT_EQ("created", read_text(dir.file("sub/made.vsk")));
  EXPECT_EQ((std::vector<std::string>{"made.vsk", "real.vsk", "second"}), listing(dir.file("sub")));
  // A loop of links ends nowhere.
  std::filesystem::create_symlink("loop_b", dir.file("loop_a"));
  std::filesystem::create_symlink("loop_a", dir.file("loop_b"));
  EXPECT_EQ(-1, put(dir.file("loop_a"), "x"));
  EXPECT_EQ(dir.file("loop_a") + " : Too many levels of symbolic links", error());
}

TEST(OutputFileModule, TemporaryFileLivesBesideTheTargetUntilCommitOrClose) {
  TempDir dir;
  const std::string path = dir.file("out.vsk");
  write_text(path, "old");
  {
    const Output out{kiv_output_open(path.c_str())};
    ASSERT_TRUE(out) << error();
    const std::filesystem::path tmp = kiv_output_temp_name(out.get());
    EXPECT_EQ(dir.path(), tmp.parent_path().string());
    EXPECT_EQ(0u, tmp.filename().string().rfind(".kiv_output.", 0)) << tmp;
    EXPECT_EQ(2u, listing(dir.path()).size());
    // The stream handed over is the temporary file itself, not a reopening.
    struct stat by_name, by_stream;
    ASSERT_EQ(0, stat(tmp.c_str(), &by_name));
    ASSERT_EQ(0, fstat(fileno(kiv_output_stream(out.get())), &by_stream));
    EXPECT_EQ(by_name.st_ino, by_stream.st_ino);
    EXPECT_STREQ(path.c_str(), kiv_output_name(out.get()));
    std::fputs("unfinished", kiv_output_stream(out.get()));
  }
  // Closed without a commit: the target is untouched, nothing is left.
  EXPECT_EQ(std::vector<std::string>{"out.vsk"}, listing(dir.path()));
  EXPECT_EQ("old", read_text(path));
  // A missing directory fails when the output is opened.
  EXPECT_EQ(-1, put(dir.file("nowhere/out.vsk"), "x"));
  EXPECT_EQ(dir.file("nowhere/out.vsk") + " : No such file or directory", error());
}

// The replaced file keeps its mode; a new one gets the usual mode for the
// umask, not the temporary file's private one.
TEST(OutputFileModule, CommittedFileGetsTheModeItWouldHaveHad) {
  struct Case {
    const char* what;
    mode_t existing; // 0: no file yet
    mode_t umask;
    mode_t expected;
  };
  const Case cases[] = {
      {"replaced", 0640, 022, 0640}, {"new", 0, 022, 0644}, {"new", 0, 077, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("out.vsk");
    if (c.existing != 0) {
      write_text(path, "old");
      ASSERT_EQ(0, chmod(path.c_str(), c.existing));
    }
    const mode_t mask = umask(c.umask);
    const int rc = put(path, "new");
    umask(mask);
    ASSERT_EQ(0, rc) << error();
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(c.expected, st.st_mode & 07777);
  }
}

TEST(OutputFileModule, ReadOnlyFileIsNotReplaced) {
  TempDir dir;
  const std::string path = dir.file("out.vsk");
  write_text(path, "protected");
  ASSERT_EQ(0, chmod(path.c_str(), 0444));
  // The directory is writable: only the check keeps the file from being
  // renamed over.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
  const std::string want = path + " : Permission denied";
  const auto refused =
      as_unprivileged_user([&] { return put(path, "new") == -1 && want == error(); });
  if (!refused)
    GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_TRUE(*refused) << "the refusal as an unprivileged user";
  EXPECT_EQ(std::vector<std::string>{"out.vsk"}, listing(dir.path()));
  EXPECT_EQ("protected", read_text(path));
}

TEST(OutputFileModule, NameAtTheFileNameLengthLimit) {
  // The temporary name must not be longer than the name asked for.
  TempDir dir;
  const std::string name = std::string(251, 'n') + ".vsk";
  ASSERT_EQ(0, put(dir.file(name), "content")) << error();
  EXPECT_EQ(std::vector<std::string>{name}, listing(dir.path()));
}

// Data still buffered in the stream may fail to reach the disk only at the
// commit; the message names the output, not the temporary file.
TEST(OutputFileModule, FailedWriteAtCommitNamesTheOutput) {
  TempDir dir;
  const std::string path = dir.file("out.vsk");
  write_text(path, "old");
  const std::string message = in_child_with_file_limit(64, [&] {
    const Output out{kiv_output_open(path.c_str())};
    if (!out)
      return std::string("open: ") + error();
    std::fputs(std::string(1000, 'x').c_str(), kiv_output_stream(out.get()));
    return kiv_output_commit(out.get()) == 0 ? std::string("committed") : error();
  });
  EXPECT_EQ(path + " : File too large", message);
  EXPECT_EQ(std::vector<std::string>{"out.vsk"}, listing(dir.path()));
  EXPECT_EQ("old", read_text(path));
}

// A library does not decide how the process meets signals.
TEST(OutputFileModule, OpeningLeavesSignalHandlingAlone) {
  TempDir dir;
  const std::string path = dir.file("out.vsk");
  const int status = child_status([&] {
    const Output out{kiv_output_open(path.c_str())};
    if (!out)
      _exit(2);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP})
      if (disposition(sig).sa_handler != SIG_DFL)
        _exit(1);
    kill(getpid(), SIGTERM); // the default action: nothing removes the file
    _exit(3);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(SIGTERM, WTERMSIG(status));
  const std::vector<std::string> left = listing(dir.path());
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(0u, left[0].rfind(".kiv_output.", 0)) << left[0];
}

// A library caller that did not opt in holds as many outputs as it likes,
// and each still lands whole; a program that opted in gets a bounded table.
TEST(OutputFileModule, WithoutTheOptInAnyNumberOfOutputsMayBeOpen) {
  constexpr int kOutputs = 100;
  TempDir dir;
  const int status = child_status([&] {
    std::vector<Output> outs;
    for (int k = 0; k < kOutputs; ++k) {
      outs.emplace_back(kiv_output_open(dir.file("out" + std::to_string(k)).c_str()));
      if (!outs.back())
        _exit(2);
      std::fputs(std::to_string(k).c_str(), kiv_output_stream(outs.back().get()));
    }
    for (const Output& out : outs)
      if (kiv_output_commit(out.get()) != 0)
        _exit(3);
    outs.clear();
    kiv_output_remove_on_signals();
    for (int k = 0; k < kOutputs; ++k) {
      outs.emplace_back(kiv_output_open(dir.file("late").c_str()));
      if (!outs.back()) {
        const bool refused_at_the_limit = k == 64 && error() == "Cannot prepare the output file " +
                                                                    dir.file("late") +
                                                                    ": too many open at once";
        outs.clear(); // removes the temporary files
        _exit(refused_at_the_limit ? 0 : 5);
      }
    }
    _exit(6);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  const std::vector<std::string> left = listing(dir.path());
  EXPECT_EQ(static_cast<std::size_t>(kOutputs), left.size());
  for (int k = 0; k < kOutputs; ++k)
    EXPECT_EQ(std::to_string(k), read_text(dir.file("out" + std::to_string(k))));
}

// A child that opted in opens an output, writes part of it and is sent `sig`;
// it must end by that signal with the temporary file removed and the old
// file intact.
TEST(OutputFileModule, TerminatingSignalsRemoveTheTemporaryFile) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string path = dir.file("out.vsk");
    write_text(path, "old");
    const int status = child_status([&] {
      kiv_output_remove_on_signals();
      kivOutputFile* out = kiv_output_open(path.c_str());
      if (!out)
        _exit(2);
      std::fputs("partial", kiv_output_stream(out));
      std::fflush(kiv_output_stream(out));
      kill(getpid(), sig);
      _exit(3); // not reached
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(sig, WTERMSIG(status));
    EXPECT_EQ(std::vector<std::string>{"out.vsk"}, listing(dir.path()));
    EXPECT_EQ("old", read_text(path));
  }
}

// Threads open and finish outputs at the same time, more of them than a
// small table holds, in a child that opted in. Each output gets its own
// entry in the signal table: when the signal comes, with every thread
// holding one open, no temporary file is left and no old file changed.
TEST(OutputFileModule, ConcurrentOutputsAreAllRemovedBySignal) {
  constexpr int kThreads = 16;
  TempDir dir;
  for (int t = 0; t < kThreads; ++t)
    write_text(dir.file("out" + std::to_string(t)), "old");
  const int status = child_status([&] {
    kiv_output_remove_on_signals();
    std::atomic<int> failed{0};
    std::atomic<int> holding{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        const std::string name = dir.file("out" + std::to_string(t));
        for (int round = 0; round < 200; ++round) {
          const Output churn{kiv_output_open(name.c_str())};
          if (!churn)
            ++failed;
        }
        kivOutputFile* held = kiv_output_open(name.c_str());
        if (!held)
          ++failed;
        else
          std::fputs("partial", kiv_output_stream(held));
        ++holding;
        for (;;)
          pause(); // until the signal ends the process
      });
    while (holding < kThreads)
      std::this_thread::yield();
    if (failed != 0)
      _exit(2);
    kill(getpid(), SIGTERM);
    for (;;)
      pause();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(SIGTERM, WTERMSIG(status));
  const std::vector<std::string> left = listing(dir.path());
  EXPECT_EQ(static_cast<std::size_t>(kThreads), left.size());
  for (const std::string& name : left) {
    EXPECT_EQ(0u, name.rfind("out", 0)) << name << " left behind";
    EXPECT_EQ("old", read_text(dir.file(name)));
  }
}

// Threads that write and commit outputs at the same time each get their
// own file, whole.
TEST(OutputFileModule, ConcurrentCommitsEachLandWhole) {
  constexpr int kThreads = 8;
  TempDir dir;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const std::string name = dir.file("out" + std::to_string(t));
        const std::string text = std::to_string(t) + "/" + std::to_string(round);
        if (put(name, text) != 0)
          failures[t].push_back(error());
        else if (read_text(name) != text)
          failures[t].push_back(name + " holds " + read_text(name));
      }
    });
  for (std::thread& th : threads)
    th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(std::vector<std::string>{}, failures[t]) << "thread " << t;
  EXPECT_EQ(static_cast<std::size_t>(kThreads), listing(dir.path()).size());
}

TEST(OutputFileModule, IgnoredSignalStaysIgnored) {
  TempDir dir;
  const std::string path = dir.file("out.vsk");
  const int status = child_status([&] {
    signal(SIGHUP, SIG_IGN); // as under nohup
    kiv_output_remove_on_signals();
    kivOutputFile* out = kiv_output_open(path.c_str());
    if (!out)
      _exit(2);
    std::fputs("done after the hangup", kiv_output_stream(out));
    kill(getpid(), SIGHUP);
    const int rc = kiv_output_commit(out);
    kiv_output_close(out);
    _exit(rc == 0 ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("done after the hangup", read_text(path));
}
