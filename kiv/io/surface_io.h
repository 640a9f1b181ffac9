// Brellix triangle and quadrilateral surface files, curvature files.
#pragma once

#include "kiv/space/source_space.h"

/// vert: nvert x 3 metres; tri: ntri x 3 0-based. tags only when tagsp.
int kiv_read_triangle_file(const char* fname, int* nvertp, int* ntrip, float*** vertp,
                           int*** trip, void** tagsp);
int kiv_read_curvature_file(const char* fname, float** curvsp, int* ncurvp);
kivSurface* kiv_load_surface_geom(const char* surf_file, const char* curv_file, int add_geometry,
                                  int check_too_many_neighbors);
kivSurface* kiv_load_surface(const char* surf_file, const char* curv_file);
kivSurface* kiv_load_surface2(const char* surf_file, const char* curv_file);
