// Coordinate transformations, frame names and 4 x 4 LU inversion.
#pragma once

#include <cstdio>

#include "vesk/vesk_types.h"

/// Inverts the dim x dim float matrix (kiv_cmatrix) in place through LAPACK
/// sgetrf/sgetri. Returns mat, or null with the pending error set.
float** kiv_lu_invert(float** mat, int dim);

/// Printable name of a frame code; "unknown" when not listed.
const char* kiv_coord_frame_name(int frame);
/// New malloc'ed record with its inverse, or null ("Failed to add the
/// inverse coordinate transformation"). Release with free().
veskCoordTrans* vesk_make_transform2(int from, int to, const float rot[3][3], const float move[3]);
/// Fills invrot/invmove; -1 (record unchanged) when singular, or when memory
/// runs out (then with the allocator's error pending).
int add_inverse(veskCoordTrans* t);
void vesk_coord_trans(float r[3], const veskCoordTrans* t, int do_move);
void vesk_coord_trans_inv(float r[3], const veskCoordTrans* t, int do_move);
/// New malloc'ed copy (release with free()).
veskCoordTrans* vesk_dup_transform(const veskCoordTrans* t);
void kiv_print_coord_transform_label(std::FILE* out, const char* label, const veskCoordTrans* t);
void kiv_print_coord_transform(std::FILE* out, const veskCoordTrans* t);
