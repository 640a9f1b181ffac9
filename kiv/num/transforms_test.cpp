// Transformations, frame names and LU inversion.
#include "kiv/num/transforms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "err/errors.h"
#include "kiv/num/matrix.h"

namespace {

// Collects what the printer writes through a POSIX memory stream; buf and len are settled only at
// fclose, so the string is built after it and then the buffer is freed.
std::string print_to_string(const char* label, const veskCoordTrans* t) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  kiv_print_coord_transform_label(f, label, t);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// Inverting a scale of 0.005 with a shift t gives a scale of 200 and a shift of -t / 0.005, so
// 0.01, -0.02 and 0.03 become -2, 4 and -6; the bottom row stays 0 0 0 1.
TEST(LuInvert, ScalingWithTranslation) {
  float** m = kiv_cmatrix(4, 4);
  const float rows[4][4] = {
      {0.005f, 0, 0, 0.01f}, {0, 0.005f, 0, -0.02f}, {0, 0, 0.005f, 0.03f}, {0, 0, 0, 1}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      m[i][j] = rows[i][j];
  ASSERT_EQ(m, kiv_lu_invert(m, 4));
  EXPECT_NEAR(200.0f, m[0][0], 1e-3);
  EXPECT_NEAR(200.0f, m[2][2], 1e-3);
  EXPECT_NEAR(0.0f, m[0][1], 1e-6);
  EXPECT_NEAR(-2.0f, m[0][3], 1e-4);
  EXPECT_NEAR(4.0f, m[1][3], 1e-4);
  EXPECT_NEAR(-6.0f, m[2][3], 1e-4);
  EXPECT_EQ(0.0f, m[3][0]);
  EXPECT_EQ(1.0f, m[3][3]);
  kiv_free_cmatrix(m);
}

TEST(LuInvert, SingularFailsQuietlyForSmallMatrices) {
  float** m = kiv_cmatrix(4, 4);
  // Writes 16 floats from m[0] as one block, 1 at flat places 0, 5, 10 and 15 and 0 elsewhere;
  // zeroing m[2][2] then leaves row 2 all zeros.
  for (int i = 0; i < 16; ++i)
    m[0][i] = static_cast<float>(i % 5 == 0);
  m[2][2] = 0.0f; // a zero row
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, kiv_lu_invert(m, 4));
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  EXPECT_STREQ("dgetrf failed in lu_invert", err_get_error());
  kiv_free_cmatrix(m);
}

TEST(LuInvert, LargeMatricesReportProgress) {
  // At 101 both progress lines are expected, while the 4 x 4 case above expects stderr empty; a
  // diagonal of 2 inverts to 0.5.
  const int n = 101;
  float** m = kiv_cmatrix(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      m[i][j] = (i == j) ? 2.0f : 0.0f;
  ::testing::internal::CaptureStderr();
  ASSERT_NE(nullptr, kiv_lu_invert(m, n));
  EXPECT_EQ("\t\tLU factorization...\n\t\tCompute inverse...\n",
            ::testing::internal::GetCapturedStderr());
  EXPECT_FLOAT_EQ(0.5f, m[50][50]);
  kiv_free_cmatrix(m);
}

TEST(Transform, RoundTripWithNonUnitAxesAndSizes) {
  // Voxel-like: axes permuted and flipped, different sizes per axis.
  const float rot[3][3] = {{-0.001f, 0, 0}, {0, 0, 0.0012f}, {0, -0.0009f, 0}};
  const float move[3] = {0.128f, -0.1f, 0.05f};
  veskCoordTrans* t = vesk_make_transform2(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, rot, move);
  ASSERT_NE(nullptr, t);
  float r[3] = {12.0f, 200.0f, 31.5f};
  // Forward with the move: x = -0.001 * 12 + 0.128 = 0.116, and y = 0.0012 * 31.5 - 0.1, because
  // row 1 of rot picks the third coordinate.
  vesk_coord_trans(r, t, 1);
  EXPECT_NEAR(0.128f - 0.012f, r[0], 1e-6);
  EXPECT_NEAR(-0.1f + 0.0012f * 31.5f, r[1], 1e-6);
  vesk_coord_trans_inv(r, t, 1);
  // The looser tolerance allows for single precision when the inverse divides by sizes near 0.001.
  EXPECT_NEAR(12.0f, r[0], 1e-3);
  EXPECT_NEAR(200.0f, r[1], 1e-3);
  EXPECT_NEAR(31.5f, r[2], 1e-3);

  veskCoordTrans* copy = vesk_dup_transform(t);
  // Byte-for-byte equality of the whole record shows the copy carries every field.
  EXPECT_EQ(0, std::memcmp(copy, t, sizeof *t));
  std::free(copy);
  std::free(t);
}

TEST(Transform, DirectionsIgnoreTranslation) {
  const float rot[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const float move[3] = {0.01f, 0.02f, 0.03f};
  veskCoordTrans* t = vesk_make_transform2(VESKV_COORD_MRI, VESKV_COORD_RAS, rot, move);
  float r[3] = {1, 2, 3};
  // With do_move 0 the identity leaves the vector exactly unchanged, though move is non-zero.
  vesk_coord_trans(r, t, 0);
  EXPECT_EQ(1.0f, r[0]);
  EXPECT_EQ(3.0f, r[2]);
  std::free(t);
}

TEST(Transform, SingularLinearPartIsRefused) {
  // The zero middle row makes the linear part singular, so no inverse can be added and no record
  // is returned.
  const float rot[3][3] = {{1, 0, 0}, {0, 0, 0}, {0, 0, 1}};
  const float move[3] = {0, 0, 0};
  EXPECT_EQ(nullptr, vesk_make_transform2(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, rot, move));
  EXPECT_STREQ("Failed to add the inverse coordinate transformation", err_get_error());
}

TEST(Transform, PrintedForm) {
  const float rot[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const float move[3] = {0.01f, 0, -0.0025f};
  veskCoordTrans* t = vesk_make_transform2(VESKV_COORD_MRI, VESKV_COORD_RAS, rot, move);
  // Translations print in millimetres: 0.01 m as 10.00 and -0.0025 m as -2.50.
  EXPECT_EQ("Coordinate transformation: MRI (surface RAS) -> RAS (non-zero origin)\n"
            "\t 1.000000  0.000000  0.000000\t  10.00 mm\n"
            "\t 0.000000  1.000000  0.000000\t   0.00 mm\n"
            "\t 0.000000  0.000000  1.000000\t  -2.50 mm\n"
            "\t 0.000000  0.000000  0.000000     1.00\n",
            print_to_string("", t));
  // rfind from position 0 returns 0 only when the output starts with the label.
  EXPECT_EQ(0u, print_to_string("MRI volume : ", t).rfind("MRI volume : MRI (surface RAS) -> ", 0));
  std::free(t);
}

} // namespace
