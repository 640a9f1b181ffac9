// Template grids: one regular grid laid out in MNI space, aligned with its
// axes and origin, and carried into each subject's surface RAS through the
// inverse of the subject's surface RAS -> MNI transformation. Every subject
// gets the same grid shape and point order, so that grid point k means the
// same template place in every head; the inside test, the distance limit
// and the centre-of-mass exclusion still work on the subject's own surface.
#pragma once

#include "kiv/geom/filter.h"
#include "kiv/space/source_space.h"

/// A grid laid out by an affine map: the point of 0-based indices
/// (i, j, k) lies at move + rot (i, j, k) in MRI coordinates (metres).
/// Points are numbered with i fastest, then j, then k.
struct kivGridPlacement {
  int dims[3] = {0, 0, 0};
  double rot[3][3] = {};
  double move[3] = {};
  float step = 0; // the spacing the grid was laid out with (voxel_size)
};

/// Volume of one grid cell (the determinant of rot), in cubic metres.
double kiv_grid_placement_det(const kivGridPlacement& p);

/// The template grid of spacing `grid` over `box` (x0 x1 y0 y1 z0 z1, MNI
/// metres): the points at whole multiples of the spacing from the first at
/// or below each lower bound to the first at or above each upper bound, so
/// that the box lies inside the grid. `surf_mni_t` maps surface RAS
/// (VESKV_COORD_MRI) to VESKV_COORD_MNI_TAL, or the other way round. The
/// placement is its inverse after the grid. Reports the grid's extent in
/// MNI space. 0, or -1 with the pending error (a bad spacing or box, a
/// transformation of other frames or singular, too many points).
int kiv_template_placement(const veskCoordTrans* surf_mni_t, const float box[6], float grid,
                           kivGridPlacement* out);

/// The volume source space of make_volume_source_space on the grid
/// `placed` instead of one over the surface's extent: points outside the
/// surface, nearer to it than `mindist`, nearer to its centre of mass than
/// `exclude` or farther from it than any vertex are not in use; neighbours
/// by grid index; voxel_surf_RAS_t is the placement. `mindist` is
/// measured as `mindist_to` says (KIV_MINDIST_TO_*). Null on failure.
kivSourceSpace* make_placed_volume_source_space(kivSurface* surf, const kivGridPlacement* placed,
                                                float exclude, float mindist,
                                                int mindist_to = KIV_MINDIST_TO_VERTICES);

/// kiv_template_placement followed by make_placed_volume_source_space.
kivSourceSpace* make_template_source_space(kivSurface* surf, const veskCoordTrans* surf_mni_t,
                                           const float box[6], float grid, float exclude,
                                           float mindist, int mindist_to = KIV_MINDIST_TO_VERTICES);

/// A template box given in millimetres (x0 x1 y0 y1 z0 z1), as the tool's
/// option takes it, into metres. Every bound must be finite, else
/// "Incomprehensible template box : TEXT" (the value as given), and each
/// lower bound below its upper one, else "The template box must have each
/// lower bound below its upper one : TEXT". 0 or -1.
int kiv_template_box_from_mm(const float mm[6], const char* text, float metres[6]);
