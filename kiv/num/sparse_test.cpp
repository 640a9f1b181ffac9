// Sparse matrices.
#include "kiv/num/sparse.h"

#include <gtest/gtest.h>

#include <vector>

#include "err/errors.h"

namespace {

// Each value is its column plus 0.5, so a value shows which column it came from (column 4 gives
// 4.5). counts, colp and valp hold the per-row arrays in the form kiv_create_sparse_rcs takes.
struct Rows {
  std::vector<std::vector<int>> cols;
  std::vector<std::vector<float>> vals;
  std::vector<int> counts;
  std::vector<int*> colp;
  std::vector<float*> valp;
  explicit Rows(std::vector<std::vector<int>> c) : cols(std::move(c)) {
    for (auto& r : cols) {
      vals.emplace_back(r.size());
      for (size_t j = 0; j < r.size(); ++j)
        vals.back()[j] = static_cast<float>(r[j]) + 0.5f;
    }
    // The row pointers are taken in a second pass, once vals has stopped growing.
    for (size_t i = 0; i < cols.size(); ++i) {
      counts.push_back(static_cast<int>(cols[i].size()));
      colp.push_back(cols[i].data());
      valp.push_back(vals[i].data());
    }
  }
};

// Copies n ints so that an array can be compared as a vector.
std::vector<int> span_of(const int* p, int n) { return std::vector<int>(p, p + n); }

TEST(Sparse, RowCompressedLayoutKeepsOrderAndEmptyRows) {
  Rows r({{}, {4, 1}, {}});
  kivSparseMatrix* m = kiv_create_sparse_rcs(3, 5, r.counts.data(), r.colp.data(), r.valp.data());
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(VESKT_CODING_RCS, m->coding);
  EXPECT_EQ(2, m->nz);
  // The leading empty row points at 0, and the trailing empty row points at nz = 2, like the end
  // entry.
  EXPECT_EQ((std::vector<int>{0, 0, 2, 2}), span_of(m->ptrs, 4));
  EXPECT_EQ((std::vector<int>{4, 1}), span_of(m->inds, 2));
  // The first stored entry is row 1's column 4, whose value is 4.5.
  EXPECT_EQ(4.5f, m->data[0]);
  // One block: indices and pointers follow the values.
  EXPECT_EQ(reinterpret_cast<int*>(m->data + 2), m->inds);
  EXPECT_EQ(m->inds + 2, m->ptrs);
  kiv_free_sparse(m);
}

TEST(Sparse, NullValuesAndRepeatedColumns) {
  // A repeated column is kept as given, and null vals make every value 0.
  Rows r({{2, 2}});
  kivSparseMatrix* m = kiv_create_sparse_rcs(1, 3, r.counts.data(), r.colp.data(), nullptr);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ((std::vector<int>{2, 2}), span_of(m->inds, 2));
  EXPECT_EQ(0.0f, m->data[0]);
  EXPECT_EQ(0.0f, m->data[1]);
  kiv_free_sparse(m);
}

TEST(Sparse, Refusals) {
  Rows empty({{}, {}});
  EXPECT_EQ(nullptr, kiv_create_sparse_rcs(2, 3, empty.counts.data(), empty.colp.data(), nullptr));
  EXPECT_STREQ("No nonzero elements specified.", err_get_error());
  // Column 3 is out of range when ncol is 3.
  Rows bad({{0, 3}});
  EXPECT_EQ(nullptr, kiv_create_sparse_rcs(1, 3, bad.counts.data(), bad.colp.data(), nullptr));
  EXPECT_STREQ("Column index out of range in kiv_create_sparse_rcs", err_get_error());
}

TEST(Sparse, LowerTriangle) {
  // Each row holds columns 0, 1 and 2 in a different order, so the lower triangle keeps 1 + 2 + 3
  // = 6 entries in their original order: row 1 keeps {0, 1} and row 2 keeps {1, 2, 0}.
  Rows full({{0, 1, 2}, {2, 0, 1}, {1, 2, 0}});
  kivSparseMatrix* m =
      kiv_create_sparse_rcs(3, 3, full.counts.data(), full.colp.data(), full.valp.data());
  kivSparseMatrix* low = kiv_pick_lower_triangle_rcs(m);
  ASSERT_NE(nullptr, low);
  EXPECT_EQ(6, low->nz);
  EXPECT_EQ((std::vector<int>{0, 1, 3, 6}), span_of(low->ptrs, 4));
  EXPECT_EQ((std::vector<int>{0, 0, 1, 1, 2, 0}), span_of(low->inds, 6));
  kiv_free_sparse(low);
  kiv_free_sparse(m);

  Rows wide({{0}, {2}});
  m = kiv_create_sparse_rcs(2, 3, wide.counts.data(), wide.colp.data(), nullptr);
  EXPECT_EQ(nullptr, kiv_pick_lower_triangle_rcs(m));
  EXPECT_STREQ("The input matrix to kiv_pick_lower_triangle_rcs must be square", err_get_error());
  // The coding is checked before the shape, so this 2 x 3 matrix now fails on its coding instead.
  m->coding = VESKT_CODING_CCS;
  EXPECT_EQ(nullptr, kiv_pick_lower_triangle_rcs(m));
  EXPECT_NE(nullptr, err_get_error());
  kiv_free_sparse(m);
  kiv_free_sparse(nullptr);
}

} // namespace
