// One run of kiv_plot_source_space after its options are parsed.
#pragma once

#include "kiv/io/mri_io.h"
#include "kiv_plot_source_space/picture.h"
#include "kiv_plot_source_space/plot_args.h"

/// Reads the source space, the surface and the MRI the settings ask for,
/// draws the picture and writes it. Notices (an MRI that cannot be drawn, a
/// frame without one) go to stderr. 0, or -1 with the pending error and no
/// picture file written.
int plot_source_space(const PlotSettings& s);

/// The source space a picture shows of a file's records: the first volume
/// one, else the first discrete one. Null with the pending error (naming
/// the file `name`) when there is neither.
const kivSourceSpace* pick_plot_space(kivSourceSpace* const* spaces, int n, const char* name);

/// 0 when `mri` (read from file `name`) can be drawn under `space`: it has
/// a voxel geometry and a frame, it is the MRI the space describes where
/// the space names one, and some point in use lies inside it. Else -1
/// with the pending error.
int check_plot_mri(const kivMRIdata& mri, const kivSourceSpace& space, const char* name);

/// Everything the picture shows of what was read: the layout, the MRI's
/// frame and grey window (mri may be null), the outline (surf may be null)
/// and the title. `g` is the grid of a volume source space, null for a
/// discrete one. The scene points into its arguments.
Scene make_scene(const PlotSettings& s, const kivSourceSpace& space, const kivSurface* surf,
                 const kivMRIdata* mri, const GridPlanes* g);
