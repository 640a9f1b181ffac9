// kiv_volume_source_space: parses the options, prints the settings banner,
// makes one source space (discrete, or a volume inside a BEM, Brellix or
// spherical surface), optionally attaches an MRI interpolator and writes the
// source-space file. All console output goes to stderr; the exit status is
// 0 after a completed run or --version, 1 otherwise.
#include <cstdio>
#include <vector>

#include "base/version.h"
#include "err/errors.h"
#include "kiv/build/build.h"
#include "kiv/io/output_file.h"
#include "kiv/misc.h"
#include "kiv_volume_source_space/driver_args.h"

namespace {

constexpr int kOk = 0;
constexpr int kFail = 1;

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
  if (s.segname && !s.bemname && !s.surfname && !s.posname) {
    std::fprintf(stderr, "Bounding surface      : none; the grid covers the chosen labels and "
                         "skips the inside test\n");
  } else if (s.bemname) {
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

void print_banner(const char* name, const DriverSettings& s, const kivBuildRequest& run) {
  std::fprintf(stderr, "\n");
  print_version(name);
  std::fprintf(stderr, "\n");
  print_input_lines(s);
  std::fprintf(stderr, "Output file           : %s\n", run.srcname);
  if (!run.posname) {
    std::fprintf(stderr, "grid                  : %.1f mm\n", kMmPerM * run.grid);
    // Without a surface there is nothing to measure a distance from.
    const bool surface = !run.segname || run.bemname || run.surfname;
    if (surface)
      std::fprintf(stderr, "mindist               : %.1f mm\n", kMmPerM * run.mindist);
    // The default measure (to the nearest vertex) keeps the banner it always had.
    if (surface && run.mindist_to == KIV_MINDIST_TO_SURFACE)
      std::fprintf(stderr, "mindist measured to   : the surface's triangles\n");
    if (surface && run.exclude > 0.0f)
      std::fprintf(stderr, "Exclude               : %.1f mm\n", kMmPerM * run.exclude);
    if (run.mriname)
      std::fprintf(stderr, "MRI volume            : %s\n", run.mriname);
    if (run.segname) {
      std::fprintf(stderr, "Segmentation          : %s\n", run.segname);
      std::fprintf(stderr, "Labels                : %s\n", run.labels ? run.labels : "");
      if (run.lutname)
        std::fprintf(stderr, "Label table           : %s\n", run.lutname);
    }
    if (run.mni_xfm)
      std::fprintf(stderr, "MNI transform         : %s\n", run.mni_xfm);
  }
  std::fprintf(stderr, "\n");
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
  const kivBuildRequest run = build_request(s);
  kiv_output_remove_on_signals(); // an interrupted run leaves no temporary file
  print_banner(name, s, run);
  if (kiv_build_source_space(&run) != 0)
    return fail();
  return kOk;
}
