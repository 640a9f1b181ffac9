// The library's reports and failures on their way into Python: reports as
// lines for the package's logger, failures as exceptions of the class that
// their kind says.
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "err/errors.h"

namespace kivpy {

/// What a call hands on of its reports: its warnings only, or everything
/// for the logger to choose from, or everything with progress forced
/// through whatever the logger's level (the package's verbose=True).
enum ReportMode { kReportWarnings = 0, kReportAll = 1, kReportForced = 2 };

/// The calling thread's reports for the length of one call, gathered into
/// lines (without their newline) and handed to the reporter as
/// (level, line, forced): 0 for progress, 1 for warnings. A piece of a line
/// is handed on when a report of the other level comes, and what is left
/// when the call ends.
class CallReports {
public:
  explicit CallReports(int mode);
  ~CallReports();
  CallReports(const CallReports&) = delete;
  CallReports& operator=(const CallReports&) = delete;

private:
  static void receive(void* self, errReportLevel level, const char* text);
  void hand_on();

  int mode_;
  errReceiver was_;
  std::mutex lock_; // the library's worker threads report here too
  std::string line_;
  errReportLevel level_ = ERR_INFO;
};

/// Sets the callable (level, text, forced) that reports go to; returns the
/// previous one.
pybind11::object set_reporter(pybind11::object f);

/// A failure of the library: its pending message, kind, and for a system
/// error on a file the errno and the file's name.
class Failure : public std::runtime_error {
public:
  Failure(const std::string& what, errKind kind, int errnum = 0, std::string filename = {})
      : std::runtime_error(what), kind_(kind), errno_(errnum), filename_(std::move(filename)) {}
  errKind kind() const { return kind_; }
  int errnum() const { return errno_; }
  const std::string& filename() const { return filename_; }

private:
  errKind kind_;
  int errno_;
  std::string filename_;
};

/// The calling thread's pending error, taken.
Failure take_pending_error();

/// File names and messages may hold any bytes: they become str the way the
/// interpreter decodes file names.
pybind11::str fs_str(const char* s);

/// Defines KivError and its subclasses in `m` and raises them for Failure.
void define_exceptions(pybind11::module_& m);

} // namespace kivpy
