// The steps of a build (kiv/build/build.h), each callable on its own: the
// grid, the discrete source space, the interpolator and the output file.
#pragma once

#include "kiv/geom/filter.h"
#include "kiv/geom/interpolator_geometry.h"
#include "kiv/io/mri_io.h"
#include "kiv/space/source_space.h"

struct kivOutputFile;
struct GridLabels;
struct kivInterpolatorPlan;

/// 0 for a usable grid spacing (metres); else -1 with the pending error.
int check_grid_spacing(float grid);

/// The grid of spacing `grid` over the surface's extent with its transformation,
/// the points nearer to the surface's centre of mass than `exclude` or farther
/// from it than any vertex marked not in use: what the inside test gets to
/// decide. Lengths in metres. Null on failure.
kivSourceSpace* make_grid_candidates(const kivSurface* surf, float grid, float exclude);

/// 0 when vol_dims are positive and hold exactly the np points of s, which
/// has in-use flags; else -1 with the pending error.
int check_grid_dims(const kivSourceSpace* s);

/// Makes the neighbour slots of every point of a grid anew from its
/// vol_dims (x fastest, np points in all) and in-use flags, as the grid
/// builder makes them: kGridNeighborSlots order, -1 where the neighbour
/// lies outside the grid or either point is out of use. Old rows are
/// released first. 0, or -1 with the pending error (and no rows).
int kiv_fill_grid_neighbors(kivSourceSpace* s);

/// Regular grid inside `surf`; lengths in metres. vertno lists the points
/// in use, as a reader of the written file finds it. With `labels`, only
/// the points in the chosen labels stay in use, and the record keeps their
/// labels (grid_labels.h). `mindist` is measured as `mindist_to` says
/// (KIV_MINDIST_TO_*). Null on failure.
kivSourceSpace* make_volume_source_space(kivSurface* surf, float grid, float exclude, float mindist,
                                         const GridLabels* labels = nullptr,
                                         int mindist_to = KIV_MINDIST_TO_VERTICES);

/// A grid over the extent of the chosen labels (with the grid's usual
/// bounds beyond it), keeping the points whose voxel holds one of them: no
/// bounding surface, so no inside, distance or exclusion test. Null on
/// failure.
kivSourceSpace* make_label_box_grid(const GridLabels& labels, float grid);

/// Discrete source space from a position file (read with
/// kiv_read_position_file). Null on failure.
kivSourceSpace* make_discrete_source_space(const char* posname, int pos_mm, int pos_head);

/// Discrete source space from n positions (n x 3, millimetres with pos_mm,
/// else metres) and orientations (n x 3, normalised here; null: +z), in
/// head coordinates with pos_head, else MRI. Null on failure.
kivSourceSpace* make_discrete_from_arrays(const float* positions, const float* orientations, int n,
                                          int pos_mm, int pos_head);

/// The output file as a run writes it, for the checks made before the
/// work: its name, the command line recorded in it, the form written.
struct OutputPlan {
  const char* srcname = nullptr;
  const char* command = nullptr;
  int write_all = 0;
};

/// Bytes of the output file that write_source_space_file (or a writer of
/// several source spaces with their environment record) makes: its tags
/// must all start within the format's 32-bit positions.
/// `interpolator_bytes`, when given, as in kiv_source_spaces_file_bytes.
long long output_file_bytes(kivSourceSpace* const* spaces, int nspace, const OutputPlan& out,
                            const long long* interpolator_bytes = nullptr);

/// 0 when that file fits; else -1 with the pending error "The output file
/// <name> would take <bytes> bytes, more than ...".
int check_output_size(kivSourceSpace* const* spaces, int nspace, const OutputPlan& out,
                      const long long* interpolator_bytes = nullptr);

/// Refuses, from the volume's header alone and before anything is counted,
/// an MRI volume whose interpolator could never be stored whatever the grid:
/// its row pointers alone pass what one tag can hold. A header that cannot
/// be read passes (the whole read says why later). 0 or -1.
int check_mri_size(const char* mriname);

/// The interpolator's geometry: the grid of volume source space `s` and the
/// voxels of `mri` (a header is enough). Both must outlive the result.
InterpolatorGeometry kiv_interpolator_geometry(const kivSourceSpace* s, const kivMRIdata* mri);

/// Attaches the grid-to-MRI interpolator; 0 and nothing done for null input.
/// A volume whose interpolator could not be stored in the output file is
/// refused before its voxels are read.
int add_interpolator(kivSourceSpace* s, const char* mriname);

/// As add_interpolator, with the same checks and messages, but the matrix is
/// only counted: *plan gets it (null for null input), to be made while the
/// file is written (write_source_space_file), never whole in memory. The
/// caller frees it (kiv_free_interpolator_plan). With `output`, the whole
/// file that will hold it is refused as well when it is too large, before
/// the volume's voxels are read. 0 or -1.
int plan_interpolator(kivSourceSpace* s, const char* mriname, kivInterpolatorPlan** plan,
                      const OutputPlan* output = nullptr);

/// Writes the source spaces with their environment record into the
/// prepared output file and renames it over the target (kiv_output_commit):
/// the file appears under its name only when everything succeeded, and an
/// existing file there is left untouched by a failure. A file too large
/// for the format is refused before a byte is written (check_output_size).
/// `interpolators`, when given, holds one plan (or null) per source space,
/// made into the file as it is written. The records are only read. 0 or -1.
int write_source_space_file(kivOutputFile* out, kivSourceSpace* const* spaces, int nspace,
                            int write_all, const char* command,
                            const kivInterpolatorPlan* const* interpolators = nullptr);
