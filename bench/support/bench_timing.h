// Timing helpers of the benchmarks, which report the median of several runs
// and the CPU time a busy machine does not inflate.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/child_run.h"

namespace testing_support {

/// The middle value of v (the upper middle one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty())
    return 0.0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

/// User plus system time of a getrusage or wait4 record, in seconds.
inline double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

using BenchClock = std::chrono::steady_clock;

/// Wall-clock seconds since t0.
inline double seconds_since(BenchClock::time_point t0) {
  return std::chrono::duration<double>(BenchClock::now() - t0).count();
}

/// What a benchmark's command line "[--runs N] [--keep DIR]" asks for.
struct BenchArgs {
  int runs;         // at least 1
  std::string keep; // the directory that keeps the files; empty: a temporary one
};

/// Reads argv in pairs from argv[1]; pairs of other words are passed over.
inline BenchArgs read_bench_args(int argc, char** argv, int default_runs) {
  BenchArgs a{default_runs, {}};
  for (int k = 1; k + 1 < argc; k += 2) {
    if (std::strcmp(argv[k], "--runs") == 0)
      a.runs = std::max(1, std::atoi(argv[k + 1]));
    else if (std::strcmp(argv[k], "--keep") == 0)
      a.keep = argv[k + 1];
  }
  return a;
}

} // namespace testing_support
