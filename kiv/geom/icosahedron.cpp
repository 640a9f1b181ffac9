// Subdivided icosahedra. Midpoints are shared between the two triangles of
// an edge, so the result is a closed two-manifold: every vertex has five
// (the twelve original corners) or six neighbours.
#include "kiv/geom/icosahedron.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"

namespace {

using P3 = std::array<double, 3>;
using T3 = std::array<int, 3>;

constexpr int kMaxLevels = 7;

double dot(const P3& a, const P3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

P3 unit(const P3& p) {
  const double l = std::sqrt(dot(p, p));
  return {p[0] / l, p[1] / l, p[2] / l};
}

struct Mesh {
  std::vector<P3> verts;
  std::vector<T3> tris;
};

// The twelve corners (cyclic permutations of (0, +-1, +-phi)) and twenty
// faces, each turned counter-clockwise seen from outside.
Mesh base_icosahedron() {
  const double phi = (1.0 + std::sqrt(5.0)) / 2.0;
  Mesh m;
  m.verts = {{-1, phi, 0},  {1, phi, 0},  {-1, -phi, 0}, {1, -phi, 0}, {0, -1, phi},  {0, 1, phi},
             {0, -1, -phi}, {0, 1, -phi}, {phi, 0, -1},  {phi, 0, 1},  {-phi, 0, -1}, {-phi, 0, 1}};
  for (P3& v : m.verts)
    v = unit(v);
  m.tris = {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
            {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
            {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
  for (T3& t : m.tris) {
    const P3& a = m.verts[static_cast<std::size_t>(t[0])];
    const P3& b = m.verts[static_cast<std::size_t>(t[1])];
    const P3& c = m.verts[static_cast<std::size_t>(t[2])];
    const P3 ab{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const P3 ac{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const P3 n{ab[1] * ac[2] - ab[2] * ac[1], ab[2] * ac[0] - ab[0] * ac[2],
               ab[0] * ac[1] - ab[1] * ac[0]};
    if (dot(n, a) < 0)
      std::swap(t[1], t[2]);
  }
  return m;
}

// Splits every triangle into four; the new corners are edge midpoints pushed
// out to the unit sphere. Orientation is kept.
Mesh subdivide(const Mesh& in) {
  Mesh out;
  out.verts = in.verts;
  std::map<std::pair<int, int>, int> midpoint;
  auto mid = [&](int a, int b) {
    const auto key = std::minmax(a, b);
    auto it = midpoint.find(key);
    if (it != midpoint.end())
      return it->second;
    const P3& p = in.verts[static_cast<std::size_t>(a)];
    const P3& q = in.verts[static_cast<std::size_t>(b)];
    out.verts.push_back(unit({(p[0] + q[0]) / 2, (p[1] + q[1]) / 2, (p[2] + q[2]) / 2}));
    const int k = static_cast<int>(out.verts.size()) - 1;
    midpoint.emplace(key, k);
    return k;
  };
  for (const T3& t : in.tris) {
    const int ab = mid(t[0], t[1]);
    const int bc = mid(t[1], t[2]);
    const int ca = mid(t[2], t[0]);
    out.tris.push_back({t[0], ab, ca});
    out.tris.push_back({ab, t[1], bc});
    out.tris.push_back({ca, bc, t[2]});
    out.tris.push_back({ab, bc, ca});
  }
  return out;
}

} // namespace

kivSurface* kiv_make_icosahedron(int levels, float radius) {
  if (levels < 0 || levels > kMaxLevels) {
    err_printf_set_error("Icosahedron subdivision level %d is not in 0 ... %d", levels, kMaxLevels);
    return nullptr;
  }
  Mesh m = base_icosahedron();
  for (int k = 0; k < levels; ++k)
    m = subdivide(m);
  Owned<kivSurface, kiv_free_source_space> s{
      kiv_new_source_space(static_cast<int>(m.verts.size()))};
  if (!s)
    return nullptr;
  for (std::size_t k = 0; k < m.verts.size(); ++k)
    for (std::size_t j = 0; j < 3; ++j)
      s->rr[k][j] = static_cast<float>(radius * m.verts[k][j]);
  // Only positions and triangles: the caller decides about normals and selection.
  kiv_free_cmatrix(s->nn);
  s->nn = nullptr;
  std::free(s->inuse);
  s->inuse = nullptr;
  std::free(s->vertno);
  s->vertno = nullptr;
  s->ntri = static_cast<int>(m.tris.size());
  s->itris = kiv_imatrix(s->ntri, 3);
  if (!s->itris)
    return nullptr;
  for (std::size_t p = 0; p < m.tris.size(); ++p)
    for (std::size_t j = 0; j < 3; ++j)
      s->itris[p][j] = m.tris[p][j];
  return s.release();
}
