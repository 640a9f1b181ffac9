// Counting the voxels of a row that get entries by runs of one cell must
// give the number that locating every voxel gives, row by row, whichever
// way the row is counted: by steps found once for all rows, by jumps over
// runs of cells used alike in turned grids (the other coordinates by steps,
// with binary searches where one barely moves), by runs clear of cell
// boundaries in oblique volumes, or voxel by voxel when the rounding cannot
// be bounded; with points in use all over the grid and in a clump.
#include "kiv/geom/interpolator_locate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/owned.h"
#include "kiv/num/transforms.h"
#include "tests/support/interpolator_walk.h"
#include "vesk/vesk.h"

using namespace testing_support;
using namespace kiv_interp;

namespace {

using Mat = float[3][3];

// A volume's voxel -> MRI map (forward half) or a grid's MRI -> index map
// (inverse half), written out as given.
veskCoordTrans forward(const Mat& rot, const float move[3]) {
  veskCoordTrans t{};
  std::memcpy(t.rot, rot, sizeof t.rot);
  std::memcpy(t.move, move, sizeof t.move);
  return t;
}

veskCoordTrans inverse(const Mat& invrot, const float invmove[3]) {
  veskCoordTrans t{};
  std::memcpy(t.invrot, invrot, sizeof t.invrot);
  std::memcpy(t.invmove, invmove, sizeof t.invmove);
  return t;
}

// A grid of the given step from the MRI position `origin` on, its inverse
// made as the program makes it: not exactly diagonal.
veskCoordTrans grid_made(float step, const float origin[3]) {
  const Mat rot = {{step, 0, 0}, {0, step, 0}, {0, 0, step}};
  Malloced<veskCoordTrans> t{
      vesk_make_transform2(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, rot, origin)};
  return *t;
}

// A grid laid in a template space: steps of `step` along the template's
// axes, taken into MRI coordinates by the inverse of the subject -> template
// map `xfm` (here without its move), from the MRI position `origin` on.
veskCoordTrans template_grid(const Mat& xfm, float step, const float origin[3]) {
  const double a = xfm[0][0], b = xfm[0][1], c = xfm[0][2], d = xfm[1][0], e = xfm[1][1],
               f = xfm[1][2], g = xfm[2][0], h = xfm[2][1], i = xfm[2][2];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  const double inv[3][3] = {{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
                            {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
                            {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}};
  float rot[3][3];
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 3; ++k)
      rot[j][k] = static_cast<float>(inv[j][k] * step);
  Malloced<veskCoordTrans> t{
      vesk_make_transform2(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, rot, origin)};
  return *t;
}

struct Case {
  const char* name;
  veskCoordTrans mri, grid;
  int mri_dims[3], grid_dims[3];
};

long long located(const Locator& loc, int width, int y, int z) {
  const VoxelToGrid::Row r = loc.row(y, z);
  long long n = 0;
  Cell cell;
  for (int x = 0; x < width; ++x)
    n += loc.locate(r, x, &cell) ? 1 : 0;
  return n;
}

std::vector<Case> cases() {
  constexpr float nz = -0.0f;
  const float zero[3] = {0, 0, 0};
  // Voxels of 0.5 mm, stored left to right, inferior, anterior, around
  // the centre: the usual layout of a head volume.
  const Mat lia = {{-0.0005f, 0, 0}, {0, 0, 0.0005f}, {0, -0.0005f, 0}};
  const float lia_move[3] = {0.032f, -0.032f, 0.032f};
  const float grid_origin[3] = {-0.05f, -0.045f, -0.04f};
  // A talairach.xfm as it usually is (small terms and exact zeros), and one
  // turned by 12 degrees about z and 8 about x, sheared and scaled.
  const Mat typical = {{1.05f, 0.02f, 0}, {-0.01f, 0.98f, 0.03f}, {0, 0.02f, 1.1f}};
  const Mat turned = {
      {1.061f, -0.215f, 0.043f}, {0.231f, 0.958f, 0.142f}, {-0.012f, -0.161f, 1.027f}};
  const float template_origin[3] = {0.002f, -0.038f, 0.002f};
  // Unit voxels and grid steps of four: every fourth voxel on a plane.
  const Mat unit = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const Mat quarter = {{0.25f, nz, 0}, {0, 0.25f, nz}, {nz, 0, 0.25f}};
  // A grid y coordinate that moves by 1e-6 per voxel along x and crosses
  // a whole number in the middle of each row: far less than the rounding
  // bound, so the step is found by a binary search.
  const Mat creeping = {{0.25f, 0, 0}, {1e-6f, 0.25f, 0}, {0, 0, 0.25f}};
  const float creeping_move[3] = {0, -0.0002f, 0};
  const Mat flipped = {{-1, 0, 0}, {0, 0, -1}, {0, 1, 0}};
  const float flipped_move[3] = {399, 5, 0};
  // Oblique voxel rows: every grid coordinate moves, none monotone by rule.
  const Mat oblique = {{0.8f, -0.6f, 0}, {0.6f, 0.8f, 0}, {0, 0, 1}};
  const Mat nearly = {{1, -1e-5f, 0}, {1e-5f, 1, 0}, {0, 0, 1}};
  const Mat oblique_grid = {{0.2f, 0.1f, 0}, {-0.1f, 0.2f, 0.05f}, {0, -0.05f, 0.25f}};
  const Mat no_x = {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const Mat huge = {{1, 0, 0}, {0, 3e38f, 0}, {0, 0, 1}};
  const float huge_move[3] = {0, -3e38f, 0};
  return {
      {"head volume, grid as made",
       forward(lia, lia_move),
       grid_made(0.005f, grid_origin),
       {128, 128, 128},
       {21, 19, 20}},
      {"head volume, template grid of a typical transform",
       forward(lia, lia_move),
       template_grid(typical, 0.002f, template_origin),
       {48, 46, 50},
       {18, 17, 18}},
      {"head volume, template grid of a turned transform",
       forward(lia, lia_move),
       template_grid(turned, 0.002f, template_origin),
       {48, 46, 50},
       {18, 17, 18}},
      {"voxels on grid planes",
       forward(unit, zero),
       inverse(quarter, zero),
       {97, 13, 14},
       {25, 4, 4}},
      {"coordinate creeping over a boundary",
       forward(unit, zero),
       inverse(creeping, creeping_move),
       {400, 9, 9},
       {101, 4, 3}},
      {"flipped and exchanged axes",
       forward(flipped, flipped_move),
       inverse(quarter, zero),
       {400, 11, 12},
       {90, 4, 4}},
      {"oblique grid", forward(unit, zero), inverse(oblique_grid, zero), {60, 30, 25}, {9, 8, 7}},
      {"oblique volume", forward(oblique, zero), inverse(quarter, zero), {70, 40, 9}, {14, 12, 3}},
      {"nearly parallel rows",
       forward(nearly, zero),
       inverse(quarter, zero),
       {300, 9, 9},
       {76, 4, 3}},
      {"no voxel x axis", forward(no_x, zero), inverse(quarter, zero), {20, 12, 12}, {5, 4, 4}},
      {"huge positions", forward(huge, huge_move), inverse(quarter, zero), {30, 5, 5}, {6, 3, 3}},
  };
}

} // namespace

TEST(InterpolatorLocate, RowCountsAreTheVoxelsLocatedOneByOne) {
  for (const Case& c : cases())
    for (const bool clumped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (clumped ? ", clumped use" : ", scattered use"));
      const std::vector<int> use = clumped ? clumped_use(c.grid_dims) : scattered_use(c.grid_dims);
      const InterpolatorGeometry geom{{c.grid_dims[0], c.grid_dims[1], c.grid_dims[2]},
                                      use.data(),
                                      &c.grid,
                                      {c.mri_dims[0], c.mri_dims[1], c.mri_dims[2]},
                                      &c.mri};
      const Locator loc(geom);
      long long total = 0;
      for (int z = 0; z < c.mri_dims[2]; ++z)
        for (int y = 0; y < c.mri_dims[1]; ++y) {
          const long long want = located(loc, c.mri_dims[0], y, z);
          ASSERT_EQ(want, loc.count(y, z)) << "row y " << y << " z " << z;
          total += want;
        }
      EXPECT_LT(0, total);
      EXPECT_EQ(walk_rows_used(geom, 0, c.mri_dims[0]), total);
    }
}
