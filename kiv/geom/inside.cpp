// Inside-surface decisions.
//
// The full sum adds one solid angle per triangle. Its differences to the
// corners are rounded to single precision, but each corner is rounded the same
// way in every triangle that uses it, so the sum is that of a slightly moved
// copy of the surface. When every directed edge a->b is matched by an edge
// b->a, that copy is closed and the sum is 4 pi times an integer winding
// number, except at points within rounding reach of a triangle. The fast path
// therefore:
//   - closes each loop of unmatched edges with cap triangles to an apex,
//     whose own angles are subtracted again, so that the winding identity
//     always holds;
//   - counts signed crossings of the surface along lines of points (the rows
//     of a grid), with error-bounded orientation tests; a line that grazes an
//     edge is tried along the other two axes;
//   - for points within rounding reach of some triangles, evaluates those
//     exactly as the full sum does and closes the rest of the surface with
//     half-infinite strips, which gives the sum up to a multiple of 4 pi: far
//     from such a multiple the point is certainly outside;
//   - takes the full sum wherever none of this is certain.
// The distance limit looks only at vertices in the neighbouring bins.
#include "kiv/geom/inside.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kiv_inside {

namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kSolidTolerance = 1e-5;
// Points farther than this from every vertex are taken to be this far away.
constexpr float kFarAway = 1.0f;
// A fast value this close to the threshold (relative to 4 pi) is not trusted.
constexpr double kMargin = 1e-8;
// Beyond this many triangles near one point, the full sum is cheaper anyway.
constexpr std::size_t kMaxNear = 256;

// Distance to the nearest vertex, single precision, at most kFarAway.
float vertex_distance(const float r[3], const kivSurface* surf) {
  float mindist = kFarAway;
  for (int k = 0; k < surf->np; ++k) {
    const float d[3] = {surf->rr[k][0] - r[0], surf->rr[k][1] - r[1], surf->rr[k][2] - r[2]};
    const float dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (dist < mindist)
      mindist = dist;
  }
  return mindist;
}

bool outside_by_sum(double sum) { return std::fabs(sum / kFourPi - 1.0) > kSolidTolerance; }

// One point by the full sum and the full vertex scan.
Outcome decide_one(const kivSurface* surf, float limit, const float r[3]) {
  return decide_from_sum(surf, limit, r, solid_angle_sum(r, surf));
}

// --- error-bounded orientation tests -------------------------------------
// Static filters for double arithmetic on exactly representable inputs: the
// sign is certain when the value exceeds the bound; 0 means uncertain.
constexpr double kEps = 0x1p-53;
constexpr double kOrient2Bound = (3.0 + 16.0 * kEps) * kEps;
constexpr double kOrient3Bound = (7.0 + 56.0 * kEps) * kEps;

// Sign of (a - p) x (b - p) in the plane.
int orient2(double ax, double ay, double bx, double by, double px, double py) {
  const double l = (ax - px) * (by - py);
  const double r = (ay - py) * (bx - px);
  const double det = l - r;
  const double bound = kOrient2Bound * (std::fabs(l) + std::fabs(r));
  if (det > bound)
    return 1;
  if (-det > bound)
    return -1;
  return 0;
}

// Sign of ((a - p) x (b - p)) . (c - p).
int orient3(const float* a, const float* b, const float* c, const double* p) {
  const double adx = double{a[0]} - p[0], ady = double{a[1]} - p[1], adz = double{a[2]} - p[2];
  const double bdx = double{b[0]} - p[0], bdy = double{b[1]} - p[1], bdz = double{b[2]} - p[2];
  const double cdx = double{c[0]} - p[0], cdy = double{c[1]} - p[1], cdz = double{c[2]} - p[2];
  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  const double cdxady = cdx * ady, adxcdy = adx * cdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  const double det = adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);
  const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * std::fabs(adz) +
                           (std::fabs(cdxady) + std::fabs(adxcdy)) * std::fabs(bdz) +
                           (std::fabs(adxbdy) + std::fabs(bdxady)) * std::fabs(cdz);
  const double bound = kOrient3Bound * permanent;
  if (det > bound)
    return 1;
  if (-det > bound)
    return -1;
  return 0;
}

// --- small double vectors ----------------------------------------------------
struct V3 {
  double x, y, z;
};
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator*(double s, V3 a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double norm(V3 a) { return std::sqrt(dot(a, a)); }
V3 v3(const float* r) { return {r[0], r[1], r[2]}; }

double point_segment_distance(V3 p, V3 a, V3 b) {
  const V3 ab = b - a;
  const double len2 = dot(ab, ab);
  double t = len2 > 0 ? dot(p - a, ab) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return norm(p - (a + t * ab));
}

// Distance between the segments p1-q1 and p2-q2.
double segment_distance(V3 p1, V3 q1, V3 p2, V3 q2) {
  const V3 d1 = q1 - p1, d2 = q2 - p2, r = p1 - p2;
  const double a = dot(d1, d1), e = dot(d2, d2), f = dot(d2, r);
  double s = 0, t = 0;
  if (a <= 0 && e <= 0)
    return norm(r);
  if (a <= 0) {
    t = std::clamp(f / e, 0.0, 1.0);
  } else {
    const double c = dot(d1, r);
    if (e <= 0) {
      s = std::clamp(-c / a, 0.0, 1.0);
    } else {
      const double b = dot(d1, d2);
      const double denom = a * e - b * b;
      s = denom > 0 ? std::clamp((b * f - c * e) / denom, 0.0, 1.0) : 0.0;
      t = (b * s + f) / e;
      if (t < 0) {
        t = 0;
        s = std::clamp(-c / a, 0.0, 1.0);
      } else if (t > 1) {
        t = 1;
        s = std::clamp((b - c) / a, 0.0, 1.0);
      }
    }
  }
  return norm((p1 + s * d1) - (p2 + t * d2));
}

// Solid angle at the origin of the triangle a, b, c (double throughout).
double solid_angle(V3 a, V3 b, V3 c) {
  const double la = norm(a), lb = norm(b), lc = norm(c);
  const double triple = dot(cross(a, b), c);
  const double s = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
  return 2.0 * std::atan2(triple, s);
}

// Solid angle of the triangle r1, r2, r3 seen from r, as the full sum takes
// it: the vectors to the corners are formed in single precision, everything
// after that is double.
double triangle_angle(const float* r1, const float* r2, const float* r3, const float r[3]) {
  float ra[3], rb[3], rc[3];
  for (int j = 0; j < 3; ++j) {
    ra[j] = r1[j] - r[j];
    rb[j] = r2[j] - r[j];
    rc[j] = r3[j] - r[j];
  }
  return solid_angle(v3(ra), v3(rb), v3(rc));
}

// Distance from q to the triangle a, b, c; unreliable for slivers.
double triangle_distance(V3 q, V3 a, V3 b, V3 c) {
  const V3 n = cross(b - a, c - a);
  const bool inside = dot(cross(b - a, q - a), n) >= 0 && dot(cross(c - b, q - b), n) >= 0 &&
                      dot(cross(a - c, q - c), n) >= 0;
  if (inside)
    return std::fabs(dot(n, q - a)) / norm(n);
  return std::min({point_segment_distance(q, a, b), point_segment_distance(q, b, c),
                   point_segment_distance(q, c, a)});
}

// Solid angle at the origin of the strip that runs from the edge a->b to
// infinity along u: the limit of the triangle (a, b, L u) as L grows.
double strip_angle(V3 a, V3 b, V3 u) {
  const double la = norm(a), lb = norm(b);
  const double num = dot(cross(a, b), u);
  const double den = la * lb + dot(a, b) + dot(a, u) * lb + dot(b, u) * la;
  return 2.0 * std::atan2(num, den);
}

// --- the surface, closed --------------------------------------------------------
struct Tri {
  const float* v[3];
  int id[3];           // corner positions, one number per distinct position
  double lo[3], hi[3]; // bounding box widened by the rounding reach
  bool sliver;         // too thin for a trustworthy distance
};

struct PosKey {
  std::uint32_t b[3];
  bool operator==(const PosKey&) const = default;
};
struct PosHash {
  std::size_t operator()(const PosKey& k) const noexcept {
    std::uint64_t h = k.b[0] * 0x9E3779B97F4A7C15ull;
    h ^= (h >> 29) + k.b[1] * 0xC2B2AE3D27D4EB4Full;
    h ^= (h >> 31) + k.b[2] * 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};
PosKey key_of(const float* r) {
  // +0.0f folds -0 into 0: both are the same position.
  return {{std::bit_cast<std::uint32_t>(r[0] + 0.0f), std::bit_cast<std::uint32_t>(r[1] + 0.0f),
           std::bit_cast<std::uint32_t>(r[2] + 0.0f)}};
}

bool finite3(const float* r) {
  return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]);
}

// 2-D bins of the triangles' boxes across the lines along one axis.
struct LineBins {
  // Bins that gave up stay given up: building them again would only give up
  // again, at the full cost, for every later point.
  enum State : unsigned char { kUnbuilt, kBuilt, kGaveUp };
  State state = kUnbuilt;
  double o1 = 0, o2 = 0, inv = 1;
  int n1 = 0, n2 = 0;
  std::vector<std::int64_t> start;
  std::vector<int> items;

  int bin(double c, double o, int n) const {
    const double f = std::floor((c - o) * inv);
    return static_cast<int>(std::clamp(f, 0.0, static_cast<double>(n - 1)));
  }
  bool outside(double c1, double c2) const {
    const double f1 = (c1 - o1) * inv, f2 = (c2 - o2) * inv;
    return !(f1 >= 0 && f1 < n1 && f2 >= 0 && f2 < n2);
  }
  std::span<const int> at(double c1, double c2) const {
    if (outside(c1, c2))
      return {};
    const std::size_t b = static_cast<std::size_t>(bin(c1, o1, n1)) * static_cast<std::size_t>(n2) +
                          static_cast<std::size_t>(bin(c2, o2, n2));
    return {items.data() + start[b], items.data() + start[b + 1]};
  }
};

class Engine {
public:
  Engine(const kivSurface* surf, float limit, std::span<const Point> pts, std::span<Outcome> out)
      : surf_(surf), limit_(limit), pts_(pts), out_(out) {}

  Stats run();

private:
  enum State : unsigned char { kPending, kResolved, kNear, kRetry };

  bool build_surface();
  bool bins_ready(int axis);
  bool build_bins(int axis);
  void sweep(int axis, const std::vector<int>& subset, std::vector<int>& retry);
  void sweep_line(int axis, const std::vector<int>& line, double c1, double c2,
                  std::vector<int>& retry);
  int crossing(const Tri& t, int axis, double c1, double c2) const;
  bool far_from(const Tri& t, const float* p) const;
  bool near_sum(const float* p, const std::vector<int>& near, double& sum);
  bool winding_at(const double x[3], int& w);
  double caps_angle(const float* p) const;
  void finish_resolved(int k, int w);
  void finish_with_sum(int k, double value);
  void full_sum(int k);
  void build_vertex_bins();
  bool vertex_closer_than_limit(const float* p) const;

  const kivSurface* surf_;
  float limit_;
  std::span<const Point> pts_;
  std::span<Outcome> out_;
  Stats stats_;

  std::vector<Tri> tris_; // the surface's triangles, then the caps
  std::size_t ncap_ = 0;
  std::vector<const float*> pos_;            // one position per id
  std::vector<std::array<float, 3>> apexes_; // one per loop of unmatched edges
  double delta_ = 0; // the boxes' margin; far triangles are at least this far
  double reach_ = 0; // bounds how far rounding a difference moves a vertex
  LineBins bins_[3];
  std::vector<unsigned char> state_;

  // Vertex bins for the distance limit.
  double vo_[3] = {0, 0, 0}, vside_ = 1;
  int vn_[3] = {0, 0, 0};
  std::vector<int> vstart_, vitems_;
};

// Distinct positions, the surface's triangles, and caps for unmatched edges.
bool Engine::build_surface() {
  const int ntri = surf_->ntri;
  std::unordered_map<PosKey, int, PosHash> ids;
  ids.reserve(static_cast<std::size_t>(surf_->np) + 16);
  auto id_of = [&](const float* r) {
    auto [it, added] = ids.try_emplace(key_of(r), static_cast<int>(pos_.size()));
    if (added)
      pos_.push_back(r);
    return it->second;
  };
  // Corners that are rows of rr are numbered through the vertex, once each.
  std::vector<int> vertex_id(static_cast<std::size_t>(std::max(surf_->np, 0)), -1);
  auto corner_id = [&](const kivTriangle& t, int j, const float* r) {
    if (t.vert && surf_->rr && t.vert[j] >= 0 && t.vert[j] < surf_->np &&
        surf_->rr[t.vert[j]] == r) {
      int& v = vertex_id[static_cast<std::size_t>(t.vert[j])];
      if (v < 0)
        v = id_of(r);
      return v;
    }
    return id_of(r);
  };
  tris_.reserve(static_cast<std::size_t>(ntri));
  for (int k = 0; k < ntri; ++k) {
    const kivTriangle& s = surf_->tris[k];
    Tri t{};
    t.v[0] = s.r1;
    t.v[1] = s.r2;
    t.v[2] = s.r3;
    for (int j = 0; j < 3; ++j) {
      if (!t.v[j] || !finite3(t.v[j]))
        return false;
      t.id[j] = corner_id(s, j, t.v[j]);
    }
    tris_.push_back(t);
  }

  // Directed edges by their first corner; a->b minus b->a is the excess.
  const std::size_t nid = pos_.size();
  std::vector<int> start(nid + 1, 0);
  for (const Tri& t : tris_)
    for (int j = 0; j < 3; ++j)
      if (t.id[j] != t.id[(j + 1) % 3])
        start[static_cast<std::size_t>(t.id[j]) + 1]++;
  for (std::size_t i = 0; i < nid; ++i)
    start[i + 1] += start[i];
  std::vector<int> to(static_cast<std::size_t>(start[nid]));
  {
    std::vector<int> fill(start.begin(), start.end() - 1);
    for (const Tri& t : tris_)
      for (int j = 0; j < 3; ++j)
        if (t.id[j] != t.id[(j + 1) % 3])
          to[static_cast<std::size_t>(fill[static_cast<std::size_t>(t.id[j])]++)] =
              t.id[(j + 1) % 3];
  }
  for (std::size_t a = 0; a < nid; ++a)
    std::sort(to.begin() + start[a], to.begin() + start[a + 1]);
  auto count = [&](int a, int b) {
    const auto first = to.begin() + start[static_cast<std::size_t>(a)];
    const auto last = to.begin() + start[static_cast<std::size_t>(a) + 1];
    const auto [lo, hi] = std::equal_range(first, last, b);
    return static_cast<int>(hi - lo);
  };
  std::vector<std::array<int, 2>> open; // a->b, once per unmatched copy
  for (std::size_t a = 0; a < nid; ++a)
    for (int i = start[a]; i < start[a + 1];) {
      const int b = to[static_cast<std::size_t>(i)];
      int n = 0;
      while (i < start[a + 1] && to[static_cast<std::size_t>(i)] == b) {
        ++n;
        ++i;
      }
      for (int m = n - count(b, static_cast<int>(a)); m > 0; --m)
        open.push_back({static_cast<int>(a), b});
    }
  // Every cap is evaluated at every point: too many and the full sum is cheaper.
  if (open.size() > std::max<std::size_t>(64, tris_.size() / 4))
    return false;
  // The unmatched edges form closed loops (every triangle's boundary is
  // one); each loop gets its own apex, so that a small hole gets small caps.
  std::vector<std::vector<int>> leaving(nid);
  for (std::size_t e = 0; e < open.size(); ++e)
    leaving[static_cast<std::size_t>(open[e][0])].push_back(static_cast<int>(e));
  std::vector<std::vector<int>> loops;
  std::vector<bool> used(open.size(), false);
  for (std::size_t e0 = 0; e0 < open.size(); ++e0) {
    if (used[e0])
      continue;
    std::vector<int> loop;
    int e = static_cast<int>(e0);
    while (e >= 0 && !used[static_cast<std::size_t>(e)]) {
      used[static_cast<std::size_t>(e)] = true;
      loop.push_back(e);
      auto& next = leaving[static_cast<std::size_t>(open[static_cast<std::size_t>(e)][1])];
      while (!next.empty() && used[static_cast<std::size_t>(next.back())])
        next.pop_back();
      e = next.empty() ? -1 : next.back();
    }
    loops.push_back(std::move(loop));
  }
  apexes_.resize(loops.size());
  for (std::size_t l = 0; l < loops.size(); ++l) {
    double c[3] = {0, 0, 0}, lo[3], hi[3];
    for (int j = 0; j < 3; ++j) {
      lo[j] = std::numeric_limits<double>::max();
      hi[j] = -lo[j];
    }
    for (int e : loops[l])
      for (int j = 0; j < 3; ++j) {
        const double x = pos_[static_cast<std::size_t>(open[static_cast<std::size_t>(e)][0])][j];
        c[j] += x;
        lo[j] = std::min(lo[j], x);
        hi[j] = std::max(hi[j], x);
      }
    // Off the loop's centre and off any plane of a grid.
    const double spread = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 1e-6});
    const double off[3] = {0.1372, 0.0917, 0.1713};
    for (int j = 0; j < 3; ++j)
      apexes_[l][static_cast<std::size_t>(j)] =
          static_cast<float>(c[j] / static_cast<double>(loops[l].size()) + off[j] * spread);
  }
  for (std::size_t l = 0; l < loops.size(); ++l) {
    const float* apex = apexes_[l].data();
    const int apex_id = static_cast<int>(pos_.size());
    pos_.push_back(apex);
    for (int e : loops[l]) {
      const auto& edge = open[static_cast<std::size_t>(e)];
      Tri t{};
      t.v[0] = pos_[static_cast<std::size_t>(edge[1])];
      t.v[1] = pos_[static_cast<std::size_t>(edge[0])];
      t.v[2] = apex;
      t.id[0] = edge[1];
      t.id[1] = edge[0];
      t.id[2] = apex_id;
      tris_.push_back(t);
    }
  }
  ncap_ = open.size();
  return true;
}

// Crossing of the line (c1, c2) along `axis` with t's projection: +1 or -1
// with the sign of the normal's component along the axis, 0 for none, 2 when
// the line may graze the triangle's boundary.
int Engine::crossing(const Tri& t, int axis, double c1, double c2) const {
  const int i1 = (axis + 1) % 3, i2 = (axis + 2) % 3;
  int pos = 0, neg = 0;
  for (int j = 0; j < 3; ++j) {
    const float* a = t.v[j];
    const float* b = t.v[(j + 1) % 3];
    const int o = orient2(a[i1], a[i2], b[i1], b[i2], c1, c2);
    pos += o > 0;
    neg += o < 0;
  }
  if (pos == 3)
    return 1;
  if (neg == 3)
    return -1;
  if (pos > 0 && neg > 0)
    return 0;
  return 2;
}

// True when p is certainly farther than twice the box margin from t.
bool Engine::far_from(const Tri& t, const float* p) const {
  if (t.sliver)
    return false;
  return triangle_distance(v3(p), v3(t.v[0]), v3(t.v[1]), v3(t.v[2])) > 2 * delta_;
}

bool Engine::bins_ready(int axis) {
  LineBins& lb = bins_[axis];
  if (lb.state == LineBins::kUnbuilt)
    lb.state = build_bins(axis) ? LineBins::kBuilt : LineBins::kGaveUp;
  return lb.state == LineBins::kBuilt;
}

bool Engine::build_bins(int axis) {
  LineBins& lb = bins_[axis];
  const int i1 = (axis + 1) % 3, i2 = (axis + 2) % 3;
  double lo1 = std::numeric_limits<double>::max(), lo2 = lo1, hi1 = -lo1, hi2 = -lo1;
  for (const Tri& t : tris_) {
    lo1 = std::min(lo1, t.lo[i1]);
    hi1 = std::max(hi1, t.hi[i1]);
    lo2 = std::min(lo2, t.lo[i2]);
    hi2 = std::max(hi2, t.hi[i2]);
  }
  const double ext = std::max(hi1 - lo1, hi2 - lo2);
  const double per_side = std::clamp(std::sqrt(static_cast<double>(tris_.size())), 1.0, 1024.0);
  const double side = ext > 0 ? ext / per_side : 1.0;
  lb.inv = 1.0 / side;
  lb.o1 = lo1;
  lb.o2 = lo2;
  lb.n1 = static_cast<int>(std::clamp(std::floor((hi1 - lo1) * lb.inv) + 1, 1.0, 1025.0));
  lb.n2 = static_cast<int>(std::clamp(std::floor((hi2 - lo2) * lb.inv) + 1, 1.0, 1025.0));
  const std::size_t nb = static_cast<std::size_t>(lb.n1) * static_cast<std::size_t>(lb.n2);
  lb.start.assign(nb + 1, 0);
  auto range = [&](const Tri& t, auto&& visit) {
    const int a1 = lb.bin(t.lo[i1], lb.o1, lb.n1), b1 = lb.bin(t.hi[i1], lb.o1, lb.n1);
    const int a2 = lb.bin(t.lo[i2], lb.o2, lb.n2), b2 = lb.bin(t.hi[i2], lb.o2, lb.n2);
    for (int x = a1; x <= b1; ++x)
      for (int y = a2; y <= b2; ++y)
        visit(static_cast<std::size_t>(x) * static_cast<std::size_t>(lb.n2) +
              static_cast<std::size_t>(y));
  };
  for (const Tri& t : tris_)
    range(t, [&](std::size_t b) { lb.start[b + 1]++; });
  for (std::size_t b = 0; b < nb; ++b)
    lb.start[b + 1] += lb.start[b];
  // Huge triangles (caps over a wide hole) could fill every bin: keep memory
  // linear and let the other axes or the full sum take over instead.
  if (lb.start[nb] > 64 * static_cast<std::int64_t>(tris_.size()) + (1 << 22)) {
    lb = LineBins{};
    return false;
  }
  lb.items.resize(static_cast<std::size_t>(lb.start[nb]));
  std::vector<std::int64_t> fill(lb.start.begin(), lb.start.end() - 1);
  for (std::size_t k = 0; k < tris_.size(); ++k)
    range(tris_[k], [&](std::size_t b) {
      lb.items[static_cast<std::size_t>(fill[b]++)] = static_cast<int>(k);
    });
  return true;
}

double Engine::caps_angle(const float* p) const {
  double sum = 0;
  for (std::size_t k = tris_.size() - ncap_; k < tris_.size(); ++k)
    sum += triangle_angle(tris_[k].v[0], tris_[k].v[1], tris_[k].v[2], p);
  return sum;
}

// The winding number of the surface (caps included) at x, by one ray along
// the first axis that has bins and on which every test is certain: every such
// ray counts the same winding number.
bool Engine::winding_at(const double x[3], int& w) {
  for (int axis = 0; axis < 3; ++axis) {
    if (!bins_ready(axis))
      continue;
    const int i1 = (axis + 1) % 3, i2 = (axis + 2) % 3;
    bool certain = true;
    w = 0;
    for (int k : bins_[axis].at(x[i1], x[i2])) {
      const Tri& t = tris_[static_cast<std::size_t>(k)];
      if (!(t.lo[i1] <= x[i1] && x[i1] <= t.hi[i1] && t.lo[i2] <= x[i2] && x[i2] <= t.hi[i2]))
        continue;
      const int s = crossing(t, axis, x[i1], x[i2]);
      if (s == 0)
        continue;
      if (s == 2) {
        certain = false;
        break;
      }
      if (x[axis] < t.lo[axis]) {
        w += s;
      } else if (x[axis] <= t.hi[axis]) {
        const int o = orient3(t.v[0], t.v[1], t.v[2], x);
        if (o == 0) {
          certain = false;
          break;
        }
        if (o == s)
          w += s;
      }
    }
    if (certain)
      return true;
  }
  return false;
}

// The full sum at a point within reach of the triangles `near`. Those are
// evaluated exactly as the full sum does. The rest of the surface, an open
// patch whose rim is the near set's boundary, is closed by strips from the
// rim to infinity: with them its solid angle is a multiple of 4 pi, the same
// at p as at a point x just off the surface, where the winding number and
// the near triangles' and strips' angles are all well defined. Every vertex
// is taken as the full sum at p sees it (single-precision differences), so
// that the pieces fit together exactly.
bool Engine::near_sum(const float* p, const std::vector<int>& near, double& sum) {
  if (near.size() > kMaxNear)
    return false;
  sum = 0;
  struct Edge {
    int a, b, n;
  };
  std::vector<Edge> edges;
  for (int k : near) {
    const Tri& t = tris_[static_cast<std::size_t>(k)];
    if (t.sliver)
      return false;
    sum += triangle_angle(t.v[0], t.v[1], t.v[2], p);
    for (int j = 0; j < 3; ++j) {
      const int a = t.id[j], b = t.id[(j + 1) % 3];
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
  auto seen = [&](const float* v) {
    float d[3];
    for (int j = 0; j < 3; ++j)
      d[j] = v[j] - p[j];
    return v3(d);
  };
  struct Seg {
    V3 a, b;
    int n;
  };
  std::vector<Seg> rim;
  double far = 0;
  for (const Edge& e : edges) {
    if (e.n == 0)
      continue;
    rim.push_back({seen(pos_[static_cast<std::size_t>(e.a)]),
                   seen(pos_[static_cast<std::size_t>(e.b)]), e.n});
    far = std::max({far, norm(rim.back().a), norm(rim.back().b)});
  }
  static const V3 kDirs[] = {
      {1, 0, 0},   {-1, 0, 0}, {0, 1, 0},   {0, -1, 0},  {0, 0, 1},   {0, 0, -1},  {1, 1, 1},
      {1, 1, -1},  {1, -1, 1}, {1, -1, -1}, {-1, 1, 1},  {-1, 1, -1}, {-1, -1, 1}, {-1, -1, -1},
      {1, 1, 0},   {1, -1, 0}, {-1, 1, 0},  {-1, -1, 0}, {1, 0, 1},   {1, 0, -1},  {-1, 0, 1},
      {-1, 0, -1}, {0, 1, 1},  {0, 1, -1},  {0, -1, 1},  {0, -1, -1}};
  // The strips leave towards the direction whose ray from p stays farthest
  // from the rim.
  V3 u{0, 0, 1};
  if (!rim.empty()) {
    double best = -1;
    const double len = 2 * far + 1;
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
    if (best < 0.75 * delta_)
      return false;
    for (const Seg& r : rim)
      sum -= r.n * strip_angle(r.a, r.b, u);
  }
  // x: half the box margin away, clear of the near triangles, and off the
  // planes and lines of any grid, so that a ray from it grazes nothing. The
  // path from p to x meets neither the strips nor the far triangles.
  const double step = delta_ / 2;
  std::vector<std::pair<double, V3>> offsets;
  for (V3 d : kDirs) {
    const V3 g = d + V3{0.0131, 0.0293, 0.0417};
    const V3 o = (step / norm(g)) * g;
    const V3 x = v3(p) + o;
    double c = std::numeric_limits<double>::max();
    for (int k : near) {
      const Tri& t = tris_[static_cast<std::size_t>(k)];
      c = std::min(c, triangle_distance(x, v3(t.v[0]), v3(t.v[1]), v3(t.v[2])));
    }
    if (c >= 2 * reach_)
      offsets.push_back({c, o});
  }
  std::sort(offsets.begin(), offsets.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  V3 off{0, 0, 0};
  int w = 0;
  bool found = false;
  for (std::size_t i = 0; i < offsets.size() && i < 4 && !found; ++i) {
    off = offsets[i].second;
    const double x[3] = {p[0] + off.x, p[1] + off.y, p[2] + off.z};
    found = winding_at(x, w);
  }
  if (!found)
    return false;
  // The rest of the surface at x, as 4 pi w minus the near triangles; the
  // strips added make the multiple of 4 pi.
  double at_x = kFourPi * w;
  for (int k : near) {
    const Tri& t = tris_[static_cast<std::size_t>(k)];
    at_x -= solid_angle(seen(t.v[0]) - off, seen(t.v[1]) - off, seen(t.v[2]) - off);
  }
  for (const Seg& r : rim)
    at_x += r.n * strip_angle(r.a - off, r.b - off, u);
  const double turns = at_x / kFourPi;
  if (std::fabs(turns - std::round(turns)) > 0.01)
    return false;
  sum += kFourPi * std::round(turns);
  if (ncap_)
    sum -= caps_angle(p);
  return true;
}

void Engine::full_sum(int k) {
  out_[static_cast<std::size_t>(k)] =
      decide_one(surf_, limit_, pts_[static_cast<std::size_t>(k)].data());
  stats_.full_sums++;
}

void Engine::finish_resolved(int k, int w) {
  const float* p = pts_[static_cast<std::size_t>(k)].data();
  finish_with_sum(k, kFourPi * w - (ncap_ ? caps_angle(p) : 0.0));
}

// A sum good to far better than the margin decides as the full sum would,
// unless it lies right at the threshold.
void Engine::finish_with_sum(int k, double value) {
  const float* p = pts_[static_cast<std::size_t>(k)].data();
  const double rel = std::fabs(value / kFourPi - 1.0);
  if (std::fabs(rel - kSolidTolerance) <= kMargin) {
    full_sum(k);
    return;
  }
  if (rel > kSolidTolerance)
    out_[static_cast<std::size_t>(k)] = Outcome::kOutside;
  else if (limit_ > 0 && (limit_ > kFarAway || vertex_closer_than_limit(p)))
    out_[static_cast<std::size_t>(k)] = Outcome::kTooClose;
  else
    out_[static_cast<std::size_t>(k)] = Outcome::kInUse;
}

// One line of points along `axis`, sorted by their coordinate on it.
void Engine::sweep_line(int axis, const std::vector<int>& line, double c1, double c2,
                        std::vector<int>& retry) {
  const int i1 = (axis + 1) % 3, i2 = (axis + 2) % 3;
  const std::size_t m = line.size();
  std::vector<double> xs(m);
  for (std::size_t i = 0; i < m; ++i)
    xs[i] = pts_[static_cast<std::size_t>(line[i])][static_cast<std::size_t>(axis)];
  // Prefix counts: crossings beyond a point (ray towards +axis), crossings
  // before it (ray towards -axis), and uncertain triangles on either side.
  std::vector<int> plus(m + 1, 0), minus(m + 1, 0), bad_plus(m + 1, 0), bad_minus(m + 1, 0);
  std::vector<int> own_plus(m, 0), own_minus(m, 0);
  std::vector<unsigned char> bad(m, 0), near(m, 0);
  std::vector<int> cands;
  for (int k : bins_[axis].at(c1, c2)) {
    const Tri& t = tris_[static_cast<std::size_t>(k)];
    if (!(t.lo[i1] <= c1 && c1 <= t.hi[i1] && t.lo[i2] <= c2 && c2 <= t.hi[i2]))
      continue;
    cands.push_back(k);
    const int s = crossing(t, axis, c1, c2);
    const std::size_t ilo =
        static_cast<std::size_t>(std::lower_bound(xs.begin(), xs.end(), t.lo[axis]) - xs.begin());
    const std::size_t ihi =
        static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), t.hi[axis]) - xs.begin());
    if (s == 1 || s == -1) {
      plus[0] += s;
      plus[ilo] -= s;
      minus[ihi] -= s;
    } else if (s == 2) {
      bad_plus[0]++;
      bad_plus[ilo]--;
      bad_minus[ihi]++;
    }
    for (std::size_t i = ilo; i < ihi; ++i) {
      if (near[i])
        continue;
      const float* p = pts_[static_cast<std::size_t>(line[i])].data();
      if (!far_from(t, p)) {
        near[i] = 1;
        continue;
      }
      if (s == 2) {
        bad[i] = 1;
      } else if (s != 0) {
        const double q[3] = {p[0], p[1], p[2]};
        const int o = orient3(t.v[0], t.v[1], t.v[2], q);
        if (o == 0)
          bad[i] = 1;
        else if (o == s)
          own_plus[i] += s;
        else
          own_minus[i] -= s;
      }
    }
  }
  int wp = 0, wm = 0, bp = 0, bm = 0;
  std::vector<int> near_set;
  for (std::size_t i = 0; i < m; ++i) {
    wp += plus[i];
    wm += minus[i];
    bp += bad_plus[i];
    bm += bad_minus[i];
    const int k = line[i];
    unsigned char& st = state_[static_cast<std::size_t>(k)];
    if (st == kNear)
      continue;
    if (near[i]) {
      st = kNear;
      const float* p = pts_[static_cast<std::size_t>(k)].data();
      near_set.clear();
      for (int c : cands) {
        const Tri& t = tris_[static_cast<std::size_t>(c)];
        if (t.lo[axis] <= xs[i] && xs[i] <= t.hi[axis])
          near_set.push_back(c);
      }
      double sum = 0;
      if (near_sum(p, near_set, sum))
        finish_with_sum(k, sum);
      else
        full_sum(k);
    } else if (bad[i]) {
      retry.push_back(k);
    } else if (bp == 0) {
      st = kResolved;
      finish_resolved(k, wp + own_plus[i]);
    } else if (bm == 0) {
      st = kResolved;
      finish_resolved(k, wm + own_minus[i]);
    } else {
      retry.push_back(k);
    }
  }
}

// Groups the points into lines along `axis` and sweeps each.
void Engine::sweep(int axis, const std::vector<int>& subset, std::vector<int>& retry) {
  if (!bins_ready(axis)) {
    retry = subset;
    return;
  }
  const int i1 = (axis + 1) % 3, i2 = (axis + 2) % 3;
  auto line_key = [&](int k) {
    const Point& p = pts_[static_cast<std::size_t>(k)];
    return (std::uint64_t{std::bit_cast<std::uint32_t>(p[static_cast<std::size_t>(i1)] + 0.0f)}
            << 32) |
           std::bit_cast<std::uint32_t>(p[static_cast<std::size_t>(i2)] + 0.0f);
  };
  std::unordered_map<std::uint64_t, int> line_of;
  std::vector<std::vector<int>> lines;
  std::uint64_t last_key = 0;
  int last = -1;
  for (int k : subset) {
    const std::uint64_t key = line_key(k);
    if (last < 0 || key != last_key) {
      auto [it, added] = line_of.try_emplace(key, static_cast<int>(lines.size()));
      if (added)
        lines.emplace_back();
      last = it->second;
      last_key = key;
    }
    lines[static_cast<std::size_t>(last)].push_back(k);
  }
  for (auto& line : lines) {
    auto coord = [&](int k) {
      return pts_[static_cast<std::size_t>(k)][static_cast<std::size_t>(axis)];
    };
    if (!std::is_sorted(line.begin(), line.end(),
                        [&](int a, int b) { return coord(a) < coord(b); }))
      std::stable_sort(line.begin(), line.end(), [&](int a, int b) { return coord(a) < coord(b); });
    const Point& p = pts_[static_cast<std::size_t>(line.front())];
    sweep_line(axis, line, p[static_cast<std::size_t>(i1)], p[static_cast<std::size_t>(i2)], retry);
  }
}

void Engine::build_vertex_bins() {
  const int np = surf_->np;
  if (np <= 0 || !surf_->rr)
    return;
  double lo[3], hi[3];
  for (int j = 0; j < 3; ++j)
    lo[j] = hi[j] = surf_->rr[0][j];
  for (int k = 0; k < np; ++k)
    for (int j = 0; j < 3; ++j) {
      lo[j] = std::min(lo[j], double{surf_->rr[k][j]});
      hi[j] = std::max(hi[j], double{surf_->rr[k][j]});
    }
  const double ext = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  // At least the limit (with room for single-precision rounding of the
  // distances), so that only the 27 bins around a point can hold a vertex
  // nearer than the limit.
  vside_ = std::max({1.001 * double{limit_}, ext / 64.0, 1e-30});
  std::size_t nb = 1;
  for (int j = 0; j < 3; ++j) {
    vo_[j] = lo[j];
    vn_[j] = static_cast<int>(std::min(std::floor((hi[j] - lo[j]) / vside_) + 1, 65.0));
    nb *= static_cast<std::size_t>(vn_[j]);
  }
  auto bin_of = [&](const float* r) {
    std::size_t b = 0;
    for (int j = 0; j < 3; ++j) {
      const double f = std::clamp(std::floor((r[j] - vo_[j]) / vside_), 0.0, vn_[j] - 1.0);
      b = b * static_cast<std::size_t>(vn_[j]) + static_cast<std::size_t>(f);
    }
    return b;
  };
  vstart_.assign(nb + 1, 0);
  for (int k = 0; k < np; ++k)
    vstart_[bin_of(surf_->rr[k]) + 1]++;
  for (std::size_t b = 0; b < nb; ++b)
    vstart_[b + 1] += vstart_[b];
  vitems_.resize(static_cast<std::size_t>(np));
  std::vector<int> fill(vstart_.begin(), vstart_.end() - 1);
  for (int k = 0; k < np; ++k)
    vitems_[static_cast<std::size_t>(fill[bin_of(surf_->rr[k])]++)] = k;
}

// The reference's test "limit > distance" for a limit of at most 1 m: some
// vertex lies nearer than the limit, by the same single-precision formula.
bool Engine::vertex_closer_than_limit(const float* r) const {
  if (vstart_.empty())
    return false;
  int lo[3], hi[3];
  for (int j = 0; j < 3; ++j) {
    const double f = std::floor((r[j] - vo_[j]) / vside_);
    if (f < -1 || f > vn_[j])
      return false;
    const int b = static_cast<int>(f);
    lo[j] = std::max(b - 1, 0);
    hi[j] = std::min(b + 1, vn_[j] - 1);
  }
  for (int x = lo[0]; x <= hi[0]; ++x)
    for (int y = lo[1]; y <= hi[1]; ++y)
      for (int z = lo[2]; z <= hi[2]; ++z) {
        const std::size_t b = (static_cast<std::size_t>(x) * static_cast<std::size_t>(vn_[1]) +
                               static_cast<std::size_t>(y)) *
                                  static_cast<std::size_t>(vn_[2]) +
                              static_cast<std::size_t>(z);
        for (int i = vstart_[b]; i < vstart_[b + 1]; ++i) {
          const float* v = surf_->rr[vitems_[static_cast<std::size_t>(i)]];
          const float d[3] = {v[0] - r[0], v[1] - r[1], v[2] - r[2]};
          const float dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
          if (dist < limit_)
            return true;
        }
      }
  return false;
}

Stats Engine::run() {
  const std::size_t n = pts_.size();
  bool usable = surf_->tris && surf_->ntri > 0;
  for (std::size_t k = 0; usable && k < n; ++k)
    usable = finite3(pts_[k].data());
  if (usable && limit_ > 0 && limit_ <= kFarAway)
    for (int k = 0; usable && k < surf_->np; ++k)
      usable = surf_->rr && finite3(surf_->rr[k]);
  usable = usable && build_surface();
  double big = 0;
  if (usable) {
    for (const Tri& t : tris_)
      for (const float* v : t.v)
        big = std::max(
            {big, std::fabs(double{v[0]}), std::fabs(double{v[1]}), std::fabs(double{v[2]})});
    for (const Point& p : pts_)
      big = std::max(
          {big, std::fabs(double{p[0]}), std::fabs(double{p[1]}), std::fabs(double{p[2]})});
    usable = big > 0;
  }
  if (!usable) {
    for (std::size_t k = 0; k < n; ++k)
      full_sum(static_cast<int>(k));
    return stats_;
  }
  // Rounding a difference to single precision moves a vertex, as seen from
  // the point, by at most sqrt(3) 2^-23 of the largest magnitude.
  reach_ = std::ldexp(big, -21);
  delta_ = 8 * reach_;
  for (Tri& t : tris_) {
    for (int j = 0; j < 3; ++j) {
      t.lo[j] = std::min({double{t.v[0][j]}, double{t.v[1][j]}, double{t.v[2][j]}}) - delta_;
      t.hi[j] = std::max({double{t.v[0][j]}, double{t.v[1][j]}, double{t.v[2][j]}}) + delta_;
    }
    const V3 a = v3(t.v[0]), b = v3(t.v[1]), c = v3(t.v[2]);
    const double ab = norm(b - a), ac = norm(c - a);
    t.sliver = !(norm(cross(b - a, c - a)) > 1e-3 * ab * ac);
  }
  if (limit_ > 0 && limit_ <= kFarAway)
    build_vertex_bins();

  state_.assign(n, kPending);
  std::vector<int> todo(n);
  for (std::size_t k = 0; k < n; ++k)
    todo[k] = static_cast<int>(k);
  for (int axis = 0; axis < 3 && !todo.empty(); ++axis) {
    std::vector<int> retry;
    sweep(axis, todo, retry);
    todo = std::move(retry);
  }
  // Lines through edges or vertices on all three axes: the point is far from
  // every triangle, so a ray from a point a little off every grid line and
  // plane has the same winding number.
  for (int k : todo) {
    const float* p = pts_[static_cast<std::size_t>(k)].data();
    int w = 0;
    bool found = false;
    for (const V3& d : {V3{0.5371, 0.3119, 0.7837}, V3{-0.4093, 0.8161, -0.4079}}) {
      const double x[3] = {p[0] + delta_ / 2 * d.x, p[1] + delta_ / 2 * d.y,
                           p[2] + delta_ / 2 * d.z};
      if ((found = winding_at(x, w)))
        break;
    }
    if (found)
      finish_resolved(k, w);
    else
      full_sum(k);
  }
  return stats_;
}

} // namespace

double solid_angle_sum(const float r[3], const kivSurface* surf) {
  double sum = 0.0;
  if (!surf->tris)
    return sum;
  for (int k = 0; k < surf->ntri; ++k) {
    const kivTriangle& t = surf->tris[k];
    sum += triangle_angle(t.r1, t.r2, t.r3, r);
  }
  return sum;
}

Outcome decide_from_sum(const kivSurface* surf, float limit, const float r[3], double sum) {
  if (outside_by_sum(sum))
    return Outcome::kOutside;
  if (limit > 0 && limit > vertex_distance(r, surf))
    return Outcome::kTooClose;
  return Outcome::kInUse;
}

void decide_all_by_full_sum(const kivSurface* surf, float limit, std::span<const Point> pts,
                            std::span<Outcome> out) {
  for (std::size_t k = 0; k < pts.size(); ++k)
    out[k] = decide_one(surf, limit, pts[k].data());
}

Stats decide(const kivSurface* surf, float limit, std::span<const Point> pts,
             std::span<Outcome> out) {
  if (pts.empty())
    return {};
  return Engine(surf, limit, pts, out).run();
}

} // namespace kiv_inside
