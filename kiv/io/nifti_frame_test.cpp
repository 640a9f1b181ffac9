// An image's frame moved after it was made: MNI space through the source
// space's surface RAS -> MNI transformation, and back to the subject's own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/nifti_export.h"
#include "kiv/num/transforms.h"
#include "tests/support/source_space_files.h"

using namespace testing_support;

namespace {

using Image = Owned<kivNiftiImage, kiv_free_nifti_image>;

// Every grid point through the image's affine lands where the source
// space's point, carried by `t` when given, lies (mm).
void expect_on_points(const kivNiftiVolume& v, const kivSourceSpace& s, const veskCoordTrans* t) {
  for (int k = 0; k < s.np; ++k) {
    const int idx[3] = {k % s.vol_dims[0], (k / s.vol_dims[0]) % s.vol_dims[1],
                        k / (s.vol_dims[0] * s.vol_dims[1])};
    float want[3] = {s.rr[k][0], s.rr[k][1], s.rr[k][2]};
    if (t)
      vesk_coord_trans(want, t, 1);
    for (int r = 0; r < 3; ++r) {
      const double got = v.affine[r][0] * idx[0] + v.affine[r][1] * idx[1] +
                         v.affine[r][2] * idx[2] + v.affine[r][3];
      ASSERT_NEAR(1000.0 * want[r], got, 1e-3) << "point " << k << ", row " << r;
    }
  }
}

TEST(NiftiFrame, MniAndBack) {
  SourceSpace s{make_grid_space(4, 3, 2, 0.01f, {1, 5, 7})};
  const float rot[3][3] = {{0.9f, -0.2f, 0.05f}, {0.2f, 0.9f, 0}, {0, 0.1f, 1.1f}};
  const float move[3] = {0.004f, -0.006f, 0.008f};
  Image im{kiv_source_space_nifti_image(s.get(), KIV_NIFTI_AT_GRID, KIV_NIFTI_VALUES_INUSE, nullptr,
                                        0, 0, "source space 1 of a.vsk", "a.vsk")};
  ASSERT_TRUE(im) << err_get_error();
  const kivNiftiVolume& v = *kiv_nifti_image_volume(im.get());
  EXPECT_EQ(KIV_NIFTI_XFORM_ALIGNED_ANAT, v.xform_code);

  // Without the transformation: refused, the image as it was.
  err_clear_error();
  EXPECT_EQ(-1, kiv_nifti_image_to_frame(im.get(), s.get(), KIV_NIFTI_FRAME_MNI,
                                         "source space 1 of a.vsk"));
  EXPECT_STREQ("The source space 1 of a.vsk has no MNI transformation: --frame mni needs a "
               "source space made with --mni-xfm",
               err_get_error());
  EXPECT_EQ(KIV_NIFTI_XFORM_ALIGNED_ANAT, v.xform_code);
  expect_on_points(v, *s, nullptr);

  s->MRI_RAS_MNI_tal_t = vesk_make_transform2(VESKV_COORD_MRI, VESKV_COORD_MNI_TAL, rot, move);
  ASSERT_EQ(0, kiv_nifti_image_to_frame(im.get(), s.get(), KIV_NIFTI_FRAME_MNI, "x"));
  EXPECT_EQ(KIV_NIFTI_XFORM_MNI_152, v.xform_code);
  expect_on_points(v, *s, s->MRI_RAS_MNI_tal_t);

  ASSERT_EQ(0, kiv_nifti_image_to_frame(im.get(), s.get(), KIV_NIFTI_FRAME_NATIVE, "x"));
  EXPECT_EQ(KIV_NIFTI_XFORM_ALIGNED_ANAT, v.xform_code);
  expect_on_points(v, *s, nullptr);
}

} // namespace
