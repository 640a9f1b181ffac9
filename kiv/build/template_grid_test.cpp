// Template grids: one head seen by two subjects under different affines
// gets the same grid, point for point in MNI space, with the in-use flags
// of each subject's own surface.
#include "kiv/build/template_grid.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/geom/inside_sum.h"
#include "kiv/num/transforms.h"
#include "tests/support/closed_surfaces.h"

using testing_support::head_mesh;
using testing_support::Mesh;
using testing_support::surface_from_mesh;

namespace {

using Space = Owned<kivSourceSpace, kiv_free_source_space>;
using Trans = Malloced<veskCoordTrans>;

constexpr float kGrid = 0.005f;
// A box smaller than the brain box keeps the grids quick to test.
constexpr float kBox[6] = {-0.060f, 0.060f, -0.080f, 0.0625f, -0.050f, 0.070f};

// A subject: surface RAS -> MNI is `rot` r + `move` (metres), and its head
// surface is the template head carried back through the inverse.
struct Subject {
  float rot[3][3];
  float move[3];
};

// Rotated, scaled unevenly and moved; then sheared and turned about x.
const Subject kSubjects[2] = {
    {{{1.08f * 0.9848f, -1.08f * 0.1736f, 0.0f},
      {0.95f * 0.1736f, 0.95f * 0.9848f, 0.0f},
      {0.0f, 0.0f, 1.04f}},
     {0.004f, -0.012f, 0.021f}},
    {{{0.97f, 0.11f, -0.04f}, {0.0f, 0.9659f, 0.2588f}, {0.05f, -0.2588f, 0.9659f}},
     {-0.007f, 0.016f, -0.009f}},
};

Trans surf_to_mni(const Subject& s) {
  return Trans{vesk_make_transform2(VESKV_COORD_MRI, VESKV_COORD_MNI_TAL, s.rot, s.move)};
}

Mesh template_head(int levels = 4) { return head_mesh(levels, 0.055f, {0.0f, -0.01f, 0.01f}); }

// The template head in the subject's surface RAS.
Mesh subject_head(const Subject& s, int levels = 4) {
  const Trans t = surf_to_mni(s);
  Mesh m = template_head(levels);
  for (auto& v : m.verts)
    vesk_coord_trans_inv(v.data(), t.get(), 1);
  return m;
}

struct Made {
  Space s;
  std::string err;
};

Made run(const Mesh& head, const veskCoordTrans* t, const float box[6], float grid, float exclude,
         float mindist) {
  Space surf{surface_from_mesh(head)};
  testing::internal::CaptureStderr();
  err_clear_error();
  Space s{make_template_source_space(surf.get(), t, box, grid, exclude, mindist)};
  std::string out = testing::internal::GetCapturedStderr();
  if (!s)
    out = err_get_error() ? err_get_error() : "";
  return {std::move(s), out};
}

// The MNI position of grid point k of a template grid over kBox.
std::array<double, 3> template_point(const kivSourceSpace* s, int k) {
  const int idx[3] = {k % s->vol_dims[0], k / s->vol_dims[0] % s->vol_dims[1],
                      k / (s->vol_dims[0] * s->vol_dims[1])};
  std::array<double, 3> p;
  for (int c = 0; c < 3; ++c)
    p[c] = (std::floor(kBox[2 * c] / kGrid + 1e-6) + idx[c]) * kGrid;
  return p;
}

} // namespace

TEST(TemplateGrid, TwoSubjectsGetTheSameGrid) {
  Made runs[2];
  for (int i = 0; i < 2; ++i) {
    const Trans t = surf_to_mni(kSubjects[i]);
    runs[i] = run(subject_head(kSubjects[i]), t.get(), kBox, kGrid, 0.0f, 0.0f);
    ASSERT_TRUE(runs[i].s) << runs[i].err;
  }
  const kivSourceSpace* a = runs[0].s.get();
  const kivSourceSpace* b = runs[1].s.get();
  // 25 x 30 x 25 points: the box's edges lie on grid planes but for y's
  // upper one, which takes the next plane beyond it.
  EXPECT_EQ(a->vol_dims[0], 25);
  EXPECT_EQ(a->vol_dims[1], 30);
  EXPECT_EQ(a->vol_dims[2], 25);
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ(a->vol_dims[c], b->vol_dims[c]);
  ASSERT_EQ(a->np, b->np);
  EXPECT_NE(
      runs[0].err.find("Template grid in MNI space, 25 x 30 x 25 points:\n\tx =  -60.0 "
                       "...   60.0 mm\n\ty =  -80.0 ...   65.0 mm\n\tz =  -50.0 ...   70.0 mm\n"),
      std::string::npos)
      << runs[0].err;

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const kivSourceSpace* s = runs[i].s.get();
    const Trans t = surf_to_mni(kSubjects[i]);
    double worst = 0, worst_t = 0;
    for (int k = 0; k < s->np; ++k) {
      float r[3] = {s->rr[k][0], s->rr[k][1], s->rr[k][2]};
      vesk_coord_trans(r, t.get(), 1);
      const auto want = template_point(s, k);
      // The grid transformation takes the indices to the same place.
      const int idx[3] = {k % s->vol_dims[0], k / s->vol_dims[0] % s->vol_dims[1],
                          k / (s->vol_dims[0] * s->vol_dims[1])};
      float g[3] = {float(idx[0]), float(idx[1]), float(idx[2])};
      vesk_coord_trans(g, s->voxel_surf_RAS_t, 1);
      for (int c = 0; c < 3; ++c) {
        worst = std::max(worst, std::fabs(r[c] - want[c]));
        worst_t = std::max(worst_t, double{std::fabs(g[c] - s->rr[k][c])});
      }
    }
    EXPECT_LT(worst, 1e-6); // 1e-3 mm
    EXPECT_LT(worst_t, 1e-6);
    EXPECT_EQ(s->voxel_surf_RAS_t->from, VESKV_COORD_MRI_VOXEL);
    EXPECT_EQ(s->voxel_surf_RAS_t->to, VESKV_COORD_MRI);
    EXPECT_EQ(s->coord_frame, VESKV_COORD_MRI);
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(s->voxel_size[c], kGrid);
  }

  // The heads correspond point for point: the same points are inside.
  int in_a = 0, differ = 0;
  for (int k = 0; k < a->np; ++k) {
    in_a += a->inuse[k] != 0;
    differ += (a->inuse[k] != 0) != (b->inuse[k] != 0);
  }
  EXPECT_GT(in_a, 1000);
  EXPECT_LT(in_a, a->np / 2);
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(a->nuse, in_a);
}

// Each subject's flags are those of the reference inside test at its
// stored points; neighbours go by grid index and name only points in use.
TEST(TemplateGrid, FlagsAndNeighboursOfTheSubjectsOwnSurface) {
  // Coarser than the other cases: the reference sums every triangle.
  const float mindist = 0.004f, grid = 0.0075f;
  for (const Subject& subject : kSubjects) {
    const Mesh head = subject_head(subject, 3);
    const Trans t = surf_to_mni(subject);
    const Made r = run(head, t.get(), kBox, grid, 0.0f, mindist);
    ASSERT_TRUE(r.s) << r.err;
    const kivSourceSpace* s = r.s.get();
    Space surf{surface_from_mesh(head)};
    std::vector<kiv_inside::Point> pts(static_cast<std::size_t>(s->np));
    for (int k = 0; k < s->np; ++k)
      pts[static_cast<std::size_t>(k)] = {s->rr[k][0], s->rr[k][1], s->rr[k][2]};
    std::vector<kiv_inside::Outcome> want(pts.size());
    kiv_inside::decide_all_by_full_sum(surf.get(), mindist, pts, want);
    const int nrow = s->vol_dims[0], nplane = nrow * s->vol_dims[1];
    int mismatched = 0, bad_slots = 0;
    for (int k = 0; k < s->np; ++k) {
      // Points beyond the farthest vertex from the centre are dropped
      // before the test; the reference finds them outside as well.
      mismatched +=
          (s->inuse[k] != 0) != (want[static_cast<std::size_t>(k)] == kiv_inside::Outcome::kInUse);
      if (!s->inuse[k])
        continue;
      const int x = k % nrow;
      const int right = s->neighbor_vert[k][1];
      if (x + 1 < nrow && s->inuse[k + 1])
        bad_slots += right != k + 1;
      const int above = s->neighbor_vert[k][5];
      if (k + nplane < s->np && s->inuse[k + nplane])
        bad_slots += above != k + nplane;
      for (int j = 0; j < 26; ++j) {
        const int n = s->neighbor_vert[k][j];
        bad_slots += n >= 0 && !s->inuse[n];
      }
    }
    EXPECT_EQ(mismatched, 0);
    EXPECT_EQ(bad_slots, 0);
  }
}

// The exclusion around the centre of mass is measured in the subject's
// space: a subject scaled down loses the points within `exclude` of its
// own centre, not of the template's.
TEST(TemplateGrid, ExcludeInTheSubjectsSpace) {
  const Subject shrunk = {{{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}, {0, 0, 0}};
  const Trans t = surf_to_mni(shrunk);
  const Mesh head = subject_head(shrunk);
  const Made r = run(head, t.get(), kBox, kGrid, 0.010f, 0.0f);
  ASSERT_TRUE(r.s) << r.err;
  // Centre of mass of the subject's head.
  double cm[3] = {0, 0, 0};
  for (const auto& v : head.verts)
    for (int c = 0; c < 3; ++c)
      cm[c] += v[c] / static_cast<double>(head.verts.size());
  int near_in_use = 0, near = 0;
  for (int k = 0; k < r.s->np; ++k) {
    double d = 0;
    for (int c = 0; c < 3; ++c)
      d += (r.s->rr[k][c] - cm[c]) * (r.s->rr[k][c] - cm[c]);
    if (std::sqrt(d) < 0.0099) {
      ++near;
      near_in_use += r.s->inuse[k] != 0;
    }
  }
  // Within 10 mm of the subject's centre at 2.5 mm spacing there are
  // dozens of points; none is in use.
  EXPECT_GT(near, 100);
  EXPECT_EQ(near_in_use, 0);
}

TEST(TemplateGrid, Refusals) {
  const Trans good = surf_to_mni(kSubjects[0]);
  const float none[3] = {0, 0, 0};
  Trans singular{static_cast<veskCoordTrans*>(std::calloc(1, sizeof(veskCoordTrans)))};
  singular->from = VESKV_COORD_MRI;
  singular->to = VESKV_COORD_MNI_TAL;
  singular->rot[0][0] = singular->rot[1][1] = 1;
  const float eye[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const Trans head_frame{vesk_make_transform2(VESKV_COORD_HEAD, VESKV_COORD_MNI_TAL, eye, none)};
  const float inverted[6] = {0.06f, -0.06f, -0.08f, 0.06f, -0.05f, 0.07f};
  const float huge[6] = {-5.0f, 5.0f, -5.0f, 5.0f, -5.0f, 5.0f};
  const float nan_box[6] = {NAN, 0.06f, -0.08f, 0.06f, -0.05f, 0.07f};
  const struct {
    const char* name;
    const veskCoordTrans* t;
    const float* box;
    float grid;
    const char* message;
  } cases[] = {
      {"no transformation", nullptr, kBox, kGrid,
       "A template grid needs the transformation from surface RAS to MNI Talairach "
       "coordinates."},
      {"other frames", head_frame.get(), kBox, kGrid,
       "A template grid needs the transformation from surface RAS to MNI Talairach "
       "coordinates."},
      {"singular", singular.get(), kBox, kGrid,
       "The transformation from surface RAS to MNI Talairach coordinates is singular."},
      {"box upside down", good.get(), inverted, kGrid, "Bad template box : 60 ... -60 mm along x"},
      {"box not a number", good.get(), nan_box, kGrid, "Bad template box : nan ... 60 mm along x"},
      {"too many points", good.get(), huge, kGrid,
       "A template grid of 8012006001 points (spacing 5 mm) is too large for a source space; "
       "use a larger grid spacing."},
      {"no spacing", good.get(), kBox, 0.0f, "Grid spacing must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Made r = run(template_head(), c.t, c.box, c.grid, 0.0f, 0.0f);
    EXPECT_FALSE(r.s);
    EXPECT_EQ(r.err, c.message);
  }
}

// The same transformation given the other way round (MNI -> surface RAS)
// lays out the same grid.
TEST(TemplateGrid, TransformationEitherWay) {
  const Trans fwd = surf_to_mni(kSubjects[1]);
  Trans back{static_cast<veskCoordTrans*>(std::malloc(sizeof(veskCoordTrans)))};
  *back = *fwd;
  std::swap(back->from, back->to);
  for (int j = 0; j < 3; ++j) {
    std::swap(back->move[j], back->invmove[j]);
    for (int c = 0; c < 3; ++c)
      std::swap(back->rot[j][c], back->invrot[j][c]);
  }
  kivGridPlacement a, b;
  testing::internal::CaptureStderr();
  ASSERT_EQ(kiv_template_placement(fwd.get(), kBox, kGrid, &a), 0);
  ASSERT_EQ(kiv_template_placement(back.get(), kBox, kGrid, &b), 0);
  testing::internal::GetCapturedStderr();
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(a.dims[j], b.dims[j]);
    EXPECT_NEAR(a.move[j], b.move[j], 1e-7);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(a.rot[j][c], b.rot[j][c], 1e-7);
  }
}
