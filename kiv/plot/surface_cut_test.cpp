// Plane cuts of closed surfaces: where the outline lies, and that it closes.
#include "kiv/plot/surface_cut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/owned.h"
#include "tests/support/closed_surfaces.h"

using namespace testing_support;

namespace {

using Surf = Owned<kivSurface, kiv_free_source_space>;

constexpr float kRadius = 0.06f;

float norm2(const std::array<float, 3>& r, int skip) {
  float sum = 0;
  for (int c = 0; c < 3; ++c)
    if (c != skip)
      sum += r[c] * r[c];
  return std::sqrt(sum);
}

TEST(PlotSurfaceCut, OctahedronCutsAreSquares) {
  const Surf s{surface_from_mesh(octahedron_mesh(kRadius))};
  struct Case {
    int axis;
    double pos;
    std::size_t segments;
  };
  // Each plane strictly between two opposite vertices crosses 4 triangles;
  // the outline is the square |u| + |v| = R - |pos|.
  for (const Case c : {Case{2, 0.0, 4}, Case{2, 0.03, 4}, Case{0, -0.045, 4}, Case{1, 0.07, 0}}) {
    SCOPED_TRACE(::testing::Message() << "axis " << c.axis << " at " << c.pos);
    const std::vector<CutSegment> cut = cut_surface(*s, c.axis, c.pos);
    ASSERT_EQ(c.segments, cut.size());
    for (const CutSegment& seg : cut)
      for (const auto& r : {seg.a, seg.b}) {
        EXPECT_FLOAT_EQ(static_cast<float>(c.pos), r[c.axis]);
        float l1 = 0;
        for (int k = 0; k < 3; ++k)
          l1 += k == c.axis ? 0 : std::fabs(r[k]);
        EXPECT_NEAR(kRadius - std::fabs(c.pos), l1, 1e-6);
      }
  }
}

// On a sphere-like mesh every end of a segment is the end of exactly one
// other: the outline is closed, also through vertices that lie on the plane.
TEST(PlotSurfaceCut, SphereOutlineIsClosedAndRound) {
  const Surf s{surface_from_mesh(icosphere_mesh(3, kRadius))};
  for (const double pos : {0.0, 0.02, -0.05}) {
    SCOPED_TRACE(pos);
    const std::vector<CutSegment> cut = cut_surface(*s, 2, pos);
    ASSERT_FALSE(cut.empty());
    std::map<std::array<float, 3>, int> ends;
    for (const CutSegment& seg : cut) {
      ++ends[seg.a];
      ++ends[seg.b];
      const float expected = std::sqrt(kRadius * kRadius - static_cast<float>(pos * pos));
      for (const auto& r : {seg.a, seg.b}) {
        EXPECT_LE(norm2(r, 2), expected + 1e-6f);
        EXPECT_GE(norm2(r, 2), 0.97f * expected);
      }
    }
    EXPECT_TRUE(std::all_of(ends.begin(), ends.end(), [](const auto& e) { return e.second == 2; }));
  }
}

} // namespace
