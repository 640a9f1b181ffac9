// The library's progress text sent to /dev/null while a figure is taken, so
// that benchmarks time the work rather than the terminal.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace testing_support {

class QuietStderr {
public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

private:
  int saved_;
};

} // namespace testing_support
