// Surface geometry: triangle data, vertex normals, neighbours, distances,
// centre of mass, with defect repair. Single precision throughout.
#pragma once

#include "kiv/space/source_space.h"

void kiv_add_triangle_data(kivSurface* s);
int kiv_add_vertex_normals(kivSurface* s);
/// Strict: -1 with "Too many neighbors for vertex %d." pending.
int kiv_source_space_add_geometry_info(kivSurface* s, int do_normals);
/// Tolerant: too many neighbours only warn.
int kiv_source_space_add_geometry_info2(kivSurface* s, int do_normals);
int kiv_surface_patch_add_geometry_info(kivSurfacePatch* p);
void kiv_compute_cm(float** rr, int np, float cm[3]);
void kiv_compute_surface_cm(kivSurface* s);
