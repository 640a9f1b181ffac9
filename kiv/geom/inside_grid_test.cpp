// The inside test on the points of a turned, sheared and scaled grid, swept
// along the grid's own rows, against the full solid-angle sum point for
// point: surfaces laid out in grid indices and carried along with the
// points, so that some of them pass through grid points or grid lines.
#include "kiv/geom/inside_grid.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "base/owned.h"
#include "kiv/geom/inside.h"
#include "tests/support/closed_surfaces.h"

using testing_support::flipped;
using testing_support::grid_box_mesh;
using testing_support::head_mesh;
using testing_support::Mesh;
using testing_support::punched;
using testing_support::surface_from_mesh;

namespace {

using Surface = Owned<kivSurface, kiv_free_source_space>;
using kiv_inside::Outcome;
using kiv_inside::Point;

struct Placement {
  double rot[3][3]; // metres per grid step
  double move[3];
};

constexpr double kStep = 0.004;

// Turned about two axes, sheared, scaled unevenly; its mirror image; and a
// grid that is turned only about z by a right angle's worth of axes.
const Placement kTurned = {{{kStep * 1.04, kStep * -0.21, kStep * 0.05},
                            {kStep * 0.19, kStep * 0.97, kStep * 0.16},
                            {kStep * -0.03, kStep * -0.15, kStep * 1.09}},
                           {-0.031, 0.017, -0.044}};
const Placement kMirrored = {{{kStep * -1.04, kStep * -0.21, kStep * 0.05},
                              {kStep * -0.19, kStep * 0.97, kStep * 0.16},
                              {kStep * 0.03, kStep * -0.15, kStep * 1.09}},
                             {0.029, -0.013, 0.006}};
const Placement kSwapped = {{{0, -kStep, 0}, {kStep, 0, 0}, {0, 0, kStep}}, {0.001, 0.002, 0.0}};

std::array<double, 3> place(const Placement& p, double i, double j, double k) {
  std::array<double, 3> r;
  for (int c = 0; c < 3; ++c)
    r[static_cast<std::size_t>(c)] =
        p.move[c] + p.rot[c][0] * i + p.rot[c][1] * j + p.rot[c][2] * k;
  return r;
}

// The mesh, laid out in grid indices, carried to where the grid lies.
Mesh placed(Mesh m, const Placement& p) {
  for (auto& v : m.verts) {
    const auto r = place(p, v[0], v[1], v[2]);
    for (int c = 0; c < 3; ++c)
      v[static_cast<std::size_t>(c)] = static_cast<float>(r[static_cast<std::size_t>(c)]);
  }
  return m;
}

struct Case {
  const char* name;
  Mesh mesh; // in grid indices
  const Placement* placement;
  float limit;
  bool some_inside = true; // an open surface has (almost) no point inside
};

void expect_as_full_sum(const Case& c, int n) {
  SCOPED_TRACE(c.name);
  const Surface surf{surface_from_mesh(placed(c.mesh, *c.placement))};
  std::vector<Point> pts, index;
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const auto r = place(*c.placement, i, j, k);
        pts.push_back(
            {static_cast<float>(r[0]), static_cast<float>(r[1]), static_cast<float>(r[2])});
        index.push_back({float(i), float(j), float(k)});
      }
  kiv_inside::GridFrame frame{};
  for (int j = 0; j < 3; ++j) {
    frame.move[j] = c.placement->move[j];
    for (int k = 0; k < 3; ++k)
      frame.rot[j][k] = c.placement->rot[j][k];
  }
  frame.index = index;
  std::vector<Outcome> fast(pts.size()), full(pts.size());
  const kiv_inside::Stats stats = kiv_inside::decide(surf.get(), c.limit, pts, fast, &frame);
  kiv_inside::decide_all_by_full_sum(surf.get(), c.limit, pts, full);
  int differ = 0, inside = 0;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    differ += fast[k] != full[k];
    inside += full[k] == Outcome::kInUse;
  }
  EXPECT_EQ(differ, 0);
  // Something both ways: the cases are not all inside or all outside.
  if (c.some_inside) {
    EXPECT_GT(inside, 0);
  }
  EXPECT_LT(inside, static_cast<int>(pts.size()));
  // The grid's own rows did the work, not the full sum.
  EXPECT_LT(stats.full_sums, static_cast<int>(pts.size()) / 10);
}

} // namespace

TEST(InsideGrid, SameAsTheFullSum) {
  constexpr int n = 16;
  const Mesh head = head_mesh(3, 6.3f, {7.5f, 7.3f, 7.6f});
  // Faces on grid planes and edges on grid lines: every point there lies
  // on the surface up to rounding.
  const Mesh box = grid_box_mesh({2, 3, 2}, {12, 11, 13}, 5);
  const Case cases[] = {
      {"head, turned grid", head, &kTurned, 0.0f},
      {"head, turned grid, 5 mm limit", head, &kTurned, 0.005f},
      // Wound the other way in indices, outward once mirrored.
      {"head, mirrored grid", flipped(head), &kMirrored, 0.0f},
      {"head, axes exchanged", head, &kSwapped, 0.0f},
      {"box on grid planes, turned grid", box, &kTurned, 0.0f},
      {"box on grid planes, mirrored grid", flipped(box), &kMirrored, 0.0f},
      {"head with holes, turned grid", punched(head, 6, 1.5f), &kTurned, 0.0f, false},
  };
  for (const Case& c : cases)
    expect_as_full_sum(c, n);
}

// A placement that cannot be inverted is not used: the points go the
// plain way and still come out as the full sum says.
TEST(InsideGrid, SingularPlacementIsNotUsed) {
  const Surface surf{surface_from_mesh(placed(head_mesh(2, 6.0f, {7.0f, 7.0f, 7.0f}), kTurned))};
  kiv_inside::ClosedSurface closed;
  ASSERT_TRUE(kiv_inside::close_surface(surf.get(), closed));
  std::vector<Point> pts, index;
  for (int i = 0; i < 15; ++i) {
    const auto r = place(kTurned, i, 7, 7);
    pts.push_back({float(r[0]), float(r[1]), float(r[2])});
    index.push_back({float(i), 0, 0});
  }
  const kiv_inside::GridFrame frame{{{kStep, 0, 0}, {0, kStep, 0}, {0, 0, 0}}, {0, 0, 0}, index};
  kiv_inside::GridRows rows;
  EXPECT_FALSE(rows.build(closed, frame, pts, 1e-6));
  std::vector<Outcome> fast(pts.size()), full(pts.size());
  kiv_inside::decide(surf.get(), 0.0f, pts, fast, &frame);
  kiv_inside::decide_all_by_full_sum(surf.get(), 0.0f, pts, full);
  EXPECT_EQ(fast, full);
}
