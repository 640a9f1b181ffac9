// Surface geometry on tiny surfaces: a tetrahedron, one triangle, an open
// fan, a repeated and a degenerate triangle, a vertex without triangles, a
// patch with border flags and a volume grid's distances.
#include "kiv/geom/geometry.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "tests/support/support.h"

namespace {

using V3 = std::array<float, 3>;
using T3 = std::array<int, 3>;
using Surf = Owned<kivSurface, kiv_free_source_space>;

// Vertices are copied into the rows of the new record and triangles into a freshly allocated
// itris; ntri is set from the list size.
Surf make_surface(const std::vector<V3>& verts, const std::vector<T3>& tris) {
  Surf s{kiv_new_source_space(static_cast<int>(verts.size()))};
  for (std::size_t k = 0; k < verts.size(); ++k)
    for (int j = 0; j < 3; ++j)
      s->rr[k][j] = verts[k][static_cast<std::size_t>(j)];
  s->ntri = static_cast<int>(tris.size());
  s->itris = kiv_imatrix(s->ntri, 3);
  for (std::size_t p = 0; p < tris.size(); ++p)
    for (int j = 0; j < 3; ++j)
      s->itris[p][j] = tris[p][static_cast<std::size_t>(j)];
  return s;
}

// A regular tetrahedron, counter-clockwise seen from outside. Vertex 0 is in
// the first three triangles, in the order of the neighbour-order example.
const std::vector<V3> kTetVerts = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
// Vertex 0 is in triangles 0, 1 and 2; collecting their corners in order, skipping 0 and repeats,
// gives neighbours 2, 3, 1. Every edge is sqrt(8) long, e.g. from (1,1,1) to (1,-1,-1).
const std::vector<T3> kTetTris = {{0, 2, 3}, {0, 1, 2}, {0, 3, 1}, {1, 3, 2}};

// Dot product of two 3-vectors, used to check unit length and direction of normals.
float dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Copies only the first nneighbor_vert[k] entries, so a shortened row hides its unused slots.
std::vector<int> neighbors(const kivSurface* s, int k) {
  return std::vector<int>(s->neighbor_vert[k], s->neighbor_vert[k] + s->nneighbor_vert[k]);
}

struct Outcome {
  int rc;
  std::string err;
};

// Any pending error is cleared first so err_get_error afterwards reflects only this call; the
// progress and warning text is compared as captured from stderr.
template <class F> Outcome run(F f) {
  err_clear_error();
  testing::internal::CaptureStderr();
  const int rc = f();
  return {rc, testing::internal::GetCapturedStderr()};
}

const std::string kHeadNormals =
    "\tTriangle and vertex normals and neighboring triangles...[done]\n";
const std::string kHeadNoNormals = "\tTriangle normals and neighboring triangles...[done]\n";
const std::string kNeighbors = "\tVertex neighbors...[done]\n";

// The closing count is the number of neighbour slots over all vertices.
std::string distances(int n) {
  return "\tDistances between neighboring vertices...[" + std::to_string(n) + " distances done]\n";
}

// Memory that cannot be had fails the call with the allocator's message
// instead of ending the program. The counts are raised on a small surface
// so that the first allocation sized by them is refused in a child that may
// grow by 256 MB only; nothing beyond the real rows is read before that.
TEST(Geometry, OutOfMemoryFailsTheCall) {
  if (testing_support::kAddressChecked)
    GTEST_SKIP() << "address-space limits do not apply under the address checker";
  struct Case {
    const char* what;
    bool raise_triangles; // else the vertex count
    int (*call)(kivSurface*);
    const char* message;
  };
  const Case cases[] = {
      {"triangle records", true, kiv_add_triangle_data,
       "Failed to allocate memory for a 33554432 x 1 matrix"},
      {"triangle rows of the vertices", false,
       [](kivSurface* s) { return kiv_source_space_add_geometry_info(s, 0); },
       "Failed to allocate memory for a 268435456 x 1 matrix"},
      {"vertex normals", false, kiv_add_vertex_normals,
       "Failed to allocate memory pointers for a 268435456 x 3 matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The allocation is attempted inside a child process limited to 256 MB (256L << 20 bytes), and
    // only its summary string comes back.
    const std::string seen = testing_support::in_child_with_memory_limit(256L << 20, [&] {
      Surf s = make_surface(kTetVerts, kTetTris);
      int& count = c.raise_triangles ? s->ntri : s->np;
      const int real = count;
      count = c.raise_triangles ? 1 << 25 : 1 << 28;
      err_clear_error();
      const int rc = c.call(s.get());
      // The real count is restored before the record is freed, because freeing walks as many rows
      // as the count says.
      count = real;
      const char* m = err_get_error();
      return std::to_string(rc) + (err_error_kind() == ERR_NO_MEMORY ? " memory: " : " other: ") +
             (m ? m : "none");
    });
    EXPECT_EQ(std::string("-1 memory: ") + c.message, seen);
  }
}

} // namespace

// Twelve distances: four vertices with three neighbours each.
TEST(Geometry, TetrahedronIsCompleteAndClean) {
  Surf s = make_surface(kTetVerts, kTetTris);
  const Outcome r = run([&] { return kiv_source_space_add_geometry_info(s.get(), 1); });
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(kHeadNormals + kNeighbors + distances(12), r.err);
  const float edge = std::sqrt(8.0f);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(3, s->nneighbor_tri[k]);
    ASSERT_EQ(3, s->nneighbor_vert[k]);
    for (int q = 0; q < 3; ++q)
      EXPECT_FLOAT_EQ(edge, s->vert_dist[k][q]);
    // Unit normal pointing away from the centre, which is the origin.
    EXPECT_NEAR(1.0f, std::sqrt(dot(s->nn[k], s->nn[k])), 1e-6);
    // Each corner has length sqrt(3), so a unit normal along the corner's direction gives a dot
    // product of sqrt(3) and a ratio of 1.
    EXPECT_NEAR(1.0f, dot(s->nn[k], s->rr[k]) / std::sqrt(3.0f), 1e-6);
  }
  // The triangles of each vertex in increasing order.
  EXPECT_EQ((std::vector<int>{1, 2, 3}),
            std::vector<int>(s->neighbor_tri[1], s->neighbor_tri[1] + 3));
  // Neighbours follow triangle order, not a ring around the vertex.
  EXPECT_EQ((std::vector<int>{2, 3, 1}), neighbors(s.get(), 0));
  for (int j = 0; j < 3; ++j)
    EXPECT_FLOAT_EQ(0.0f, s->cm[j]);
  // Equilateral face of edge a: area sqrt(3) / 4 * a^2, with a^2 = 8, so 2 sqrt(3) each and 8
  // sqrt(3) in total.
  const float face = std::sqrt(3.0f) / 4.0f * 8.0f;
  EXPECT_FLOAT_EQ(4 * face, s->tot_area);
}

TEST(Geometry, TriangleRecord) {
  // Right triangle in the xy plane, counter-clockwise seen from +z.
  Surf s = make_surface({{1, 1, 0}, {4, 1, 0}, {1, 5, 0}}, {{0, 1, 2}});
  kiv_add_triangle_data(s.get());
  ASSERT_NE(nullptr, s->tris);
  const kivTriangle& t = s->tris[0];
  EXPECT_EQ(s->itris[0], t.vert);
  EXPECT_EQ(s->rr[1], t.r2);
  EXPECT_FLOAT_EQ(3.0f, t.r12[0]);
  EXPECT_FLOAT_EQ(4.0f, t.r13[1]);
  EXPECT_FLOAT_EQ(6.0f, t.area);
  EXPECT_FLOAT_EQ(6.0f, s->tot_area);
  EXPECT_FLOAT_EQ(1.0f, t.nn[2]);
  // Centroid ((1+4+1)/3, (1+1+5)/3) = (2, 7/3).
  EXPECT_FLOAT_EQ(2.0f, t.cent[0]);
  EXPECT_FLOAT_EQ(7.0f / 3.0f, t.cent[1]);
  // ey along the edge to the third corner, ex = ey x nn: a right-handed frame.
  EXPECT_FLOAT_EQ(1.0f, t.ey[1]);
  EXPECT_FLOAT_EQ(1.0f, t.ex[0]);
  EXPECT_FLOAT_EQ(0.0f, t.ex[1]);
}

// Degenerate case: {0, 0, 1} lists vertex 0 twice and vertex 1 once more, so both have more
// triangle entries than their three distinct neighbours, giving 2; its zero-size warning is
// printed before the heading.
TEST(Geometry, DefectsAndWarnings) {
  struct Case {
    const char* name;
    std::vector<V3> verts;
    std::vector<T3> tris;
    std::string err;
  };
  const std::vector<V3> tet_plus = {
      kTetVerts[0], kTetVerts[1], kTetVerts[2], kTetVerts[3], {5, 5, 5}};
  std::vector<T3> repeated = kTetTris;
  repeated.push_back(kTetTris[3]);
  std::vector<T3> degenerate = kTetTris;
  degenerate.push_back({0, 0, 1});
  const Case cases[] = {
      {"one triangle: three topological defects",
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
       {{0, 1, 2}},
       kHeadNormals + kNeighbors + distances(0) + "\tWarning: 3 topological defects were fixed.\n"},
      {"a vertex without triangles", tet_plus, kTetTris,
       kHeadNormals + kNeighbors + distances(12) +
           "\tWarning: 1 vertices did not have any neighboring triangles (fixed)\n"},
      {"a triangle listed twice: fewer neighbours than triangles", kTetVerts, repeated,
       kHeadNormals + kNeighbors + distances(12) +
           "\tWarning: 3 vertices had incorrect number of distinct neighbors (fixed).\n"},
      {"two equal corners: zero size triangle", kTetVerts, degenerate,
       "\tWarning : zero size triangle # 4\n" + kHeadNormals + kNeighbors + distances(12) +
           "\tWarning: 2 vertices had incorrect number of distinct neighbors (fixed).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surf s = make_surface(c.verts, c.tris);
    const Outcome r = run([&] { return kiv_source_space_add_geometry_info(s.get(), 1); });
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(c.err, r.err);
  }
}

// After repair, the single triangle's corners have no triangles and no neighbours left.
TEST(Geometry, RepairedAndLonelyVertices) {
  Surf one = make_surface({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
  run([&] { return kiv_source_space_add_geometry_info(one.get(), 1); });
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(0, one->nneighbor_tri[k]);
    EXPECT_EQ(0, one->nneighbor_vert[k]);
  }

  std::vector<V3> verts = kTetVerts;
  verts.push_back({4, 8, 12});
  Surf s = make_surface(verts, kTetTris);
  run([&] { return kiv_source_space_add_geometry_info(s.get(), 1); });
  for (int j = 0; j < 3; ++j)
    EXPECT_FLOAT_EQ(0.0f, s->nn[4][j]);
  EXPECT_EQ(0, s->nneighbor_vert[4]);
  // The lonely vertex still counts in the centre of mass.
  EXPECT_FLOAT_EQ(0.8f, s->cm[0]);
  EXPECT_FLOAT_EQ(2.4f, s->cm[2]);

  std::vector<T3> degenerate = kTetTris;
  degenerate.push_back({0, 0, 1});
  Surf d = make_surface(kTetVerts, degenerate);
  run([&] { return kiv_source_space_add_geometry_info(d.get(), 1); });
  EXPECT_FLOAT_EQ(0.0f, d->tris[4].area);
  for (int j = 0; j < 3; ++j)
    EXPECT_FLOAT_EQ(0.0f, d->tris[4].nn[j]);
  // The degenerate triangle adds zero area, leaving 8 sqrt(3); its zero normal leaves vertex 0's
  // normal radial.
  EXPECT_FLOAT_EQ(4 * std::sqrt(3.0f) * 2.0f, d->tot_area);
  EXPECT_NEAR(1.0f, dot(d->nn[0], d->rr[0]) / std::sqrt(3.0f), 1e-6);
}

TEST(Geometry, OpenFanStrictFailsTolerantWarns) {
  // Vertex 0 has three triangles but four distinct neighbours.
  const std::vector<V3> verts = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {-1, 1, 0}};
  const std::vector<T3> tris = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}};

  Surf strict = make_surface(verts, tris);
  const Outcome a = run([&] { return kiv_source_space_add_geometry_info(strict.get(), 1); });
  // The strict form stops before printing "[done]" for the vertex neighbours.
  EXPECT_EQ(-1, a.rc);
  EXPECT_STREQ("Too many neighbors for vertex 0.", err_get_error());
  EXPECT_EQ(kHeadNormals + "\tVertex neighbors...", a.err);

  Surf tolerant = make_surface(verts, tris);
  const Outcome b = run([&] { return kiv_source_space_add_geometry_info(tolerant.get(), 1, 1); });
  EXPECT_EQ(0, b.rc);
  // Tolerant: vertex 0 keeps three neighbours, giving 3 distances; vertices 1 and 4 (one triangle)
  // and 2 and 3 (two triangles) are repaired, giving 4 defects.
  EXPECT_EQ(kHeadNormals + "\tVertex neighbors...\tWarning: Too many neighbors for vertex 0\n" +
                "[done]\n" + distances(3) + "\tWarning: 4 topological defects were fixed.\n",
            b.err);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), neighbors(tolerant.get(), 0));
}

TEST(Geometry, PatchBorderFlags) {
  // A single triangle as a patch whose corners all lie on the border: no
  // repair, and each border vertex has room for one neighbour more.
  Surf s = make_surface({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {7, 7, 7}}, {{0, 1, 2}});
  int border[4] = {1, 1, 1, 1};
  kivSurfacePatch patch{s.get(), border};
  const Outcome r = run([&] { return kiv_surface_patch_add_geometry_info(&patch); });
  EXPECT_EQ(0, r.rc);
  // With border flags no repair happens; vertices 0 to 2 each have room 2 and two neighbours, 6
  // distances; vertex 3 has no triangles and, being flagged, is not counted.
  EXPECT_EQ(kHeadNormals + kNeighbors + distances(6), r.err);
  EXPECT_EQ((std::vector<int>{1, 2}), neighbors(s.get(), 0));
  EXPECT_FLOAT_EQ(1.0f, s->nn[0][2]);

  // Off the border, a vertex without triangles is counted again.
  border[3] = 0;
  const Outcome r2 = run([&] { return kiv_surface_patch_add_geometry_info(&patch); });
  EXPECT_EQ(kHeadNormals + kNeighbors + distances(6) +
                "\tWarning: 1 vertices did not have any neighboring triangles (fixed)\n",
            r2.err);
}

TEST(Geometry, KeptNormalsAreOnlyNormalised) {
  Surf s = make_surface(kTetVerts, kTetTris);
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 3; ++j)
      s->nn[k][j] = (j == 0) ? 2.0f : 0.0f;
  const Outcome r = run([&] { return kiv_source_space_add_geometry_info(s.get(), 0); });
  // Without recomputed normals the heading omits "and vertex" and the set normals (2, 0, 0) are
  // only rescaled.
  EXPECT_EQ(kHeadNoNormals + kNeighbors + distances(12), r.err);
  for (int k = 0; k < 4; ++k)
    EXPECT_FLOAT_EQ(1.0f, s->nn[k][0]);
}

TEST(Geometry, VertexNormalsOnly) {
  Surf s = make_surface(kTetVerts, kTetTris);
  s->rr[0][0] = 3.0f; // move the centre of mass
  // Only normals and cm: nothing is printed and no neighbour lists are made.
  const Outcome r = run([&] { return kiv_add_vertex_normals(s.get()); });
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(nullptr, s->neighbor_vert);
  // Moving vertex 0 to x = 3 gives cm x = (3 + 1 - 1 - 1) / 4 = 0.5.
  EXPECT_FLOAT_EQ(0.5f, s->cm[0]);
  for (int k = 0; k < 4; ++k)
    EXPECT_NEAR(1.0f, std::sqrt(dot(s->nn[k], s->nn[k])), 1e-6);
}

// A record not of the surface type gets no triangle records or neighbour rows, and the call still
// returns 0; null records are ignored.
TEST(Geometry, OnlySurfacesGetTriangles) {
  Surf s = make_surface(kTetVerts, kTetTris);
  s->type = VESKV_SPACE_DISCRETE;
  kiv_add_triangle_data(s.get());
  EXPECT_EQ(nullptr, s->tris);
  EXPECT_EQ(0, kiv_source_space_add_geometry_info(s.get(), 1));
  EXPECT_EQ(nullptr, s->neighbor_tri);
  EXPECT_EQ(0, kiv_source_space_add_geometry_info(nullptr, 1));
  kiv_add_triangle_data(nullptr);

  // The selected triangles get records too, without touching the total area.
  s->type = VESKV_SPACE_SURFACE;
  s->nuse_tri = 1;
  s->use_itris = kiv_imatrix(1, 3);
  s->use_itris[0][0] = 1;
  s->use_itris[0][1] = 3;
  s->use_itris[0][2] = 2;
  kiv_add_triangle_data(s.get());
  ASSERT_NE(nullptr, s->use_tris);
  EXPECT_EQ(s->use_itris[0], s->use_tris[0].vert);
  // use_tris records do not change the total area, which stays 8 sqrt(3) from itris.
  EXPECT_FLOAT_EQ(4 * std::sqrt(3.0f) * 2.0f, s->tot_area);
}

// Two grid points with one real neighbour and one empty slot (-1) each: distance sqrt(3^2 + 4^2) =
// 5, -1 for the empty slot, and 4 slots reported.
TEST(Geometry, VolumeGridGetsDistancesOnly) {
  Surf s{kiv_new_source_space(2)};
  s->type = VESKV_SPACE_VOLUME;
  s->rr[0][0] = s->rr[0][1] = s->rr[0][2] = 0.0f;
  s->rr[1][0] = 0.0f;
  s->rr[1][1] = 3.0f;
  s->rr[1][2] = 4.0f;
  s->neighbor_vert = static_cast<int**>(std::calloc(2, sizeof(int*)));
  s->nneighbor_vert = static_cast<int*>(std::calloc(2, sizeof(int)));
  for (int k = 0; k < 2; ++k) {
    s->neighbor_vert[k] = static_cast<int*>(std::malloc(2 * sizeof(int)));
    s->nneighbor_vert[k] = 2;
    s->neighbor_vert[k][0] = 1 - k;
    s->neighbor_vert[k][1] = -1;
  }
  const Outcome r = run([&] { return kiv_source_space_add_geometry_info(s.get(), 1); });
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(distances(4), r.err);
  EXPECT_FLOAT_EQ(5.0f, s->vert_dist[0][0]);
  EXPECT_FLOAT_EQ(-1.0f, s->vert_dist[1][1]);
  EXPECT_EQ(nullptr, s->tris);
}

TEST(Geometry, CentreOfMass) {
  float cm[3] = {9, 9, 9};
  // np = 0 never reads rr, so a null rows pointer is accepted.
  kiv_compute_cm(nullptr, 0, cm);
  for (float c : cm)
    EXPECT_EQ(0.0f, c);
  Surf s = make_surface(kTetVerts, kTetTris);
  s->rr[3][2] = 5.0f;
  kiv_compute_surface_cm(s.get());
  // z coordinates 1 - 1 - 1 + 5 = 4, over four vertices gives 1.
  EXPECT_FLOAT_EQ(1.0f, s->cm[2]);
  kiv_compute_surface_cm(nullptr);
}

// A second run frees and rebuilds every list, giving the same output and neighbour order with no
// extra warnings.
TEST(Geometry, RunningAgainRebuilds) {
  Surf s = make_surface(kTetVerts, kTetTris);
  run([&] { return kiv_source_space_add_geometry_info(s.get(), 1); });
  const Outcome r = run([&] { return kiv_source_space_add_geometry_info(s.get(), 1); });
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ(kHeadNormals + kNeighbors + distances(12), r.err);
  EXPECT_EQ((std::vector<int>{2, 3, 1}), neighbors(s.get(), 0));
}
