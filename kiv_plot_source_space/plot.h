// One run of kiv_plot_source_space after its options are parsed.
#pragma once

#include "kiv_plot_source_space/plot_args.h"

/// Reads the source space, the surface and the MRI the settings ask for,
/// draws the picture and writes it. Notices (an MRI that cannot be drawn, a
/// frame without one) go to stderr. 0, or -1 with the pending error and no
/// picture file written.
int plot_source_space(const PlotSettings& s);
