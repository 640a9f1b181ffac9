// The montage's geometry: the grid planes found in either form of a volume
// file, slices on those planes, and the pixel mapping.
#include "kiv/plot/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "tests/support/source_space_files.h"

using namespace testing_support;

namespace {

constexpr float kStep = 0.01f;

// A 5 x 5 x 5 grid of 1 cm starting at the origin; the middle 3 x 3 x 3
// block in use.
SourceSpace middle_block() {
  std::vector<int> in_use;
  for (int z = 1; z <= 3; ++z)
    for (int y = 1; y <= 3; ++y)
      for (int x = 1; x <= 3; ++x)
        in_use.push_back(x + 5 * (y + 5 * z));
  return SourceSpace{make_grid_space(5, 5, 5, kStep, in_use)};
}

void drop_transform(kivSourceSpace* s) {
  std::free(s->voxel_surf_RAS_t);
  s->voxel_surf_RAS_t = nullptr;
}

void drop_neighbors(kivSourceSpace* s) {
  for (int k = 0; k < s->np; ++k)
    std::free(s->neighbor_vert[k]);
  std::free(s->neighbor_vert);
  std::free(s->nneighbor_vert);
  s->neighbor_vert = nullptr;
  s->nneighbor_vert = nullptr;
}

TEST(PlotLayout, GridPlanesFromTransformOrNeighbors) {
  struct Case {
    const char* name;
    bool transform, neighbors;
    std::vector<int> in_use; // empty: the middle block
    bool found;
  };
  const Case cases[] = {
      {"all-points file", true, true, {}, true},
      {"selected-only file: neighbours only", false, true, {}, true},
      {"neither", false, false, {}, false},
      {"one point in use has no neighbour in use", false, true, {62}, false},
      {"a row along x still gives the spacing of y and z", false, true, {61, 62, 63}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceSpace s =
        c.in_use.empty() ? middle_block() : SourceSpace{make_grid_space(5, 5, 5, kStep, c.in_use)};
    if (!c.transform)
      drop_transform(s.get());
    if (!c.neighbors)
      drop_neighbors(s.get());
    GridPlanes g;
    ASSERT_EQ(c.found, grid_planes(*s, &g));
    if (!c.found)
      continue;
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(kStep, g.step[a], 1e-7);
      // Every point lies on a plane.
      const double i = (s->rr[17][a] - g.origin[a]) / g.step[a];
      EXPECT_NEAR(std::round(i), i, 1e-4);
    }
  }
}

TEST(PlotLayout, SlicesOnGridPlanesWithinTheExtentInUse) {
  const SourceSpace s = middle_block();
  GridPlanes g;
  ASSERT_TRUE(grid_planes(*s, &g));
  const Layout l = slice_layout(*s, g, view_box(*s, nullptr, kStep), 4);
  EXPECT_EQ(4 * kPanelPixels, l.width);
  EXPECT_EQ(kTitlePixels + 3 * kPanelPixels, l.height);
  ASSERT_EQ(12u, l.panels.size());
  // In use: 1 ... 3 cm on each axis; 4 slices at 1.25, 1.75, 2.25, 2.75 cm
  // snap to the planes at 1, 2, 2 and 3 cm.
  const double want[4] = {0.01, 0.02, 0.02, 0.03};
  for (int row = 0; row < 3; ++row)
    for (int i = 0; i < 4; ++i) {
      const Panel& p = l.panels[row * 4 + i];
      EXPECT_EQ(static_cast<Orientation>(row), p.orient);
      EXPECT_NEAR(want[i], p.pos, 1e-7) << "row " << row << " slice " << i;
      EXPECT_EQ(i * kPanelPixels, p.x0);
      EXPECT_EQ(kTitlePixels + row * kPanelPixels, p.y0);
    }
}

TEST(PlotLayout, PixelsAndWorldAgree) {
  const SourceSpace s = middle_block();
  GridPlanes g;
  ASSERT_TRUE(grid_planes(*s, &g));
  const Layout l = slice_layout(*s, g, view_box(*s, nullptr, kStep), 3);
  // The view's centre (2 cm on each axis) is drawn at each panel's centre.
  const float centre[3] = {0.02f, 0.02f, 0.02f};
  for (const Panel& p : l.panels) {
    const auto px = to_pixel(l, p, centre);
    EXPECT_DOUBLE_EQ(p.x0 + kPanelPixels / 2.0, px[0]);
    EXPECT_DOUBLE_EQ(p.y0 + kPanelPixels / 2.0, px[1]);
  }
  // Right is +x and up is +y in an axial panel; up is +z in a sagittal one.
  const Panel& axial = l.panels[1];
  const float right_up[3] = {0.03f, 0.03f, 0.02f};
  const auto a = to_pixel(l, axial, right_up);
  EXPECT_GT(a[0], axial.x0 + kPanelPixels / 2.0);
  EXPECT_LT(a[1], axial.y0 + kPanelPixels / 2.0);
  const auto back = to_world(l, axial, a[0], a[1]);
  EXPECT_NEAR(0.03f, back[0], 1e-6);
  EXPECT_NEAR(0.03f, back[1], 1e-6);
  EXPECT_NEAR(axial.pos, back[2], 1e-6);
  const Panel& sagittal = l.panels[7];
  const float above[3] = {0.02f, 0.02f, 0.04f};
  EXPECT_LT(to_pixel(l, sagittal, above)[1], sagittal.y0 + kPanelPixels / 2.0);
  // The widest side of the view (6 cm with its padding) fills the panel
  // inside its margins.
  const double want = (kPanelPixels - 2 * kInsetPixels) / 0.06;
  EXPECT_NEAR(want, l.scale, 1e-5 * want);
}

TEST(PlotLayout, InSliceWithinHalfAStep) {
  GridPlanes g{{0.01, 0.01, 0.01}, {0, 0, 0}};
  const Panel axial{Orientation::Axial, false, 0.02, 0, 0};
  const Panel projection{Orientation::Axial, true, 0.02, 0, 0};
  struct Case {
    float z;
    bool in;
  };
  for (const Case c : {Case{0.02f, true}, Case{0.0249f, true}, Case{0.0151f, true},
                       Case{0.03f, false}, Case{0.01f, false}}) {
    const float r[3] = {0.5f, -0.5f, c.z};
    EXPECT_EQ(c.in, in_slice(axial, &g, r)) << c.z;
    EXPECT_TRUE(in_slice(projection, nullptr, r));
  }
}

} // namespace
