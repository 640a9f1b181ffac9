// Dense row-pointer matrices, and their release across the two libraries
// that make them.
#include "kiv/num/matrix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "err/errors.h"
#include "tests/support/support.h"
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

// Memory that cannot be had is a failure that the caller sees, with the
// allocator's message; the program goes on. The child may grow by 256 MB,
// so the row pointers of 2^30 rows (8 GB) and a block of 2^30 floats or
// ints (4 GB) are both refused.
TEST(DenseMatrix, OutOfMemoryReturnsNullWithTheMessage) {
  if (testing_support::kAddressChecked)
    GTEST_SKIP() << "address-space limits do not apply under the address checker";
  struct Case {
    const char* what;
    bool (*allocate)();
    const char* message;
  };
  const Case cases[] = {
      {"float pointers", [] { return kiv_cmatrix(1 << 30, 1) != nullptr; },
       "Failed to allocate memory pointers for a 1073741824 x 1 matrix"},
      {"int pointers", [] { return kiv_imatrix(1 << 30, 3) != nullptr; },
       "Failed to allocate memory pointers for a 1073741824 x 3 matrix"},
      {"float block", [] { return kiv_cmatrix(4, 1 << 28) != nullptr; },
       "Failed to allocate memory for a 4 x 268435456 matrix"},
      {"int block", [] { return kiv_imatrix(2, 1 << 29) != nullptr; },
       "Failed to allocate memory for a 2 x 536870912 matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string seen = testing_support::in_child_with_memory_limit(256L << 20, [&] {
      err_clear_error();
      if (c.allocate())
        return std::string("allocated");
      const char* m = err_get_error();
      return std::string(err_error_kind() == ERR_NO_MEMORY ? "memory: " : "other: ") +
             (m ? m : "none");
    });
    EXPECT_EQ(std::string("memory: ") + c.message, seen);
  }
}

TEST(DenseMatrix, OutOfMemoryMessageForOtherRecords) {
  kiv_matrix_out_of_memory(7, 1);
  EXPECT_STREQ("Failed to allocate memory for a 7 x 1 matrix", err_get_error());
  EXPECT_EQ(ERR_NO_MEMORY, err_error_kind());
  err_clear_error();
}

} // namespace
