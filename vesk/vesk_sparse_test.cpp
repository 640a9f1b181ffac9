// Sparse float matrix tags: the byte layout, refusals of the writer, round
// trips through the reader and the reader's checks of a damaged block; the
// row-block reader's blocks and its checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "err/errors.h"
#include "tests/support/support.h"
#include "tests/support/vesk_fixtures.h"
#include "vesk/vesk.h"

using namespace testing_support;

namespace {

// A matrix record over caller-owned arrays.
struct Arrays {
  // The values; view takes nz from their count, so inds must hold as many entries and ptrs m+1
  // (RCS) or n+1 (CCS).
  std::vector<float> data;
  std::vector<int> inds;
  std::vector<int> ptrs;
  // The record points into the three vectors, so it is usable only while they live and are not
  // resized; its two trailing fields start at 0.
  veskSparseMatrix view(int coding, int m, int n) {
    return {coding,      m, n, static_cast<int>(data.size()), data.data(), inds.data(),
            ptrs.data(), 0, 0};
  }
};

// 3 x 3, rows {0: (0,1.0) (2,2.0)}, {1: -}, {2: (1,3.0) (2,4.0)}.
Arrays rcs_example() { return {{1, 2, 3, 4}, {0, 2, 1, 2}, {0, 2, 2, 4}}; }

// Copies the big-endian bytes into a malloc'd block the tag owns, then turns them to native order,
// the order vesk_get_float_sparse_matrix reads words in. The caller frees tag.data unless the
// reader took it.
veskTag host_tag(vesk_int_t type, const Bytes& be_data) {
  void* data = std::malloc(be_data.size());
  std::memcpy(data, be_data.data(), be_data.size());
  veskTag tag{VESK_SOURCE_INTERPOLATOR, type, static_cast<vesk_int_t>(be_data.size()), 0, data};
  vesk_convert_tag_data(&tag, VESKV_BIG_ENDIAN, VESKV_NATIVE_ENDIAN);
  return tag;
}

} // namespace

// With nz = 4 and m = 3 the tag holds 8*4 + 4*(3+1) + 16 = 64 bytes. The checks after the write
// require the caller's arrays to come back unchanged, not left in file byte order.
TEST(VeskSparseMatrix, RcsByteLayout) {
  Arrays a = rcs_example();
  veskSparseMatrix m = a.view(VESKT_CODING_RCS, 3, 3);
  std::FILE* f = std::tmpfile();
  EXPECT_EQ(0, vesk_write_float_sparse_matrix(f, VESK_SOURCE_INTERPOLATOR, &m));
  // Values, then the indices {0,2,1,2} and pointers {0,2,2,4} as one run of words, then the
  // trailer nz = 4, m = 3, n = 3, ndim = 2.
  const Bytes data = concat(concat(be_floats({1, 2, 3, 4}), be_words({0, 2, 1, 2, 0, 2, 2, 4})),
                            be_words({4, 3, 3, 2}));
  ASSERT_EQ(64u, data.size());
  // The 16-byte header: kind, the RCS type, the data size 64 and a zero word.
  EXPECT_EQ(concat(be_words({VESK_SOURCE_INTERPOLATOR, 0x40200004, 64, 0}), data), stream_bytes(f));
  std::fclose(f);
  const Arrays original = rcs_example();
  EXPECT_EQ(original.data, a.data);
  EXPECT_EQ(original.inds, a.inds);
  EXPECT_EQ(original.ptrs, a.ptrs);
}

// Every refusal must come from the header checks, before a byte reaches the file; the ftell of 0
// confirms that nothing was written.
TEST(VeskSparseMatrix, WriterRefusals) {
  // nz = 0 with three zero pointers: 4*nz <= 0 in the writer's size check refuses it in either
  // coding, with the same message.
  Arrays empty{{}, {}, {0, 0, 0}};
  Arrays a = rcs_example();
  struct Case {
    const char* name;
    veskSparseMatrix m;
    const char* err;
  };
  const Case cases[] = {
      {"no stored value", empty.view(VESKT_CODING_CCS, 2, 2),
       "vesk_write_float_ccs_matrix: negative vector size(s) in sparse matrix!\n"},
      {"no stored value, rows", empty.view(VESKT_CODING_RCS, 2, 2),
       "vesk_write_float_ccs_matrix: negative vector size(s) in sparse matrix!\n"},
      {"dense coding", a.view(VESKT_CODING_DENSE, 3, 3), "Incomprehensible sparse matrix coding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* f = std::tmpfile();
    veskSparseMatrix m = c.m;
    EXPECT_EQ(-1, vesk_write_float_sparse_matrix(f, VESK_SOURCE_INTERPOLATOR, &m));
    EXPECT_STREQ(c.err, err_get_error());
    EXPECT_EQ(0, std::ftell(f)) << "nothing written";
    std::fclose(f);
  }
}

// The 16 header bytes and 16 value bytes fit; the first index write runs out of room. The message
// comes from the failed fwrite, and the arrays must still be as before.
TEST(VeskSparseMatrix, FailedWriteRestoresTheArrays) {
  // The header and the values fit, the indices do not.
  std::FILE* f = stream_full_after(16 + 16);
  ASSERT_NE(nullptr, f);
  Arrays a = rcs_example();
  veskSparseMatrix m = a.view(VESKT_CODING_RCS, 3, 3);
  EXPECT_EQ(-1, vesk_write_float_sparse_matrix(f, VESK_SOURCE_INTERPOLATOR, &m));
  EXPECT_STREQ("fwrite : No space left on device", err_get_error());
  const Arrays original = rcs_example();
  EXPECT_EQ(original.data, a.data);
  EXPECT_EQ(original.inds, a.inds);
  EXPECT_EQ(original.ptrs, a.ptrs);
  std::fclose(f);
}

// Arrays far longer than the writer's staging buffer: every element of
// every array lands in file order, none is left behind or repeated at a
// buffer boundary, and a write that fails midway leaves the arrays as
// they were.
TEST(VeskSparseMatrix, LongArrays) {
  // nz = 60022 entries, two per row; ptrs run 0, 2, ..., 60022, so the last equals nz.
  constexpr int m = 30011, n = 70001, nz = 2 * m;
  Arrays a;
  for (int k = 0; k < nz; ++k) {
    // Distinct values, each exact in float (multiples of 0.25 below 2^14 in magnitude), so any
    // element moved, lost or doubled changes the bytes.
    a.data.push_back(0.25f * static_cast<float>(k) - 1000.5f);
    // The largest product, 60021 * 7919 = 475306299, stays within int, and every column lies in
    // [0, n).
    a.inds.push_back((k * 7919) % n);
  }
  for (int i = 0; i <= m; ++i)
    a.ptrs.push_back(2 * i);
  const Arrays original = a;
  // 8*60022 + 4*30012 + 16 = 600240 bytes, well inside one tag's int32 size.
  const int size = 8 * nz + 4 * (m + 1) + 16;
  Bytes want = be_words({VESK_SOURCE_INTERPOLATOR, 0x40200004, size, 0});
  for (const Bytes& part :
       {be_floats(a.data), be_words(a.inds), be_words(a.ptrs), be_words({nz, m, n, 2})})
    want = concat(std::move(want), part);

  veskSparseMatrix mat = a.view(VESKT_CODING_RCS, m, n);
  std::FILE* f = std::tmpfile();
  ASSERT_EQ(0, vesk_write_float_sparse_matrix(f, VESK_SOURCE_INTERPOLATOR, &mat));
  // EXPECT_TRUE on == keeps a mismatch from printing both 600256-byte buffers, as EXPECT_EQ would.
  EXPECT_TRUE(stream_bytes(f) == want);
  std::fclose(f);

  // Room for the header, the values and part of the indices.
  f = stream_full_after(16 + 4 * nz + 100000);
  ASSERT_NE(nullptr, f);
  // mat still points at a's arrays, which the failed write must leave intact.
  EXPECT_EQ(-1, vesk_write_float_sparse_matrix(f, VESK_SOURCE_INTERPOLATOR, &mat));
  EXPECT_STREQ("fwrite : No space left on device", err_get_error());
  std::fclose(f);
  EXPECT_EQ(original.data, a.data);
  EXPECT_EQ(original.inds, a.inds);
  EXPECT_EQ(original.ptrs, a.ptrs);
}

// ptrs {0,2,2,4} has four entries, which suits 3 + 1 rows as RCS and 3 + 1 columns as CCS. Every
// index is below 3, so the arrays pass the reader's checks in both codings.
TEST(VeskSparseMatrix, RoundTripsInBothCodings) {
  for (const int coding : {VESKT_CODING_RCS, VESKT_CODING_CCS}) {
    SCOPED_TRACE(coding);
    // As CCS the same arrays read as a 3 x 3 matrix by columns.
    Arrays a = rcs_example();
    veskSparseMatrix m = a.view(coding, 3, 3);
    std::FILE* f = std::tmpfile();
    ASSERT_EQ(0, vesk_write_float_sparse_matrix(f, VESK_SOURCE_DIST, &m));
    veskTag tag{};
    // The tag at offset 0 is read back, its data in native order.
    ASSERT_EQ(0, vesk_read_this_tag(f, 0, &tag));
    void* const block = tag.data;
    // On success the reader keeps the tag's block as the matrix's one allocation and empties
    // tag.data, so only vesk_free_sparse_matrix frees it.
    veskSparseMatrix* back = vesk_get_float_sparse_matrix(&tag);
    ASSERT_NE(nullptr, back) << err_get_error();
    EXPECT_EQ(nullptr, tag.data);
    EXPECT_EQ(block, back->data) << "the tag's block is the matrix's block";
    // The indices start right after the 4 values, and the pointers right after the 4 indices,
    // where the tag's layout puts them.
    EXPECT_EQ(reinterpret_cast<int*>(back->data + 4), back->inds);
    EXPECT_EQ(back->inds + 4, back->ptrs);
    EXPECT_EQ(coding, back->coding);
    EXPECT_EQ(3, back->m);
    EXPECT_EQ(3, back->n);
    EXPECT_EQ(4, back->nz);
    EXPECT_EQ(a.data, std::vector<float>(back->data, back->data + 4));
    EXPECT_EQ(a.inds, std::vector<int>(back->inds, back->inds + 4));
    EXPECT_EQ(a.ptrs, std::vector<int>(back->ptrs, back->ptrs + 4));
    vesk_free_sparse_matrix(back);
    std::fclose(f);
  }
}

// Row 0 holds the first two indices, row 1 none, row 2 the last two. sorted allows equal
// neighbours within a row; canonical needs each index strictly greater than the one before; order
// across rows is never compared.
TEST(VeskSparseMatrix, ReaderSaysWhetherEachRowIsSorted) {
  struct Case {
    const char* name;
    std::vector<int> inds; // rows 0 and 2 of rcs_example's shape
    int sorted, canonical;
  };
  // {1,2} then {0,1}: the drop from 2 to 0 crosses rows and is allowed. {0,0} is sorted but not
  // canonical.
  const Case cases[] = {
      {"ascending", {0, 2, 1, 2}, 1, 1},
      {"ascending within rows only", {1, 2, 0, 1}, 1, 1},
      {"an index twice", {0, 0, 1, 2}, 1, 0},
      {"descending in the last row", {0, 2, 2, 1}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arrays a = rcs_example();
    a.inds = c.inds;
    veskSparseMatrix m = a.view(VESKT_CODING_RCS, 3, 3);
    std::FILE* f = std::tmpfile();
    ASSERT_EQ(0, vesk_write_float_sparse_matrix(f, VESK_SOURCE_DIST, &m));
    veskTag tag{};
    ASSERT_EQ(0, vesk_read_this_tag(f, 0, &tag));
    veskSparseMatrix* back = vesk_get_float_sparse_matrix(&tag);
    ASSERT_NE(nullptr, back) << err_get_error();
    EXPECT_EQ(c.sorted, back->sorted);
    EXPECT_EQ(c.canonical, back->canonical);
    vesk_free_sparse_matrix(back);
    std::fclose(f);
  }
}

// Each block is built by hand through host_tag, bypassing the writer: values, indices, pointers,
// then nz, m, n, ndim.
TEST(VeskSparseMatrix, ReaderRefusesDamagedBlocks) {
  const Bytes values = be_floats({1, 2});
  struct Case {
    const char* name;
    vesk_int_t type;
    // In 'first pointer not 0' the pointers are {1,2,2} over m = 2 rows and the size, 8*2 + 4*3 +
    // 16 = 44 bytes, matches. In 'negative index' the pointers {0,1,2} climb properly, but the
    // first index is -1.
    Bytes data;
    const char* err;
  };
  // In 'size disagrees' the trailer says nz = 2, m = 3, n = 2, so RCS wants 4 pointers and 8*2 +
  // 4*4 + 16 = 48 bytes, but only 40 are given. In 'negative rows' (CCS) n = 1 wants 2 pointers
  // and 40 bytes, which match, so only m = -5 refuses it.
  const Case cases[] = {
      {"dense tag", VESKT_MATRIX_FLOAT, concat(values, be_words({2, 1, 2})),
       "vesk_get_float_sparse_matrix: wrong data type!"},
      {"one dimension", VESKT_RCS_MATRIX_FLOAT, concat(values, be_words({0, 1, 0, 2, 2, 2, 1})),
       "vesk_get_float_sparse_matrix: wrong # of dimensions!"},
      {"size disagrees", VESKT_RCS_MATRIX_FLOAT, concat(values, be_words({0, 1, 0, 2, 2, 3, 2, 2})),
       "vesk_get_float_sparse_matrix: wrong data size!"},
      {"negative rows", VESKT_CCS_MATRIX_FLOAT, concat(values, be_words({0, 0, 0, 2, 2, -5, 1, 2})),
       "vesk_get_float_sparse_matrix: wrong data size!"},
      {"first pointer not 0", VESKT_RCS_MATRIX_FLOAT,
       concat(values, be_words({0, 1, 1, 2, 2, 2, 2, 2, 2})),
       "vesk_get_float_sparse_matrix: pointers do not climb from 0 to the number of values!"},
      {"negative index", VESKT_CCS_MATRIX_FLOAT,
       concat(values, be_words({-1, 0, 0, 1, 2, 2, 2, 2, 2})),
       "vesk_get_float_sparse_matrix: index outside the matrix!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    veskTag tag = host_tag(c.type, c.data);
    void* const data = tag.data;
    EXPECT_EQ(nullptr, vesk_get_float_sparse_matrix(&tag));
    EXPECT_STREQ(c.err, err_get_error());
    // A refused tag keeps its block: tag.data is unchanged, and the test frees it.
    EXPECT_EQ(data, tag.data);
    std::free(tag.data);
  }
}

namespace {

// The example's RCS tag at the start of a stream, as a file holds it.
struct RowsFile {
  // A 16-byte tag header (kind, type, size, 0), then the data, cut to keep bytes. The entry's size
  // is always the full data size, so the reader may expect more than the file holds.
  explicit RowsFile(const Bytes& data, vesk_int_t type = VESKT_RCS_MATRIX_FLOAT,
                    std::size_t keep = SIZE_MAX)
      : f(std::tmpfile()), entry{VESK_SOURCE_INTERPOLATOR, type,
                                 static_cast<vesk_int_t>(data.size()), 0} {
    Bytes bytes = concat(be_words({entry.kind, type, entry.size, 0}), data);
    bytes.resize(std::min(keep, bytes.size()));
    std::fwrite(bytes.data(), 1, bytes.size(), f);
  }
  ~RowsFile() { std::fclose(f); }
  // Clears the error first, so the message checked afterwards can only come from this reader; "The
  // matrix" begins each of its messages.
  veskSparseRows* open() {
    err_clear_error();
    return vesk_open_sparse_rows(f, &entry, "The matrix");
  }
  std::FILE* f;
  veskDirEntry entry;
};

using Rows = std::unique_ptr<veskSparseRows, decltype(&vesk_close_sparse_rows)>;

// The example as written: values, columns, pointers, then nz, m, n, 2.
std::vector<std::int32_t> rcs_words() {
  const Arrays a = rcs_example();
  std::vector<std::int32_t> w;
  for (const float v : a.data) {
    std::int32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    w.push_back(bits);
  }
  w.insert(w.end(), a.inds.begin(), a.inds.end());
  w.insert(w.end(), a.ptrs.begin(), a.ptrs.end());
  w.insert(w.end(), {4, 3, 3, 2});
  return w;
}

} // namespace

// Every block size must give back the same matrix. 50 is clamped to the 3 rows; with 1, the empty
// row 1 comes back as a block of its own, pointers {2, 2} and no entries.
TEST(VeskSparseRows, BlocksOfAnySizeGiveBackTheMatrix) {
  const Arrays a = rcs_example();
  for (const int max_rows : {1, 2, 3, 50}) {
    SCOPED_TRACE(max_rows);
    RowsFile file(be_words(rcs_words()));
    const Rows rows{file.open(), vesk_close_sparse_rows};
    ASSERT_TRUE(rows) << err_get_error();
    EXPECT_EQ(3, vesk_sparse_rows_m(rows.get()));
    EXPECT_EQ(3, vesk_sparse_rows_n(rows.get()));
    std::vector<int> ptrs = {0}, inds;
    std::vector<float> data;
    veskSparseRowBlock b{};
    int rc;
    while ((rc = vesk_read_sparse_rows(rows.get(), max_rows, &b)) == 1) {
      // Each block starts at the row after the last one collected, and its first pointer repeats
      // the previous block's last, since pointers are positions in the whole arrays.
      ASSERT_EQ(static_cast<vesk_int_t>(ptrs.size()) - 1, b.first);
      ASSERT_EQ(ptrs.back(), b.ptrs[0]);
      // Only the pointers after the first are appended, so each shared boundary is kept once.
      ptrs.insert(ptrs.end(), b.ptrs + 1, b.ptrs + b.count + 1);
      const int entries = b.ptrs[b.count] - b.ptrs[0];
      data.insert(data.end(), b.data, b.data + entries);
      inds.insert(inds.end(), b.inds, b.inds + entries);
    }
    // 0 means every row has been read; -1 would mean damage.
    EXPECT_EQ(0, rc);
    EXPECT_EQ(a.ptrs, ptrs);
    EXPECT_EQ(a.data, data);
    EXPECT_EQ(a.inds, inds);
  }
}

TEST(VeskSparseRows, DamageIsRefused) {
  struct Case {
    const char* name;
    std::size_t word; // of rcs_words, overwritten by value
    std::int32_t value;
    vesk_int_t type;
    // 'rows against the size': m = 4 wants 8*4 + 4*5 + 16 = 68 bytes against 64. 'file ends early'
    // keeps the header and 40 data bytes, but the trailer starts at data byte 48, so reading it is
    // cut short.
    std::size_t keep; // bytes of the file kept
    bool at_open;
    const char* err;
  };
  // Words 0-3 values, 4-7 columns, 8-11 pointers, 12-15 nz, m, n, 2.
  const Case cases[] = {
      {"column storage", 0, 1, VESKT_CCS_MATRIX_FLOAT, SIZE_MAX, true, "The matrix is damaged"},
      {"three dimensions", 15, 3, VESKT_RCS_MATRIX_FLOAT, SIZE_MAX, true, "The matrix is damaged"},
      {"rows against the size", 13, 4, VESKT_RCS_MATRIX_FLOAT, SIZE_MAX, true,
       "The matrix is damaged"},
      {"file ends early", 0, 1, VESKT_RCS_MATRIX_FLOAT, 16 + 40, true, "The matrix is cut short"},
      {"first pointer not 0", 8, 1, VESKT_RCS_MATRIX_FLOAT, SIZE_MAX, false,
       "The matrix is damaged"},
      {"a pointer past the entries", 9, 5, VESKT_RCS_MATRIX_FLOAT, SIZE_MAX, false,
       "The matrix is damaged"},
      {"pointers going back", 10, 1, VESKT_RCS_MATRIX_FLOAT, SIZE_MAX, false,
       "The matrix is damaged"},
      {"last pointer short of nz", 11, 3, VESKT_RCS_MATRIX_FLOAT, SIZE_MAX, false,
       "The matrix is damaged"},
      {"a column outside", 5, 3, VESKT_RCS_MATRIX_FLOAT, SIZE_MAX, false, "The matrix is damaged"},
      {"a negative column", 7, -1, VESKT_RCS_MATRIX_FLOAT, SIZE_MAX, false,
       "The matrix is damaged"},
  };
  // One row per block: 'first pointer not 0' fails at row 0 ({1,2}), 'a pointer past the entries'
  // at row 0 ({0,5}, 5 > nz = 4), 'pointers going back' at row 1 ({2,1}), 'last pointer short of
  // nz' at row 2 ({2,3}, the last must be 4), 'a column outside' at row 0 (column 3 with n = 3),
  // 'a negative column' at row 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> words = rcs_words();
    words[c.word] = c.value;
    RowsFile file(be_words(words), c.type, c.keep);
    const Rows rows{file.open(), vesk_close_sparse_rows};
    if (c.at_open) {
      EXPECT_FALSE(rows);
    } else {
      ASSERT_TRUE(rows) << err_get_error();
      veskSparseRowBlock b{};
      int rc;
      // Blocks before the damaged row still come back with 1; the loop runs until the first other
      // result.
      while ((rc = vesk_read_sparse_rows(rows.get(), 1, &b)) == 1) {
      }
      EXPECT_EQ(-1, rc);
    }
    EXPECT_STREQ(c.err, err_get_error());
  }
}
