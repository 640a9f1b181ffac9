// The front door for making a source space: one request record and the
// entry points that carry it out in one fixed order. The programs read
// their words into a request; the Python package fills one from its
// arguments. Neither repeats the order of the steps.
#pragma once

#include <vector>

#include "kiv/command_line.h"
#include "kiv/geom/filter.h"
#include "kiv/space/source_space.h"

/// One source space to make. Lengths in metres; names are file names, not
/// options. The road: positions (an array, or a position file read into
/// one) make a discrete source space; else a grid fills the inner skull of
/// `bemname`, else the Brellix surface `surfname`, else the sphere of
/// radius `rad` around r0.
struct kivBuildRequest {
  const char* bemname = nullptr;  // BEM file whose inner skull bounds the grid
  const char* surfname = nullptr; // Brellix surface bounding the grid
  float r0[3] = {0.0f, 0.0f, 0.0f};
  float rad = kDefaultSphereRadius;
  float grid = kDefaultGridSpacing;
  float mindist = kDefaultMinDistance; // least distance of a point from the surface
  float exclude = 0.0f;                // radius around the centre of mass left empty
  const char* mriname = nullptr;       // MRI volume for the interpolator; null: none

  // The discrete road: `npositions` rows of x y z in `positions`, with
  // unit-free orientations (n x 3, normalised) or null for +z; or, when
  // `posname` is set, the position file read into such arrays at the run's
  // step. Values in millimetres (pos_mm) or metres, in head (pos_head) or
  // MRI coordinates.
  const char* posname = nullptr;
  const float* positions = nullptr;
  const float* orientations = nullptr;
  int npositions = 0;
  int pos_mm = 1;
  int pos_head = 0;

  // Deep sources: keep only the grid points whose voxel of the
  // segmentation `segname` holds one of `labels` (comma-separated numbers,
  // or names through the label table `lutname`). Without a bounding
  // surface the grid covers the chosen labels' extent.
  const char* segname = nullptr;
  const char* labels = nullptr;
  const char* lutname = nullptr;
  int mindist_to = KIV_MINDIST_TO_VERTICES; // what `mindist` is measured to
  // Template space: the subject's scanner RAS -> MNI transform file (or
  // "auto": the one the --mri volume names). With `template_grid`, the grid
  // is laid in MNI space over `template_box` (x0 x1 y0 y1 z0 z1, metres).
  const char* mni_xfm = nullptr;
  int template_grid = 0;
  float template_box[6] = {kDefaultTemplateBox[0], kDefaultTemplateBox[1], kDefaultTemplateBox[2],
                           kDefaultTemplateBox[3], kDefaultTemplateBox[4], kDefaultTemplateBox[5]};
  int write_all = 0;             // write all points with their flags (else those in use)
  const char* srcname = nullptr; // the output file (kiv_build_source_space)
  const char* command = nullptr; // the command line the environment record keeps
};

/// Makes the source space of `req` and writes it with its environment
/// record to req->srcname, which appears only complete; an interpolator is
/// made into the file as it is written, never whole in memory. Reports
/// progress and "Wrote NAME" (err_report). 0, or -1 with the pending error.
int kiv_build_source_space(const kivBuildRequest* req);

/// The same steps up to the finished record, with the interpolator made
/// whole in memory; nothing is written. A new record, or null with the
/// pending error.
kivSourceSpace* kiv_make_source_space(const kivBuildRequest* req);

/// Whether the source space of `req` is written with all its points: when
/// asked, on the discrete road, and with an interpolator (whose columns
/// number all grid points).
int kiv_build_writes_all(const kivBuildRequest* req);

/// The numbers of a position file, as kiv_build_source_space reads it.
struct kivPositionArrays {
  std::vector<float> positions;    // n x 3
  std::vector<float> orientations; // n x 3, or empty
  int n = 0;
};

/// Reads the position file `name` (3 or 6 numbers a source; see
/// make_discrete_source_space.cpp) into `out`, reporting what it
/// found; `pos_mm` only names the unit in that line. 0 or -1.
int kiv_read_position_file(const char* name, int pos_mm, kivPositionArrays* out);

/// One number of a position file, from its word: what "%g" reads, refused
/// with "Bad number : WORD" when there is none or it is not finite. 0 or -1.
int kiv_position_value(const char* word, float* value);

/// Lengths given in millimetres, as the tool's options take them, into
/// metres. A distance (grid, mindist, exclude) must be finite, else "Could
/// not interpret the distance."; one of 0 or less becomes 0. A radius must
/// be finite, else "Incomprehensible radius : TEXT" (the value as given),
/// and positive, else "Radius must be positive". An origin must be finite,
/// else "Could not interpret the origin.". 0 or -1.
int kiv_distance_from_mm(float mm, float* metres);
int kiv_radius_from_mm(float mm, const char* text, float* metres);
int kiv_origin_from_mm(const float mm[3], float metres[3]);

/// Writes `nspace` source spaces with an environment record holding
/// `command` to `name`, through a temporary file renamed over it only when
/// both are in: the one way a source-space file is written. The records are
/// only read. 0, or -1 with the pending error and `name` untouched.
int kiv_write_source_space_file(const char* name, kivSourceSpace* const* spaces, int nspace,
                                int write_all, const char* command);

// --- the subject's surface RAS -> MNI Talairach transformation ----------------
// (kiv/build/mni_transform.cpp). `mni_xfm` names a linear MNI transform file
// (scanner RAS -> MNI); the surface RAS -> scanner RAS step before it comes
// from the request's MRI volume when its RAS geometry is known, else from
// the volume geometry that a Brellix bounding surface may carry. A BEM
// file, the sphere and a position file carry none, so there they need
// `mriname`. "auto" takes the transform file that the .vxm/.vxz volume's
// trailing tags name, relative to the volume's folder unless the name is
// absolute (a file really called "auto" is given as "./auto").

struct kivMRIdata;

/// The word of `mni_xfm` that asks for the volume's own transform file.
inline constexpr const char* KIV_MNI_XFM_AUTO = "auto";

/// The checks that can be made before any work, with the messages the
/// build would give: the transform file is found, read and sound, and the
/// road has a surface RAS -> scanner RAS step to offer (the MRI volume, or
/// a Brellix surface that may carry one; whether it does is known only
/// once it is read). 0 and nothing done when req->mni_xfm is null; else 0
/// or -1 with the pending error.
int kiv_check_mni_transform(const kivBuildRequest* req);

/// The surface RAS (VESKV_COORD_MRI) -> MNI Talairach (VESKV_COORD_MNI_TAL)
/// transformation of req->mni_xfm, in metres, inverse filled. `surf` is the
/// bounding surface when it has been read (its vol_geom is used when the
/// request has no MRI volume with a known RAS geometry), else null; the
/// header of req->mriname is read here. Reports which step was used and
/// the result. *out gets a malloc'ed record (release with free()), or null
/// when req->mni_xfm is null. 0, or -1 with the pending error and *out null.
int kiv_build_mni_transform(const kivBuildRequest* req, const kivSurface* surf,
                            veskCoordTrans** out);

/// The transform file that `mni_xfm` names: itself, or for "auto" the file
/// that the MRI volume `mriname` names, resolved against its folder.
/// Malloc'ed, or null with the pending error.
char* kiv_mni_xfm_file_name(const char* mni_xfm, const char* mriname);
