// Inside-surface decisions.
//
// The full sum adds one solid angle per triangle. Its differences to the
// corners are rounded to single precision, but each corner is rounded the same
// way in every triangle that uses it, so the sum is that of a slightly moved
// copy of the surface. When every directed edge a->b is matched by an edge
// b->a, that copy is closed and the sum is 4 pi times an integer winding
// number, except at points within rounding reach of a triangle. The fast path
// therefore:
//   - closes each loop of unmatched edges with cap triangles to an apex, so
//     that the winding identity always holds, and takes the caps' own angle
//     away again, from a tree of the caps, only as precisely as the
//     decision needs (inside_close, inside_caps);
//   - counts signed crossings of the surface along lines of points (the rows
//     of a grid), with error-bounded orientation tests; a line that grazes an
//     edge is tried along the other two axes (inside_rows);
//   - for points within rounding reach of some triangles, evaluates those
//     exactly as the full sum does and closes the rest of the surface with
//     half-infinite strips, which gives the sum up to a multiple of 4 pi
//     (inside_near);
//   - takes the full sum wherever none of this is certain.
// The distance limit looks only at vertices in the neighbouring bins
// (inside_distance).
#include "kiv/geom/inside.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "err/errors.h"
#include "kiv/geom/inside_caps.h"
#include "kiv/geom/inside_close.h"
#include "kiv/geom/inside_distance.h"
#include "kiv/geom/inside_near.h"
#include "kiv/geom/inside_rows.h"
#include "kiv/geom/inside_sum.h"

namespace kiv_inside {

namespace {

// A fast value this close to the threshold (relative to 4 pi) is not trusted.
constexpr double kMargin = 1e-8;

// The sums at which a value within kMargin of the threshold lies, widened
// for the rounding of the test itself.
constexpr double kBand = kMargin * (1 + 1e-6);
constexpr Interval kUndecided[] = {
    {kFourPi * (1 - kSolidTolerance - kBand), kFourPi*(1 - kSolidTolerance + kBand)},
    {kFourPi * (1 + kSolidTolerance - kBand), kFourPi*(1 + kSolidTolerance + kBand)},
};

double largest_magnitude(const ClosedSurface& closed, std::span<const Point> pts) {
  double big = 0;
  for (const Tri& t : closed.tris)
    for (const float* v : t.v)
      big = std::max(
          {big, std::fabs(double{v[0]}), std::fabs(double{v[1]}), std::fabs(double{v[2]})});
  for (const Point& p : pts)
    big =
        std::max({big, std::fabs(double{p[0]}), std::fabs(double{p[1]}), std::fabs(double{p[2]})});
  return big;
}

// Points between looks at the cancel flag where each costs a full sum or a
// winding number (a power of two).
constexpr std::uint32_t kPointsPerCheck = 1 << 10;

bool cancelled_at(std::uint32_t k) { return (k & (kPointsPerCheck - 1)) == 0 && err_cancelled(); }

class Engine final : LineSink {
public:
  Engine(const kivSurface* surf, float limit, std::span<const Point> pts, std::span<Outcome> out,
         const GridFrame* grid)
      : surf_(surf), limit_(limit), pts_(pts), out_(out), grid_(grid) {}

  Stats run();

private:
  bool usable_input() const;
  bool prepare();
  void resolved(std::uint32_t k, int w) override;
  void near(std::uint32_t k, std::span<const Id> tris) override;
  void retry(std::uint32_t k) override { retry_.push_back(k); }
  void off_grid(std::uint32_t k);
  void finish(std::uint32_t k, double sum);
  void finish_with_sum(std::uint32_t k, double value);
  void full_sum(std::uint32_t k);

  const kivSurface* surf_;
  float limit_;
  std::span<const Point> pts_;
  std::span<Outcome> out_;
  const GridFrame* grid_;
  Stats stats_;

  ClosedSurface closed_;
  double margin_ = 0; // the boxes' margin; far triangles are at least this far
  double reach_ = 0;  // bounds how far rounding a difference moves a vertex
  std::optional<Rows> rows_;
  std::optional<NearSums> near_;
  CapTree caps_;
  VertexBins vertices_;
  std::vector<std::uint32_t> retry_;
};

// Finite points, triangles with corners, and finite vertices where the
// distance limit scans them.
bool Engine::usable_input() const {
  if (!surf_->tris || surf_->ntri <= 0)
    return false;
  for (const Point& p : pts_)
    if (!finite3(p.data()))
      return false;
  if (limit_ > 0 && limit_ <= kFarAway)
    for (int k = 0; k < surf_->np; ++k)
      if (!surf_->rr || !finite3(surf_->rr[k]))
        return false;
  return true;
}

bool Engine::prepare() {
  if (!usable_input() || !close_surface(surf_, closed_))
    return false;
  const double big = largest_magnitude(closed_, pts_);
  if (!(big > 0))
    return false;
  // Rounding a difference to single precision moves a vertex, as seen from
  // the point, by at most sqrt(3) 2^-23 of the largest magnitude.
  reach_ = std::ldexp(big, -21);
  margin_ = 8 * reach_;
  set_boxes(closed_, margin_);
  if (limit_ > 0 && limit_ <= kFarAway)
    vertices_.build(surf_, limit_);
  caps_.build(closed_.caps(), reach_);
  rows_.emplace(closed_, margin_, pts_);
  near_.emplace(closed_, *rows_, margin_, reach_);
  return true;
}

Stats Engine::run() {
  if (!prepare()) {
    for (std::uint32_t k = 0; k < pts_.size() && !cancelled_at(k); ++k)
      full_sum(k);
    return stats_;
  }
  // The preparation and the list of every point take a while on a fine
  // grid: the flag is looked at after the one and along the other.
  if (err_cancelled())
    return stats_;
  std::vector<std::uint32_t> todo;
  todo.reserve(pts_.size());
  for (std::uint32_t k = 0; k < pts_.size(); ++k) {
    if (cancelled_at(k))
      return stats_;
    todo.push_back(k);
  }
  // A grid not aligned with the axes is swept along its own rows first.
  if (grid_ && grid_->index.size() == pts_.size()) {
    GridRows grid_rows;
    if (grid_rows.build(closed_, *grid_, pts_, margin_)) {
      retry_.clear();
      grid_rows.sweep(todo, *this);
      todo.swap(retry_);
    }
  }
  for (std::size_t axis = 0; axis < 3 && !todo.empty() && !err_cancelled(); ++axis) {
    retry_.clear();
    rows_->sweep(axis, todo, *this);
    todo.swap(retry_);
  }
  for (std::uint32_t k = 0; k < todo.size() && !cancelled_at(k); ++k)
    off_grid(todo[k]);
  return stats_;
}

void Engine::resolved(std::uint32_t k, int w) { finish(k, kFourPi * w); }

void Engine::near(std::uint32_t k, std::span<const Id> tris) {
  double sum = 0;
  if (near_->sum_at(pts_[k].data(), tris, sum))
    finish(k, sum);
  else
    full_sum(k);
}

// Lines through edges or vertices on all three axes: the point is far from
// every triangle, so a ray from a point a little off every grid line and
// plane has the same winding number.
void Engine::off_grid(std::uint32_t k) {
  const float* p = pts_[k].data();
  const V3 u = (margin_ / 2 / norm(kOffGrid)) * kOffGrid;
  for (double sign : {1.0, -1.0}) {
    const double x[3] = {p[0] + sign * u.x, p[1] + sign * u.y, p[2] + sign * u.z};
    int w = 0;
    if (rows_->winding_at(x, w)) {
      finish(k, kFourPi * w);
      return;
    }
  }
  full_sum(k);
}

// `sum` is that of the closed surface; the caps' angle goes, as precisely as
// the decision needs.
void Engine::finish(std::uint32_t k, double sum) {
  if (closed_.ncap == 0) {
    finish_with_sum(k, sum);
    return;
  }
  Interval undecided[2];
  for (int j = 0; j < 2; ++j)
    undecided[j] = {sum - kUndecided[j].hi, sum - kUndecided[j].lo};
  finish_with_sum(k, sum - caps_.at(pts_[k].data(), undecided).value);
}

// A sum good to far better than the margin decides as the full sum would,
// unless it lies right at the threshold.
void Engine::finish_with_sum(std::uint32_t k, double value) {
  const double rel = std::fabs(value / kFourPi - 1.0);
  if (std::fabs(rel - kSolidTolerance) <= kMargin) {
    full_sum(k);
    return;
  }
  if (rel > kSolidTolerance)
    out_[k] = Outcome::kOutside;
  else if (limit_ > 0 && (limit_ > kFarAway || vertices_.closer_than_limit(pts_[k].data())))
    out_[k] = Outcome::kTooClose;
  else
    out_[k] = Outcome::kInUse;
}

void Engine::full_sum(std::uint32_t k) {
  const float* p = pts_[k].data();
  out_[k] = decide_from_sum(surf_, limit_, p, solid_angle_sum(p, surf_));
  stats_.full_sums++;
}

} // namespace

Stats decide(const kivSurface* surf, float limit, std::span<const Point> pts,
             std::span<Outcome> out, const GridFrame* grid) {
  if (pts.empty())
    return {};
  return Engine(surf, limit, pts, out, grid).run();
}

} // namespace kiv_inside
