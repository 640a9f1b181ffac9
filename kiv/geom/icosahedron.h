// Subdivided icosahedra: closed sphere-like triangulations around the origin.
#pragma once

#include "kiv/space/source_space.h"

/// New surface record (type surface, MRI frame, id -1) holding only rr and
/// itris: the icosahedron subdivided `levels` times (every triangle split
/// into four), vertices on the sphere of `radius` metres around the origin,
/// triangles counter-clockwise seen from outside. 10 * 4^levels + 2 vertices
/// and 20 * 4^levels triangles (642 and 1280 for 3 levels). No normals, no
/// selection, no geometry. Null with the pending error for levels outside
/// 0 ... 7. Release with kiv_free_source_space.
kivSurface* kiv_make_icosahedron(int levels, float radius);
