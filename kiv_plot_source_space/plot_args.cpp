// Options of kiv_plot_source_space. Numbers are read and refused by the
// library's readers of a picture's numbers (kiv/plot/plot.h).
#include "kiv_plot_source_space/plot_args.h"

#include <cmath>
#include <cstdio>

#include "err/errors.h"
#include "kiv/command_line.h"
#include "kiv/misc.h"

namespace {

// Version and Help are answered by parse_plot_args before apply_option is reached; apply_option
// only returns 0 for them.
enum Opt { Version, Help, Src, Out, Mri, NoMri, Bem, Surf, Origin, Rad, Slices, Interp };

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

// The three outlines exclude one another: every surface option clears the other two, so the last
// one given decides what is drawn (--bem then --origin leaves bemname empty and sphere true).
void set_surface(kivPlotRequest& s, std::string bem, std::string surf, bool sphere) {
  s.bemname = std::move(bem);
  s.surfname = std::move(surf);
  s.sphere = sphere;
}

int apply_option(int opt, const std::string& arg, kivPlotRequest& s) {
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
    // The sphere is chosen even if reading the origin fails, which is harmless because the failure
    // ends the parse; the millimetres typed are stored in metres ("1:-2:3.5" becomes 0.001,
    // -0.002, 0.0035).
    return kiv_plot_origin(arg.c_str(), s.r0);
  case Rad:
    set_surface(s, "", "", true);
    return kiv_plot_radius(arg.c_str(), &s.rad);
  case Slices:
    // --slices and --interp leave the surface choice alone.
    return kiv_plot_slices(arg.c_str(), &s.nslices);
  case Interp:
    return kiv_plot_resampling(arg.c_str(), &s.resampling);
  case Version:
  case Help:
    break;
  }
  return 0;
}

} // namespace

// A word the program does not know stops nothing before the end, so that
// --version and --help after it still answer, as in every program of the
// project.
PlotArgs parse_plot_args(const std::vector<std::string>& args, kivPlotRequest& s) {
  const std::string* unknown = nullptr;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const kivOption* o = kiv_find_option(kOptions, args[k].c_str());
    if (!o) {
      // Only the first unknown word is kept for the message, and the scan goes on so that a later
      // --version or --help still answers; an option that fails earlier ends the parse first.
      unknown = unknown ? unknown : &args[k];
      continue;
    }
    if (o->id == Version)
      return PlotArgs::Version;
    if (o->id == Help)
      return PlotArgs::Help;
    std::string arg;
    // A missing argument or a value its reader refuses ends the parse, with the error those
    // functions set (for example "--src: argument required.").
    if (!kiv_take_option_arg(*o, args, k, arg) || apply_option(o->id, arg, s) != 0)
      return PlotArgs::Failed;
  }
  // Unknown words are reported only after every known option was applied without failure.
  if (unknown) {
    err_printf_set_error("Unrecognized argument : %s", unknown->c_str());
    return PlotArgs::Failed;
  }
  // kiv_src_and_out_given sets the "--src is required" or "--out is required" error when either
  // name is empty.
  return kiv_src_and_out_given(s.srcname.c_str(), s.outname.c_str()) ? PlotArgs::Run
                                                                     : PlotArgs::Failed;
}

// The defaults shown are read from `s`, so a caller that applied options first would show those
// values instead.
void plot_usage(std::FILE* out, const char* name, const kivPlotRequest& s) {
  std::fprintf(out, "usage: %s --src name --out name [options]\n", name);
  std::fprintf(out, "Draw a source space over MRI slices, with the outline of its bounding "
                    "surface.\n");
  for (const kivOption& o : kOptions) {
    double shown[3] = {0, 0, 0};
    // Only --origin, --rad and --slices have a number in their help text; the zeros passed for the
    // other options are never printed. Origin and radius are kept in metres and shown in
    // millimetres, hence kMmPerM.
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
