// Row crossings. For a point at x on a line along `axis`, a triangle whose
// box lies wholly beyond x adds its sign to the ray towards +axis, one wholly
// before x to the ray towards -axis; a triangle whose box holds x is placed
// by an orientation test. Either ray gives the winding number when every
// triangle on it was certain.
#include "kiv/geom/inside_rows.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "err/errors.h"
#include "kiv/geom/inside_orient.h"

namespace kiv_inside {

namespace {

// Points sorted into lines between looks at the cancel flag.
constexpr std::size_t kPointsPerCheck = std::size_t{1} << 16;

constexpr std::size_t next_axis(std::size_t axis, std::size_t by) { return (axis + by) % 3; }

bool box_holds_line(const Tri& t, std::size_t i1, std::size_t i2, double c1, double c2) {
  return t.lo[i1] <= c1 && c1 <= t.hi[i1] && t.lo[i2] <= c2 && c2 <= t.hi[i2];
}

} // namespace

std::size_t Rows::LineBins::bin(double c, double o, std::size_t n) const {
  const double f = std::floor((c - o) * inv);
  return static_cast<std::size_t>(std::clamp(f, 0.0, static_cast<double>(n - 1)));
}

std::span<const Id> Rows::LineBins::at(double c1, double c2) const {
  const double f1 = (c1 - o1) * inv, f2 = (c2 - o2) * inv;
  if (!(f1 >= 0 && f1 < static_cast<double>(n1) && f2 >= 0 && f2 < static_cast<double>(n2)))
    return {};
  return tris[bin(c1, o1, n1) * n2 + bin(c2, o2, n2)];
}

void Rows::Tally::reset(std::size_t m) {
  for (auto* v : {&plus, &minus, &bad_plus, &bad_minus})
    v->assign(m + 1, 0);
  own_plus.assign(m, 0);
  own_minus.assign(m, 0);
  bad.assign(m, 0);
  near.assign(m, 0);
  cands.clear();
}

bool Rows::bins_ready(std::size_t axis) {
  LineBins& lb = bins_[axis];
  if (lb.state == LineBins::kUnbuilt)
    lb.state = build_bins(axis) ? LineBins::kBuilt : LineBins::kGaveUp;
  return lb.state == LineBins::kBuilt;
}

bool Rows::build_bins(std::size_t axis) {
  LineBins& lb = bins_[axis];
  const std::size_t i1 = next_axis(axis, 1), i2 = next_axis(axis, 2);
  const std::vector<Tri>& tris = closed_.tris;
  double lo1 = std::numeric_limits<double>::max(), lo2 = lo1, hi1 = -lo1, hi2 = -lo1;
  for (const Tri& t : tris) {
    lo1 = std::min(lo1, t.lo[i1]);
    hi1 = std::max(hi1, t.hi[i1]);
    lo2 = std::min(lo2, t.lo[i2]);
    hi2 = std::max(hi2, t.hi[i2]);
  }
  const double ext = std::max(hi1 - lo1, hi2 - lo2);
  const double per_side = std::clamp(std::sqrt(static_cast<double>(tris.size())), 1.0, 1024.0);
  const double side = ext > 0 ? ext / per_side : 1.0;
  lb.inv = 1.0 / side;
  lb.o1 = lo1;
  lb.o2 = lo2;
  lb.n1 = static_cast<std::size_t>(std::clamp(std::floor((hi1 - lo1) * lb.inv) + 1, 1.0, 1025.0));
  lb.n2 = static_cast<std::size_t>(std::clamp(std::floor((hi2 - lo2) * lb.inv) + 1, 1.0, 1025.0));
  auto each = [&](auto&& emit) {
    for (Id k = 0; k < tris.size(); ++k) {
      const Tri& t = tris[k];
      const std::size_t a1 = lb.bin(t.lo[i1], lb.o1, lb.n1), b1 = lb.bin(t.hi[i1], lb.o1, lb.n1);
      const std::size_t a2 = lb.bin(t.lo[i2], lb.o2, lb.n2), b2 = lb.bin(t.hi[i2], lb.o2, lb.n2);
      for (std::size_t x = a1; x <= b1; ++x)
        for (std::size_t y = a2; y <= b2; ++y)
          emit(x * lb.n2 + y, k);
    }
  };
  // Huge triangles (caps over a wide hole) could fill every bin: keep memory
  // linear and let the other axes or the full sum take over instead.
  return lb.tris.build(lb.n1 * lb.n2, each, 64 * tris.size() + (1 << 22));
}

// Crossing of the line (c1, c2) along `axis` with t's projection: +1 or -1
// with the sign of the normal's component along the axis, 0 for none, 2 when
// the line may graze the triangle's boundary.
int Rows::crossing(const Tri& t, std::size_t axis, double c1, double c2) const {
  const std::size_t i1 = next_axis(axis, 1), i2 = next_axis(axis, 2);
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
bool Rows::far_from(const Tri& t, const float* p) const {
  if (t.sliver)
    return false;
  return triangle_distance(v3(p), v3(t.v[0]), v3(t.v[1]), v3(t.v[2])) > 2 * margin_;
}

bool Rows::winding_at(const double x[3], int& w) {
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (!bins_ready(axis))
      continue;
    const std::size_t i1 = next_axis(axis, 1), i2 = next_axis(axis, 2);
    bool certain = true;
    w = 0;
    for (Id k : bins_[axis].at(x[i1], x[i2])) {
      const Tri& t = closed_.tris[k];
      if (!box_holds_line(t, i1, i2, x[i1], x[i2]))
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

// One candidate triangle of a line: its crossing goes to the prefix counts
// of the points before and beyond its box, and each point inside its box is
// placed by an orientation test, or marked near or uncertain.
void Rows::tally(std::size_t axis, Id k, std::span<const std::uint32_t> line, double c1,
                 double c2) {
  Tally& ty = tally_;
  const Tri& t = closed_.tris[k];
  const int s = crossing(t, axis, c1, c2);
  const auto ilo = static_cast<std::size_t>(
      std::lower_bound(ty.xs.begin(), ty.xs.end(), t.lo[axis]) - ty.xs.begin());
  const auto ihi = static_cast<std::size_t>(
      std::upper_bound(ty.xs.begin(), ty.xs.end(), t.hi[axis]) - ty.xs.begin());
  if (s == 1 || s == -1) {
    ty.plus[0] += s;
    ty.plus[ilo] -= s;
    ty.minus[ihi] -= s;
  } else if (s == 2) {
    ty.bad_plus[0]++;
    ty.bad_plus[ilo]--;
    ty.bad_minus[ihi]++;
  }
  for (std::size_t i = ilo; i < ihi; ++i) {
    if (ty.near[i])
      continue;
    const float* p = pts_[line[i]].data();
    if (!far_from(t, p)) {
      ty.near[i] = 1;
    } else if (s == 2) {
      ty.bad[i] = 1;
    } else if (s != 0) {
      const double q[3] = {p[0], p[1], p[2]};
      const int o = orient3(t.v[0], t.v[1], t.v[2], q);
      if (o == 0)
        ty.bad[i] = 1;
      else if (o == s)
        ty.own_plus[i] += s;
      else
        ty.own_minus[i] -= s;
    }
  }
}

// The points of a tallied line, in order, to the sink.
void Rows::settle(std::size_t axis, std::span<const std::uint32_t> line, LineSink& sink) {
  Tally& ty = tally_;
  int wp = 0, wm = 0, bp = 0, bm = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    wp += ty.plus[i];
    wm += ty.minus[i];
    bp += ty.bad_plus[i];
    bm += ty.bad_minus[i];
    const std::uint32_t k = line[i];
    if (ty.near[i]) {
      ty.near_set.clear();
      for (Id c : ty.cands) {
        const Tri& t = closed_.tris[c];
        if (t.lo[axis] <= ty.xs[i] && ty.xs[i] <= t.hi[axis])
          ty.near_set.push_back(c);
      }
      sink.near(k, ty.near_set);
    } else if (ty.bad[i]) {
      sink.retry(k);
    } else if (bp == 0) {
      sink.resolved(k, wp + ty.own_plus[i]);
    } else if (bm == 0) {
      sink.resolved(k, wm + ty.own_minus[i]);
    } else {
      sink.retry(k);
    }
  }
}

// One line of points along `axis`, sorted by their coordinate on it.
void Rows::sweep_line(std::size_t axis, std::span<const std::uint32_t> line, LineSink& sink) {
  const std::size_t i1 = next_axis(axis, 1), i2 = next_axis(axis, 2);
  const double c1 = pts_[line.front()][i1], c2 = pts_[line.front()][i2];
  Tally& ty = tally_;
  ty.reset(line.size());
  ty.xs.resize(line.size());
  for (std::size_t i = 0; i < line.size(); ++i)
    ty.xs[i] = pts_[line[i]][axis];
  for (Id k : bins_[axis].at(c1, c2)) {
    if (!box_holds_line(closed_.tris[k], i1, i2, c1, c2))
      continue;
    ty.cands.push_back(k);
    tally(axis, k, line, c1, c2);
  }
  settle(axis, line, sink);
}

void Rows::sweep(std::size_t axis, std::span<const std::uint32_t> subset, LineSink& sink) {
  if (!bins_ready(axis)) {
    for (std::uint32_t k : subset)
      sink.retry(k);
    return;
  }
  const std::size_t i1 = next_axis(axis, 1), i2 = next_axis(axis, 2);
  auto line_key = [&](std::uint32_t k) {
    const Point& p = pts_[k];
    return (std::uint64_t{std::bit_cast<std::uint32_t>(p[i1] + 0.0f)} << 32) |
           std::bit_cast<std::uint32_t>(p[i2] + 0.0f);
  };
  std::unordered_map<std::uint64_t, std::size_t> line_of;
  std::vector<std::vector<std::uint32_t>> lines;
  std::uint64_t last_key = 0;
  std::size_t last = 0;
  bool any = false;
  // Tens of millions of points on a fine grid: the flag is looked at
  // while they are sorted into lines too.
  for (std::size_t i = 0; i < subset.size(); ++i) {
    if (i % kPointsPerCheck == 0 && err_cancelled())
      return;
    const std::uint32_t k = subset[i];
    const std::uint64_t key = line_key(k);
    if (!any || key != last_key) {
      auto [it, added] = line_of.try_emplace(key, lines.size());
      if (added)
        lines.emplace_back();
      last = it->second;
      last_key = key;
      any = true;
    }
    lines[last].push_back(k);
  }
  auto before = [&](std::uint32_t a, std::uint32_t b) { return pts_[a][axis] < pts_[b][axis]; };
  // A cancelled call stops between lines; its caller looks at the flag.
  for (auto& line : lines) {
    if (err_cancelled())
      return;
    if (!std::is_sorted(line.begin(), line.end(), before))
      std::stable_sort(line.begin(), line.end(), before);
    sweep_line(axis, line, sink);
  }
}

} // namespace kiv_inside
