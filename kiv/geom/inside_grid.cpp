#include "kiv/geom/inside_grid.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "kiv/parallel.h"

namespace kiv_inside {

namespace {

// The inverse of a 3 x 3 matrix by its adjugate; its determinant, 0 when
// there is none.
double invert(const double a[3][3], double inv[3][3]) {
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  if (!std::isfinite(det) || det == 0)
    return 0;
  for (int j = 0; j < 3; ++j)
    for (int c = 0; c < 3; ++c) {
      const int j1 = (c + 1) % 3, j2 = (c + 2) % 3, c1 = (j + 1) % 3, c2 = (j + 2) % 3;
      inv[j][c] = (a[j1][c1] * a[j2][c2] - a[j1][c2] * a[j2][c1]) / det;
    }
  return det;
}

// Turns a line sink's winding numbers round for a mirroring placement and
// hands every point the sweep is not sure of back as a retry.
class Relay final : public LineSink {
public:
  Relay(LineSink& to, int sign) : to_(to), sign_(sign) {}
  void resolved(std::uint32_t k, int w) override { to_.resolved(k, sign_ * w); }
  void near(std::uint32_t k, std::span<const Id>) override { to_.retry(k); }
  void retry(std::uint32_t k) override { to_.retry(k); }

private:
  LineSink& to_;
  int sign_;
};

} // namespace

bool GridRows::build(const ClosedSurface& closed, const GridFrame& frame,
                     std::span<const Point> pts, double margin) {
  double inv[3][3];
  const double det = invert(frame.rot, inv);
  if (det == 0)
    return false;
  sign_ = det > 0 ? 1 : -1;
  double norm_inv = 0; // bounds how much the inverse lengthens a distance
  for (const auto& row : inv)
    for (double v : row)
      norm_inv += v * v;
  norm_inv = std::sqrt(norm_inv);
  const auto to_grid = [&](const float* r, int j) {
    const double d[3] = {r[0] - frame.move[0], r[1] - frame.move[1], r[2] - frame.move[2]};
    return inv[j][0] * d[0] + inv[j][1] * d[1] + inv[j][2] * d[2];
  };
  // How far the points lie from the places of their indices, and the
  // corners from theirs once rounded: measured, not assumed.
  double moved = 0, big = 0;
  for (std::size_t k = 0; k < pts.size(); ++k)
    for (int j = 0; j < 3; ++j) {
      const double g = to_grid(pts[k].data(), j);
      moved = std::max(moved, std::fabs(g - frame.index[k][static_cast<std::size_t>(j)]));
      big = std::max(big, std::fabs(g));
    }
  // A fresh block of a few MiB: on a virtual machine its pages cost less
  // faulted in at once than trapped one by one as the copy first writes.
  closed_.tris.reserve(closed.tris.size());
  kiv_prefault_for_write(closed_.tris.data(), closed.tris.size() * sizeof(Tri));
  closed_.tris.assign(closed.tris.begin(), closed.tris.end());
  closed_.ncap = closed.ncap;
  std::unordered_map<const float*, const float*> placed;
  for (Tri& t : closed_.tris)
    for (const float*& v : t.v) {
      auto [it, added] = placed.try_emplace(v, nullptr);
      if (added) {
        std::array<float, 3> g;
        for (int j = 0; j < 3; ++j) {
          const double exact = to_grid(v, j);
          g[static_cast<std::size_t>(j)] = static_cast<float>(exact);
          moved = std::max(moved, std::fabs(exact - g[static_cast<std::size_t>(j)]));
          big = std::max(big, std::fabs(exact));
        }
        if (!finite3(g.data()))
          return false;
        it->second = store_.emplace_back(g).data();
      }
      v = it->second;
    }
  // Each corner and point moves by at most sqrt(3) `moved` (the double
  // arithmetic adds far less than the slack allowed here), and a distance
  // of `margin` in the points' space is at most norm_inv * margin here.
  const double reach = 2 * std::sqrt(3.0) * moved + std::ldexp(big, -40);
  const double own = 8 * std::ldexp(big, -21); // the plain sweep's own margin here
  const double m = std::max(own, 2 * (norm_inv * margin + reach));
  if (!std::isfinite(m))
    return false;
  set_boxes(closed_, m);
  index_ = frame.index;
  rows_.emplace(closed_, m, index_);
  return true;
}

void GridRows::sweep(std::span<const std::uint32_t> subset, LineSink& sink) {
  Relay relay(sink, sign_);
  std::vector<std::uint32_t> todo(subset.begin(), subset.end());
  // Along the grid's rows first; what a row leaves open, along its columns
  // and then across its planes.
  for (std::size_t axis = 0; axis < 3 && !todo.empty(); ++axis) {
    struct Collect final : LineSink {
      LineSink& to;
      std::vector<std::uint32_t> again;
      explicit Collect(LineSink& t) : to(t) {}
      void resolved(std::uint32_t k, int w) override { to.resolved(k, w); }
      void near(std::uint32_t k, std::span<const Id>) override { again.push_back(k); }
      void retry(std::uint32_t k) override { again.push_back(k); }
    } collect(relay);
    rows_->sweep(axis, todo, collect);
    todo.swap(collect.again);
  }
  for (std::uint32_t k : todo)
    sink.retry(k);
}

} // namespace kiv_inside
