// The Python objects over the library's records, shared by the files of
// the module: module.cpp defines their reading side and the calls that
// make them from files; values.cpp makes them from values, copies and
// pickles them, and paints them into images.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "python/src/library_calls.h"

namespace kivpy {

namespace py = pybind11;

struct Transform {
  int from_frame;
  int to_frame;
  py::array_t<double> matrix;
  py::array_t<double> inverse;
};

struct SourceSpace {
  SpacePtr s;
  bool write_all = true;
  std::string made_by;
  std::string mri_path; // the MRI it names, absolute; empty when none resolves
  Bounding bounding;    // of a built volume space, for its picture

  std::shared_ptr<void> owner() const { return s; }
  const kivSourceSpace& r() const { return *s; }
};

struct Volume {
  MriPtr m;
  std::shared_ptr<void> owner() const { return m; }
};

/// Runs `f` as every call into the library runs (module.cpp): the GIL
/// released, interruptible, the reports handed on as `verbose` (a
/// ReportMode, reports.h) says; a result of -1 raises with the pending
/// error.
void run_library(int verbose, const std::function<int()>& f);

/// The bindings of values.cpp, on the module's classes.
void define_values(py::module_& m);

} // namespace kivpy
