// kiv_volume_source_space: parses the options, prints the settings banner,
// makes one source space (discrete, or a volume inside a BEM, Brellix or
// spherical surface), optionally attaches an MRI interpolator and writes the
// source-space file. All console output goes to stderr; the exit status is
// 0 after a completed run or --version, 1 otherwise.
#include <cstdio>
#include <new>
#include <vector>

#include "base/owned.h"
#include "base/version.h"
#include "err/errors.h"
#include "kiv/build/roads.h"
#include "kiv/geom/interpolator.h"
#include "kiv/io/mri_io.h"
#include "kiv/io/output_file.h"
#include "kiv/misc.h"
#include "kiv/space/source_space.h"
#include "kiv_volume_source_space/driver_args.h"

namespace {

constexpr int kOk = 0;
constexpr int kFail = 1;

using OwnedSpace = Owned<kivSourceSpace, kiv_free_source_space>;
using OutputFile = Owned<kivOutputFile, kiv_output_close>;
using InterpolatorPlan = Owned<kivInterpolatorPlan, kiv_free_interpolator_plan>;

void print_version(const char* name) { print_program_version(name, __DATE__, __TIME__); }

int check_unrecognized_args(const std::vector<const char*>& args) {
  if (args.empty())
    return 0;
  std::fprintf(stderr, "Unrecognized arguments : ");
  for (const char* a : args)
    std::fprintf(stderr, "%s ", a);
  std::fprintf(stderr, "\n");
  err_set_error("Check the command line.");
  return -1;
}

// The first line group matches the first name set, in the banner's order
// (which differs from the order in which a road is chosen).
void print_input_lines(const DriverSettings& s) {
  if (s.bemname) {
    std::fprintf(stderr, "BEM file              : %s\n", s.bemname.get());
  } else if (s.surfname) {
    std::fprintf(stderr, "Boundary surface file : %s\n", s.surfname.get());
  } else if (s.posname) {
    std::fprintf(stderr, "Source location file  : %s\n", s.posname.get());
    std::fprintf(stderr, "Assuming input in %s\n", s.pos_mm ? "millimeters" : "meters");
    std::fprintf(stderr, "Assuming input in %s coordinates\n", s.pos_head ? "MEG head" : "MRI");
  } else {
    std::fprintf(stderr, "Sphere                : origin at (%.1f %.1f %.1f) mm\n",
                 kMmPerM * s.r0[0], kMmPerM * s.r0[1], kMmPerM * s.r0[2]);
    std::fprintf(stderr, "              radius  : %.1f mm\n", kMmPerM * s.rad);
  }
}

void print_banner(const char* name, const DriverSettings& s, const RunPlan& run) {
  std::fprintf(stderr, "\n");
  print_version(name);
  std::fprintf(stderr, "\n");
  print_input_lines(s);
  std::fprintf(stderr, "Output file           : %s\n", run.srcname);
  if (run.road != Road::Discrete) {
    std::fprintf(stderr, "grid                  : %.1f mm\n", kMmPerM * run.grid);
    std::fprintf(stderr, "mindist               : %.1f mm\n", kMmPerM * run.mindist);
    if (run.exclude > 0.0f)
      std::fprintf(stderr, "Exclude               : %.1f mm\n", kMmPerM * run.exclude);
    if (run.mriname)
      std::fprintf(stderr, "MRI volume            : %s\n", run.mriname);
  }
  std::fprintf(stderr, "\n");
}

// The source space of the run's road; `surf` receives the bounding surface
// of a volume road so that the caller releases it.
kivSourceSpace* make_source_space(const RunPlan& run, OwnedSpace& surf) {
  if (run.road == Road::Discrete)
    return make_discrete_source_space(run.input, run.pos_mm, run.pos_head);
  surf.reset(load_bounding_surface(run));
  if (!surf)
    return nullptr;
  return make_volume_source_space(surf.get(), run.grid, run.exclude, run.mindist);
}

// Refused only here, after the discrete source space was made, so that a bad
// position file is reported first. The matrix is made while it is written.
int attach_interpolator(const RunPlan& run, kivSourceSpace* space, InterpolatorPlan& plan) {
  if (!run.mriname)
    return 0;
  if (run.road == Road::Discrete) {
    err_set_error("Cannot make an interpolator for discrete source spaces");
    return -1;
  }
  kivInterpolatorPlan* p = nullptr;
  const OutputPlan output{run.srcname, run.command, run.selected_only};
  const int rc = plan_interpolator(space, run.mriname, &p, &output);
  plan.reset(p);
  return rc;
}

// What would fail only at the end is found before the long work starts: the
// output file is prepared in its directory (a temporary name, removed again
// on failure or on a terminating signal) and the MRI volume must be one the
// reader takes and can open, with the messages the later steps would give,
// and not one whose size alone (its header) rules out any interpolator.
int prepare(const RunPlan& run, OutputFile& out) {
  out.reset(kiv_output_open(run.srcname));
  if (!out)
    return -1;
  if (run.mriname && run.road != Road::Discrete &&
      (kiv_mri_check_name(run.mriname) != 0 || check_mri_size(run.mriname) != 0))
    return -1;
  return 0;
}

// Steps after the banner. The surface and the source space are released on
// every return, before the caller prints a pending error.
int make_and_write(const RunPlan& run) {
  if (check_run(run) != 0)
    return -1;
  OutputFile out;
  if (prepare(run, out) != 0)
    return -1;
  OwnedSpace surf;
  const OwnedSpace space{make_source_space(run, surf)};
  if (!space)
    return -1;
  InterpolatorPlan interpolator;
  if (attach_interpolator(run, space.get(), interpolator) != 0)
    return -1;
  if (write_source_space_file(out.get(), space.get(), run.selected_only, run.command,
                              interpolator.get()) != 0)
    return -1;
  std::fprintf(stderr, "Wrote %s\n", run.srcname);
  return 0;
}

// The library reports its own allocation failures; this catches what a
// container inside it could not get, so that the run still ends with a
// message and status 1, its temporary file removed on the way out.
int make_and_write_guarded(const RunPlan& run) {
  try {
    return make_and_write(run);
  } catch (const std::bad_alloc&) {
    err_set_memory_error("Out of memory: the system refused a request for memory.");
    return -1;
  }
}

int fail() {
  err_print_error();
  return kFail;
}

} // namespace

int main(int argc, char** argv) {
  const char* name = argc > 0 && argv[0] ? argv[0] : "kiv_volume_source_space";
  DriverSettings s;
  s.command.reset(build_command_line(nullptr, base_name(name)));

  std::vector<const char*> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (check_args(args, s)) {
  case ArgsOutcome::Version:
    print_version(name);
    return kOk;
  case ArgsOutcome::Help:
    print_usage(stderr, name, s);
    return kFail;
  case ArgsOutcome::Failed:
    return fail();
  case ArgsOutcome::Run:
    break;
  }
  if (check_unrecognized_args(args) != 0)
    return fail();
  if (!s.srcname) {
    print_usage(stderr, name, s);
    return kFail;
  }
  const RunPlan run = plan_run(s);
  kiv_output_remove_on_signals(); // an interrupted run leaves no temporary file
  print_banner(name, s, run);
  if (make_and_write_guarded(run) != 0)
    return fail();
  return kOk;
}
