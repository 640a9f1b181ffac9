// Closed test triangulations.
#include "tests/support/closed_surfaces.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

namespace testing_support {

namespace {

using Vec = std::array<float, 3>;

Vec sub(const float* a, const float* b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

float norm(const Vec& a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// Rescales v to length radius, then moves it to center: v = (3, 4, 0), radius 2, center 0 gives
// (1.2, 1.6, 0).
Vec scaled_onto(const Vec& v, float radius, const Vec& center) {
  const float len = norm(v);
  return {radius * v[0] / len + center[0], radius * v[1] / len + center[1],
          radius * v[2] / len + center[2]};
}

// Fills one triangle record from its corner indices. The edges run from corner 1. The unit normal
// comes from r12 x r13, or is zero for a degenerate triangle. The area is half that cross
// product's length. ey lies along r13 and ex = ey x nn. vert and r1..r3 point into the caller's
// arrays, which must outlive t.
void fill_triangle(kivTriangle& t, int* vert, float** rr) {
  t.vert = vert;
  t.r1 = rr[vert[0]];
  t.r2 = rr[vert[1]];
  t.r3 = rr[vert[2]];
  const Vec r12 = sub(t.r2, t.r1), r13 = sub(t.r3, t.r1);
  const Vec n = cross(r12, r13);
  const float len = norm(n);
  for (int j = 0; j < 3; ++j) {
    t.r12[j] = r12[j];
    t.r13[j] = r13[j];
    t.nn[j] = len > 0 ? n[j] / len : 0.0f;
    t.cent[j] = (t.r2[j] + t.r1[j] + t.r3[j]) / 3.0f;
  }
  t.area = len / 2;
  // A zero-length r13 divides by 1 instead, leaving ey and ex zero.
  const float l13 = norm(r13) > 0 ? norm(r13) : 1.0f;
  const Vec ey = {r13[0] / l13, r13[1] / l13, r13[2] / l13};
  const Vec ex = cross(ey, {t.nn[0], t.nn[1], t.nn[2]});
  for (int j = 0; j < 3; ++j) {
    t.ey[j] = ey[j];
    t.ex[j] = ex[j];
  }
}

} // namespace

Mesh cube_mesh(float half) { return box_mesh({-half, -half, -half}, {half, half, half}); }

Mesh box_mesh(std::array<float, 3> lo, std::array<float, 3> hi) {
  // Example: k = 6 (binary 110) is (lo x, hi y, hi z).
  Mesh m;
  // Vertex k has bit 0 for x, bit 1 for y, bit 2 for z set at the upper bound.
  for (int k = 0; k < 8; ++k)
    m.verts.push_back({(k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 4) ? hi[2] : lo[2]});
  // Two triangles per face, counter-clockwise seen from outside.
  m.tris = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6},  // z low, z high
            {0, 1, 4}, {1, 5, 4}, {2, 6, 3}, {3, 6, 7},  // y low, y high
            {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}}; // x low, x high
  return m;
}

Mesh octahedron_mesh(float radius) {
  Mesh m;
  m.verts = {{radius, 0, 0},  {-radius, 0, 0}, {0, radius, 0},
             {0, -radius, 0}, {0, 0, radius},  {0, 0, -radius}};
  // The first four triangles surround +z (vertex 4) and the last four surround -z (vertex 5) with
  // reversed order; {0, 2, 4} has normal (-r, r, 0) x (-r, 0, r) = (r^2, r^2, r^2), outward.
  m.tris = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
  return m;
}

Mesh icosphere_mesh(int levels, float radius, std::array<float, 3> center) {
  // t is the golden ratio; the twelve points (+-1, +-t, 0) and their cyclic shifts are an
  // icosahedron's corners, moved onto the unit sphere below.
  const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
  std::vector<Vec> v = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                        {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
  std::vector<std::array<int, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                       {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                       {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                       {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
  for (auto& p : v)
    p = scaled_onto(p, 1.0f, {0, 0, 0});
  // Each level splits every triangle into four through its edge midpoints. Those midpoints are
  // pushed back onto the unit sphere. The map is keyed by the unordered vertex pair, so both
  // triangles along an edge share the new vertex and the mesh stays closed. One level turns 12
  // vertices and 20 triangles into 42 and 80.
  for (int l = 0; l < levels; ++l) {
    std::map<std::pair<int, int>, int> mid;
    auto midpoint = [&](int a, int b) {
      const auto key = std::minmax(a, b);
      if (auto it = mid.find(key); it != mid.end())
        return it->second;
      const Vec p = {(v[a][0] + v[b][0]) / 2, (v[a][1] + v[b][1]) / 2, (v[a][2] + v[b][2]) / 2};
      v.push_back(scaled_onto(p, 1.0f, {0, 0, 0}));
      return mid[key] = static_cast<int>(v.size()) - 1;
    };
    std::vector<std::array<int, 3>> g;
    for (const auto& tri : f) {
      const int ab = midpoint(tri[0], tri[1]), bc = midpoint(tri[1], tri[2]),
                ca = midpoint(tri[2], tri[0]);
      // The three corner triangles and the middle one keep the parent's winding.
      g.push_back({tri[0], ab, ca});
      g.push_back({tri[1], bc, ab});
      g.push_back({tri[2], ca, bc});
      g.push_back({ab, bc, ca});
    }
    f = std::move(g);
  }
  Mesh m;
  // Radius and centre are applied once, after all subdivision on the unit sphere.
  for (const auto& p : v)
    m.verts.push_back(scaled_onto(p, radius, center));
  m.tris = std::move(f);
  return m;
}

// Swapping the second and third corners reverses each triangle's winding, and so its normal.
Mesh flipped(Mesh m) {
  for (auto& t : m.tris)
    std::swap(t[1], t[2]);
  return m;
}

Mesh head_mesh(int levels, float radius, std::array<float, 3> center) {
  // On the unit icosphere x, y and z are direction components in [-1, 1], so the waves change r by
  // at most 0.12 + 0.08 + 0.05 = 25 %; connectivity and winding are unchanged.
  Mesh m = icosphere_mesh(levels, 1.0f);
  for (auto& v : m.verts) {
    const float x = v[0], y = v[1], z = v[2];
    // Elongated front to back, flattened below, with dents and bulges deep
    // enough to make the surface non-convex.
    const float r = radius * (1.0f + 0.12f * std::sin(3.0f * x + 1.0f) * std::cos(4.0f * y) +
                              0.08f * std::sin(5.0f * z - 0.5f) + 0.05f * std::cos(7.0f * x * y));
    v = {center[0] + 0.9f * r * x, center[1] + 1.1f * r * y,
         center[2] + r * (z > 0 ? z : 0.7f * z)};
  }
  return m;
}

// For c = 0, u is y and v is z. Each face gets (n + 1)^2 vertices from base; i == n and j == n
// take hi exactly, so far edges meet the neighbouring faces without rounding gaps. The result has
// 6 (n + 1)^2 vertices and 12 n^2 triangles.
Mesh grid_box_mesh(std::array<float, 3> lo, std::array<float, 3> hi, int n) {
  Mesh m;
  // Face by axis c and side (0 low, 1 high); the other two axes run u, v
  // with (u, v, c) cyclic, so u x v points along +c.
  for (int c = 0; c < 3; ++c)
    for (int side = 0; side < 2; ++side) {
      const int u = (c + 1) % 3, v = (c + 2) % 3;
      const int base = static_cast<int>(m.verts.size());
      for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
          std::array<float, 3> p{};
          p[static_cast<std::size_t>(c)] =
              side ? hi[static_cast<std::size_t>(c)] : lo[static_cast<std::size_t>(c)];
          p[static_cast<std::size_t>(u)] =
              i == n ? hi[static_cast<std::size_t>(u)]
                     : lo[static_cast<std::size_t>(u)] +
                           (hi[static_cast<std::size_t>(u)] - lo[static_cast<std::size_t>(u)]) *
                               static_cast<float>(i) / static_cast<float>(n);
          p[static_cast<std::size_t>(v)] =
              j == n ? hi[static_cast<std::size_t>(v)]
                     : lo[static_cast<std::size_t>(v)] +
                           (hi[static_cast<std::size_t>(v)] - lo[static_cast<std::size_t>(v)]) *
                               static_cast<float>(j) / static_cast<float>(n);
          m.verts.push_back(p);
        }
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
          // a is grid point (i, j), b is (i + 1, j), d is (i, j + 1) and e is (i + 1, j + 1); the
          // high side winds counter-clockwise in (u, v), so its normal is +c, and the low side is
          // reversed.
          const int a = base + j * (n + 1) + i, b = a + 1, d = a + n + 1, e = d + 1;
          if (side) {
            m.tris.push_back({a, b, e});
            m.tris.push_back({a, e, d});
          } else {
            m.tris.push_back({a, e, b});
            m.tris.push_back({a, d, e});
          }
        }
    }
  return m;
}

// Numbers refer to the original triangle order, and a repeated number just sets its flag again.
// Survivors keep their order, and all vertices stay, some possibly unreferenced.
Mesh without(Mesh m, const std::vector<int>& drop) {
  std::vector<bool> gone(m.tris.size(), false);
  for (int k : drop)
    gone[static_cast<std::size_t>(k)] = true;
  std::vector<std::array<int, 3>> kept;
  for (std::size_t k = 0; k < m.tris.size(); ++k)
    if (!gone[k])
      kept.push_back(m.tris[k]);
  m.tris = std::move(kept);
  return m;
}

// Only the first corner is tested, strictly against radius, so a triangle reaching into the disc
// with another corner is kept.
std::vector<int> triangles_near(const Mesh& m, int center, float radius) {
  const auto& c = m.verts[static_cast<std::size_t>(center)];
  std::vector<int> found;
  for (std::size_t k = 0; k < m.tris.size(); ++k) {
    const auto& v = m.verts[static_cast<std::size_t>(m.tris[k][0])];
    const float d = std::sqrt((v[0] - c[0]) * (v[0] - c[0]) + (v[1] - c[1]) * (v[1] - c[1]) +
                              (v[2] - c[2]) * (v[2] - c[2]));
    if (d < radius)
      found.push_back(static_cast<int>(k));
  }
  return found;
}

// Hole centres are vertices 0, step, 2 step and so on: 642 vertices and count 4 give 0, 160, 320
// and 480; overlapping holes repeat numbers, which without accepts.
Mesh punched(Mesh m, int count, float radius) {
  std::vector<int> drop;
  const std::size_t step = m.verts.size() / static_cast<std::size_t>(count);
  for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k) {
    const std::vector<int> hole = triangles_near(m, static_cast<int>(k * step), radius);
    drop.insert(drop.end(), hole.begin(), hole.end());
  }
  return without(std::move(m), drop);
}

// n = 3, first = 1 drops triangles 1, 4, 7 and so on.
Mesh thinned(Mesh m, int n, int first) {
  std::vector<int> drop;
  for (int k = first; k < static_cast<int>(m.tris.size()); k += n)
    drop.push_back(k);
  return without(std::move(m), drop);
}

// b's indices are offset by a's vertex count: after a cube, b's {0, 2, 1} becomes {8, 10, 9}; the
// two parts share no vertices.
Mesh merged(Mesh a, const Mesh& b) {
  const int base = static_cast<int>(a.verts.size());
  a.verts.insert(a.verts.end(), b.verts.begin(), b.verts.end());
  for (auto t : b.tris)
    a.tris.push_back({t[0] + base, t[1] + base, t[2] + base});
  return a;
}

Mesh shifted(Mesh m, std::array<float, 3> by) {
  for (auto& v : m.verts)
    for (std::size_t j = 0; j < 3; ++j)
      v[j] += by[j];
  return m;
}

// Vertex normals are sums of the unit normals of the adjacent triangles, normalized afterwards; a
// vertex in no triangle keeps a zero normal. The triangle records point into itris and rr, so they
// belong to s.
kivSurface* surface_from_mesh(const Mesh& m) {
  const int np = static_cast<int>(m.verts.size());
  const int ntri = static_cast<int>(m.tris.size());
  kivSurface* s = kiv_new_source_space(np);
  s->nuse = np;
  for (int k = 0; k < np; ++k) {
    for (int j = 0; j < 3; ++j) {
      s->rr[k][j] = m.verts[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)];
      s->nn[k][j] = 0;
    }
    s->inuse[k] = 1;
    s->vertno[k] = k;
  }
  s->ntri = ntri;
  s->itris = kiv_imatrix(ntri, 3);
  s->tris = static_cast<kivTriangle*>(
      std::calloc(static_cast<std::size_t>(ntri > 0 ? ntri : 1), sizeof(kivTriangle)));
  s->tot_area = 0;
  for (int k = 0; k < ntri; ++k) {
    for (int j = 0; j < 3; ++j)
      s->itris[k][j] = m.tris[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)];
    fill_triangle(s->tris[k], s->itris[k], s->rr);
    s->tot_area += s->tris[k].area;
    for (int j = 0; j < 3; ++j)
      for (int c = 0; c < 3; ++c)
        s->nn[s->itris[k][j]][c] += s->tris[k].nn[c];
  }
  for (int k = 0; k < np; ++k) {
    const float len = norm({s->nn[k][0], s->nn[k][1], s->nn[k][2]});
    if (len > 0)
      for (int c = 0; c < 3; ++c)
        s->nn[k][c] /= len;
    for (int c = 0; c < 3; ++c)
      s->cm[c] += s->rr[k][c] / static_cast<float>(np);
  }
  return s;
}

// Only positions and use flags are set; no normals or triangles.
kivSourceSpace* points_space(const std::vector<std::array<float, 3>>& pts, int frame) {
  kivSourceSpace* s = kiv_new_source_space(static_cast<int>(pts.size()));
  s->type = VESKV_SPACE_DISCRETE;
  s->coord_frame = frame;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    for (int j = 0; j < 3; ++j)
      s->rr[k][j] = pts[k][static_cast<std::size_t>(j)];
    s->inuse[k] = 1;
    s->vertno[k] = static_cast<int>(k);
  }
  s->nuse = static_cast<int>(pts.size());
  return s;
}

} // namespace testing_support
