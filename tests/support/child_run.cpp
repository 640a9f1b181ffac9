// Child processes measured one at a time.
#include "tests/support/child_run.h"

#include <sys/resource.h>

#include <chrono>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is the calling process's environment; posix_spawn passes it on so the child sees the
// same variables.
extern char** environ;

namespace testing_support {

// Spawns the program directly, with no shell, and waits for that one child only, so the rusage
// from wait4 describes the child alone; if the spawn fails, the returned ChildRun keeps its
// defaults.
ChildRun spawn_and_measure(const std::string& program, const std::vector<std::string>& args,
                           const std::string& log, bool keep_stdout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in order: the log is opened on stderr first, so the later dup2 copies that
  // descriptor onto stdout and both streams share one file.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!keep_stdout)
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // argv needs mutable char pointers, so they point into local copies that live until the spawn
  // returns.
  std::vector<std::string> copy = args;
  std::string argv0 = program;
  std::vector<char*> argv{argv0.data()};
  for (std::string& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  ChildRun run;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return run;
  int wstatus = 0;
  rusage usage{};
  wait4(pid, &wstatus, 0, &usage);
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // A child ended by a signal reports -1.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // On Linux ru_maxrss counts kibibytes, hence the division by 1024 for MiB.
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

} // namespace testing_support
