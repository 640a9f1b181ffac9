// The caps' solid angle from the tree against the caps evaluated one by one.
#include "kiv/geom/inside_caps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/owned.h"
#include "tests/support/closed_surfaces.h"

using namespace testing_support;
using kiv_inside::CapAngle;
using kiv_inside::CapTree;
using kiv_inside::ClosedSurface;
using kiv_inside::Interval;

namespace {

using Surface = Owned<kivSurface, kiv_free_source_space>;
using Point = std::array<float, 3>;

struct Fixture {
  Surface surf;
  ClosedSurface closed;
  CapTree tree;
};

void close(const Mesh& m, Fixture& f) {
  f.surf.reset(surface_from_mesh(m));
  ASSERT_TRUE(kiv_inside::close_surface(f.surf.get(), f.closed));
  f.tree.build(f.closed.caps(), std::ldexp(0.1, -21));
}

// Points scattered through and around the mesh, and on its vertices.
std::vector<Point> points_around(const Mesh& m) {
  std::vector<Point> pts;
  std::uint32_t seed = 2024;
  auto uniform = [&seed](float lo, float hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
  };
  for (int k = 0; k < 150; ++k)
    pts.push_back({uniform(-0.08f, 0.08f), uniform(-0.08f, 0.08f), uniform(-0.08f, 0.08f)});
  for (std::size_t k = 0; k < m.verts.size(); k += 11)
    pts.push_back({0.999f * m.verts[k][0], 1.001f * m.verts[k][1], m.verts[k][2]});
  return pts;
}

} // namespace

// Whatever interval the caller cannot decide in, the value and bound given
// hold the caps' angle; when every value is undecided, the caps are summed
// one by one.
TEST(CapTree, BoundHoldsAndRefinesToTheExactSum) {
  const Mesh head = head_mesh(3, 0.05f, {0.002f, 0.011f, 0.004f});
  const struct {
    const char* name;
    Mesh mesh;
  } cases[] = {
      {"forty punched holes", punched(head, 40, 0.008f)},
      {"every other triangle gone", thinned(head, 2)},
      {"one wide hole", without(head, triangles_near(head, 5, 0.04f))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    close(c.mesh, f);
    ASSERT_GT(f.closed.ncap, 0u);
    const double inf = std::numeric_limits<double>::infinity();
    for (const Point& p : points_around(c.mesh)) {
      const double exact = f.tree.exact_at(p.data());
      // Undecided nowhere, in a narrow band just off the exact value, and
      // everywhere. Cap by cap, the sum differs from the one in cap order by
      // the rounding of the additions only.
      const Interval beside[] = {{exact + 1e-3, exact + 2e-3}};
      const Interval everywhere[] = {{-inf, inf}};
      const CapAngle coarse = f.tree.at(p.data(), {});
      const CapAngle finer = f.tree.at(p.data(), beside);
      const CapAngle full = f.tree.at(p.data(), everywhere);
      EXPECT_LE(std::fabs(coarse.value - exact), coarse.bound + 1e-12)
          << p[0] << " " << p[1] << " " << p[2];
      EXPECT_LE(std::fabs(finer.value - exact), finer.bound + 1e-12);
      EXPECT_LT(finer.value + finer.bound, exact + 1e-3);
      EXPECT_EQ(0.0, full.bound);
      EXPECT_NEAR(exact, full.value, 1e-12);
    }
  }
}
