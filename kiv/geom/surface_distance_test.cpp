// Distances to a surface's triangles: the one formula against known
// distances and an independent computation, the binned test against the
// scan of every triangle, and the filter that measures the limit so.
#include "kiv/geom/surface_distance.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/geom/filter.h"
#include "kiv/geom/inside.h"
#include "tests/support/closed_surfaces.h"

using testing_support::box_mesh;
using testing_support::head_mesh;
using testing_support::icosphere_mesh;
using testing_support::Mesh;
using testing_support::points_space;
using testing_support::surface_from_mesh;

namespace {

using Surface = Owned<kivSurface, kiv_free_source_space>;
using P3 = std::array<float, 3>;

// NaN serves both as an input coordinate and as the table's marker for "the result must be NaN";
// since NaN never equals itself, the check below tests it with isnan rather than comparing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct TriangleCase {
  const char* name;
  P3 p, a, b, c;
  double expected; // NaN: the result must be NaN
};

// The right triangle (0,0,0), (1,0,0), (0,1,0) and degenerate ones.
constexpr P3 kO = {0, 0, 0}, kX = {1, 0, 0}, kY = {0, 1, 0};
// Worked rows: for "edge ab's region" the nearest point of ab to (0.5,-3,4) is (0.5,0,0), so the
// difference (0,-3,4) gives 5; for "corner c's region" the difference from (0,1,0) is (0,2,4),
// giving sqrt(20). The collinear and coincident rows have ab x ac = 0 and so go through the
// nearest-of-three-edges path, while the sliver's normal (0,0,1e-7) is still nonzero and uses the
// face path.
const TriangleCase kTriangleCases[] = {
    {"above the face", {0.25f, 0.25f, 2}, kO, kX, kY, 2},
    {"below the face", {0.25f, 0.25f, -3}, kO, kX, kY, 3},
    {"on the face", {0.25f, 0.25f, 0}, kO, kX, kY, 0},
    {"on an edge", {0.5f, 0, 0}, kO, kX, kY, 0},
    {"at a corner", {0, 1, 0}, kO, kX, kY, 0},
    {"corner a's region, in the plane", {-1, -1, 0}, kO, kX, kY, std::sqrt(2.0)},
    {"corner a's region, off the plane", {-1, -1, 1}, kO, kX, kY, std::sqrt(3.0)},
    {"corner b's region", {2, -1, 0}, kO, kX, kY, std::sqrt(2.0)},
    {"corner c's region", {0, 3, 4}, kO, kX, kY, std::sqrt(20.0)},
    {"edge ab's region", {0.5f, -3, 4}, kO, kX, kY, 5},
    {"edge ac's region", {-3, 0.5f, 4}, kO, kX, kY, 5},
    {"edge bc's region", {1, 1, 0}, kO, kX, kY, std::sqrt(0.5)},
    {"edge bc's region, off the plane", {1, 1, 1}, kO, kX, kY, std::sqrt(1.5)},
    {"winding does not matter", {0.25f, 0.25f, 2}, kO, kY, kX, 2},
    {"corners on a line, beside it", {1, 1, 0}, kO, kX, {2, 0, 0}, 1},
    {"corners on a line, beyond its end", {3, 0, 0}, kO, kX, {2, 0, 0}, 1},
    {"corners on a line, middle corner last", {0.5f, 2, 0}, kO, {2, 0, 0}, kX, 2},
    {"two corners on one point", {1, 1, 0}, kO, kO, {0, 2, 0}, 1},
    {"all corners on one point", {1, 2, 5}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, 2},
    {"a sliver, above its middle", {0.5f, 0, 1}, kO, kX, {0.5f, 1e-7f, 0}, 1},
    {"a sliver, beside its long edge", {0.5f, -2, 0}, kO, kX, {0.5f, 1e-7f, 0}, 2},
    {"a NaN point", {kNaN, 0, 0}, kO, kX, kY, kNaN},
    {"an infinite corner", {0, 0, 1}, kO, {INFINITY, 0, 0}, kY, kNaN},
};

TEST(SurfaceDistance, PointToTriangleTable) {
  for (const TriangleCase& c : kTriangleCases) {
    SCOPED_TRACE(c.name);
    // The tolerance 1e-12 * (1 + expected) acts as an absolute bound near zero and a relative one
    // for larger distances.
    const double d = kiv_point_triangle_distance(c.p.data(), c.a.data(), c.b.data(), c.c.data());
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(d)) << d;
    else
      EXPECT_NEAR(c.expected, d, 1e-12 * (1 + c.expected));
  }
}

// An independent distance in long double: the foot on the plane when it
// lies inside (barycentric coordinates from the normal equations), else the
// nearest of the three edges.
long double segment_reference(const std::array<long double, 3>& p,
                              const std::array<long double, 3>& a,
                              const std::array<long double, 3>& b) {
  // l2 is the squared length of ab and t the projection of ap onto ab, later divided by l2 to give
  // the segment parameter.
  long double ab[3], ap[3], l2 = 0, t = 0;
  for (int j = 0; j < 3; ++j) {
    ab[j] = b[j] - a[j];
    ap[j] = p[j] - a[j];
    l2 += ab[j] * ab[j];
    t += ab[j] * ap[j];
  }
  // Clamping t to [0,1] keeps the nearest point on the segment; a zero-length segment takes t = 0,
  // so the distance is to a.
  t = l2 > 0 ? std::clamp(t / l2, 0.0L, 1.0L) : 0;
  long double d2 = 0;
  for (int j = 0; j < 3; ++j)
    d2 += (ap[j] - t * ab[j]) * (ap[j] - t * ab[j]);
  return std::sqrt(d2);
}

// Computed without the Voronoi-region tests: the minimum over all three edges is always taken, and
// the foot on the plane is added only when its barycentric coordinates lie in the triangle.
long double triangle_reference(const P3& pf, const P3& af, const P3& bf, const P3& cf) {
  using L3 = std::array<long double, 3>;
  const L3 p = {pf[0], pf[1], pf[2]}, a = {af[0], af[1], af[2]}, b = {bf[0], bf[1], bf[2]},
           c = {cf[0], cf[1], cf[2]};
  long double e1[3], e2[3], w[3];
  for (int j = 0; j < 3; ++j) {
    e1[j] = b[j] - a[j];
    e2[j] = c[j] - a[j];
    w[j] = p[j] - a[j];
  }
  auto dotl = [](const long double* x, const long double* y) {
    return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
  };
  // g11, g12, g22 form the Gram matrix of the edges e1, e2; with r1, r2 they are the normal
  // equations for the foot a + u e1 + v e2, solved below by Cramer's rule.
  const long double g11 = dotl(e1, e1), g12 = dotl(e1, e2), g22 = dotl(e2, e2);
  const long double r1 = dotl(w, e1), r2 = dotl(w, e2), det = g11 * g22 - g12 * g12;
  long double best = std::min(
      {segment_reference(p, a, b), segment_reference(p, b, c), segment_reference(p, c, a)});
  // Near-degenerate triangles, where det is tiny compared with g11 g22, skip the face so the
  // ill-conditioned solve cannot decide; the edges alone then give the distance.
  if (det > 1e-12L * g11 * g22) {
    const long double u = (r1 * g22 - r2 * g12) / det, v = (r2 * g11 - r1 * g12) / det;
    if (u >= 0 && v >= 0 && u + v <= 1) {
      long double d2 = 0;
      for (int j = 0; j < 3; ++j) {
        // q is the foot a + u e1 + v e2 minus p, written relative to a through w = p - a.
        const long double q = e1[j] * u + e2[j] * v - w[j];
        d2 += q * q;
      }
      best = std::min(best, std::sqrt(d2));
    }
  }
  return best;
}

// The fixed seed makes the 4000 triangles of 8 points each repeat from run to run; points are
// drawn from twice the corners' range, so many fall in edge and corner regions.
TEST(SurfaceDistance, AgreesWithAnIndependentComputation) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> corner(-0.1f, 0.1f), point(-0.2f, 0.2f);
  auto draw = [&](auto& dist) { return P3{dist(rng), dist(rng), dist(rng)}; };
  for (int t = 0; t < 4000; ++t) {
    const P3 a = draw(corner), b = draw(corner), c = draw(corner);
    for (int k = 0; k < 8; ++k) {
      const P3 p = draw(point);
      const double d = kiv_point_triangle_distance(p.data(), a.data(), b.data(), c.data());
      const long double ref = triangle_reference(p, a, b, c);
      // The bound is absolute, since distances here stay well below 1.
      ASSERT_NEAR(static_cast<double>(ref), d, 1e-13) << "triangle " << t << " point " << k;
    }
  }
}

// The limit of each run and the grids of points tried.
struct BinCase {
  const char* name;
  Mesh mesh;
  float limit;
  float step;
  std::size_t max_items;
};

// The box spans all np vertices, not only triangle corners, and reading rr[0] needs at least one
// vertex; coordinates come from repeated float additions of step, so the grid points are whatever
// those sums round to.
std::vector<P3> grid_around(const kivSurface* s, float margin, float step) {
  float lo[3], hi[3];
  for (int j = 0; j < 3; ++j) {
    lo[j] = hi[j] = s->rr[0][j];
    for (int k = 0; k < s->np; ++k) {
      lo[j] = std::min(lo[j], s->rr[k][j]);
      hi[j] = std::max(hi[j], s->rr[k][j]);
    }
  }
  std::vector<P3> pts;
  for (float z = lo[2] - margin; z <= hi[2] + margin; z += step)
    for (float y = lo[1] - margin; y <= hi[1] + margin; y += step)
      for (float x = lo[0] - margin; x <= hi[0] + margin; x += step)
        pts.push_back({x, y, z});
  return pts;
}

TEST(SurfaceDistance, BinsDecideAsEveryTriangle) {
  const Mesh sphere = icosphere_mesh(2, 0.07f, {0.001f, -0.002f, 0.003f});
  const Mesh head = head_mesh(3, 0.08f, {0.002f, 0.011f, 0.004f});
  // The case with max_items 2000 forces build to double the bin side until the entries fit; the
  // 1e-9 m case makes the widening depend mostly on the coordinate term rather than the limit.
  const BinCase cases[] = {
      {"sphere, 5 mm", sphere, 0.005f, 0.0067f, std::size_t{1} << 25},
      {"sphere, 0.5 mm", sphere, 0.0005f, 0.0061f, std::size_t{1} << 25},
      {"sphere, 40 mm", sphere, 0.04f, 0.0121f, std::size_t{1} << 25},
      {"head, 5 mm", head, 0.005f, 0.0073f, std::size_t{1} << 25},
      {"head, 5 mm, bins made coarser", head, 0.005f, 0.0079f, 2000},
      {"head, 1e-9 m", head, 1e-9f, 0.0089f, std::size_t{1} << 25},
  };
  for (const BinCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Surface surf{surface_from_mesh(c.mesh)};
    kiv_inside::TriangleBins bins;
    bins.build(surf.get(), c.limit, c.max_items);
    int close = 0, far = 0;
    // A margin of twice the limit plus 4 mm carries the grid beyond the band where points can be
    // close, so far points occur in every case.
    for (const P3& p : grid_around(surf.get(), 2 * c.limit + 0.004f, c.step)) {
      // The check is exact equality of the two decisions, not a tolerance.
      const bool expected = kiv_surface_distance(p.data(), surf.get()) < double{c.limit};
      ASSERT_EQ(expected, bins.closer_than_limit(p.data())) << p[0] << " " << p[1] << " " << p[2];
      (expected ? close : far)++;
    }
    // Both answers occur, or the comparison shows little.
    if (c.limit > 1e-6f) {
      EXPECT_GT(close, 100);
    }
    EXPECT_GT(far, 100);
  }
}

// Points at exactly the limit from a face, an edge and a corner of a box
// are kept; a point one step of single precision nearer is not.
TEST(SurfaceDistance, PointsAtTheLimit) {
  // Every coordinate is a small multiple of 2^-9, so the differences, squares and roots are exact:
  // the edge case's difference (3u,0,4u) has length 5u, and the corner case's (2u,3u,6u) has
  // sqrt(49)u = 7u.
  const float h = 0.0625f, u = 0.001953125f; // 2^-4, 2^-9: every sum below is exact
  const Surface cube{surface_from_mesh(box_mesh({-h, -h, -h}, {h, h, h}))};
  struct Case {
    const char* name;
    float limit;
    P3 at;     // exactly `limit` away
    P3 nearer; // a little nearer
  };
  const Case cases[] = {
      {"inside, below the top face",
       4 * u,
       {0, 0, h - 4 * u},
       {0, 0, std::nextafter(h - 4 * u, h)}},
      {"outside an edge",
       5 * u,
       {h + 3 * u, 0, h + 4 * u},
       {h + 3 * u, 0, std::nextafter(h + 4 * u, h)}},
      {"outside a corner",
       7 * u,
       {h + 2 * u, h + 3 * u, h + 6 * u},
       {h + 2 * u, h + 3 * u, std::nextafter(h + 6 * u, h)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact equality holds because the arithmetic traced above involves no rounding.
    EXPECT_EQ(double{c.limit}, kiv_surface_distance(c.at.data(), cube.get()));
    kiv_inside::TriangleBins bins;
    bins.build(cube.get(), c.limit);
    // At exactly the limit, the rule "distance < limit" is false.
    EXPECT_FALSE(bins.closer_than_limit(c.at.data()));
    // nextafter toward h moves the coordinate one float step toward the cube, so the distance
    // falls just below the limit.
    EXPECT_TRUE(bins.closer_than_limit(c.nearer.data()));
  }
}

TEST(SurfaceDistance, NoLimitOrNoTriangles) {
  const Surface cube{surface_from_mesh(box_mesh({-1, -1, -1}, {1, 1, 1}))};
  const P3 p = {0.5f, 0, 0};
  kiv_inside::TriangleBins bins;
  // A limit of 0 makes build return with no bins, and an empty bin set answers false for every
  // point.
  bins.build(cube.get(), 0.0f);
  EXPECT_FALSE(bins.closer_than_limit(p.data()));
  // Zeroing ntri in place leaves rr and itris set, so the empty case is reached through the
  // triangle count alone.
  cube->ntri = 0;
  bins.build(cube.get(), 1.0f);
  EXPECT_FALSE(bins.closer_than_limit(p.data()));
  EXPECT_EQ(INFINITY, kiv_surface_distance(p.data(), cube.get()));
}

// --- the filter ----------------------------------------------------------------

Surface points(const std::vector<P3>& pts) { return Surface{points_space(pts)}; }

struct FilterRun {
  int rc;
  std::string err;
};

// Standard error is captured so that tests can check the report the filter prints.
FilterRun filter_to(kivSurface* surf, float limit, int to, kivSourceSpace* s) {
  kivSourceSpace* spaces[1] = {s};
  testing::internal::CaptureStderr();
  const int rc = kiv_filter_source_spaces_to(surf, limit, to, nullptr, spaces, 1, nullptr);
  return {rc, testing::internal::GetCapturedStderr()};
}

// Every kept point is inside and at least the limit from every triangle;
// every dropped one is outside or nearer.
TEST(FilterToSurface, KeepsExactlyThePointsFarEnoughFromEveryTriangle) {
  // The same check runs on a sphere and on the offset head mesh.
  for (const Mesh& mesh :
       {icosphere_mesh(3, 0.07f), head_mesh(3, 0.08f, {0.002f, 0.011f, 0.004f})}) {
    Surface surf{surface_from_mesh(mesh)};
    const std::vector<P3> pts = grid_around(surf.get(), 0.003f, 0.0071f);
    Surface space = points(pts);
    const float limit = 0.005f;
    const FilterRun r = filter_to(surf.get(), limit, KIV_MINDIST_TO_SURFACE, space.get());
    ASSERT_EQ(0, r.rc);
    // The padding spaces are part of the printed report and must match exactly.
    EXPECT_NE(std::string::npos, r.err.find("and at least    5.0 mm away from its triangles"));
    std::vector<kiv_inside::Outcome> inside(pts.size());
    kiv_inside::decide_all_by_full_sum(surf.get(), 0.0f, pts, inside);
    int kept = 0, too_close = 0;
    for (std::size_t k = 0; k < pts.size(); ++k) {
      const bool in = inside[k] == kiv_inside::Outcome::kInUse;
      // ">=" is the complement of the "distance < limit" rule, so a point at exactly the limit
      // counts as far and is kept.
      const bool far = kiv_surface_distance(pts[k].data(), surf.get()) >= double{limit};
      // A point is expected to be kept exactly when the inside decision is kInUse and it is far
      // from every triangle.
      ASSERT_EQ(in && far, space->inuse[k] == 1) << k;
      kept += in && far;
      too_close += in && !far;
    }
    EXPECT_EQ(kept, space->nuse);
    EXPECT_GT(kept, 100);
    // The count of omitted points in the report must equal the inside points that the reference
    // scan finds too close.
    EXPECT_NE(std::string::npos,
              r.err.find(std::to_string(too_close) +
                         " source space points omitted because of the    5.0-mm distance limit."));
  }
}

// On a coarse sphere (642 vertices, edges of about 10 mm) a point 0.35 mm
// inside the middle of a triangle is farther than 5 mm from every vertex.
TEST(FilterToSurface, DropsPointsThatTheVertexRuleKeeps) {
  Surface surf{surface_from_mesh(icosphere_mesh(3, 0.09f))};
  ASSERT_EQ(642, surf->np);
  const int* t = surf->itris[0];
  float mid[3];
  for (int j = 0; j < 3; ++j)
    mid[j] = (surf->rr[t[0]][j] + surf->rr[t[1]][j] + surf->rr[t[2]][j]) / 3;
  // r is the centroid's distance from the origin; scaling by (r - 0.35 mm) / r moves the point
  // 0.35 mm toward the centre along that ray.
  const float r = std::sqrt(mid[0] * mid[0] + mid[1] * mid[1] + mid[2] * mid[2]);
  P3 p;
  for (int j = 0; j < 3; ++j)
    p[static_cast<std::size_t>(j)] = mid[j] * (r - 0.00035f) / r;
  Surface by_vertices = points({p}), by_surface = points({p});
  // The same single point, in two separate copies, is filtered once by each measure.
  ASSERT_EQ(0, filter_to(surf.get(), 0.005f, KIV_MINDIST_TO_VERTICES, by_vertices.get()).rc);
  ASSERT_EQ(0, filter_to(surf.get(), 0.005f, KIV_MINDIST_TO_SURFACE, by_surface.get()).rc);
  EXPECT_EQ(1, by_vertices->inuse[0]);
  EXPECT_EQ(0, by_surface->inuse[0]);
}

TEST(FilterToSurface, RefusesAnUnknownMeasure) {
  Surface surf{surface_from_mesh(icosphere_mesh(1, 0.09f))};
  Surface space = points({{0, 0, 0}});
  // Clearing first ensures the message checked below comes from this call.
  err_clear_error();
  // Measure 2 is rejected with rc -1, nothing is printed, and the point's inuse flag keeps its
  // value of 1.
  const FilterRun r = filter_to(surf.get(), 0.005f, 2, space.get());
  EXPECT_EQ(-1, r.rc);
  EXPECT_STREQ("Unknown measure 2 of the distance limit.", err_get_error());
  EXPECT_EQ("", r.err);
  EXPECT_EQ(1, space->inuse[0]);
}

} // namespace
