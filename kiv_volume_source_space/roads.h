// The tool's roads to a source space, called by main in the order of a run.
#pragma once

#include "kiv/space/source_space.h"

/// The bounding surface of a volume road: the inner skull (id 1) of
/// `bemname`, else the Brellix surface `surfname`, else the sphere of radius
/// `rad` (metres) around r0 made from $KIV_ROOT/share/kiv/icos.vsk.
/// Prints the road's "Loaded ..." / "Setting up the sphere..." line.
kivSurface* load_bounding_surface(const char* bemname, const char* surfname, const float r0[3],
                                  float rad);

/// Regular grid inside `surf`; lengths in metres. Null on failure.
kivSourceSpace* make_volume_source_space(kivSurface* surf, float grid, float exclude,
                                         float mindist);

/// Discrete source space from a position file. Null on failure.
kivSourceSpace* make_discrete_source_space(const char* posname, int pos_mm, int pos_head);

/// Attaches the grid-to-MRI interpolator; 0 and nothing done for null input.
int add_interpolator(kivSourceSpace* s, const char* mriname);

/// Writes the one source space to `srcname` with its environment record.
/// The file appears under that name only when everything succeeded; an
/// existing file there is left untouched by a failure. 0 or -1.
int write_source_space_file(const char* srcname, kivSourceSpace* s, int selected_only,
                            const char* command);
