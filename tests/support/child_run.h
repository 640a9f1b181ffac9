// A child process run and measured by itself: its status, its times and its
// peak memory, for the tests that check a program's memory and for the
// benchmarks.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

/// One child process measured by itself.
struct ChildRun {
  int status = -1;     // exit status; -1 when it could not start or was killed
  double wall = 0;     // seconds
  double cpu = 0;      // user + system seconds
  double peak_mib = 0; // its peak resident memory
};

/// Runs `program` with `args`, stderr (and stdout unless keep_stdout) sent
/// to the file `log`; its rusage gives the child's own peak memory.
ChildRun spawn_and_measure(const std::string& program, const std::vector<std::string>& args,
                           const std::string& log, bool keep_stdout = false);

} // namespace testing_support
