// Inside-surface filtering of source points.
#include "kiv/geom/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/geom/inside.h"
#include "kiv/num/transforms.h"
#include "tests/support/closed_surfaces.h"

using testing_support::box_mesh;
using testing_support::cube_mesh;
using testing_support::flipped;
using testing_support::grid_box_mesh;
using testing_support::head_mesh;
using testing_support::icosphere_mesh;
using testing_support::merged;
using testing_support::Mesh;
using testing_support::points_space;
using testing_support::punched;
using testing_support::shifted;
using testing_support::surface_from_mesh;
using testing_support::thinned;
using testing_support::triangles_near;
using testing_support::without;

namespace {

using Surface = Owned<kivSurface, kiv_free_source_space>;
using Point = std::array<float, 3>;

// A source space holding the given points, all in use.
Surface points(const std::vector<Point>& pts, int frame = VESKV_COORD_MRI) {
  return Surface{points_space(pts, frame)};
}

std::vector<int> flags(const kivSourceSpace* s) { return {s->inuse, s->inuse + s->np}; }

struct Outcome {
  int rc;
  std::string err;
};

Outcome filter(kivSurface* surf, float limit, const veskCoordTrans* t,
               std::vector<kivSourceSpace*> spaces, std::FILE* log = nullptr) {
  testing::internal::CaptureStderr();
  const int rc =
      kiv_filter_source_spaces(surf, limit, t, spaces.data(), static_cast<int>(spaces.size()), log);
  return {rc, testing::internal::GetCapturedStderr()};
}

constexpr float kHalf = 0.05f; // 10 cm cube around the origin

} // namespace

TEST(Filter, InsideOutsideAndDistanceLimit) {
  struct Case {
    const char* name;
    Point p;
    float limit;
    int kept;
  };
  const Case cases[] = {
      {"centre", {0, 0, 0}, 0, 1},
      {"outside", {0.06f, 0, 0}, 0, 0},
      {"outside along a diagonal", {0.04f, 0.04f, 0.051f}, 0, 0},
      {"on a corner counts as outside", {kHalf, kHalf, -kHalf}, 0, 0},
      {"just outside a face", {kHalf + 1e-6f, 0.01f, 0.02f}, 0, 0},
      {"just inside a face", {kHalf - 1e-6f, 0.01f, 0.02f}, 0, 1},
      {"near a corner, no limit", {0.048f, 0.048f, 0.048f}, 0, 1},
      {"near a corner, 5 mm limit", {0.048f, 0.048f, 0.048f}, 0.005f, 0},
      // The distance is measured to vertices, not to the faces.
      {"1 mm from a face centre, 5 mm limit", {0.049f, 0, 0}, 0.005f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surface surf{surface_from_mesh(cube_mesh(kHalf))};
    Surface s = points({c.p});
    const Outcome r = filter(surf.get(), c.limit, nullptr, {s.get()});
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(c.kept, s->inuse[0]);
    EXPECT_EQ(c.kept, s->nuse);
  }
}

TEST(Filter, ReportsCountsAndLimit) {
  const Mesh m = icosphere_mesh(2, 0.09f);
  Surface surf{surface_from_mesh(m)};
  // Inside, 2.7 mm below one of the vertices.
  const Point near = {0.97f * m.verts[5][0], 0.97f * m.verts[5][1], 0.97f * m.verts[5][2]};
  Surface s = points({{0, 0, 0}, {0.1f, 0, 0}, {0, 0.2f, 0}, near, {0.01f, 0, 0}});
  const Outcome r = filter(surf.get(), 0.005f, nullptr, {s.get()});
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ((std::vector<int>{1, 0, 0, 0, 1}), flags(s.get()));
  EXPECT_EQ(2, s->nuse);
  EXPECT_EQ("Source spaces are in MRI coordinates.\n"
            "Checking that the sources are inside the bounding surface and at least    5.0 mm "
            "away (will take a few...)\n"
            "2 source space points omitted because they are outside the inner skull surface.\n"
            "1 source space points omitted because of the    5.0-mm distance limit.\n"
            "Thank you for waiting.\n",
            r.err);
}

TEST(Filter, NoLimitNoDistanceText) {
  Surface surf{surface_from_mesh(cube_mesh(kHalf))};
  Surface s = points({{0, 0, 0}});
  const Outcome r = filter(surf.get(), 0, nullptr, {s.get()});
  EXPECT_EQ("Source spaces are in MRI coordinates.\n"
            "Checking that the sources are inside the bounding surface  (will take a few...)\n"
            "Thank you for waiting.\n",
            r.err);
}

TEST(Filter, InwardNormalsPutEverythingOutside) {
  Surface surf{surface_from_mesh(flipped(cube_mesh(kHalf)))};
  Surface s = points({{0, 0, 0}, {0.01f, 0.02f, -0.03f}});
  EXPECT_EQ(0, filter(surf.get(), 0, nullptr, {s.get()}).rc);
  EXPECT_EQ(0, s->nuse);
  EXPECT_EQ((std::vector<int>{0, 0}), flags(s.get()));
}

TEST(Filter, PointsNotInUseAreNeitherTestedNorCounted) {
  Surface surf{surface_from_mesh(cube_mesh(kHalf))};
  Surface s = points({{1, 1, 1}, {0, 0, 0}});
  s->inuse[0] = 0;
  s->nuse = 1;
  const Outcome r = filter(surf.get(), 0, nullptr, {s.get()});
  EXPECT_EQ(1, s->nuse);
  EXPECT_EQ(std::string::npos, r.err.find("omitted"));
}

TEST(Filter, DistanceIsAtMostOneMetre) {
  // Vertices 8.7 m away count as 1 m: a 1.5 m limit removes the centre.
  Surface surf{surface_from_mesh(cube_mesh(5.0f))};
  Surface s = points({{0, 0, 0}});
  EXPECT_EQ(0, filter(surf.get(), 0.9f, nullptr, {s.get()}).rc);
  EXPECT_EQ(1, s->nuse);
  EXPECT_EQ(0, filter(surf.get(), 1.5f, nullptr, {s.get()}).rc);
  EXPECT_EQ(0, s->nuse);
}

TEST(Filter, SeveralSpacesShareTheTotals) {
  Surface surf{surface_from_mesh(cube_mesh(kHalf))};
  Surface a = points({{0.2f, 0, 0}, {0, 0, 0}});
  Surface b = points({{0, 0.3f, 0}});
  const Outcome r = filter(surf.get(), 0, nullptr, {a.get(), b.get()});
  EXPECT_EQ(1, a->nuse);
  EXPECT_EQ(0, b->nuse);
  EXPECT_NE(std::string::npos, r.err.find("\n2 source space points omitted because they are "
                                          "outside the inner skull surface.\n"));
}

TEST(Filter, HeadCoordinatesUseTheInverseTransformation) {
  Surface surf{surface_from_mesh(cube_mesh(kHalf))};
  // MRI -> head: a shift of 10 cm along x.
  const float rot[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const float move[3] = {0.1f, 0, 0};
  Malloced<veskCoordTrans> t{vesk_make_transform2(VESKV_COORD_MRI, VESKV_COORD_HEAD, rot, move)};
  ASSERT_TRUE(t);
  Surface s = points({{0.1f, 0, 0}, {0, 0, 0}}, VESKV_COORD_HEAD);
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* log = open_memstream(&buf, &len);
  const Outcome r = filter(surf.get(), 0, t.get(), {s.get()}, log);
  std::fclose(log);
  Malloced<char> text{buf};
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ((std::vector<int>{1, 0}), flags(s.get()));
  EXPECT_EQ(0.1f, s->rr[0][0]); // positions stay in head coordinates
  EXPECT_EQ(0, r.err.rfind("Source spaces are in head coordinates.\n", 0));
  // The log shows the tested position in MRI coordinates, millimetres.
  EXPECT_STREQ("  -100.000      0.000      0.000\n", text.get());
}

TEST(Filter, HeadCoordinatesWithoutTransformationAreRefused) {
  struct Case {
    const char* name;
    int first, second;
  };
  const Case cases[] = {{"first space", VESKV_COORD_HEAD, VESKV_COORD_MRI},
                        {"a later space", VESKV_COORD_MRI, VESKV_COORD_HEAD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surface surf{surface_from_mesh(cube_mesh(kHalf))};
    Surface a = points({{1, 1, 1}}, c.first);
    Surface b = points({{1, 1, 1}}, c.second);
    err_clear_error();
    const Outcome r = filter(surf.get(), 0, nullptr, {a.get(), b.get()});
    EXPECT_EQ(-1, r.rc);
    EXPECT_STREQ("Source spaces are in head coordinates and no coordinate transform was provided!",
                 err_get_error());
    EXPECT_EQ("", r.err);
    EXPECT_EQ(1, a->nuse);
    EXPECT_EQ(1, b->nuse);
    EXPECT_EQ(1, a->inuse[0]);
  }
}

TEST(Filter, NullSurfaceDoesNothing) {
  Surface s = points({{1, 1, 1}});
  const Outcome r = filter(nullptr, 0.005f, nullptr, {s.get()});
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(1, s->nuse);
}

TEST(Filter, LogsEveryRemovedPoint) {
  Surface surf{surface_from_mesh(cube_mesh(kHalf))};
  Surface s = points({{0.0481f, 0.048f, 0.048f}, {0.2f, -0.0105f, 0}, {0, 0, 0}});
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* log = open_memstream(&buf, &len);
  filter(surf.get(), 0.005f, nullptr, {s.get()}, log);
  std::fclose(log);
  Malloced<char> text{buf};
  EXPECT_STREQ("    48.100     48.000     48.000\n   200.000    -10.500      0.000\n", text.get());
}

namespace {

constexpr float kStep = 0.005f;

// The grid points that the grid builder would make over the mesh's extent:
// x fastest, each coordinate an index times the step in single precision.
std::vector<kiv_inside::Point> grid_over(const Mesh& m) {
  std::array<int, 3> lo{}, hi{};
  const auto bound = [](float v) {
    const int n = static_cast<int>(std::floor(std::fabs(double{v}) / kStep));
    return v > 0 ? n + 1 : -1 - n;
  };
  for (std::size_t c = 0; c < 3; ++c) {
    float mn = m.verts[0][c], mx = mn;
    for (const auto& v : m.verts) {
      mn = std::min(mn, v[c]);
      mx = std::max(mx, v[c]);
    }
    lo[c] = bound(mn);
    hi[c] = bound(mx);
  }
  std::vector<kiv_inside::Point> pts;
  for (int z = lo[2]; z <= hi[2]; ++z)
    for (int y = lo[1]; y <= hi[1]; ++y)
      for (int x = lo[0]; x <= hi[0]; ++x)
        pts.push_back({static_cast<float>(x) * kStep, static_cast<float>(y) * kStep,
                       static_cast<float>(z) * kStep});
  return pts;
}

// Grid steps as coordinates, so that faces land exactly on grid planes.
float steps(int n) { return static_cast<float>(n) * kStep; }

// The full sum is some hundred times slower in the unoptimised, instrumented
// sanitizer build, where these tests look for memory faults rather than for
// every outcome: there they take a thinned sample of the points. The plain
// build compares every point.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
constexpr std::size_t kStride = kSanitized ? 37 : 1;

struct Shape {
  const char* name;
  Mesh mesh;
};

// A cylinder along x, open at both ends: `rings` rings of n squares, two
// triangles each, outward. Its ends are open loops of n edges each.
Mesh open_tube(int n, int rings, float radius, float length) {
  Mesh m;
  for (int r = 0; r <= rings; ++r)
    for (int k = 0; k < n; ++k) {
      const double a = 2 * std::numbers::pi * k / n;
      m.verts.push_back({-length / 2 + length * static_cast<float>(r) / static_cast<float>(rings),
                         static_cast<float>(radius * std::cos(a)),
                         static_cast<float>(radius * std::sin(a))});
    }
  for (int r = 0; r < rings; ++r)
    for (int k = 0; k < n; ++k) {
      const int a = r * n + k, b = r * n + (k + 1) % n;
      m.tris.push_back({a, a + n, b});
      m.tris.push_back({b, a + n, b + n});
    }
  return m;
}

// So many cap triangles over its wide ends that the bins across its axis
// give up (the other two axes keep theirs).
Mesh wide_open_tube() { return open_tube(2000, 4, 0.02f, 0.04f); }

// Open surfaces with more unmatched edges than triangles of a quarter of the
// surface: once beyond the fast path, which gave up on them.
std::vector<Shape> holey_shapes() {
  const Mesh head = head_mesh(4, 0.05f, {0.002f, 0.011f, 0.004f});
  return {
      {"sphere with a hundred punched holes",
       punched(icosphere_mesh(4, 0.05f, {0.0013f, -0.0021f, 0.0007f}), 100, 0.004f)},
      {"head, every other triangle removed", thinned(head, 2)},
  };
}

std::vector<Shape> hard_shapes() {
  const Mesh head = head_mesh(4, 0.05f, {0.002f, 0.011f, 0.004f});
  const Mesh sphere = icosphere_mesh(3, 0.05f, {0.0013f, -0.0021f, 0.0007f});
  return {
      {"sphere-like, 1280 triangles", sphere},
      {"bumpy head, 5120 triangles", head},
      {"head, every triangle reversed", flipped(head)},
      {"head, one triangle dropped", without(head, {77})},
      {"head, offset by a fraction of a step", shifted(head, {0.0013f, -0.0021f, 0.0007f})},
      {"head with a small hole", without(head, triangles_near(head, 100, 0.006f))},
      {"head with a large hole", without(head, triangles_near(head, 100, 0.03f))},
      {"head with three small holes",
       [&] {
         std::vector<int> drop = triangles_near(head, 100, 0.005f);
         for (int v : {700, 1500}) {
           const std::vector<int> more = triangles_near(head, v, 0.004f);
           drop.insert(drop.end(), more.begin(), more.end());
         }
         return without(head, drop);
       }()},
      {"cube on grid planes, vertices on grid points",
       grid_box_mesh({steps(-4), steps(-4), steps(-4)}, {steps(4), steps(4), steps(4)}, 4)},
      {"box on grid planes, uneven cuts",
       grid_box_mesh({steps(-5), steps(-3), steps(-4)}, {steps(4), steps(6), steps(3)}, 3)},
      {"12-triangle cube, points on face diagonals",
       box_mesh({steps(-3), steps(-3), steps(-3)}, {steps(3), steps(3), steps(3)})},
      {"nested shells, the inner one reversed",
       merged(sphere, flipped(icosphere_mesh(2, 0.025f, {0.001f, 0, 0})))},
      {"two overlapping closed surfaces",
       merged(icosphere_mesh(3, 0.03f, {-0.015f, 0, 0}), icosphere_mesh(3, 0.03f, {0.015f, 0, 0}))},
      {"three components, one open",
       merged(merged(icosphere_mesh(2, 0.02f, {-0.03f, 0, 0}), cube_mesh(0.01f)),
              without(icosphere_mesh(2, 0.02f, {0, 0.035f, 0.001f}), {0, 1, 2}))},
      {"box of 18k triangles on grid planes",
       grid_box_mesh({steps(-8), steps(-8), steps(-8)}, {steps(8), steps(8), steps(8)}, 39)},
      {"tube of 16k triangles open at both ends, too wide for bins along x", wide_open_tube()},
  };
}

std::vector<Shape> all_shapes() {
  std::vector<Shape> shapes = hard_shapes();
  for (Shape& s : holey_shapes())
    shapes.push_back(std::move(s));
  return shapes;
}

} // namespace

// Every grid point gets the full sum's outcome (in use, outside, too close),
// whatever the surface: open, reversed, nested, overlapping, on grid planes.
TEST(FilterFast, SameOutcomeAsTheFullSumAtEveryGridPoint) {
  const float limits[] = {0.005f, 0.0f, 1.2f};
  for (const Shape& shape : all_shapes()) {
    SCOPED_TRACE(shape.name);
    Surface surf{surface_from_mesh(shape.mesh)};
    const std::vector<kiv_inside::Point> all = grid_over(shape.mesh);
    std::vector<kiv_inside::Point> pts;
    for (std::size_t k = 0; k < all.size(); k += kStride)
      pts.push_back(all[k]);
    std::vector<double> sums(pts.size());
    for (std::size_t k = 0; k < pts.size(); ++k)
      sums[k] = kiv_inside::solid_angle_sum(pts[k].data(), surf.get());
    for (float limit : limits) {
      SCOPED_TRACE(testing::Message() << "limit " << limit);
      std::vector<kiv_inside::Outcome> fast(pts.size());
      kiv_inside::decide(surf.get(), limit, pts, fast);
      int wrong = 0;
      for (std::size_t k = 0; k < pts.size(); ++k) {
        const kiv_inside::Outcome ref =
            kiv_inside::decide_from_sum(surf.get(), limit, pts[k].data(), sums[k]);
        if (fast[k] != ref && ++wrong <= 5)
          ADD_FAILURE() << "point (" << pts[k][0] << ", " << pts[k][1] << ", " << pts[k][2]
                        << "): fast " << static_cast<int>(fast[k]) << ", full sum "
                        << static_cast<int>(ref) << ", sum " << sums[k];
      }
      EXPECT_EQ(0, wrong);
    }
  }
}

// Bins that give up on one axis leave the other two: points on lines that
// graze an edge, and points on the surface, still get their winding number
// without the full sum.
TEST(FilterFast, BinsGivingUpOnOneAxisLeaveTheOthers) {
  const Mesh tube = wide_open_tube();
  Surface surf{surface_from_mesh(tube)};
  const std::vector<kiv_inside::Point> pts = grid_over(tube);
  std::vector<kiv_inside::Outcome> out(pts.size());
  EXPECT_EQ(0, kiv_inside::decide(surf.get(), 0.005f, pts, out).full_sums);
}

// However many holes a surface has, its points get their outcome without
// the full sum, unless one lies right at the threshold.
TEST(FilterFast, ManyHolesNeedNoFullSum) {
  for (const Shape& shape : holey_shapes()) {
    SCOPED_TRACE(shape.name);
    Surface surf{surface_from_mesh(shape.mesh)};
    const std::vector<kiv_inside::Point> pts = grid_over(shape.mesh);
    std::vector<kiv_inside::Outcome> out(pts.size());
    EXPECT_EQ(0, kiv_inside::decide(surf.get(), 0.005f, pts, out).full_sums);
  }
}

// Points off any grid (a head-frame space, a position file) each get their
// own line; vertices and edge midpoints put them on the surface itself.
TEST(FilterFast, SameOutcomeAsTheFullSumOffTheGrid) {
  const Mesh head = head_mesh(3, 0.05f, {0.002f, 0.011f, 0.004f});
  const Shape shapes[] = {
      {"bumpy head", head},
      {"head with a small hole", without(head, triangles_near(head, 40, 0.01f))},
      {"12-triangle cube",
       box_mesh({steps(-3), steps(-3), steps(-3)}, {steps(3), steps(3), steps(3)})},
      {"cube on grid planes",
       grid_box_mesh({steps(-4), steps(-4), steps(-4)}, {steps(4), steps(4), steps(4)}, 4)},
      holey_shapes().front(),
  };
  std::uint32_t seed = 12345;
  auto uniform = [&seed](float lo, float hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Surface surf{surface_from_mesh(shape.mesh)};
    std::vector<kiv_inside::Point> pts;
    for (int k = 0; k < (kSanitized ? 300 : 1500); ++k)
      pts.push_back({uniform(-0.06f, 0.06f), uniform(-0.06f, 0.07f), uniform(-0.06f, 0.06f)});
    for (std::size_t k = 0; k < shape.mesh.verts.size(); k += (kSanitized ? 15 : 3))
      pts.push_back(shape.mesh.verts[k]);
    for (std::size_t k = 0; k < shape.mesh.tris.size(); k += (kSanitized ? 25 : 5)) {
      const auto& a = shape.mesh.verts[static_cast<std::size_t>(shape.mesh.tris[k][0])];
      const auto& b = shape.mesh.verts[static_cast<std::size_t>(shape.mesh.tris[k][1])];
      pts.push_back({(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2});
    }
    for (float limit : {0.005f, 0.0f}) {
      std::vector<kiv_inside::Outcome> fast(pts.size()), full(pts.size());
      kiv_inside::decide(surf.get(), limit, pts, fast);
      kiv_inside::decide_all_by_full_sum(surf.get(), limit, pts, full);
      for (std::size_t k = 0; k < pts.size(); ++k)
        EXPECT_EQ(full[k], fast[k]) << "limit " << limit << ", point " << k << " (" << pts[k][0]
                                    << ", " << pts[k][1] << ", " << pts[k][2] << ")";
    }
  }
}
