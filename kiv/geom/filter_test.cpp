// Inside-surface filtering of source points.
#include "kiv/geom/filter.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/num/transforms.h"
#include "tests/support/closed_surfaces.h"

using testing_support::cube_mesh;
using testing_support::flipped;
using testing_support::icosphere_mesh;
using testing_support::Mesh;
using testing_support::surface_from_mesh;

namespace {

using Surface = Owned<kivSurface, kiv_free_source_space>;
using Point = std::array<float, 3>;

// A source space holding the given points, all in use.
Surface points(const std::vector<Point>& pts, int frame = VESKV_COORD_MRI) {
  Surface s{kiv_new_source_space(static_cast<int>(pts.size()))};
  s->type = VESKV_SPACE_DISCRETE;
  s->coord_frame = frame;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    for (int j = 0; j < 3; ++j)
      s->rr[k][j] = pts[k][static_cast<std::size_t>(j)];
    s->inuse[k] = 1;
    s->vertno[k] = static_cast<int>(k);
  }
  s->nuse = static_cast<int>(pts.size());
  return s;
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
