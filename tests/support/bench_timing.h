// Timing helpers of the benchmarks, which report the median of several runs
// and the CPU time a busy machine does not inflate.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <vector>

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

} // namespace testing_support
