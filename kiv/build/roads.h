// The roads to a source space, each one step of a run (bounding surface or
// positions, grid, interpolator, output), and the record of the run that
// they read; the tool's main and the library's other callers take them in
// that order.
#pragma once

#include "kiv/command_line.h"
#include "kiv/space/source_space.h"

struct kivOutputFile;
struct kivInterpolatorPlan;

/// The way to a source space, in the order in which the options choose it.
enum class Road {
  Discrete, // --pos: points read from a position file
  Bem,      // --bem: a grid inside the inner skull of a BEM file
  Surface,  // --surf: a grid inside a Brellix surface
  Sphere,   // none of them: a grid inside a sphere
};

/// Everything one run does, decided once after the options are parsed and
/// only read afterwards. Lengths in metres; names point into the settings
/// they were decided from.
struct RunPlan {
  Road road = Road::Sphere;
  const char* input = nullptr;         // the position, BEM or Brellix file; null for the sphere
  const char* mriname = nullptr;       // MRI volume for the interpolator; null for none
  const char* srcname = nullptr;       // output file
  const char* command = nullptr;       // recorded command line
  float r0[3] = {0.0f, 0.0f, 0.0f};    // sphere origin
  float rad = kDefaultSphereRadius;    // sphere radius
  float grid = kDefaultGridSpacing;    // grid spacing
  float mindist = kDefaultMinDistance; // least distance from the bounding surface
  float exclude = 0.0f;                // radius around the centre of mass left empty
  int pos_mm = 1;                      // position file in millimetres (else metres)
  int pos_head = 0;                    // position file in head coordinates (else MRI)
  int selected_only = 1;               // write only the points in use (else all)
};

/// The bounding surface of a volume road: the inner skull (id 1) of a BEM
/// file, a Brellix surface, or the sphere of radius `rad` around r0 made
/// from $KIV_ROOT/share/kiv/icos.vsk. Prints the road's "Loaded ..." /
/// "Setting up the sphere..." line. Null on failure, and on the discrete
/// road, which has no bounding surface.
kivSurface* load_bounding_surface(const RunPlan& run);

/// 0 for a usable grid spacing (metres); else -1 with the pending error.
int check_grid_spacing(float grid);

/// The grid of spacing `grid` over the surface's extent with its transformation,
/// the points nearer to the surface's centre of mass than `exclude` or farther
/// from it than any vertex marked not in use: what the inside test gets to
/// decide. Lengths in metres. Null on failure.
kivSourceSpace* make_grid_candidates(const kivSurface* surf, float grid, float exclude);

/// Regular grid inside `surf`; lengths in metres. Null on failure.
kivSourceSpace* make_volume_source_space(kivSurface* surf, float grid, float exclude,
                                         float mindist);

/// Discrete source space from a position file. Null on failure.
kivSourceSpace* make_discrete_source_space(const char* posname, int pos_mm, int pos_head);

/// The output file as a run writes it, for the checks made before the
/// work: its name, the command line recorded in it, the form written.
struct OutputPlan {
  const char* srcname = nullptr;
  const char* command = nullptr;
  int selected_only = 1;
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

/// Writes the one source space with its environment record into the
/// prepared output file and renames it over the target (kiv_output_commit):
/// the file appears under its name only when everything succeeded, and an
/// existing file there is left untouched by a failure. An interpolator
/// planned for s is made into the file as it is written. 0 or -1.
int write_source_space_file(kivOutputFile* out, kivSourceSpace* s, int selected_only,
                            const char* command, const kivInterpolatorPlan* interpolator = nullptr);
