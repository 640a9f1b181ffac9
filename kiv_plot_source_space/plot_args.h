// The command line of kiv_plot_source_space, parsed apart from main so that
// it can be tested without running the program.
#pragma once

#include <string>
#include <vector>

#include "kiv/command_line.h"
#include "kiv_plot_source_space/layout.h"
#include "kiv_plot_source_space/mri_slice.h"

/// Everything the options set. Lengths in metres.
struct PlotSettings {
  std::string srcname;  // --src: the source-space file (required)
  std::string outname;  // --out: the picture (required)
  std::string mriname;  // --mri: the MRI volume; empty: the one the file names
  bool no_mri = false;  // --no-mri: draw no MRI at all
  std::string bemname;  // --bem: outline of the inner skull of a BEM file
  std::string surfname; // --surf: outline of a Brellix surface
  bool sphere = false;  // --rad or --origin: outline of the tool's sphere
  float r0[3] = {0.0f, 0.0f, 0.0f};
  float rad = kDefaultSphereRadius;
  int nslices = kDefaultSlices;
  Resampling resampling = Resampling::Trilinear;
};

enum class PlotArgs {
  Run,     // settings complete
  Version, // --version seen
  Help,    // --help seen
  Failed,  // the pending error says why
};

/// Applies the arguments after the program name from left to right; a later
/// surface option replaces an earlier one. Stops at --version, --help or
/// the first option that fails; then refuses an unknown word, and a missing
/// --src or --out.
PlotArgs parse_plot_args(const std::vector<std::string>& args, PlotSettings& s);

/// The usage text, with the current settings as the defaults shown.
void plot_usage(std::FILE* out, const char* name, const PlotSettings& s);
