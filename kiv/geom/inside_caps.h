// The caps' solid angle at a point, to the precision that a decision needs.
// The caps sit in a tree of balls. A ball far from the point stands for its
// caps by their summed area vector seen from the ball's centre, with a bound
// on the error that covers both that approximation and the single-precision
// differences of the full sum; balls are opened, largest bound first, until
// the value is clear of every interval the caller cannot decide in, or every
// cap has been evaluated as the full sum evaluates a triangle. So a point far
// from the thresholds costs a few balls however many caps there are.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kiv/geom/inside_close.h"

namespace kiv_inside {

struct Interval {
  double lo, hi;
};

struct CapAngle {
  double value = 0; // the caps' solid angle
  double bound = 0; // |true value - value| is at most this; 0 when evaluated cap by cap
};

class CapTree {
public:
  /// Over `caps`, which must outlive the tree; `reach` bounds how far the
  /// full sum's single-precision differences move a corner.
  void build(std::span<const Tri> caps, double reach);

  /// The caps' angle at p, refined until [value - bound, value + bound]
  /// meets none of `undecided`, or exactly.
  CapAngle at(const float* p, std::span<const Interval> undecided);

  /// Every cap evaluated at p, in cap order.
  double exact_at(const float* p) const;

private:
  struct Node {
    V3 centre;
    double radius;       // holds every corner of the node's caps
    V3 area;             // sum of the caps' area vectors
    double abs_area;     // sum of the caps' areas
    double perimeter;    // sum of the caps' perimeters
    std::uint32_t first; // the node's caps: order_[first .. first + count - 1]
    std::uint32_t count;
    std::uint32_t child[2]; // 0 for a leaf (the root is no one's child)
  };
  struct Open {
    double bound; // infinite while the point lies in the node's ball
    double value;
    std::uint32_t node;
  };

  std::uint32_t make_node(std::uint32_t first, std::uint32_t count);
  void split(std::uint32_t node);
  Open look(std::uint32_t node, V3 p) const;

  std::span<const Tri> caps_;
  std::vector<std::uint32_t> order_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> start_; // where the walks start
  double reach_ = 0;
  std::vector<Open> heap_; // scratch of at()
};

} // namespace kiv_inside
