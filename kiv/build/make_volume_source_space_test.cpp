// The volume grid: range rule, numbering, neighbour slots, omissions, the
// grid transformation and the reports.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <string>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/roads.h"
#include "kiv/num/transforms.h"
#include "tests/support/closed_surfaces.h"
#include "tests/support/support.h"

using testing_support::box_mesh;
using testing_support::cube_mesh;
using testing_support::icosphere_mesh;
using testing_support::surface_from_mesh;

namespace {

using Space = Owned<kivSourceSpace, kiv_free_source_space>;

// Grid spacing of 5 mm, given in metres: the reports print mm, so a box edge at 0.012 shows as
// 12.0 and the grid planes fall on multiples of 5.0.
constexpr float kGrid = 0.005f;

// The slot displacements, written out independently of the builder.
constexpr int kSlot[26][3] = {
    {0, 0, -1}, {1, 0, 0},  {0, 1, 0},   {-1, 0, 0},  {0, -1, 0},   {0, 0, 1},   {1, 0, -1},
    {1, 1, -1}, {0, 1, -1}, {-1, 1, -1}, {-1, 0, -1}, {-1, -1, -1}, {0, -1, -1}, {1, -1, -1},
    {1, 1, 0},  {-1, 1, 0}, {-1, -1, 0}, {1, -1, 0},  {1, 0, 1},    {1, 1, 1},   {0, 1, 1},
    {-1, 1, 1}, {-1, 0, 1}, {-1, -1, 1}, {0, -1, 1},  {1, -1, 1}};

// The built source space, with everything the builder wrote to stderr while making it.
struct Built {
  Space s;
  std::string err;
};

// Stderr is captured only around the builder, so err holds its reports and not those of turning
// the mesh into a surface.
Built build(const testing_support::Mesh& m, float grid, float exclude, float mindist) {
  Space surf{surface_from_mesh(m)};
  testing::internal::CaptureStderr();
  Space s{make_volume_source_space(surf.get(), grid, exclude, mindist)};
  return {std::move(s), testing::internal::GetCapturedStderr()};
}

// The number printed before `tail` on its line.
int count_before(const std::string& err, const std::string& tail) {
  // Returns -1 when the tail is absent, so a missing report fails the comparison rather than
  // throwing.
  const auto at = err.find(tail);
  if (at == std::string::npos)
    return -1;
  // The number starts the line that holds the tail; stoi reads its leading integer, e.g. "105
  // sources before omitting any." gives 105.
  const auto start = err.rfind('\n', at);
  return std::stoi(err.substr(start == std::string::npos ? 0 : start + 1));
}

// Maps one point of voxel indices (i, j, k) through t, in place on a three-float array.
std::array<float, 3> apply(const veskCoordTrans* t, float i, float j, float k) {
  float r[3] = {i, j, k};
  vesk_coord_trans(r, t, 1);
  return {r[0], r[1], r[2]};
}

} // namespace

TEST(VolumeGrid, RangeRule) {
  // Bounds along x for a box whose x extent is [lo, hi]; y and z stay small.
  struct Case {
    float lo, hi;
    int minn, maxn;
  };
  // Each bound is divided by the spacing. A value between planes is pushed outward: -0.012 / 0.005
  // = -2.4 gives -3. A value lying on a plane still gets one plane more: 0.010 is plane 2, so the
  // maximum is 3. A positive minimum goes inward instead: 0.012 gives 2.4, so the first plane
  // inside is 3.
  const Case cases[] = {
      {-0.012f, 0.012f, -3, 3},   // beyond the surface on both sides
      {-0.012f, 0.010f, -3, 3},   // a maximum on a plane: the next plane
      {-0.010f, 0.001f, -3, 1},   // a minimum on a plane: the next one below
      {0.0f, 0.004f, -1, 1},      // 0 counts as not positive
      {0.012f, 0.022f, 3, 5},     // positive minimum: the first plane inside
      {-0.030f, -0.012f, -7, -3}, // negative maximum: the first plane inside
      {-0.012f, 0.0f, -3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lo << " ... " << c.hi);
    Built b = build(box_mesh({c.lo, -0.001f, -0.001f}, {c.hi, 0.001f, 0.001f}), kGrid, 0, 0);
    ASSERT_TRUE(b.s);
    // The plane count along x is maxn - minn + 1. The ±0.001 extents in y and z each give the
    // three planes -1, 0 and 1.
    EXPECT_EQ(c.maxn - c.minn + 1, b.s->vol_dims[0]);
    EXPECT_EQ(3, b.s->vol_dims[1]);
    EXPECT_EQ(3, b.s->vol_dims[2]);
    // Point 0 is the grid's lowest corner. Point vol_dims[0] - 1 is the end of the first x row,
    // which shows that x is the fastest-varying index.
    EXPECT_FLOAT_EQ(c.minn * kGrid, b.s->rr[0][0]);
    EXPECT_FLOAT_EQ(c.maxn * kGrid, b.s->rr[b.s->vol_dims[0] - 1][0]);
  }
}

TEST(VolumeGrid, ReportsAndTransformation) {
  // Per axis: x -12..11 mm becomes -15..15 (7 planes), y -3..12 becomes -5..15 (5), and z 12..22
  // becomes 15..25 (3), giving 7 * 5 * 3 = 105 points. The CM is the box centre. The radius is the
  // half-diagonal, sqrt(11.5² + 7.5² + 5²) ≈ 14.6.
  Built b = build(box_mesh({-0.012f, -0.003f, 0.012f}, {0.011f, 0.012f, 0.022f}), kGrid, 0, 0);
  ASSERT_TRUE(b.s);
  // The whole report is compared byte for byte, so any change of wording, spacing or number format
  // breaks this test.
  EXPECT_EQ("Surface CM = (  -0.5    4.5   17.0) mm\n"
            "Surface fits inside a sphere with radius   14.6 mm\n"
            "Surface extent:\n"
            "\tx =  -12.0 ...   11.0 mm\n"
            "\ty =   -3.0 ...   12.0 mm\n"
            "\tz =   12.0 ...   22.0 mm\n"
            "Grid extent:\n"
            "\tx =  -15.0 ...   15.0 mm\n"
            "\ty =   -5.0 ...   15.0 mm\n"
            "\tz =   15.0 ...   25.0 mm\n"
            "105 sources before omitting any.\n"
            "69 sources after omitting infeasible sources.\n"
            "Source spaces are in MRI coordinates.\n"
            "Checking that the sources are inside the bounding surface  (will take a few...)\n"
            "39 source space points omitted because they are outside the inner skull surface.\n"
            "Thank you for waiting.\n"
            "30 sources remaining after excluding the sources outside the surface and less than "
            "   0.0 mm inside.\n"
            "Adjusting the neighborhood info...[done]\n",
            b.err);
  const kivSourceSpace& s = *b.s;
  EXPECT_EQ(VESKV_SPACE_VOLUME, s.type);
  EXPECT_EQ(VESKV_COORD_MRI, s.coord_frame);
  EXPECT_EQ(105, s.np);
  EXPECT_EQ(7, s.vol_dims[0]);
  EXPECT_EQ(5, s.vol_dims[1]);
  EXPECT_EQ(3, s.vol_dims[2]);
  for (float v : s.voxel_size)
    EXPECT_EQ(kGrid, v);
  // Maps voxel indices to MRI coordinates in metres; checked forward on sample points and backward
  // on the last point.
  const veskCoordTrans* t = s.voxel_surf_RAS_t;
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(VESKV_COORD_MRI_VOXEL, t->from);
  EXPECT_EQ(VESKV_COORD_MRI, t->to);
  // With nx = 7 and nx * ny = 35, these indices are the first point, the end of the first row, the
  // start of the second, the last of the first z slice, the first of the second, and the last
  // point.
  for (int k : {0, 6, 7, 34, 35, 104}) {
    SCOPED_TRACE(k);
    const auto r = apply(t, static_cast<float>(k % 7), static_cast<float>(k / 7 % 5),
                         static_cast<float>(k / 35));
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(s.rr[k][c], r[static_cast<std::size_t>(c)], 1e-7f);
  }
  // The inverse takes a point back to its indices.
  float r[3] = {s.rr[104][0], s.rr[104][1], s.rr[104][2]};
  vesk_coord_trans_inv(r, t, 1);
  EXPECT_NEAR(6.0f, r[0], 1e-4f);
  EXPECT_NEAR(4.0f, r[1], 1e-4f);
  EXPECT_NEAR(2.0f, r[2], 1e-4f);
}

TEST(VolumeGrid, PointsNeighboursAndBlanking) {
  Space surf{surface_from_mesh(icosphere_mesh(2, 0.03f))};
  // Even though the surface says head coordinates, the grid is expected in MRI coordinates.
  surf->coord_frame = VESKV_COORD_HEAD; // the grid is in MRI coordinates regardless
  testing::internal::CaptureStderr();
  Space s{make_volume_source_space(surf.get(), kGrid, 0, 0)};
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s);
  EXPECT_EQ(VESKV_COORD_MRI, s->coord_frame);
  const int nx = s->vol_dims[0], ny = s->vol_dims[1], nz = s->vol_dims[2];
  ASSERT_EQ(nx * ny * nz, s->np);
  // The grid's lowest plane indices, recovered from the first point; lround absorbs the float
  // error of rr / kGrid.
  const int minn[3] = {static_cast<int>(std::lround(s->rr[0][0] / kGrid)),
                       static_cast<int>(std::lround(s->rr[0][1] / kGrid)),
                       static_cast<int>(std::lround(s->rr[0][2] / kGrid))};
  int nuse = 0, full = 0;
  for (int k = 0; k < s->np; ++k) {
    SCOPED_TRACE(k);
    const int idx[3] = {k % nx, k / nx % ny, k / (nx * ny)};
    const int dims[3] = {nx, ny, nz};
    for (int c = 0; c < 3; ++c)
      ASSERT_EQ(static_cast<float>(idx[c] + minn[c]) * kGrid, s->rr[k][c]);
    // Only the x and z components of the normal are fixed by this test: 0 and 1 for every point.
    ASSERT_EQ(0.0f, s->nn[k][0]);
    ASSERT_EQ(1.0f, s->nn[k][2]);
    // Every point, used or not, has all 26 neighbour slots.
    ASSERT_EQ(26, s->nneighbor_vert[k]);
    if (s->inuse[k]) { // vertno lists the points in use, in order
      ASSERT_EQ(k, s->vertno[nuse]);
    }
    nuse += s->inuse[k] != 0;
    std::set<int> distinct;
    for (int j = 0; j < 26; ++j) {
      // A slot holds -1 when the point is unused, when the neighbour falls outside the grid, or
      // when the neighbour is unused.
      int expected = -1;
      bool in_grid = true;
      for (int c = 0; c < 3; ++c) {
        const int v = idx[c] + kSlot[j][c];
        // The in-grid test is needed because the linear offset alone wraps rows. At x index nx -
        // 1, slot (1, 0, 0) gives k + 1, which is the first point of the next row.
        in_grid = in_grid && v >= 0 && v < dims[c];
      }
      if (s->inuse[k] && in_grid) {
        // Linear index of the neighbour. For example, slot 0, (0, 0, -1), is k - nx * ny, the same
        // x and y one slice below.
        const int nb = k + kSlot[j][0] + kSlot[j][1] * nx + kSlot[j][2] * nx * ny;
        if (s->inuse[nb])
          expected = nb;
      }
      ASSERT_EQ(expected, s->neighbor_vert[k][j]) << "slot " << j;
      if (expected >= 0)
        distinct.insert(expected);
    }
    // Counts points whose 26 slots all hold different, present neighbours.
    full += distinct.size() == 26;
  }
  EXPECT_EQ(nuse, s->nuse);
  EXPECT_GT(full, 0); // points deep inside keep all 26, all different
}

TEST(VolumeGrid, InfeasiblePointsAndExclusion) {
  // Cube corners lie on grid points at exactly the largest vertex distance:
  // they survive the distance-from-centre test (i*i + j*j + k*k <= 12).
  struct Case {
    float exclude;
    int feasible;
  };
  // The grid spans -3..3 in each axis around the cube (343 points). within counts points no
  // farther than the corners (squared index radius ≤ 12). centre counts the origin and its six
  // face neighbours, at 0 and 5 mm; these are the only points inside 6 mm, since the next ring is
  // at 5√2 ≈ 7.07 mm.
  int within = 0, centre = 0;
  for (int i = -3; i <= 3; ++i)
    for (int j = -3; j <= 3; ++j)
      for (int k = -3; k <= 3; ++k) {
        within += i * i + j * j + k * k <= 12;
        centre += i * i + j * j + k * k <= 1;
      }
  // With exclude at 6 mm, exactly the centre points are expected to drop out of the feasible
  // count.
  const Case cases[] = {{0, within}, {0.006f, within - centre}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exclude);
    Built b = build(cube_mesh(0.010f), kGrid, c.exclude, 0);
    ASSERT_TRUE(b.s);
    EXPECT_EQ(343, count_before(b.err, " sources before omitting any."));
    EXPECT_EQ(c.feasible, count_before(b.err, " sources after omitting infeasible sources."));
    for (int k = 0; k < b.s->np; ++k) {
      const float* r = b.s->rr[k];
      // Every grid point closer than exclude to the origin must end unused.
      if (c.exclude > 0 && std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]) < c.exclude) {
        EXPECT_EQ(0, b.s->inuse[k]) << k;
      }
    }
  }
}

TEST(VolumeGrid, MinimumDistanceDropsPointsNearVertices) {
  const auto mesh = icosphere_mesh(2, 0.03f);
  Built loose = build(mesh, kGrid, 0, 0);
  Built tight = build(mesh, kGrid, 0, 0.005f);
  ASSERT_TRUE(loose.s && tight.s);
  EXPECT_LT(tight.s->nuse, loose.s->nuse);
  for (int k = 0; k < tight.s->np; ++k) {
    // Starts above any distance that occurs for a sphere of radius 0.03, so the first vertex
    // always replaces it.
    double nearest = 1;
    for (const auto& v : mesh.verts)
      nearest = std::min(nearest, std::hypot(double{v[0]} - tight.s->rr[k][0],
                                             double{v[1]} - tight.s->rr[k][1],
                                             double{v[2]} - tight.s->rr[k][2]));
    // Distances are measured to mesh vertices only. A point stays in use only if it was in use
    // without the minimum and lies at least 5 mm from every vertex.
    const bool expect = loose.s->inuse[k] && nearest >= 0.005 + 1e-6;
    // Within 1e-6 of the limit, float rounding in the builder may go either way, so such points
    // are not checked.
    if (nearest > 0.005 - 1e-6 && nearest < 0.005 + 1e-6)
      continue; // rounding decides
    EXPECT_EQ(expect, tight.s->inuse[k] != 0) << k;
  }
  EXPECT_NE(std::string::npos,
            tight.err.find("sources remaining after excluding the sources outside the surface "
                           "and less than    5.0 mm inside.\n"));
}

TEST(VolumeGrid, RefusesUnusableSpacingAndHugeGrids) {
  struct Case {
    float grid;
    const char* err;
  };
  // The cube's half-side of 1.0 is exactly 100000 spacings, so the range rule gives
  // -100001..100001: 200003 planes per axis, and 200003³ = 8000360005400027 points.
  const Case cases[] = {
      {0, "Grid spacing must be positive"},
      {-0.005f, "Grid spacing must be positive"},
      {1e-5f, "A grid of 8000360005400027 points (spacing 0.01 mm) is too large for a source "
              "space; use a larger grid spacing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grid);
    // The error is cleared first, so a message left by an earlier case cannot satisfy this one.
    err_clear_error();
    Built b = build(cube_mesh(1.0f), c.grid, 0, 0);
    EXPECT_FALSE(b.s);
    EXPECT_STREQ(c.err, err_get_error());
  }
}

// A grid that needs more memory than the process can have is refused before
// anything of it is made: within a limit of 256 MB more than the process
// holds, a build that went ahead would fail later with an allocator's
// message instead. A coarse grid under the same limit is built.
TEST(VolumeGrid, RefusesAGridTooLargeForTheMemory) {
  if (testing_support::kAddressChecked)
    GTEST_SKIP() << "address-space limits do not apply under the address checker";
  // Runs in a child process so that the address-space limit does not bind the test runner. The
  // child returns its outcome as text for the parent to check.
  const std::string seen = testing_support::in_child_with_memory_limit(256L << 20, [] {
    err_clear_error();
    Built fine = build(cube_mesh(0.1f), 0.001f, 0, 0.005f);
    const char* m = err_get_error();
    // Records whether the build happened, whether the error was of the no-memory kind, and the
    // message, all on one line.
    std::string out = std::string(fine.s ? "built" : "refused") +
                      (err_error_kind() == ERR_NO_MEMORY ? " memory: " : " other: ") +
                      (m ? m : "none") + "\n";
    // The same cube at ten times the spacing must still build under the same limit.
    Built coarse = build(cube_mesh(0.1f), 0.01f, 0, 0.005f);
    out += coarse.s ? "built" : "refused";
    return out;
  });
  // The fine grid has 8120601 = 201³ points. Only the head and tail are fixed, because the memory
  // figures between them depend on the limit and on the process.
  const std::string head = "refused memory: The grid of 8120601 points needs about ";
  const std::string tail = " this process can have. Use a coarser --grid.\nbuilt";
  ASSERT_GT(seen.size(), head.size() + tail.size()) << seen;
  EXPECT_EQ(head, seen.substr(0, head.size())) << seen;
  EXPECT_EQ(tail, seen.substr(seen.size() - tail.size())) << seen;
  // Both figures, the need above the limit.
  EXPECT_NE(std::string::npos, seen.find(" GB of memory, more than the ")) << seen;
}
