// Source-space images made in memory: the values at the grid point for
// point, the affine onto the points in either frame, the interpolator
// applied at the MRI, the refusals, and value files.
#include "kiv/io/nifti_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/geom/interpolator.h"
#include "kiv/num/sparse.h"
#include "kiv/num/transforms.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"

using namespace testing_support;

namespace {

using Image = Owned<kivNiftiImage, kiv_free_nifti_image>;

// The grid holds 4 x 3 x 5 = 60 points, numbered with x fastest: point k sits at lattice index (k
// % kNx, k / kNx % kNy, k / (kNx * kNy)), which is also its voxel in a grid image.
constexpr int kNx = 4, kNy = 3, kNz = 5;
// Metres, like every length in the source space: 0.01 m puts the points 10 mm apart.
constexpr float kStep = 0.01f;
// Metres, added both to the lattice's transformation and to every point, so an affine that ignored
// the move would miss the points by these amounts.
constexpr float kShift[3] = {-0.02f, 0.005f, -0.04f};
// Thirteen point numbers in use; the refusal messages expect exactly this count, and given_values
// makes one value for each.
const std::vector<int> kInUse = {5, 6, 9, 17, 18, 21, 22, 30, 33, 41, 45, 46, 58};

// A 4 x 3 x 5 grid, 10 mm apart, moved off the origin, with 13 points in use.
SourceSpace grid_space() {
  SourceSpace s{make_grid_space(kNx, kNy, kNz, kStep, kInUse)};
  for (int c = 0; c < 3; ++c) {
    // The move and the points are shifted together so that voxel_surf_RAS_t still carries each
    // lattice index onto its point.
    s->voxel_surf_RAS_t->move[c] = kShift[c];
    for (int k = 0; k < s->np; ++k)
      s->rr[k][c] += kShift[c];
  }
  // The inverse is rebuilt after the move changed; the nearest-point test maps surface RAS back to
  // lattice indices with vesk_coord_trans_inv on this transformation.
  add_inverse(s->voxel_surf_RAS_t);
  return s;
}

veskCoordTrans* transform(int from, int to, const float rot[3][3], const float move[3]) {
  return vesk_make_transform2(from, to, rot, move);
}

// An oblique 9 x 7 x 8 MRI of 4 mm voxels around the grid, with its
// interpolator, and the MRI's surface RAS 10, -20, 30 mm off scanner RAS.
void attach_mri(kivSourceSpace* s) {
  // The columns of rot are 4 mm voxel steps turned 0.3 rad about z, so the MRI lattice is oblique
  // to the grid's and its voxels fall between grid points.
  const float c = std::cos(0.3f), n = std::sin(0.3f);
  const float rot[3][3] = {
      {0.004f * c, -0.004f * n, 0}, {0.004f * n, 0.004f * c, 0}, {0, 0, 0.004f}};
  const float move[3] = {-0.006f, -0.012f, -0.05f};
  s->MRI_voxel_surf_RAS_t = transform(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, rot, move);
  const float id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const float to_scanner[3] = {0.01f, -0.02f, 0.03f};
  // An identity rotation with a move: scanner RAS is surface RAS plus (10, -20, 30) mm, so any
  // affine onto scanner RAS must carry exactly that offset.
  s->MRI_surf_RAS_RAS_t = transform(VESKV_COORD_MRI, VESKV_COORD_RAS, id, to_scanner);
  s->MRI_vol_dims[0] = 9;
  s->MRI_vol_dims[1] = 7;
  s->MRI_vol_dims[2] = 8;
  const InterpolatorGeometry geom{
      {kNx, kNy, kNz}, s->inuse, s->voxel_surf_RAS_t, {9, 7, 8}, s->MRI_voxel_surf_RAS_t};
  int nuse = 0;
  // The interpolator has one row per MRI voxel (9 * 7 * 8 = 504) and one column per grid point.
  s->interpolator = make_interpolator_matrix(geom, &nuse, 1);
  // An ASSERT in a void helper returns only from the helper: the failure is recorded, but the
  // calling test keeps running.
  ASSERT_TRUE(s->interpolator);
  ASSERT_GT(nuse, 0);
}

// One value per point in use: distinct, negative ones too.
std::vector<float> given_values() {
  std::vector<float> v;
  for (std::size_t k = 0; k < kInUse.size(); ++k)
    v.push_back(1.5f * static_cast<float>(k) - 4.0f);
  return v;
}

Image make_image(const kivSourceSpace& s, int at, int values, const std::vector<float>& given,
                 int empty_nan) {
  // Cleared first, so an error left by an earlier case cannot pass for this call's refusal.
  err_clear_error();
  // An empty vector becomes null and 0, as the header asks for every kind of values other than
  // given ones.
  return Image{kiv_source_space_nifti_image(&s, at, values, given.empty() ? nullptr : given.data(),
                                            static_cast<int>(given.size()), empty_nan,
                                            "source space 1 of a.vsk", "a.vsk")};
}

// What a case with `values` hands over: the given values only when asked for.
std::vector<float> given_for(int values, const std::vector<float>& given) {
  return values == KIV_NIFTI_VALUES_GIVEN ? given : std::vector<float>{};
}

// Voxel (i, j, k) through the image's affine, in metres.
std::array<double, 3> through_affine(const kivNiftiVolume& v, int i, int j, int k) {
  std::array<double, 3> p;
  for (int r = 0; r < 3; ++r)
    p[static_cast<std::size_t>(r)] =
        (v.affine[r][0] * i + v.affine[r][1] * j + v.affine[r][2] * k + v.affine[r][3]) / 1000.0;
  return p;
}

template <class T> T voxel(const kivNiftiVolume& v, std::size_t k) {
  // The caller must pick T to match the volume's datatype: uint8 for in-use flags, int32 for
  // indices, float for the rest.
  return static_cast<const T*>(v.data)[k];
}

bool in_use(const kivSourceSpace& s, int k) { return s.inuse[k] != 0; }

// The given value (or `empty`) of every grid point.
std::vector<double> on_points(const kivSourceSpace& s, const std::vector<float>& given,
                              double empty) {
  std::vector<double> v(static_cast<std::size_t>(s.np), empty);
  std::size_t next = 0;
  for (int k = 0; k < s.np; ++k)
    if (in_use(s, k))
      v[static_cast<std::size_t>(k)] = given.empty() ? 1.0 : given[next++];
  return v;
}

// Row r of the interpolator times v, or `empty` for an empty row.
double row_times(const kivSparseMatrix& m, int r, const std::vector<double>& v, double empty) {
  // An empty row has no point under it, so it yields `empty`. With NaN for the points out of use,
  // any non-empty row that touches one also sums to NaN, even at zero weight, and the test expects
  // NaN in the image there as well.
  if (m.ptrs[r] == m.ptrs[r + 1])
    return empty;
  double sum = 0;
  for (int j = m.ptrs[r]; j < m.ptrs[r + 1]; ++j)
    sum += m.data[j] * v[static_cast<std::size_t>(m.inds[j])];
  return sum;
}

} // namespace

TEST(NiftiExport, GridValuesPointForPoint) {
  const SourceSpace s = grid_space();
  const std::vector<float> given = given_values();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    int values;
    int empty_nan;
    int datatype;
  };
  const Case cases[] = {
      {"in use", KIV_NIFTI_VALUES_INUSE, 0, KIV_NIFTI_UINT8},
      {"index", KIV_NIFTI_VALUES_INDEX, 0, KIV_NIFTI_INT32},
      {"given, 0 elsewhere", KIV_NIFTI_VALUES_GIVEN, 0, KIV_NIFTI_FLOAT32},
      {"given, NaN elsewhere", KIV_NIFTI_VALUES_GIVEN, 1, KIV_NIFTI_FLOAT32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Image im =
        make_image(*s, KIV_NIFTI_AT_GRID, c.values, given_for(c.values, given), c.empty_nan);
    ASSERT_TRUE(im) << err_get_error();
    const kivNiftiVolume& v = *kiv_nifti_image_volume(im.get());
    EXPECT_EQ(c.datatype, v.datatype);
    EXPECT_EQ(kNx, v.dims[0]);
    EXPECT_EQ(kNy, v.dims[1]);
    EXPECT_EQ(kNz, v.dims[2]);
    EXPECT_STREQ("a.vsk", v.descrip);
    // Built for every case, but consulted only in the given-values branch below.
    const std::vector<double> want = on_points(*s, given, c.empty_nan ? nan : 0.0);
    for (int k = 0; k < s->np; ++k) {
      const auto at = static_cast<std::size_t>(k);
      // The voxel index equals the point number, because a grid image stores its voxels in point
      // order.
      if (c.values == KIV_NIFTI_VALUES_INUSE)
        EXPECT_EQ(in_use(*s, k) ? 1 : 0, voxel<std::uint8_t>(v, at)) << k;
      else if (c.values == KIV_NIFTI_VALUES_INDEX)
        EXPECT_EQ(in_use(*s, k) ? k : -1, voxel<std::int32_t>(v, at)) << k;
      else if (std::isnan(want[at]))
        EXPECT_TRUE(std::isnan(voxel<float>(v, at))) << k;
      else
        EXPECT_EQ(static_cast<float>(want[at]), voxel<float>(v, at)) << k;
    }
  }
}

TEST(NiftiExport, AffineOntoThePointsInSurfaceOrScannerRas) {
  SourceSpace s = grid_space();
  // Surface RAS comes first: the scanner case sets MRI_surf_RAS_RAS_t on `s`, and it stays set for
  // the rest of the test.
  for (const bool scanner : {false, true}) {
    SCOPED_TRACE(scanner ? "scanner RAS" : "surface RAS");
    // The offset in metres equals the move given to MRI_surf_RAS_RAS_t below.
    const double off[3] = {scanner ? 0.01 : 0, scanner ? -0.02 : 0, scanner ? 0.03 : 0};
    if (scanner) {
      const float id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
      const float move[3] = {0.01f, -0.02f, 0.03f};
      s->MRI_surf_RAS_RAS_t = transform(VESKV_COORD_MRI, VESKV_COORD_RAS, id, move);
    }
    const Image im = make_image(*s, KIV_NIFTI_AT_GRID, KIV_NIFTI_VALUES_INUSE, {}, 0);
    ASSERT_TRUE(im);
    const kivNiftiVolume& v = *kiv_nifti_image_volume(im.get());
    EXPECT_EQ(scanner ? KIV_NIFTI_XFORM_SCANNER_ANAT : KIV_NIFTI_XFORM_ALIGNED_ANAT, v.xform_code);
    for (int k = 0; k < s->np; ++k) {
      const std::array<double, 3> p = through_affine(v, k % kNx, k / kNx % kNy, k / (kNx * kNy));
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(s->rr[k][c] + off[c], p[static_cast<std::size_t>(c)], 1e-8) << k;
    }
  }
}

TEST(NiftiExport, AtTheMriTheInterpolatorIsApplied) {
  SourceSpace s = grid_space();
  attach_mri(s.get());
  const kivSparseMatrix& m = *s->interpolator;
  const std::vector<float> given = given_values();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    int values;
    int empty_nan;
  };
  const Case cases[] = {
      {"fraction in use", KIV_NIFTI_VALUES_INUSE, 0},
      {"given, 0 elsewhere", KIV_NIFTI_VALUES_GIVEN, 0},
      {"given, NaN elsewhere", KIV_NIFTI_VALUES_GIVEN, 1},
  };
  // Both counters accumulate over all three cases; only their being positive is checked at the
  // end.
  int empty_rows = 0, partial_rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Image im =
        make_image(*s, KIV_NIFTI_AT_MRI, c.values, given_for(c.values, given), c.empty_nan);
    ASSERT_TRUE(im) << err_get_error();
    const kivNiftiVolume& v = *kiv_nifti_image_volume(im.get());
    EXPECT_EQ(KIV_NIFTI_FLOAT32, v.datatype);
    ASSERT_EQ(9, v.dims[0]);
    ASSERT_EQ(7, v.dims[1]);
    ASSERT_EQ(8, v.dims[2]);
    const double empty = c.empty_nan ? nan : 0.0;
    const std::vector<double> on = on_points(*s, given_for(c.values, given), empty);
    // Row r and voxel r are the same MRI voxel: the image stores the MRI's voxels in the
    // interpolator's row order.
    for (int r = 0; r < m.m; ++r) {
      const double want = row_times(m, r, on, empty);
      const float got = voxel<float>(v, static_cast<std::size_t>(r));
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << r;
      } else {
        // The tolerance is relative, so the larger given values are held to the same number of
        // digits as fractions near 1.
        EXPECT_NEAR(want, got, 1e-6 * (1 + std::fabs(want))) << r;
        // Counted only for the in-use case, where a value strictly between 0 and 1 means a voxel
        // whose interpolation corners are partly out of use.
        partial_rows += want > 0 && want < 1 && c.values == KIV_NIFTI_VALUES_INUSE;
      }
      empty_rows += m.ptrs[r] == m.ptrs[r + 1];
    }
  }
  // The fixture reaches all kinds of voxels.
  EXPECT_GT(empty_rows, 0);
  EXPECT_GT(partial_rows, 0);
}

TEST(NiftiExport, AtTheMriIndexIsTheNearestGridPoint) {
  SourceSpace s = grid_space();
  attach_mri(s.get());
  const Image im = make_image(*s, KIV_NIFTI_AT_MRI, KIV_NIFTI_VALUES_INDEX, {}, 0);
  ASSERT_TRUE(im);
  const kivNiftiVolume& v = *kiv_nifti_image_volume(im.get());
  EXPECT_EQ(KIV_NIFTI_INT32, v.datatype);
  const kivSparseMatrix& m = *s->interpolator;
  int labelled = 0;
  for (int r = 0; r < m.m; ++r) {
    // Where the voxel lies on the grid, rounded to the nearest point.
    float p[3] = {static_cast<float>(r % 9), static_cast<float>(r / 9 % 7),
                  static_cast<float>(r / 63)};
    vesk_coord_trans(p, s->MRI_voxel_surf_RAS_t, 1);
    // MRI voxel to surface RAS, then back through the grid's lattice, giving fractional grid
    // indices that are rounded below.
    vesk_coord_trans_inv(p, s->voxel_surf_RAS_t, 1);
    const int k =
        static_cast<int>(std::lround(p[0])) +
        kNx * (static_cast<int>(std::lround(p[1])) + kNy * static_cast<int>(std::lround(p[2])));
    const bool empty = m.ptrs[r] == m.ptrs[r + 1];
    // Because && stops early, in_use is evaluated only for non-empty rows. An empty row, or a
    // nearest point that is out of use, expects -1.
    const int want = !empty && in_use(*s, k) ? k : -1;
    EXPECT_EQ(want, voxel<std::int32_t>(v, static_cast<std::size_t>(r))) << r;
    labelled += want >= 0;
  }
  EXPECT_GT(labelled, 0);
  // The affine is the MRI's, on to scanner RAS.
  EXPECT_EQ(KIV_NIFTI_XFORM_SCANNER_ANAT, v.xform_code);
  // The far corner (8, 6, 7) uses all three affine columns at their largest indices, so an error
  // in any column or in the offset shows up there.
  float p[3] = {8, 6, 7};
  vesk_coord_trans(p, s->MRI_voxel_surf_RAS_t, 1);
  vesk_coord_trans(p, s->MRI_surf_RAS_RAS_t, 1);
  const std::array<double, 3> q = through_affine(v, 8, 6, 7);
  for (std::size_t c = 0; c < 3; ++c)
    EXPECT_NEAR(p[c], q[c], 1e-7);
}

// Labels on some points in use, none on others, and labels on points not
// in use too, which the image must not show.
void attach_labels(kivSourceSpace* s) {
  s->labels = static_cast<int*>(std::calloc(static_cast<std::size_t>(s->np), sizeof(int)));
  ASSERT_TRUE(s->labels);
  for (int k = 0; k < s->np; ++k)
    s->labels[k] = k % 4 == 0 ? 0 : 10 + k % 7;
}

TEST(NiftiExport, LabelsAtTheGridAndAtTheNearestGridPointOfTheMri) {
  SourceSpace s = grid_space();
  attach_mri(s.get());
  attach_labels(s.get());
  const Image grid = make_image(*s, KIV_NIFTI_AT_GRID, KIV_NIFTI_VALUES_LABEL, {}, 0);
  ASSERT_TRUE(grid) << err_get_error();
  const kivNiftiVolume& g = *kiv_nifti_image_volume(grid.get());
  EXPECT_EQ(KIV_NIFTI_INT32, g.datatype);
  EXPECT_EQ(kNx, g.dims[0]);
  for (int k = 0; k < s->np; ++k)
    EXPECT_EQ(in_use(*s, k) ? s->labels[k] : 0, voxel<std::int32_t>(g, static_cast<std::size_t>(k)))
        << k;

  // At the MRI, the label of the point that the index image names.
  const Image mri = make_image(*s, KIV_NIFTI_AT_MRI, KIV_NIFTI_VALUES_LABEL, {}, 0);
  const Image index = make_image(*s, KIV_NIFTI_AT_MRI, KIV_NIFTI_VALUES_INDEX, {}, 0);
  ASSERT_TRUE(mri && index);
  const kivNiftiVolume& v = *kiv_nifti_image_volume(mri.get());
  EXPECT_EQ(KIV_NIFTI_INT32, v.datatype);
  int labelled = 0;
  for (int r = 0; r < s->interpolator->m; ++r) {
    const int k =
        voxel<std::int32_t>(*kiv_nifti_image_volume(index.get()), static_cast<std::size_t>(r));
    // The index image's -1 (no point in use) must read 0 in the label image.
    const int want = k >= 0 ? s->labels[k] : 0;
    EXPECT_EQ(want, voxel<std::int32_t>(v, static_cast<std::size_t>(r))) << r;
    labelled += want != 0;
  }
  EXPECT_GT(labelled, 0);
}

// Two corners of equal largest weight: the lower point number wins, though
// the row stores the higher one first (v110 before v010).
TEST(NiftiExport, LabelsAtTheMriTieToTheLowerPointNumber) {
  SourceSpace s = grid_space();
  attach_mri(s.get());
  attach_labels(s.get());
  kivSparseMatrix& m = *s->interpolator;
  int row = -1;
  // The search stops at the first full row (8 corners) whose third and fourth entries are both in
  // use and carry different labels, the fourth's being non-zero, so a wrong tie-break gives a
  // visibly different value.
  for (int r = 0; r < m.m && row < 0; ++r) {
    const int j = m.ptrs[r];
    if (m.ptrs[r + 1] - j == 8 && in_use(*s, m.inds[j + 2]) && in_use(*s, m.inds[j + 3]) &&
        s->labels[m.inds[j + 2]] != s->labels[m.inds[j + 3]] && s->labels[m.inds[j + 3]] != 0)
      row = r;
  }
  ASSERT_GE(row, 0);
  const int j = m.ptrs[row];
  // The row stores the higher point number at j + 2, so a choice that followed storage order would
  // pick the wrong corner.
  ASSERT_GT(m.inds[j + 2], m.inds[j + 3]);
  for (int e = 0; e < 8; ++e)
    m.data[j + e] = e == 2 || e == 3 ? 0.5f : 0.0f;
  const Image im = make_image(*s, KIV_NIFTI_AT_MRI, KIV_NIFTI_VALUES_LABEL, {}, 0);
  ASSERT_TRUE(im);
  EXPECT_EQ(s->labels[m.inds[j + 3]],
            voxel<std::int32_t>(*kiv_nifti_image_volume(im.get()), static_cast<std::size_t>(row)));
}

TEST(NiftiExport, LabelsAreRefusedForASpaceWithoutThem) {
  SourceSpace s = grid_space();
  for (int at : {KIV_NIFTI_AT_GRID, KIV_NIFTI_AT_MRI}) {
    // Refused before the MRI is looked for.
    EXPECT_FALSE(make_image(*s, at, KIV_NIFTI_VALUES_LABEL, {}, 0));
    EXPECT_STREQ("The source space 1 of a.vsk has no labels: --values label needs a source "
                 "space made with --seg and --labels",
                 err_get_error());
  }
}

TEST(NiftiExport, Refusals) {
  struct Case {
    const char* what;
    std::function<void(kivSourceSpace*)> damage;
    int at;
    int ngiven; // given values; -1: none asked for
    const char* err;
  };
  const Case cases[] = {
      {"discrete", [](kivSourceSpace* s) { s->type = VESKV_SPACE_DISCRETE; }, KIV_NIFTI_AT_GRID, -1,
       "The source space 1 of a.vsk is a discrete source space: it has no grid to write as a "
       "volume"},
      {"surface", [](kivSourceSpace* s) { s->type = VESKV_SPACE_SURFACE; }, KIV_NIFTI_AT_GRID, -1,
       "The source space 1 of a.vsk is not a volume source space"},
      {"points in use only",
       [](kivSourceSpace* s) {
         // Without voxel_surf_RAS_t, the space keeps only its points in use and has no lattice to
         // lay out.
         std::free(s->voxel_surf_RAS_t);
         s->voxel_surf_RAS_t = nullptr;
       },
       KIV_NIFTI_AT_GRID, -1,
       "The volume source space 1 of a.vsk has no grid: it holds its points in use only (make "
       "it with --all or --mri to keep the whole grid)"},
      {"no interpolator", [](kivSourceSpace*) {}, KIV_NIFTI_AT_MRI, -1,
       "The source space 1 of a.vsk has no interpolator to an MRI volume: --at mri needs a "
       "source space made with --mri"},
      {"too few values", [](kivSourceSpace*) {}, KIV_NIFTI_AT_GRID, 12,
       "12 values were given, but the source space 1 of a.vsk has 13 points in use"},
      {"too many values", [](kivSourceSpace*) {}, KIV_NIFTI_AT_MRI, 14,
       "14 values were given, but the source space 1 of a.vsk has 13 points in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SourceSpace s = grid_space();
    // The MRI is attached only for the too-many-values case, so that it fails on the count and not
    // on the missing interpolator; the no-interpolator case asks for no values and keeps its
    // grid-only space.
    if (c.at == KIV_NIFTI_AT_MRI && c.ngiven >= 0)
      attach_mri(s.get());
    c.damage(s.get());
    // Twelve or fourteen values of 1.0 against 13 points in use; when ngiven is -1 the vector is
    // empty and in-use flags are asked for instead.
    const std::vector<float> given(c.ngiven > 0 ? static_cast<std::size_t>(c.ngiven) : 0, 1.0f);
    const Image im = make_image(
        *s, c.at, c.ngiven >= 0 ? KIV_NIFTI_VALUES_GIVEN : KIV_NIFTI_VALUES_INUSE, given, 0);
    EXPECT_FALSE(im);
    EXPECT_STREQ(c.err, err_get_error());
  }
}

TEST(NiftiExport, ValueFiles) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<float> values;
    // Before comparing, the " F " in the message is replaced with the file's full path.
    std::string err; // after the file name where it names the file; empty: read
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"one per line", "1\n-2.5\n3e-3\n", {1.0f, -2.5f, 0.003f}, ""},
      {"any layout, comments", "# stat\n1 2\t3\r\n% done\n4 # four\n", {1, 2, 3, 4}, ""},
      {"inf", "inf -inf", {inf, -inf}, ""},
      {"empty", "\n# nothing\n", {}, ""},
      {"not a number", "1\n2\nabc\n", {}, "Value 3 of F is not a number : abc"},
      {"number with a tail", "1.5mm", {}, "Value 1 of F is not a number : 1.5mm"},
      {"beyond float", "1 1e39", {}, "Value 2 of F does not fit a 32-bit float : 1e39"},
      {"beyond double too", "1 1e999", {}, "Value 2 of F does not fit a 32-bit float : 1e999"},
      {"negative beyond double", "-1e999", {}, "Value 1 of F does not fit a 32-bit float : -1e999"},
      {"hexadecimal beyond", "0x1p200", {}, "Value 1 of F does not fit a 32-bit float : 0x1p200"},
      {"signed inf and nan", "+inf -INF nan -nan +NaN", {inf, -inf, nan, nan, nan}, ""},
      {"too small is zero", "1e-999 -1e-60", {0.0f, -0.0f}, ""},
      {"a word longer than any number",
       std::string(5000, '0'),
       {},
       "Value 1 of F is not a number : " + std::string(64, '0') + "..."},
  };
  TempDir dir;
  const std::string name = dir.file("F");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(name, c.text);
    err_clear_error();
    float* raw = nullptr;
    int n = -1;
    const int rc = kiv_read_value_file(name.c_str(), &raw, &n);
    // The array is owned as soon as it comes back, so it is released on every path, including the
    // `continue` after an expected refusal.
    const Malloced<float> values{raw};
    if (!c.err.empty()) {
      EXPECT_EQ(-1, rc);
      std::string want = c.err;
      want.replace(want.find(" F "), 3, " " + name + " ");
      // Guarded because err_get_error may return null when no error is pending.
      EXPECT_EQ(want, err_get_error() ? err_get_error() : "");
      continue;
    }
    ASSERT_EQ(0, rc);
    ASSERT_EQ(c.values.size(), static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      const float want = c.values[static_cast<std::size_t>(k)];
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(values.get()[k])) << k;
      else
        EXPECT_EQ(want, values.get()[k]) << k;
    }
  }
  float* raw = nullptr;
  int n = 0;
  EXPECT_EQ(-1, kiv_read_value_file(dir.file("missing").c_str(), &raw, &n));
  // A file that cannot be opened is reported as its path, " : ", then the system's message.
  EXPECT_EQ(dir.file("missing") + " : No such file or directory", err_get_error());
}

// Reading stops at the first word past the values kept: a file that goes on
// says so (*more) whatever follows, even words that are no numbers, and
// comments after the last value are not more values.
TEST(NiftiExport, ValueFilesReadNoFurtherThanKept) {
  struct Case {
    const char* text;
    int keep;
    int n;
    int more;
  };
  const Case cases[] = {
      {"1 2 3", 3, 3, 0},     {"1 2 3", 2, 2, 1},       {"1 2 x", 2, 2, 1},
      {"1 2 # 3\n", 2, 2, 0}, {"1\n2\n% end", 5, 2, 0}, {"", 1, 0, 0},
  };
  TempDir dir;
  const std::string name = dir.file("F");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(name, c.text);
    float* raw = nullptr;
    // Both are set to -1 first, so the checks show that the reader wrote each of them.
    int n = -1, more = -1;
    ASSERT_EQ(0, kiv_read_value_file_at_most(name.c_str(), c.keep, &raw, &n, &more))
        << err_get_error();
    const Malloced<float> values{raw};
    EXPECT_EQ(c.n, n);
    EXPECT_EQ(c.more, more);
    for (int k = 0; k < n; ++k)
      EXPECT_EQ(static_cast<float>(k + 1), values.get()[k]);
  }
}
