// The caps' solid angle by a tree of balls.
//
// A flat triangle T subtends at p the flux of f(x) = (x - p) / |x - p|^3
// through it. Seen from a ball (centre c, radius r, at distance d > r from p)
// a group of triangles with summed area vector N and summed area A subtends
// N . f(c) give or take A (1 / (d - r)^2 - 1 / d^2): |Df| = 2 / |x - p|^3,
// integrated along the way from c to any point of the ball. The
// full sum sees each corner moved by at most `reach`; moving the corners of
// a triangle changes its angle by at most the flux through the strips that
// its edges sweep, which is reach * (perimeter + 6 reach) / (d - r - reach)^2.
#include "kiv/geom/inside_caps.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "kiv/geom/inside_sum.h"

namespace kiv_inside {

namespace {

constexpr std::uint32_t kLeafCaps = 4;
constexpr std::size_t kStartNodes = 32;
constexpr double kInfinite = std::numeric_limits<double>::infinity();

V3 centroid(const Tri& t) { return (1.0 / 3.0) * (v3(t.v[0]) + v3(t.v[1]) + v3(t.v[2])); }

bool meets(double lo, double hi, std::span<const Interval> undecided) {
  return std::any_of(undecided.begin(), undecided.end(),
                     [&](const Interval& u) { return lo <= u.hi && u.lo <= hi; });
}

} // namespace

void CapTree::build(std::span<const Tri> caps, double reach) {
  caps_ = caps;
  reach_ = reach;
  order_.resize(caps.size());
  for (std::size_t k = 0; k < caps.size(); ++k)
    order_[k] = static_cast<std::uint32_t>(k);
  nodes_.clear();
  heap_.clear();
  if (caps.empty())
    return;
  nodes_.reserve(2 * caps.size() / kLeafCaps + 1);
  make_node(0, static_cast<std::uint32_t>(caps.size()));
  // Nodes are split in the order they are made: children come after parents.
  for (std::uint32_t n = 0; n < nodes_.size(); ++n)
    if (nodes_[n].count > kLeafCaps)
      split(n);
  // Nearly every point opens the top of the tree: its walks start below it.
  start_ = {0};
  while (start_.size() < kStartNodes) {
    std::vector<std::uint32_t> next;
    for (std::uint32_t n : start_)
      if (nodes_[n].child[0] == 0)
        next.push_back(n);
      else
        next.insert(next.end(), {nodes_[n].child[0], nodes_[n].child[1]});
    if (next.size() == start_.size())
      break;
    start_ = std::move(next);
  }
}

std::uint32_t CapTree::make_node(std::uint32_t first, std::uint32_t count) {
  Node n{};
  n.first = first;
  n.count = count;
  double lo[3], hi[3];
  for (int j = 0; j < 3; ++j) {
    lo[j] = kInfinite;
    hi[j] = -kInfinite;
  }
  for (std::uint32_t i = first; i < first + count; ++i) {
    const Tri& t = caps_[order_[i]];
    for (const float* v : t.v)
      for (int j = 0; j < 3; ++j) {
        lo[j] = std::min(lo[j], double{v[j]});
        hi[j] = std::max(hi[j], double{v[j]});
      }
    const V3 a = v3(t.v[0]), b = v3(t.v[1]), c = v3(t.v[2]);
    const V3 twice = cross(b - a, c - a);
    n.area = n.area + 0.5 * twice;
    n.abs_area += 0.5 * norm(twice);
    n.perimeter += norm(b - a) + norm(c - b) + norm(a - c);
  }
  n.centre = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  for (std::uint32_t i = first; i < first + count; ++i)
    for (const float* v : caps_[order_[i]].v)
      n.radius = std::max(n.radius, norm(v3(v) - n.centre));
  // Rounding of the distances above: the ball must hold every corner.
  n.radius = n.radius * (1 + 1e-12) + 1e-300;
  nodes_.push_back(n);
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

// Halves the node's caps at the median of their centroids along the
// longest side of the centroids' box.
void CapTree::split(std::uint32_t node) {
  const std::uint32_t first = nodes_[node].first, count = nodes_[node].count;
  V3 lo{kInfinite, kInfinite, kInfinite}, hi = -1.0 * lo;
  for (std::uint32_t i = first; i < first + count; ++i) {
    const V3 c = centroid(caps_[order_[i]]);
    lo = {std::min(lo.x, c.x), std::min(lo.y, c.y), std::min(lo.z, c.z)};
    hi = {std::max(hi.x, c.x), std::max(hi.y, c.y), std::max(hi.z, c.z)};
  }
  const V3 side = hi - lo;
  const int axis = side.x >= side.y && side.x >= side.z ? 0 : side.y >= side.z ? 1 : 2;
  auto along = [&](std::uint32_t k) {
    const V3 c = centroid(caps_[k]);
    return axis == 0 ? c.x : axis == 1 ? c.y : c.z;
  };
  const auto begin = order_.begin() + first;
  const auto mid = begin + count / 2;
  std::nth_element(begin, mid, begin + count,
                   [&](std::uint32_t a, std::uint32_t b) { return along(a) < along(b); });
  const std::uint32_t left = make_node(first, count / 2);
  const std::uint32_t right = make_node(first + count / 2, count - count / 2);
  nodes_[node].child[0] = left;
  nodes_[node].child[1] = right;
}

// The node's angle at p with its bound, or an infinite bound when p lies
// too close to the ball for either estimate.
CapTree::Open CapTree::look(std::uint32_t node, V3 p) const {
  const Node& n = nodes_[node];
  const V3 to_centre = n.centre - p;
  const double d = norm(to_centre);
  const double gap = d - n.radius - reach_;
  if (!(gap > 0))
    return {kInfinite, 0, node};
  const double near = d - n.radius;
  const double value = dot(n.area, to_centre) / (d * d * d);
  const double bound = n.abs_area * (1 / (near * near) - 1 / (d * d)) +
                       reach_ * (n.perimeter + 6 * reach_ * n.count) / (gap * gap);
  // Headroom for the rounding of the estimate and of the bound themselves.
  return {bound * (1 + 1e-6) + 1e-12 * std::fabs(value), value, node};
}

CapAngle CapTree::at(const float* p, std::span<const Interval> undecided) {
  if (nodes_.empty())
    return {};
  const V3 q = v3(p);
  auto before = [](const Open& a, const Open& b) { return a.bound < b.bound; };
  heap_.clear();
  double exact = 0, approx = 0, bound = 0;
  // Magnitude of everything added and taken away: bounds the drift of the
  // running sums.
  double moved = 0;
  int unbounded = 0;
  auto add = [&](const Open& o) {
    if (std::isinf(o.bound)) {
      ++unbounded;
    } else {
      approx += o.value;
      bound += o.bound;
      moved += std::fabs(o.value) + o.bound;
    }
    heap_.push_back(o);
    std::push_heap(heap_.begin(), heap_.end(), before);
  };
  for (std::uint32_t n : start_)
    add(look(n, q));
  for (;;) {
    const double slack = 1e-15 * moved;
    const double value = exact + approx;
    if (unbounded == 0 && !meets(value - bound - slack, value + bound + slack, undecided))
      return {value, bound + slack};
    std::pop_heap(heap_.begin(), heap_.end(), before);
    const Open top = heap_.back();
    heap_.pop_back();
    if (std::isinf(top.bound)) {
      --unbounded;
    } else {
      approx -= top.value;
      bound -= top.bound;
    }
    const Node& n = nodes_[top.node];
    if (n.child[0] == 0) {
      for (std::uint32_t i = n.first; i < n.first + n.count; ++i) {
        const Tri& t = caps_[order_[i]];
        exact += triangle_angle(t.v[0], t.v[1], t.v[2], p);
      }
    } else {
      add(look(n.child[0], q));
      add(look(n.child[1], q));
    }
    if (heap_.empty())
      return {exact, 0};
  }
}

double CapTree::exact_at(const float* p) const {
  double sum = 0;
  for (const Tri& t : caps_)
    sum += triangle_angle(t.v[0], t.v[1], t.v[2], p);
  return sum;
}

} // namespace kiv_inside
