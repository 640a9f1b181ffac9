// Winding numbers by row crossings: along a line of points (a row of a grid)
// every triangle that the line passes through adds +1 or -1, by the sign of
// its normal along the line, to the points on one side of it. The triangles
// across the lines of each axis sit in 2-D bins. Every test is error-bounded;
// a line that may graze an edge or a vertex leaves its points to another
// axis, and points within rounding reach of a triangle are handed over as
// near points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kiv/geom/inside_bucket.h"
#include "kiv/geom/inside_close.h"
#include "kiv/geom/inside_sum.h"

namespace kiv_inside {

/// Where the points of a line go.
class LineSink {
public:
  /// The closed surface winds w times around point k, for certain.
  virtual void resolved(std::uint32_t k, int w) = 0;
  /// Point k lies within reach of some of the triangles `tris`: the others
  /// are certainly far.
  virtual void near(std::uint32_t k, std::span<const Id> tris) = 0;
  /// Nothing certain along this axis.
  virtual void retry(std::uint32_t k) = 0;

protected:
  ~LineSink() = default;
};

class Rows {
public:
  /// `margin`: the widening of the triangles' boxes; a point farther than
  /// twice that from a triangle is far from it.
  Rows(const ClosedSurface& closed, double margin, std::span<const Point> pts)
      : closed_(closed), margin_(margin), pts_(pts) {}

  /// The winding number at x by one ray along the first axis that has bins
  /// and on which every test is certain; false when there is none.
  bool winding_at(const double x[3], int& w);
  /// Sorts `subset` into lines along `axis` and sends each point to the sink.
  void sweep(std::size_t axis, std::span<const std::uint32_t> subset, LineSink& sink);

private:
  // 2-D bins of the triangles' boxes across the lines along one axis.
  struct LineBins {
    // Bins that gave up stay given up: building them again would only give
    // up again, at the full cost, for every later point.
    enum State : unsigned char { kUnbuilt, kBuilt, kGaveUp };
    State state = kUnbuilt;
    double o1 = 0, o2 = 0, inv = 1;
    std::size_t n1 = 0, n2 = 0;
    Buckets<Id> tris;

    std::size_t bin(double c, double o, std::size_t n) const;
    std::span<const Id> at(double c1, double c2) const;
  };
  // Running counts along one line, reused from line to line.
  struct Tally {
    std::vector<double> xs;
    std::vector<int> plus, minus, bad_plus, bad_minus, own_plus, own_minus;
    std::vector<unsigned char> bad, near;
    std::vector<Id> cands, near_set;
    void reset(std::size_t m);
  };

  bool bins_ready(std::size_t axis);
  bool build_bins(std::size_t axis);
  int crossing(const Tri& t, std::size_t axis, double c1, double c2) const;
  bool far_from(const Tri& t, const float* p) const;
  void sweep_line(std::size_t axis, std::span<const std::uint32_t> line, LineSink& sink);
  void tally(std::size_t axis, Id k, std::span<const std::uint32_t> line, double c1, double c2);
  void settle(std::size_t axis, std::span<const std::uint32_t> line, LineSink& sink);

  const ClosedSurface& closed_;
  double margin_;
  std::span<const Point> pts_;
  LineBins bins_[3];
  Tally tally_;
};

} // namespace kiv_inside
