// Options of kiv_plot_source_space. Numbers must be whole words: "5mm" or
// "nan" is refused rather than read in part.
#include "kiv_plot_source_space/plot_args.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "err/errors.h"
#include "kiv/misc.h"

namespace {

enum class Opt { Version, Help, Src, Out, Mri, NoMri, Bem, Surf, Origin, Rad, Slices, Interp };

struct OptionEntry {
  std::string_view name;
  Opt opt;
  bool takes_arg;
};

constexpr std::array<OptionEntry, 12> kOptions = {{
    {"--version", Opt::Version, false},
    {"--help", Opt::Help, false},
    {"--src", Opt::Src, true},
    {"--out", Opt::Out, true},
    {"--mri", Opt::Mri, true},
    {"--no-mri", Opt::NoMri, false},
    {"--bem", Opt::Bem, true},
    {"--surf", Opt::Surf, true},
    {"--origin", Opt::Origin, true},
    {"--rad", Opt::Rad, true},
    {"--slices", Opt::Slices, true},
    {"--interp", Opt::Interp, true},
}};

const OptionEntry* find_option(std::string_view word) {
  for (const OptionEntry& o : kOptions)
    if (o.name == word)
      return &o;
  return nullptr;
}

// A finite number filling the whole of `text`.
bool whole_number(const char* text, double* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtod(text, &end);
  return end != text && *end == '\0' && errno == 0 && std::isfinite(*value);
}

int read_origin(const std::string& arg, float r0[3]) {
  float v[3];
  char extra;
  if (std::sscanf(arg.c_str(), "%f:%f:%f%c", &v[0], &v[1], &v[2], &extra) != 3 ||
      !std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) {
    err_printf_set_error("Could not interpret the origin : %s", arg.c_str());
    return -1;
  }
  for (int c = 0; c < 3; ++c)
    r0[c] = v[c] / kMmPerM;
  return 0;
}

int read_radius(const std::string& arg, float* rad) {
  double value;
  if (!whole_number(arg.c_str(), &value) || value <= 0) {
    err_printf_set_error("The radius must be a positive number of millimetres : %s", arg.c_str());
    return -1;
  }
  *rad = static_cast<float>(value) / kMmPerM;
  return 0;
}

int read_slices(const std::string& arg, int* n) {
  double value;
  if (!whole_number(arg.c_str(), &value) || value != std::floor(value) || value < 1 ||
      value > kMaxSlices) {
    err_printf_set_error("The number of slices must be a whole number from 1 to %d : %s",
                         kMaxSlices, arg.c_str());
    return -1;
  }
  *n = static_cast<int>(value);
  return 0;
}

int read_interp(const std::string& arg, Resampling* how) {
  if (arg == "nearest" || arg == "trilinear") {
    *how = arg == "nearest" ? Resampling::Nearest : Resampling::Trilinear;
    return 0;
  }
  err_printf_set_error("Unknown resampling (nearest or trilinear) : %s", arg.c_str());
  return -1;
}

void set_surface(PlotSettings& s, std::string bem, std::string surf, bool sphere) {
  s.bemname = std::move(bem);
  s.surfname = std::move(surf);
  s.sphere = sphere;
}

int apply_option(Opt opt, const std::string& arg, PlotSettings& s) {
  switch (opt) {
  case Opt::Src:
    s.srcname = arg;
    return 0;
  case Opt::Out:
    s.outname = arg;
    return 0;
  case Opt::Mri:
    s.mriname = arg;
    return 0;
  case Opt::NoMri:
    s.no_mri = true;
    return 0;
  case Opt::Bem:
    set_surface(s, arg, "", false);
    return 0;
  case Opt::Surf:
    set_surface(s, "", arg, false);
    return 0;
  case Opt::Origin:
    set_surface(s, "", "", true);
    return read_origin(arg, s.r0);
  case Opt::Rad:
    set_surface(s, "", "", true);
    return read_radius(arg, &s.rad);
  case Opt::Slices:
    return read_slices(arg, &s.nslices);
  case Opt::Interp:
    return read_interp(arg, &s.resampling);
  case Opt::Version:
  case Opt::Help:
    break;
  }
  return 0;
}

PlotArgs check_required(const PlotSettings& s) {
  if (s.srcname.empty() || s.outname.empty()) {
    err_printf_set_error("%s is required (see --help).", s.srcname.empty() ? "--src" : "--out");
    return PlotArgs::Failed;
  }
  return PlotArgs::Run;
}

} // namespace

PlotArgs parse_plot_args(const std::vector<std::string>& args, PlotSettings& s) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    const OptionEntry* o = find_option(args[k]);
    if (!o) {
      err_printf_set_error("Unrecognized argument : %s", args[k].c_str());
      return PlotArgs::Failed;
    }
    if (o->opt == Opt::Version)
      return PlotArgs::Version;
    if (o->opt == Opt::Help)
      return PlotArgs::Help;
    if (o->takes_arg && k + 1 >= args.size()) {
      err_printf_set_error("%s: argument required.", args[k].c_str());
      return PlotArgs::Failed;
    }
    const std::string arg = o->takes_arg ? args[++k] : std::string();
    if (apply_option(o->opt, arg, s) != 0)
      return PlotArgs::Failed;
  }
  return check_required(s);
}

void plot_usage(std::FILE* out, const char* name) {
  std::fprintf(out, "usage: %s --src name --out name [options]\n", name);
  std::fprintf(out, "Draw a source space over MRI slices, with the outline of its bounding "
                    "surface.\n");
  std::fprintf(out, "\t--src name        The source-space file; its first volume (or else "
                    "discrete) source space is drawn.\n");
  std::fprintf(out, "\t--out name        The picture: name.png, name.svg or name.pdf.\n");
  std::fprintf(out, "\t--mri name        MRI volume to draw under the points (default: the "
                    "one the source-space file names).\n");
  std::fprintf(out, "\t--no-mri          Draw no MRI.\n");
  std::fprintf(out, "\t--bem name        Outline of the inner skull of this BEM file.\n");
  std::fprintf(out, "\t--surf name       Outline of this Brellix surface.\n");
  std::fprintf(out, "\t--origin x:y:z/mm Outline of the sphere with this origin (default = "
                    "0.0:0.0:0.0 mm).\n");
  std::fprintf(out, "\t--rad rad/mm      Outline of the sphere with this radius (default = "
                    "90.0 mm).\n");
  std::fprintf(out, "\t--slices n        Slices per orientation (default = %d).\n", kDefaultSlices);
  std::fprintf(out, "\t--interp how      MRI resampling: nearest or trilinear (default).\n");
  std::fprintf(out, "\t--help            print this info.\n");
  std::fprintf(out, "\t--version         print version info.\n");
}
