// Dense matrix tags: the byte layout, write-then-read round trips, the
// dimension vector and every refusal of the readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err/errors.h"
#include "tests/support/support.h"
#include "tests/support/vesk_fixtures.h"
#include "vesk/vesk.h"

using namespace testing_support;

namespace {

// A tag as the tag layer hands it out: data in host order, malloc'ed.
veskTag host_tag(vesk_int_t type, const std::vector<vesk_int_t>& words) {
  // The one spare byte keeps the buffer non-null for an empty word list, so the readers reach
  // their size checks instead of refusing missing data.
  void* data = std::malloc(words.size() * 4 + 1);
  if (!words.empty())
    std::memcpy(data, words.data(), words.size() * 4);
  // The size counts only the words, which are copied in host order, the way the tag layer hands
  // them out.
  return {VESK_SURF_NODES, type, static_cast<vesk_int_t>(words.size() * 4), 0, data};
}

// Reads back the only tag of a stream.
veskTag read_back(std::FILE* f) {
  veskTag tag{};
  // The writers put the tag at position 0 of a fresh stream.
  EXPECT_EQ(0, vesk_read_this_tag(f, 0, &tag)) << err_get_error();
  return tag;
}

} // namespace

TEST(VeskDenseMatrix, ByteLayouts) {
  float r0[3] = {1, 2, 3}, r1[3] = {4, 5, 6}; // rows need not be contiguous
  float* two_by_three[2] = {r0, r1};
  int t[4][3] = {{1, 2, 3}, {2, 3, 4}, {3, 4, 1}, {4, 1, 2}};
  int* tris[4] = {t[0], t[1], t[2], t[3]};
  struct Case {
    const char* name;
    int rows;
    bool is_int;
    Bytes data;
    vesk_int_t type;
  };
  // The expected data is the elements row by row, then cols 3, the row count and ndim 2. With 0
  // rows only the 12-byte trailer remains; the int case ends with 3, 4, 2.
  const Case cases[] = {
      {"2 x 3 float", 2, false, concat(be_floats({1, 2, 3, 4, 5, 6}), be_words({3, 2, 2})),
       0x40000004},
      {"0 x 3 float", 0, false, be_words({3, 0, 2}), 0x40000004},
      {"4 x 3 int", 4, true, be_words({1, 2, 3, 2, 3, 4, 3, 4, 1, 4, 1, 2, 3, 4, 2}), 0x40000003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* f = std::tmpfile();
    const int pos = c.is_int ? vesk_write_int_matrix(f, VESK_SURF_TRIANGLES, tris, c.rows, 3)
                             : vesk_write_float_matrix(f, VESK_SURF_NODES, two_by_three, c.rows, 3);
    EXPECT_EQ(0, pos);
    const int kind = c.is_int ? VESK_SURF_TRIANGLES : VESK_SURF_NODES;
    // The header words are kind, type, size and next 0, followed by the data.
    EXPECT_EQ(concat(be_words({kind, c.type, static_cast<int>(c.data.size()), 0}), c.data),
              stream_bytes(f));
    std::fclose(f);
  }
  EXPECT_EQ(4.0f, r1[0]) << "rows are back in host order";
  EXPECT_EQ(4, t[3][0]);
}

TEST(VeskDenseMatrix, RoundTripsThroughTheReaders) {
  float block[3][2];
  float* m[3] = {block[0], block[1], block[2]};
  // The values (2i + j) / 2 - 1 run -1, -0.5, 0, 0.5, 1, 1.5.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      m[i][j] = 0.5f * static_cast<float>(i * 2 + j) - 1.0f;
  std::FILE* f = std::tmpfile();
  ASSERT_EQ(0, vesk_write_float_matrix(f, VESK_SURF_NODES, m, 3, 2));
  veskTag tag = read_back(f);
  vesk_int_t* dims = vesk_get_matrix_dims(&tag);
  ASSERT_NE(nullptr, dims);
  // ndim 2 comes first, then cols 2 and rows 3, the fastest dimension first.
  EXPECT_EQ((std::vector<vesk_int_t>{2, 2, 3}), std::vector<vesk_int_t>(dims, dims + 3));
  std::free(dims);
  float** back = vesk_get_float_matrix(&tag);
  ASSERT_NE(nullptr, back) << err_get_error();
  EXPECT_EQ(nullptr, tag.data) << "the reader took the buffer";
  for (int i = 0; i < 3; ++i) {
    // The rows point into one block at row * cols, so row i starts 2i floats after row 0.
    EXPECT_EQ(back[0] + 2 * i, back[i]);
    for (int j = 0; j < 2; ++j)
      EXPECT_EQ(m[i][j], back[i][j]);
  }
  // Frees the block through back[0], then the pointer array.
  vesk_free_float_matrix(back);
  std::fclose(f);

  // No row pointers are needed: with 0 rows the writer reads none and writes only the trailer.
  int** none = nullptr;
  f = std::tmpfile();
  ASSERT_EQ(0, vesk_write_int_matrix(f, VESK_SURF_TRIANGLES, none, 0, 3));
  tag = read_back(f);
  // The size of 12 matches 4 * 0 * 3 + 12, so the reader accepts it.
  int** empty = vesk_get_int_matrix(&tag);
  ASSERT_NE(nullptr, empty) << "a matrix without rows is still a matrix";
  // The single pointer points at the taken block, so the release below works as it does for any
  // other matrix.
  EXPECT_NE(nullptr, empty[0]);
  vesk_free_int_matrix(empty);
  std::fclose(f);
}

TEST(VeskDenseMatrix, ReadersRefuseAndKeepTheTag) {
  struct Case {
    const char* name;
    vesk_int_t type;
    std::vector<vesk_int_t> words;
    bool use_int;
    const char* err;
  };
  // In the size case, 7 words make 28 bytes where 3 x 2 needs 4 * 6 + 12 = 36. In the overflow
  // case, 4 * (2^31 - 1)^2 + 12 exceeds signed 64 bits but fits unsigned, so it differs from the
  // 20 bytes given instead of wrapping. The cut trailer has 8 bytes where ndim 2 needs 12.
  const Case cases[] = {
      {"int read as float",
       VESKT_MATRIX_INT,
       {1, 2, 3, 3, 1, 2},
       false,
       "vesk_get_float_matrix: wrong data type!"},
      {"float read as int",
       VESKT_MATRIX_FLOAT,
       {1, 2, 3, 3, 1, 2},
       true,
       "vesk_get_int_matrix: wrong data type!"},
      {"size disagrees",
       VESKT_MATRIX_FLOAT,
       {1, 2, 3, 4, 3, 2, 2},
       false,
       "vesk_get_float_matrix: wrong data size!"},
      // 4 x rows x cols beyond 64-bit signed arithmetic.
      {"dimensions whose product overflows",
       VESKT_MATRIX_FLOAT,
       {1, 2, 2147483647, 2147483647, 2},
       false,
       "vesk_get_float_matrix: wrong data size!"},
      {"three dimensions",
       VESKT_MATRIX_INT,
       {1, 2, 1, 2, 1, 3},
       true,
       "vesk_get_int_matrix: wrong # of dimensions!"},
      {"ndim 0",
       VESKT_MATRIX_FLOAT,
       {1, 2, 0},
       false,
       "vesk_get_matrix_dims: unreasonable # of dimensions!"},
      {"ndim 10",
       VESKT_MATRIX_FLOAT,
       {1, 2, 10},
       false,
       "vesk_get_matrix_dims: unreasonable # of dimensions!"},
      {"trailer cut short",
       VESKT_MATRIX_FLOAT,
       {3, 2},
       false,
       "vesk_get_matrix_dims: too small matrix data!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    veskTag tag = host_tag(c.type, c.words);
    void* const data = tag.data;
    void* m = c.use_int ? static_cast<void*>(vesk_get_int_matrix(&tag))
                        : static_cast<void*>(vesk_get_float_matrix(&tag));
    EXPECT_EQ(nullptr, m);
    EXPECT_STREQ(c.err, err_get_error());
    // A refused read leaves the buffer with the tag, so the test frees it.
    EXPECT_EQ(data, tag.data);
    std::free(tag.data);
  }
}

TEST(VeskDenseMatrix, DimensionVectorChecks) {
  struct Case {
    const char* name;
    vesk_int_t type;
    std::vector<vesk_int_t> words;
    std::vector<vesk_int_t> dims;
    const char* err;
  };
  // The dims come back as ndim, then the dimensions fastest first, then nz for sparse codings: {4,
  // 3, 3, 2} gives {2, 3, 3, 4}. Dense sizes are not checked against the element count here, so
  // the three-dims case needs only its trailer.
  const Case cases[] = {
      {"dense", VESKT_MATRIX_FLOAT, {0, 0, 0, 0, 0, 0, 3, 2, 2}, {2, 3, 2}, nullptr},
      {"three dims", VESKT_MATRIX_INT, {0, 0, 1, 2, 1, 3}, {3, 1, 2, 1}, nullptr},
      {"sparse", VESKT_RCS_MATRIX_FLOAT, {4, 3, 3, 2}, {2, 3, 3, 4}, nullptr},
      {"not a matrix",
       VESKT_INT,
       {1, 2, 2},
       {},
       "vesk_get_matrix_dims: tag does not contain a matrix!"},
      {"too small", VESKT_MATRIX_FLOAT, {}, {}, "vesk_get_matrix_dims: too small matrix data!"},
      {"nine dims missing",
       VESKT_MATRIX_FLOAT,
       {5, 9},
       {},
       "vesk_get_matrix_dims: too small matrix data!"},
      {"dense dims cut",
       VESKT_MATRIX_FLOAT,
       {5, 3},
       {},
       "vesk_get_matrix_dims: too small matrix data!"},
      {"sparse nz cut",
       VESKT_CCS_MATRIX_FLOAT,
       {3, 3, 2},
       {},
       "vesk_get_matrix_sparse_dims: too small matrix data!"},
      {"unknown coding",
       VESKT_MATRIX | 0x00300000 | VESKT_FLOAT,
       {3, 3, 2},
       {},
       "vesk_get_matrix_dims: unknown matrix coding."},
  };
  // In the size refusals, ndim 9 needs 40 bytes, dense ndim 3 needs 16, and sparse ndim 2 needs 16
  // including nz; each case gives less.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    veskTag tag = host_tag(c.type, c.words);
    vesk_int_t* dims = vesk_get_matrix_dims(&tag);
    if (c.err) {
      EXPECT_EQ(nullptr, dims);
      EXPECT_STREQ(c.err, err_get_error());
    } else {
      ASSERT_NE(nullptr, dims);
      // Only as many entries as the case expects are compared.
      EXPECT_EQ(c.dims, std::vector<vesk_int_t>(dims, dims + c.dims.size()));
    }
    std::free(dims);
    std::free(tag.data);
  }
  // Missing data is refused before the type or size are looked at.
  veskTag no_data{VESK_SURF_NODES, VESKT_MATRIX_FLOAT, 12, 0, nullptr};
  EXPECT_EQ(nullptr, vesk_get_matrix_dims(&no_data));
  EXPECT_STREQ("vesk_get_matrix_dims: no data available!", err_get_error());
}

TEST(VeskDenseMatrix, FailedWritesRestoreTheRows) {
  // Room for the header and the first row: the second row's write fails.
  std::FILE* f = stream_full_after(16 + 8);
  ASSERT_NE(nullptr, f);
  float r0[2] = {1.25f, 2.5f}, r1[2] = {3.75f, -5.0f};
  float* m[2] = {r0, r1};
  // The header and the first row fit, so the write of the second row fails.
  EXPECT_EQ(-1, vesk_write_float_matrix(f, VESK_SURF_NODES, m, 2, 2));
  // The message comes from the failed write's errno.
  EXPECT_STREQ("fwrite : No space left on device", err_get_error());
  // After the failure the rows are still in host order.
  EXPECT_EQ(1.25f, r0[0]);
  EXPECT_EQ(2.5f, r0[1]);
  EXPECT_EQ(-5.0f, r1[1]);
  std::fclose(f);

  std::FILE* big = std::tmpfile();
  // 4 * 40000 * 40000 + 12 = 6400000012 exceeds INT32_MAX, so the write is refused before any byte
  // is written.
  EXPECT_EQ(-1, vesk_write_float_matrix(big, VESK_SURF_NODES, m, 40000, 40000));
  EXPECT_STREQ("vesk_write_float_matrix: a 40000 x 40000 matrix does not fit in one tag",
               err_get_error());
  EXPECT_EQ(0, std::ftell(big)) << "nothing written";
  std::fclose(big);
}
