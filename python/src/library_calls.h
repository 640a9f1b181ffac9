// Every call of the Python package into the library, in one place, in the
// library's own terms: handles, 0/-1 and null with the pending error. The
// binding (module.cpp) deals only with Python; these deal only with the
// library, so that a change of the library's interface is met here alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kiv/io/mri_io.h"
#include "kiv/plot/plot.h"
#include "kiv/space/source_space.h"

namespace kivpy {

using SpacePtr = std::shared_ptr<kivSourceSpace>;
using MriPtr = std::shared_ptr<kivMRIdata>;

/// Every source space of a .vsk file; without `interpolator` the
/// interpolators are left out. `mri_paths` gets, for each, the absolute
/// name of the MRI it names: as written when that resolves from the
/// working directory, else beside the file; empty, after a warning, when
/// neither does (or when it names none). 0 or -1.
int read_source_spaces(const std::string& name, bool interpolator, std::vector<SpacePtr>& out,
                       std::vector<std::string>* mri_paths);

/// What a built volume space was bounded by, kept for its picture:
/// absolute file names, or the sphere (metres), or nothing.
struct Bounding {
  std::string bem, surf;
  bool sphere = false;
  float r0[3] = {0, 0, 0};
  float rad = 0;
};

/// An optional name for the library: null when empty.
inline const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

/// `name` made absolute from the working directory, as it is now.
std::string absolute_path(const std::string& name);

/// A number given in Python (a double) as the float that the tool makes of
/// its shortest decimal text; `text` gets that text when the float is not
/// finite (for the message), else is left alone.
float tool_float(double v, std::string* text);

/// What a volume source space is made from, in the package's terms:
/// millimetres as doubles, file names or empty.
/// `origin_given` and `radius_given` tell the caller's numbers from the
/// defaults, for the warning that a surface road ignores them.
struct VolumeArgs {
  std::string bem, surf, mri;
  std::string seg, labels, lut; // segmentation labels: file, comma-separated list, table
  std::string mni_xfm;          // MNI transform file, "auto", or empty
  double origin_mm[3] = {0, 0, 0};
  double radius_mm = 0, grid_mm = 0, mindist_mm = 0, exclude_mm = 0;
  bool all = false;
  bool origin_given = false, radius_given = false;
  bool template_grid = false;
  std::vector<double> template_box_mm; // 6 values, or empty: the default box
  std::string mindist_to = "vertices"; // what mindist is measured to, as --mindist-to
};

/// A volume source space made as the tool makes it for the same numbers,
/// with the tool's messages for bad ones. `write_all` gets the form the
/// tool would write it in, `bounding` its bounding surface. Warns of
/// numbers that look like metres, of options the road ignores and of a
/// space without points in use. Null with the pending error.
SpacePtr build_volume(const VolumeArgs& a, bool* write_all, Bounding* bounding);

/// A discrete source space from `n` rows of `per_row` (3 or 6) numbers:
/// positions, then orientations; or, with `posname`, from that file.
/// Warns when the positions' size says the other unit was meant. Null with
/// the pending error.
SpacePtr build_discrete(const char* posname, const double* rows, int n, int per_row, bool meters,
                        bool head, bool* write_all);

/// Writes the source spaces to `name` as the tool writes its output: through
/// a temporary file renamed over `name` once the environment record, with
/// `command` as its command line, is in. The records are only read. 0 or -1.
int write_source_spaces(const std::string& name, const std::vector<kivSourceSpace*>& spaces,
                        bool write_all, const std::string& command);

/// A .vxm, .vxz, .nii or .nii.gz volume, frames as the reader's `frame`
/// selects. Null with the pending error.
MriPtr read_volume(const std::string& name, int frame);

/// Surface `id` of a BEM file (triangles, and normals when the file has
/// none); `sigma` gets its conductivity or -1. Null with the pending error.
SpacePtr read_bem_surface(const std::string& name, int id, float* sigma);

/// A Brellix surface with its full geometry. Null with the pending error.
SpacePtr read_brellix_surface(const std::string& name);

/// What a picture is drawn from, in the package's terms: file names or
/// empty; the numbers as the text Python shows them, or empty for the
/// default.
/// The source space and the MRI may be records in memory instead (`space`,
/// with `src` naming it in the title; `volume`), and the outline a
/// built space's `bounding`.
struct PlotArgs {
  std::string src, out, mri, bem, surf;
  bool no_mri = false;
  std::string origin_mm, radius_mm, slices, interp;
  const kivSourceSpace* space = nullptr;
  const kivMRIdata* volume = nullptr;
  const Bounding* bounding = nullptr;
};

/// Draws the picture that kiv_plot_source_space draws for the same
/// arguments, with its messages for bad ones, into the file `out`, or
/// with an empty `out` into `pixels` (rows of RGBA). Warns of an outline
/// option that another replaces. 0 or -1.
int plot_source_space(const PlotArgs& a, kivPlotPixels* pixels);

} // namespace kivpy
