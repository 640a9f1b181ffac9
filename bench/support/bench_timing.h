// Timing helpers of the benchmarks, which report the median of several runs
// and the CPU time a busy machine does not inflate, and the figures their
// Python scripts print.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/support.h"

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

/// Wall-clock and CPU seconds of a run, or the medians of several.
struct BenchFigure {
  double wall = 0;
  double cpu = 0;
};

/// The median wall clock and the median CPU time, each on its own.
inline BenchFigure medians(const std::vector<BenchFigure>& runs) {
  std::vector<double> wall, cpu;
  for (const BenchFigure& f : runs) {
    wall.push_back(f.wall);
    cpu.push_back(f.cpu);
  }
  return {median(wall), median(cpu)};
}

/// The figures a Python benchmark script prints, "NAME WALL CPU" a line:
/// `python` runs `script` (under the source tree's bench/) with `args`, the
/// build tree's package at `package_dir`. A failing script ends the benchmark.
inline std::map<std::string, BenchFigure> python_figures(const char* python,
                                                         const char* package_dir,
                                                         const std::string& script,
                                                         const std::vector<std::string>& args) {
  RunOptions opts;
  opts.env["PYTHONPATH"] = package_dir;
  opts.env["KIV_ROOT"] = build_root();
  std::vector<std::string> all = {std::string(KIV_SOURCE_ROOT) + "/bench/" + script};
  all.insert(all.end(), args.begin(), args.end());
  const RunResult r = run_program(python, all, opts);
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed:\n%s", script.c_str(), r.err.c_str());
    std::exit(1);
  }
  std::map<std::string, BenchFigure> out;
  std::istringstream lines(r.out);
  std::string name;
  BenchFigure f;
  while (lines >> name >> f.wall >> f.cpu)
    out[name] = f;
  return out;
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
