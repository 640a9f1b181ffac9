// Dense row-pointer matrices, and their release across the two libraries
// that make them.
#include "kiv/num/matrix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "vesk/vesk.h"

namespace {

TEST(DenseMatrix, RowsPointIntoOneBlock) {
  float** m = kiv_cmatrix(4, 3);
  EXPECT_EQ(m[0] + 3, m[1]);
  EXPECT_EQ(m[0] + 11, &m[3][2]);
  kiv_free_cmatrix(m);
  int** im = kiv_imatrix(2, 5);
  EXPECT_EQ(im[0] + 5, im[1]);
  kiv_free_icmatrix(im);
  kiv_free_cmatrix(nullptr);
  kiv_free_icmatrix(nullptr);
}

// Runs under the address checker: a release that does not fit the
// allocation shows there.
TEST(DenseMatrix, EitherLibraryReleasesTheOthersMatrices) {
  vesk_free_float_matrix(kiv_cmatrix(2, 3));
  vesk_free_int_matrix(kiv_imatrix(3, 2));
  vesk_free_float_matrix(kiv_cmatrix(0, 3));

  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  float** m = kiv_cmatrix(2, 2);
  m[0][0] = m[0][1] = m[1][0] = m[1][1] = 1.5f;
  ASSERT_EQ(0, vesk_write_float_matrix(f, VESK_SURF_NODES, m, 2, 2));
  ASSERT_LT(0, vesk_write_int_matrix(f, VESK_SURF_TRIANGLES, nullptr, 0, 3));
  kiv_free_cmatrix(m);
  std::rewind(f);
  veskTag tag{};
  ASSERT_EQ(0, vesk_read_tag(f, &tag));
  float** back = vesk_get_float_matrix(&tag);
  ASSERT_TRUE(back);
  EXPECT_EQ(1.5f, back[1][1]);
  kiv_free_cmatrix(back);
  ASSERT_LT(0, vesk_read_tag(f, &tag));
  int** empty = vesk_get_int_matrix(&tag);
  ASSERT_TRUE(empty);
  kiv_free_icmatrix(empty);
  std::free(tag.data);
  std::fclose(f);
}

TEST(DenseMatrixDeath, OutOfMemoryEndsTheProgram) {
  EXPECT_EXIT(
      kiv_cmatrix(1 << 30, 1 << 20), ::testing::ExitedWithCode(1),
      "Failed to allocate memory for a 1073741824 x 1048576 matrix\nCannot continue. Sorry.");
  EXPECT_EXIT(kiv_matrix_out_of_memory(7, 1), ::testing::ExitedWithCode(1),
              "Failed to allocate memory for a 7 x 1 matrix\nCannot continue. Sorry.");
}

} // namespace
