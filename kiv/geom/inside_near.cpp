// Near points: the near triangles exactly, strips to infinity over their
// rim, and the winding number half a box margin away.
#include "kiv/geom/inside_near.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "kiv/geom/inside_sum.h"

namespace kiv_inside {

namespace {

// Beyond this many triangles near one point, the full sum is cheaper anyway.
constexpr std::size_t kMaxNear = 256;

// The axes, the face diagonals and the body diagonals.
constexpr V3 kDirs[] = {{1, 0, 0},   {-1, 0, 0},   {0, 1, 0},  {0, -1, 0},  {0, 0, 1},  {0, 0, -1},
                        {1, 1, 1},   {1, 1, -1},   {1, -1, 1}, {1, -1, -1}, {-1, 1, 1}, {-1, 1, -1},
                        {-1, -1, 1}, {-1, -1, -1}, {1, 1, 0},  {1, -1, 0},  {-1, 1, 0}, {-1, -1, 0},
                        {1, 0, 1},   {1, 0, -1},   {-1, 0, 1}, {-1, 0, -1}, {0, 1, 1},  {0, 1, -1},
                        {0, -1, 1},  {0, -1, -1}};

// Solid angle at the origin of the strip that runs from the edge a->b to
// infinity along u: the limit of the triangle (a, b, L u) as L grows.
double strip_angle(V3 a, V3 b, V3 u) {
  const double la = norm(a), lb = norm(b);
  const double num = dot(cross(a, b), u);
  const double den = la * lb + dot(a, b) + dot(a, u) * lb + dot(b, u) * la;
  return 2.0 * std::atan2(num, den);
}

// An edge of the rim as seen from p, with its multiplicity.
struct Seg {
  V3 a, b;
  int n;
};

// The vector from p to v as the full sum forms it.
V3 seen(const float* v, const float* p) {
  float d[3];
  for (int j = 0; j < 3; ++j)
    d[j] = v[j] - p[j];
  return v3(d);
}

// The near set's boundary: each edge with its unmatched multiplicity.
std::vector<Seg> rim_of(const ClosedSurface& closed, const float* p, std::span<const Id> near) {
  struct Edge {
    Id a, b;
    int n;
  };
  std::vector<Edge> edges;
  for (Id k : near) {
    const Tri& t = closed.tris[k];
    for (int j = 0; j < 3; ++j) {
      const Id a = t.id[j], b = t.id[(j + 1) % 3];
      if (a == b)
        continue;
      auto it = std::find_if(edges.begin(), edges.end(), [&](const Edge& e) {
        return (e.a == a && e.b == b) || (e.a == b && e.b == a);
      });
      if (it == edges.end())
        edges.push_back({a, b, 1});
      else
        it->n += it->a == a ? 1 : -1;
    }
  }
  std::vector<Seg> rim;
  for (const Edge& e : edges)
    if (e.n != 0)
      rim.push_back({seen(closed.pos[e.a], p), seen(closed.pos[e.b], p), e.n});
  return rim;
}

// The direction whose ray from p stays farthest from the rim, and that gap.
std::pair<V3, double> strip_direction(const std::vector<Seg>& rim) {
  double far = 0;
  for (const Seg& r : rim)
    far = std::max({far, norm(r.a), norm(r.b)});
  const double len = 2 * far + 1;
  V3 u{0, 0, 1};
  double best = -1;
  for (V3 d : kDirs) {
    const V3 dir = (1.0 / norm(d)) * d;
    double gap = std::numeric_limits<double>::max();
    for (const Seg& r : rim)
      gap = std::min(gap, segment_distance({0, 0, 0}, -len * dir, r.a, r.b));
    if (gap > best) {
      best = gap;
      u = dir;
    }
  }
  return {u, best};
}

} // namespace

// x: half the box margin away, clear of the near triangles, and off the
// planes and lines of any grid, so that a ray from it grazes nothing. The
// path from p to x meets neither the strips nor the far triangles. Gives
// x - p and the winding number at x.
bool NearSums::winding_off(const float* p, std::span<const Id> near, V3& off, int& w) {
  const double step = margin_ / 2;
  std::vector<std::pair<double, V3>> offsets;
  for (V3 d : kDirs) {
    const V3 g = d + 0.25 * kOffGrid;
    const V3 o = (step / norm(g)) * g;
    const V3 x = v3(p) + o;
    double c = std::numeric_limits<double>::max();
    for (Id k : near) {
      const Tri& t = closed_.tris[k];
      c = std::min(c, triangle_distance(x, v3(t.v[0]), v3(t.v[1]), v3(t.v[2])));
    }
    if (c >= 2 * reach_)
      offsets.push_back({c, o});
  }
  std::sort(offsets.begin(), offsets.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < offsets.size() && i < 4; ++i) {
    off = offsets[i].second;
    const double x[3] = {p[0] + off.x, p[1] + off.y, p[2] + off.z};
    if (rows_.winding_at(x, w))
      return true;
  }
  return false;
}

bool NearSums::sum_at(const float* p, std::span<const Id> near, double& sum) {
  if (near.size() > kMaxNear)
    return false;
  sum = 0;
  for (Id k : near) {
    const Tri& t = closed_.tris[k];
    if (t.sliver)
      return false;
    sum += triangle_angle(t.v[0], t.v[1], t.v[2], p);
  }
  const std::vector<Seg> rim = rim_of(closed_, p, near);
  V3 u{0, 0, 1};
  if (!rim.empty()) {
    double gap = 0;
    std::tie(u, gap) = strip_direction(rim);
    if (gap < 0.75 * margin_)
      return false;
    for (const Seg& r : rim)
      sum -= r.n * strip_angle(r.a, r.b, u);
  }
  V3 off{0, 0, 0};
  int w = 0;
  if (!winding_off(p, near, off, w))
    return false;
  // The rest of the surface at x, as 4 pi w minus the near triangles; the
  // strips added make the multiple of 4 pi.
  double at_x = kFourPi * w;
  for (Id k : near) {
    const Tri& t = closed_.tris[k];
    at_x -= solid_angle(seen(t.v[0], p) - off, seen(t.v[1], p) - off, seen(t.v[2], p) - off);
  }
  for (const Seg& r : rim)
    at_x += r.n * strip_angle(r.a - off, r.b - off, u);
  const double turns = at_x / kFourPi;
  if (std::fabs(turns - std::round(turns)) > 0.01)
    return false;
  sum += kFourPi * std::round(turns);
  return true;
}

} // namespace kiv_inside
