// The check the inside benchmarks make of the fast inside test: a sample of
// the points decided again by the full solid-angle sum.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kiv/geom/inside.h"

namespace testing_support {

/// Every stride-th point of a decided set, about `count` of them, with
/// the fast test's outcome for each.
struct InsideSample {
  std::vector<kiv_inside::Point> pts;
  std::vector<kiv_inside::Outcome> expected;
};

inline InsideSample sample_decided(const std::vector<kiv_inside::Point>& pts,
                                   const std::vector<kiv_inside::Outcome>& fast,
                                   std::size_t count) {
  InsideSample s;
  const std::size_t stride = std::max<std::size_t>(1, pts.size() / count);
  for (std::size_t k = 0; k < pts.size(); k += stride) {
    s.pts.push_back(pts[k]);
    s.expected.push_back(fast[k]);
  }
  return s;
}

/// How many of the sample's points the full sum (`full`, in the sample's
/// order) decides otherwise.
inline int sample_mismatches(const InsideSample& s, const std::vector<kiv_inside::Outcome>& full) {
  int n = 0;
  for (std::size_t k = 0; k < s.expected.size(); ++k)
    n += full[k] != s.expected[k];
  return n;
}

} // namespace testing_support
