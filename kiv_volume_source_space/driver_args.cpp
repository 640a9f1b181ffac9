// Command-line options of kiv_volume_source_space. Values in millimetres on
// the command line are kept in metres.
#include "kiv_volume_source_space/driver_args.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "err/errors.h"
#include "kiv/misc.h"
#include "kiv_volume_source_space/roads.h"

namespace {

enum class Opt {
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

struct OptionEntry {
  std::string_view name;
  Opt opt;
  bool takes_arg;
};

constexpr std::array<OptionEntry, 15> kOptions = {{
    {"--version", Opt::Version, false},
    {"--help", Opt::Help, false},
    {"--bem", Opt::Bem, true},
    {"--surf", Opt::Surf, true},
    {"--origin", Opt::Origin, true},
    {"--rad", Opt::Rad, true},
    {"--pos", Opt::Pos, true},
    {"--meters", Opt::Meters, false},
    {"--head", Opt::Head, false},
    {"--src", Opt::Src, true},
    {"--mri", Opt::Mri, true},
    {"--mindist", Opt::Mindist, true},
    {"--exclude", Opt::Exclude, true},
    {"--grid", Opt::Grid, true},
    {"--all", Opt::All, false},
}};

const OptionEntry* find_option(const char* word) {
  for (const OptionEntry& o : kOptions)
    if (o.name == word)
      return &o;
  return nullptr;
}

void append_command(DriverSettings& s, const char* item) {
  s.command.reset(build_command_line(s.command.release(), item));
}

// A distance in mm; values <= 0 become 0 (a grid spacing of 0 is refused
// with the run, where the road is known). nan, inf and values beyond the
// float range are not numbers of any use here.
int read_distance(const char* arg, float* dest) {
  float value;
  if (std::sscanf(arg, "%f", &value) != 1 || !std::isfinite(value)) {
    err_set_error("Could not interpret the distance.");
    return -1;
  }
  *dest = value <= 0.0f ? 0.0f : value / kMmPerM;
  return 0;
}

int read_origin(const char* arg, float r0[3]) {
  float x, y, z;
  if (std::sscanf(arg, "%f:%f:%f", &x, &y, &z) != 3 || !std::isfinite(x) || !std::isfinite(y) ||
      !std::isfinite(z)) {
    err_set_error("Could not interpret the origin.");
    return -1;
  }
  r0[0] = x / kMmPerM;
  r0[1] = y / kMmPerM;
  r0[2] = z / kMmPerM;
  return 0;
}

int read_radius(const char* arg, float* rad) {
  float value;
  if (std::sscanf(arg, "%g", &value) != 1 || !std::isfinite(value)) {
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
int apply_option(Opt opt, const char* arg, DriverSettings& s) {
  switch (opt) {
  case Opt::Bem:
    s.bemname.reset(kiv_strdup(arg));
    s.surfname.reset();
    return 0;
  case Opt::Surf:
    s.surfname.reset(kiv_strdup(arg));
    s.bemname.reset();
    return 0;
  case Opt::Origin:
    return read_origin(arg, s.r0);
  case Opt::Rad:
    return read_radius(arg, &s.rad);
  case Opt::Pos:
    s.posname.reset(kiv_strdup(arg));
    s.surfname.reset();
    s.bemname.reset();
    s.mriname.reset();
    return 0;
  case Opt::Meters:
    s.pos_mm = 0;
    return 0;
  case Opt::Head:
    s.pos_head = 1;
    return 0;
  case Opt::Src:
    s.srcname.reset(kiv_strdup(arg));
    return 0;
  case Opt::Mri:
    s.mriname.reset(kiv_strdup(arg));
    return 0;
  case Opt::Mindist:
    return read_distance(arg, &s.mindist);
  case Opt::Exclude:
    return read_distance(arg, &s.exclude);
  case Opt::Grid:
    return read_distance(arg, &s.grid);
  case Opt::All:
    s.selected_only = 0;
    return 0;
  case Opt::Version:
  case Opt::Help:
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

ArgsOutcome check_args(std::vector<const char*>& args, DriverSettings& s) {
  std::size_t k = 0;
  while (k < args.size()) {
    const OptionEntry* o = find_option(args[k]);
    if (!o) {
      ++k; // left for check_unrecognized_args
      continue;
    }
    if (o->opt == Opt::Version)
      return ArgsOutcome::Version;
    if (o->opt == Opt::Help)
      return ArgsOutcome::Help;
    const char* arg = nullptr;
    if (o->takes_arg) {
      if (k + 1 >= args.size()) {
        err_printf_set_error("%s: argument required.", args[k]);
        return ArgsOutcome::Failed;
      }
      arg = args[k + 1]; // taken even when it looks like an option
    }
    if (apply_option(o->opt, arg, s) != 0)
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
