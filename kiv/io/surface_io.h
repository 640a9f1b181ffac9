// Brellix triangle and quadrilateral surface files, curvature files.
#pragma once

#include "kiv/space/source_space.h"

/// Reads a triangle or quadrilateral file (quadrilaterals split in two).
/// vert: nvert x 3 metres; tri: ntri x 3 0-based. tags only when tagsp
/// (null when the file has none). The caller owns the outputs; on failure
/// (-1, pending error) nothing is stored.
int kiv_read_triangle_file(const char* fname, int* nvertp, int* ntrip, float*** vertp, int*** trip,
                           void** tagsp);
/// ncurv curvature values, owned by the caller (std::free). 0 or -1.
int kiv_read_curvature_file(const char* fname, float** curvsp, int* ncurvp);
/// New surface record with every vertex selected, its geometry (full when
/// add_geometry, strict when check_too_many_neighbors), the trailing tags
/// and the volume geometry (reported). curv_file may be null.
/// Null with the pending error on failure.
kivSurface* kiv_load_surface_geom(const char* surf_file, const char* curv_file, int add_geometry,
                                  int check_too_many_neighbors);
/// Full geometry, strict unless `tolerant` (too many neighbours only warn).
kivSurface* kiv_load_surface(const char* surf_file, const char* curv_file, int tolerant = 0);
