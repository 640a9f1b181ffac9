// Options of kiv_plot_source_space. Numbers are read as the tool reads
// them ("%f": "5mm" is 5), and then refused unless they are decimal, finite,
// held by a float and inside the option's range: the picture of a radius
// of 1e300 or 1e-300 would show nothing, and say nothing about why.
#include "kiv_plot_source_space/plot_args.h"

#include <cmath>
#include <cstdio>

#include "err/errors.h"
#include "kiv/command_line.h"
#include "kiv/misc.h"

namespace {

enum Opt { Version, Help, Src, Out, Mri, NoMri, Bem, Surf, Origin, Rad, Slices, Interp };

// Lengths beyond any head; the squares of their coordinates in metres still
// fit a float with room to spare.
constexpr double kMaxLengthMm = 1e6;
// A smaller sphere draws as no outline at all.
constexpr double kMinRadiusMm = 1e-3;

// In the order of the usage text.
constexpr kivOption kOptions[] = {
    {"--src", "name", Src,
     "The source-space file; its first volume (or else discrete) source space is drawn."},
    {"--out", "name", Out, "The picture: name.png, name.svg or name.pdf."},
    {"--mri", "name", Mri,
     "MRI volume to draw under the points (default: the one the source-space file names)."},
    {"--no-mri", nullptr, NoMri, "Draw no MRI."},
    {"--bem", "name", Bem, "Outline of the inner skull of this BEM file."},
    {"--surf", "name", Surf, "Outline of this Brellix surface."},
    {"--origin", "x:y:z/mm", Origin,
     "Outline of the sphere with this origin (default = %.1f:%.1f:%.1f mm)."},
    {"--rad", "rad/mm", Rad, "Outline of the sphere with this radius (default = %.1f mm)."},
    {"--slices", "n", Slices, "Slices per orientation (default = %.0f)."},
    {"--interp", "how", Interp, "MRI resampling: nearest or trilinear (default)."},
    {"--help", nullptr, Help, "print this info."},
    {"--version", nullptr, Version, "print version info."},
};

// n decimal numbers a float holds, from lo to hi.
bool read_in_range(const std::string& arg, char sep, int n, double lo, double hi, float* values) {
  kivNumber read[3];
  if (kiv_read_numbers(arg.c_str(), sep, n, read) != n)
    return false;
  for (int k = 0; k < n; ++k) {
    if (read[k].kind != kivNumberKind::Decimal || !(read[k].value >= lo && read[k].value <= hi))
      return false;
    values[k] = read[k].value;
  }
  return true;
}

int read_origin(const std::string& arg, float r0[3]) {
  float v[3];
  if (!read_in_range(arg, ':', 3, -kMaxLengthMm, kMaxLengthMm, v)) {
    err_printf_set_error("The origin must be three decimal numbers x:y:z of millimetres from "
                         "%.0f to %.0f : %s",
                         -kMaxLengthMm, kMaxLengthMm, arg.c_str());
    return -1;
  }
  for (int c = 0; c < 3; ++c)
    r0[c] = v[c] / kMmPerM;
  return 0;
}

int read_radius(const std::string& arg, float* rad) {
  float value;
  if (!read_in_range(arg, ':', 1, kMinRadiusMm, kMaxLengthMm, &value)) {
    err_printf_set_error("The radius must be a decimal number of millimetres from %g to %.0f : %s",
                         kMinRadiusMm, kMaxLengthMm, arg.c_str());
    return -1;
  }
  *rad = value / kMmPerM;
  return 0;
}

int read_slices(const std::string& arg, int* n) {
  float value;
  if (!read_in_range(arg, ':', 1, 1, kMaxSlices, &value) || value != std::floor(value)) {
    err_printf_set_error("The number of slices must be a decimal whole number from 1 to %d : %s",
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

int apply_option(int opt, const std::string& arg, PlotSettings& s) {
  switch (opt) {
  case Src:
    s.srcname = arg;
    return 0;
  case Out:
    s.outname = arg;
    return 0;
  case Mri:
    s.mriname = arg;
    return 0;
  case NoMri:
    s.no_mri = true;
    return 0;
  case Bem:
    set_surface(s, arg, "", false);
    return 0;
  case Surf:
    set_surface(s, "", arg, false);
    return 0;
  case Origin:
    set_surface(s, "", "", true);
    return read_origin(arg, s.r0);
  case Rad:
    set_surface(s, "", "", true);
    return read_radius(arg, &s.rad);
  case Slices:
    return read_slices(arg, &s.nslices);
  case Interp:
    return read_interp(arg, &s.resampling);
  case Version:
  case Help:
    break;
  }
  return 0;
}

} // namespace

// A word the program does not know stops nothing before the end, so that
// --version and --help after it still answer (the convention of the
// project's programs, README.md).
PlotArgs parse_plot_args(const std::vector<std::string>& args, PlotSettings& s) {
  const std::string* unknown = nullptr;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const kivOption* o = kiv_find_option(kOptions, args[k].c_str());
    if (!o) {
      unknown = unknown ? unknown : &args[k];
      continue;
    }
    if (o->id == Version)
      return PlotArgs::Version;
    if (o->id == Help)
      return PlotArgs::Help;
    std::string arg;
    if (!kiv_take_option_arg(*o, args, k, arg) || apply_option(o->id, arg, s) != 0)
      return PlotArgs::Failed;
  }
  if (unknown) {
    err_printf_set_error("Unrecognized argument : %s", unknown->c_str());
    return PlotArgs::Unknown;
  }
  return kiv_src_and_out_given(s.srcname.c_str(), s.outname.c_str()) ? PlotArgs::Run
                                                                     : PlotArgs::Failed;
}

void plot_usage(std::FILE* out, const char* name, const PlotSettings& s) {
  std::fprintf(out, "usage: %s --src name --out name [options]\n", name);
  std::fprintf(out, "Draw a source space over MRI slices, with the outline of its bounding "
                    "surface.\n");
  for (const kivOption& o : kOptions) {
    double shown[3] = {0, 0, 0};
    if (o.id == Origin)
      for (int c = 0; c < 3; ++c)
        shown[c] = kMmPerM * s.r0[c];
    else if (o.id == Rad)
      shown[0] = kMmPerM * s.rad;
    else if (o.id == Slices)
      shown[0] = s.nslices;
    kiv_print_option(out, o, shown);
  }
}
