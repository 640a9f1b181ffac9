// The command line of kiv_plot_source_space, parsed apart from main so that
// it can be tested without running the program.
#pragma once

#include <string>
#include <vector>

#include "kiv/command_line.h"
#include "kiv/plot/plot.h"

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
PlotArgs parse_plot_args(const std::vector<std::string>& args, kivPlotRequest& s);

/// The usage text, with the current settings as the defaults shown.
void plot_usage(std::FILE* out, const char* name, const kivPlotRequest& s);
