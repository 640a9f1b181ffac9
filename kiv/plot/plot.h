// The picture of a source space: what it shows, and the one call that draws it.
#pragma once

#include <string>
#include <vector>

#include "kiv/io/mri_io.h"

#include "kiv/command_line.h"
#include "kiv/plot/layout.h"
#include "kiv/plot/mri_slice.h"
#include "kiv/plot/picture.h"

/// What one picture shows: the files and the outline to draw. Lengths in metres.
/// A caller that holds the source space, the MRI or the outline already may
/// give them instead of their files (`space`, `mri`, `outline`; not owned):
/// they are checked as if read. With `space`, srcname only names it in the
/// title and the notices.
struct kivPlotRequest {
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
  const kivMRIdata* mri = nullptr;       // in place of the MRI file, where one is drawn
  const kivSurface* outline = nullptr;   // in place of the outline's file
  const kivSourceSpace* space = nullptr; // in place of the source-space file
};

/// A picture's numbers from their text, into the request's units: the
/// sphere's origin "x:y:z" and radius in millimetres, the slices per
/// orientation, the resampling ("nearest" or "trilinear"). Each is refused
/// with its message naming the range and the text. 0 or -1.
int kiv_plot_origin(const char* text, float r0[3]);
int kiv_plot_radius(const char* text, float* rad);
int kiv_plot_slices(const char* text, int* n);
int kiv_plot_resampling(const char* text, Resampling* how);

/// Reads the source space, the surface and the MRI the request asks for,
/// draws the picture and writes it to req->outname, which appears only
/// complete. Notices (an MRI that cannot be drawn, a frame without one) and
/// "Wrote NAME" are reported (err_report). 0, or -1 with the pending error and no
/// picture file written.
int kiv_plot_source_space(const kivPlotRequest* req);

/// As kiv_plot_source_space, into `out` rather than a file: the pixels of
/// the PNG picture that it writes for the same request. req->outname is
/// not used. 0 or -1 with the pending error.
int kiv_plot_pixels(const kivPlotRequest* req, kivPlotPixels* out);

/// The same steps short of the picture file: what was read, laid out as
/// the picture shows it, handed to show(scene, state), whose result is
/// returned. req->outname is not used. 0 or -1 with the pending error.
int kiv_plot_scene(const kivPlotRequest* req, int (*show)(const Scene& scene, void* state),
                   void* state);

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
Scene make_scene(const kivPlotRequest& s, const kivSourceSpace& space, const kivSurface* surf,
                 const kivMRIdata* mri, const GridPlanes* g);
