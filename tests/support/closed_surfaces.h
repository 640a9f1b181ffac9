// Small closed triangulations built in memory for tests and benchmarks:
// a cube, an octahedron and subdivided icosahedra (sphere-like), all wound
// counter-clockwise seen from outside.
#pragma once

#include <array>
#include <vector>

#include "kiv/space/source_space.h"

namespace testing_support {

/// Vertices in metres and 0-based triangles.
struct Mesh {
  std::vector<std::array<float, 3>> verts;
  std::vector<std::array<int, 3>> tris;
};

/// Axis-aligned box with corners lo and hi: 8 vertices, 12 triangles.
Mesh box_mesh(std::array<float, 3> lo, std::array<float, 3> hi);
/// The cube [-half, half]^3.
Mesh cube_mesh(float half);
/// Octahedron with its vertices at distance `radius` on the axes: 6 vertices, 8 triangles.
Mesh octahedron_mesh(float radius);
/// Icosahedron subdivided `levels` times and projected onto the sphere of
/// `radius` around `center`: 20 * 4^levels triangles (5120 for 4 levels).
Mesh icosphere_mesh(int levels, float radius, std::array<float, 3> center = {0, 0, 0});
/// The same mesh with every triangle wound the other way (normals inward).
Mesh flipped(Mesh m);
/// A bumpy, non-convex, head-sized closed surface: the icosphere of `levels`
/// with its radius modulated by a few low-order waves (20 * 4^levels triangles).
Mesh head_mesh(int levels, float radius, std::array<float, 3> center = {0, 0, 0});
/// The box lo..hi with every face cut into n x n squares of two triangles,
/// outward; each face has its own vertices (edges are shared by position only).
Mesh grid_box_mesh(std::array<float, 3> lo, std::array<float, 3> hi, int n);
/// The mesh without the triangles numbered in `drop`.
Mesh without(Mesh m, const std::vector<int>& drop);
/// The numbers of the triangles whose first corner lies within `radius` of
/// the vertex `center`: a roughly round hole.
std::vector<int> triangles_near(const Mesh& m, int center, float radius);
/// The mesh with `count` round holes of `radius`, around vertices spread
/// evenly through its numbering (triangles_near of each).
Mesh punched(Mesh m, int count, float radius);
/// The mesh without every n-th triangle, counting from `first`: n = 2 takes
/// every other triangle away, so that most edges are left unmatched.
Mesh thinned(Mesh m, int n, int first = 0);
/// Both meshes in one: b's triangles after a's.
Mesh merged(Mesh a, const Mesh& b);
/// Every vertex moved by `by`.
Mesh shifted(Mesh m, std::array<float, 3> by);

/// A surface record (type 1, MRI frame) holding the mesh: rr, itris, unit
/// vertex normals, every vertex in use, and the triangle records (corners,
/// edges, normal, area, centroid) filled here, so that tests of the inside
/// test do not depend on the geometry module. Release with kiv_free_source_space.
kivSurface* surface_from_mesh(const Mesh& m);

/// A discrete source space (in frame `frame`) of the given points in metres,
/// every one in use. Release with kiv_free_source_space.
kivSourceSpace* points_space(const std::vector<std::array<float, 3>>& pts,
                             int frame = VESKV_COORD_MRI);

} // namespace testing_support
