// Surface geometry: triangle data, vertex normals, neighbours, distances,
// centre of mass, with defect repair. Single precision throughout.
#pragma once

#include "kiv/space/source_space.h"

/// (Re)makes tris from itris and use_tris from use_itris; tot_area is the
/// sum of the tris areas. Only for records of the surface type. 0, or -1
/// when memory runs out (error pending).
int kiv_add_triangle_data(kivSurface* s);
/// New unit vertex normals (np x 3) averaged from the triangle normals, the
/// triangle data and cm; prints nothing. 0, or -1 when memory runs out.
int kiv_add_vertex_normals(kivSurface* s);
/// Triangle data, vertex normals (recomputed when do_normals, else the
/// existing nn normalised), triangle and vertex neighbours, neighbour
/// distances and cm, with progress and warnings reported. Volume records
/// get only the distances. Too many neighbours of a vertex give -1 with
/// "Too many neighbors for vertex %d." pending, or, when `tolerant`, only a
/// warning. -1 when memory runs out, with the allocator's error pending.
int kiv_source_space_add_geometry_info(kivSurface* s, int do_normals, int tolerant = 0);
/// As the strict form with normals, on the patch's surface; vertices
/// flagged in p->border are neither repaired nor counted as defects.
int kiv_surface_patch_add_geometry_info(kivSurfacePatch* p);
/// Mean of the np rows of rr (np x 3); (0, 0, 0) when np <= 0.
void kiv_compute_cm(float** rr, int np, float cm[3]);
/// s->cm = mean of s->rr; a null record is ignored.
void kiv_compute_surface_cm(kivSurface* s);
