// Command-line options of kiv_volume_source_space. Values in millimetres on
// the command line are kept in metres.
#include "kiv_volume_source_space/driver_args.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "err/errors.h"
#include "kiv/build/roads.h"
#include "kiv/command_line.h"
#include "kiv/misc.h"

namespace {

enum Opt {
  Version,
  Help,
  Bem,
  Surf,
  Origin,
  Rad,
  Pos,
  Meters,
  Head,
  Src,
  Mri,
  Mindist,
  Exclude,
  Grid,
  All
};

// In the order of the usage text.
constexpr kivOption kOptions[] = {
    {"--bem", "name", Bem, "The BEM file file specifying the inner skull surface."},
    {"--surf", "name", Surf,
     "A Brellix surface file specifying the boundary of the source volume.\n"
     "In the absense of one of the above, a spherical source space will be created."},
    {"--origin", "x:y:z/mm", Origin,
     "use a sphere with this origin given MRI coordinates\n(default = %.1f:%.1f:%.1f mm)"},
    {"--rad", "rad/mm", Rad, "use a sphere with this radius (default = %.1f mm)"},
    {"--grid", "dist/mm", Grid, "Source space grid spacing (default = %6.1f mm).", 9},
    {"--mindist", "dist/mm", Mindist,
     "Exclude points which are closer than this distance from the bounding surface  "
     "(default = %6.1f mm)."},
    {"--exclude", "dist/mm", Exclude,
     "Exclude points which are closer than this distance from the center of mass of the "
     "bounding surface."},
    {"--mri", "name", Mri,
     "MRI volume (vxm, vxz, nii or nii.gz) to create the interpolation matrix."},
    {"--pos", "name", Pos,
     "Make a source space with these source locations (given in MRI coordinates)\n"
     "With this option, all of the previous options will be ignored"},
    {"--meters", nullptr, Meters,
     "coordinates specified in meters instead of millimeters in the above file"},
    {"--head", nullptr, Head, "coordinates are specified in head instead of MRI coordinates"},
    {"--all", nullptr, All,
     "Write all vertices into the output file instead of the used ones only."},
    {"--src", "name", Src, "The output source space file."},
    {"--help", nullptr, Help, "print this info."},
    {"--version", nullptr, Version, "print version info."},
};

void append_command(DriverSettings& s, const char* item) {
  s.command.reset(build_command_line(s.command.release(), item));
}

// What the tool has always taken: anything "%f" reads to a finite value.
// "5mm" is 5, "0x10" is 16, and 1e-300 is 0.
bool read_finite(const char* arg, int n, float* values) {
  kivNumber read[3];
  if (kiv_read_numbers(arg, ':', n, read) != n)
    return false;
  for (int k = 0; k < n; ++k) {
    if (!std::isfinite(read[k].value))
      return false;
    values[k] = read[k].value;
  }
  return true;
}

// A distance in mm; values <= 0 become 0 (a grid spacing of 0 is refused
// with the run, where the road is known).
int read_distance(const char* arg, float* dest) {
  float value;
  if (!read_finite(arg, 1, &value)) {
    err_set_error("Could not interpret the distance.");
    return -1;
  }
  *dest = value <= 0.0f ? 0.0f : value / kMmPerM;
  return 0;
}

int read_origin(const char* arg, float r0[3]) {
  float v[3];
  if (!read_finite(arg, 3, v)) {
    err_set_error("Could not interpret the origin.");
    return -1;
  }
  for (int c = 0; c < 3; ++c)
    r0[c] = v[c] / kMmPerM;
  return 0;
}

int read_radius(const char* arg, float* rad) {
  float value;
  if (!read_finite(arg, 1, &value)) {
    err_printf_set_error("Incomprehensible radius : %s", arg);
    return -1;
  }
  if (value <= 0.0f) {
    err_set_error("Radius must be positive");
    return -1;
  }
  *rad = value / kMmPerM;
  return 0;
}

// Applies one option with its argument (null for options without one).
int apply_option(int opt, const char* arg, DriverSettings& s) {
  switch (opt) {
  case Bem:
    s.bemname.reset(kiv_strdup(arg));
    s.surfname.reset();
    return 0;
  case Surf:
    s.surfname.reset(kiv_strdup(arg));
    s.bemname.reset();
    return 0;
  case Origin:
    return read_origin(arg, s.r0);
  case Rad:
    return read_radius(arg, &s.rad);
  case Pos:
    s.posname.reset(kiv_strdup(arg));
    s.surfname.reset();
    s.bemname.reset();
    s.mriname.reset();
    return 0;
  case Meters:
    s.pos_mm = 0;
    return 0;
  case Head:
    s.pos_head = 1;
    return 0;
  case Src:
    s.srcname.reset(kiv_strdup(arg));
    return 0;
  case Mri:
    s.mriname.reset(kiv_strdup(arg));
    return 0;
  case Mindist:
    return read_distance(arg, &s.mindist);
  case Exclude:
    return read_distance(arg, &s.exclude);
  case Grid:
    return read_distance(arg, &s.grid);
  case All:
    s.selected_only = 0;
    return 0;
  case Version:
  case Help:
    break;
  }
  return 0;
}

} // namespace

char* build_command_line(char* old, const char* new_item) {
  if (!new_item || !*new_item)
    return old;
  if (!old)
    return kiv_strdup(new_item);
  const std::size_t old_len = std::strlen(old);
  const std::size_t new_len = std::strlen(new_item);
  auto* grown = static_cast<char*>(std::realloc(old, old_len + 1 + new_len + 1));
  if (!grown)
    return old; // keep what was recorded rather than lose it
  grown[old_len] = ' ';
  std::memcpy(grown + old_len + 1, new_item, new_len + 1);
  return grown;
}

void print_usage(std::FILE* out, const char* name, const DriverSettings& s) {
  std::fprintf(out, "usage: %s [options]\n", name);
  std::fprintf(out, "Create a volume source space.\n");
  for (const kivOption& o : kOptions) {
    double shown[3] = {0, 0, 0};
    switch (o.id) {
    case Origin:
      for (int c = 0; c < 3; ++c)
        shown[c] = kMmPerM * s.r0[c];
      break;
    case Rad:
      shown[0] = kMmPerM * s.rad;
      break;
    case Grid:
      shown[0] = kMmPerM * s.grid;
      break;
    case Mindist:
      shown[0] = kMmPerM * s.mindist;
      break;
    default:
      break;
    }
    kiv_print_option(out, o, shown);
  }
  std::fprintf(out, "\n");
}

ArgsOutcome check_args(std::vector<const char*>& args, DriverSettings& s) {
  std::size_t k = 0;
  while (k < args.size()) {
    const kivOption* o = kiv_find_option(kOptions, args[k]);
    if (!o) {
      ++k; // left for check_unrecognized_args
      continue;
    }
    if (o->id == Version)
      return ArgsOutcome::Version;
    if (o->id == Help)
      return ArgsOutcome::Help;
    const char* arg = nullptr;
    if (o->arg) {
      if (k + 1 >= args.size()) {
        err_printf_set_error("%s: argument required.", args[k]);
        return ArgsOutcome::Failed;
      }
      arg = args[k + 1]; // taken even when it looks like an option
    }
    if (apply_option(o->id, arg, s) != 0)
      return ArgsOutcome::Failed;
    append_command(s, args[k]);
    append_command(s, arg);
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(k),
               args.begin() + static_cast<std::ptrdiff_t>(k + (arg ? 2 : 1)));
  }
  return ArgsOutcome::Run;
}

namespace {

// The road in the order of precedence of the options, which differs from the
// order of the banner's lines: a position file wins over everything.
Road choose_road(const DriverSettings& s) {
  if (s.posname)
    return Road::Discrete;
  if (s.bemname)
    return Road::Bem;
  if (s.surfname)
    return Road::Surface;
  return Road::Sphere;
}

const char* road_input(Road road, const DriverSettings& s) {
  switch (road) {
  case Road::Discrete:
    return s.posname.get();
  case Road::Bem:
    return s.bemname.get();
  case Road::Surface:
    return s.surfname.get();
  case Road::Sphere:
    break;
  }
  return nullptr;
}

} // namespace

RunPlan plan_run(const DriverSettings& s) {
  RunPlan run;
  run.road = choose_road(s);
  run.input = road_input(run.road, s);
  run.mriname = s.mriname.get();
  run.srcname = s.srcname.get();
  run.command = s.command.get();
  for (int c = 0; c < 3; ++c)
    run.r0[c] = s.r0[c];
  run.rad = s.rad;
  run.grid = s.grid;
  run.mindist = s.mindist;
  run.exclude = s.exclude;
  run.pos_mm = s.pos_mm;
  run.pos_head = s.pos_head;
  // A discrete source space and one with an interpolator keep every point:
  // the interpolator's columns number all grid points.
  run.selected_only = s.selected_only && run.road != Road::Discrete && !run.mriname;
  return run;
}

int check_run(const RunPlan& run) {
  if (run.road == Road::Discrete)
    return 0;
  return check_grid_spacing(run.grid);
}
