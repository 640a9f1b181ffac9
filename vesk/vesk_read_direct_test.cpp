// Large tags of a file are read past the stream, straight into their array
// by pread, and turned to host order piece by piece; small tags and streams
// without a file (memory streams) go through the stream and are converted
// whole. Both ways must give the same bytes: every case is read from a file
// and from a memory stream, and the plain types are also checked against a
// conversion done here one value at a time.
//
// pread is this program's own (below), so that reads can be cut short,
// interrupted or failed on purpose.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "err/errors.h"
#include "tests/support/support.h"
#include "tests/support/vesk_fixtures.h"
#include "vesk/vesk.h"

using namespace testing_support;

namespace {

// What the next preads do: at most `piece` bytes each (0: all asked), the
// first `interrupted` calls fail with EINTR, and after `ends_after` bytes
// (-1: never) the file seems to end, or with `fails` the call fails.
struct PreadFaults {
  long long piece = 0;
  int interrupted = 0;
  long long ends_after = -1;
  bool fails = false;
  long long delivered = 0;
  int calls = 0;
};
PreadFaults g_pread;

} // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  PreadFaults& f = g_pread;
  ++f.calls;
  if (f.interrupted > 0) {
    --f.interrupted;
    errno = EINTR;
    return -1;
  }
  if (f.ends_after >= 0 && f.delivered >= f.ends_after) {
    if (f.fails) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  if (f.piece > 0 && static_cast<long long>(n) > f.piece)
    n = static_cast<size_t>(f.piece);
  const auto k = static_cast<ssize_t>(syscall(SYS_pread64, fd, buf, n, offset));
  if (k > 0)
    f.delivered += k;
  return k;
}

namespace {

constexpr int kBig = 1 << 20; // from here on a tag of a file is read directly
constexpr int kKind = 3597;
constexpr int kAfter = 3502; // a small tag behind the large one

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out)
    b = static_cast<unsigned char>(gen());
  return out;
}

// `data` with `runs` of (width, count) reversed from the start of each
// record of `record` bytes, one value at a time; the rest untouched.
Bytes swapped_by_records(Bytes data, int record, const std::vector<std::pair<int, int>>& runs) {
  if (be::host_is_big || record == 0)
    return data;
  for (std::size_t r = 0; r + static_cast<std::size_t>(record) <= data.size(); r += record) {
    std::size_t at = r;
    for (auto [width, count] : runs)
      for (int u = 0; u < count; ++u, at += static_cast<std::size_t>(width))
        for (int i = 0; i < width / 2; ++i)
          std::swap(data[at + i], data[at + width - 1 - i]);
  }
  return data;
}

struct ReadBack {
  int pos = -1;
  veskTag tag{};
  Bytes data; // the tag's data (and the NUL behind a string)
  vesk_int_t after = 0;
  long end = -1; // the stream's position after both tags
  std::string error;
};

// The large tag at 0, then the small one, read in sequence from `f`.
ReadBack read_two(std::FILE* f) {
  ReadBack r;
  r.pos = vesk_read_tag(f, &r.tag);
  if (r.pos < 0) {
    r.error = err_get_error();
    std::free(r.tag.data);
    return r;
  }
  const auto* p = static_cast<const unsigned char*>(r.tag.data);
  r.data.assign(p, p + r.tag.size + (r.tag.type == VESKT_STRING ? 1 : 0));
  veskTag small{};
  if (vesk_read_tag(f, &small) >= 0 && small.data)
    r.after = *static_cast<vesk_int_t*>(small.data);
  r.end = std::ftell(f);
  std::free(small.data);
  std::free(r.tag.data);
  return r;
}

Bytes file_of(vesk_int_t type, const Bytes& data) {
  VeskBytes b;
  b.tag(kKind, type, data);
  b.int_tag(kAfter, 42);
  return b.bytes();
}

ReadBack read_from_file(const Bytes& bytes) {
  TempDir dir;
  write_bytes(dir.file("t.vsk"), bytes);
  std::FILE* f = std::fopen(dir.file("t.vsk").c_str(), "rb");
  EXPECT_NE(nullptr, f);
  ReadBack r = read_two(f);
  std::fclose(f);
  return r;
}

ReadBack read_from_memory(const Bytes& bytes) {
  MemFile f(bytes);
  return read_two(f.get());
}

Bytes words(std::initializer_list<std::int32_t> w) { return be_words(w); }

// A dense matrix: `values` bytes, `gap` more, then dims and their count.
Bytes dense(const Bytes& values, std::size_t gap, const std::vector<std::int32_t>& dims) {
  Bytes out = values;
  out.resize(out.size() + gap, 0xAB);
  std::vector<std::int32_t> trailer = dims;
  trailer.push_back(static_cast<std::int32_t>(dims.size()));
  return concat(out, be_words(trailer));
}

// An m x n RCS float matrix with `per_row` entries a row, its stored count
// of entries replaced by `nz_word` when given.
Bytes sparse_rcs(int m, int n, int per_row, std::int32_t nz_word = -1) {
  const int nz = m * per_row;
  std::vector<float> values(static_cast<std::size_t>(nz));
  std::vector<std::int32_t> inds(static_cast<std::size_t>(nz)), ptrs;
  for (int k = 0; k < nz; ++k) {
    values[static_cast<std::size_t>(k)] = 0.5f + static_cast<float>(k);
    inds[static_cast<std::size_t>(k)] = (k * 7) % n;
  }
  for (int r = 0; r <= m; ++r)
    ptrs.push_back(r * per_row);
  return concat(concat(concat(be_floats(values), be_words(inds)), be_words(ptrs)),
                words({nz_word >= 0 ? nz_word : nz, m, n, 2}));
}

} // namespace

TEST(VeskDirectRead, FileAndStreamGiveTheSameBytesForEveryType) {
  struct Case {
    const char* name;
    vesk_int_t type;
    Bytes data;
    int record; // > 0: also checked value by value against `runs`
    std::vector<std::pair<int, int>> runs;
  };
  const std::vector<Case> cases = {
      {"int, an odd size across pieces", VESKT_INT, random_bytes(kBig + 6, 1), 4, {{4, 1}}},
      {"float, the size from which files are read directly",
       VESKT_FLOAT,
       random_bytes(kBig, 2),
       4,
       {{4, 1}}},
      {"double, a size no multiple of 8", VESKT_DOUBLE, random_bytes(kBig + 12, 3), 8, {{8, 1}}},
      {"complex double", VESKT_COMPLEX_DOUBLE, random_bytes(kBig + 16, 4), 8, {{8, 1}}},
      {"complex float", VESKT_COMPLEX_FLOAT, random_bytes(kBig + 4, 5), 4, {{4, 1}}},
      {"shorts, an odd size", 2, random_bytes(kBig + 1, 6), 2, {{2, 1}}},
      {"coordinate transformations",
       VESKT_COORD_TRANS_STRUCT,
       random_bytes(104 * 10200, 7),
       104,
       {{4, 26}}},
      {"channel records, whose names stay",
       VESKT_CH_INFO_STRUCT,
       random_bytes(96 * 11000, 8),
       96,
       {{4, 20}}},
      {"data references, words then longs",
       VESKT_DATA_REF_STRUCT,
       random_bytes(24 * 44000, 9),
       24,
       {{4, 2}, {8, 2}}},
      {"bytes", VESKT_BYTE, random_bytes(kBig + 3, 10), 0, {}},
      {"a string, NUL behind it", VESKT_STRING, Bytes(kBig + 5, 'x'), 0, {}},
      {"old pack", VESKT_OLD_PACK, random_bytes(kBig + 3, 11), 0, {}},
      // Matrices: from 4 MiB the array is asked for in huge pages.
      {"dense float matrix, a size of 4 modulo 8",
       VESKT_MATRIX_FLOAT,
       dense(random_bytes(12 * 400000, 12), 0, {3, 400000}),
       0,
       {}},
      {"dense double matrix",
       VESKT_MATRIX | VESKT_DOUBLE,
       dense(random_bytes(24 * 50001, 13), 0, {3, 50001}),
       0,
       {}},
      {"dense int matrix with bytes between values and trailer",
       VESKT_MATRIX_INT,
       dense(random_bytes(12 * 100000, 14), 2, {3, 100000}),
       0,
       {}},
      {"dense complex float matrix",
       VESKT_MATRIX | VESKT_COMPLEX_FLOAT,
       dense(random_bytes(8 * 140000, 15), 0, {140000}),
       0,
       {}},
      {"dense dimensions promising more than the data holds (values stay)",
       VESKT_MATRIX_FLOAT,
       dense(random_bytes(kBig, 16), 0, {3, 400000}),
       0,
       {}},
      {"a trailer longer than what is read ahead of the data",
       VESKT_MATRIX_FLOAT,
       [] {
         std::vector<std::int32_t> dims(3000, 1);
         dims[0] = 1000;
         return dense(random_bytes(kBig, 17), 0, dims);
       }(),
       0,
       {}},
      {"a dimension count past the data",
       VESKT_MATRIX_FLOAT,
       concat(random_bytes(kBig, 18), words({0x7fffffff})),
       0,
       {}},
      {"sparse RCS float matrix", VESKT_RCS_MATRIX_FLOAT, sparse_rcs(100001, 5000, 3), 0, {}},
      {"sparse count past the data (values and indices stay)",
       VESKT_RCS_MATRIX_FLOAT,
       sparse_rcs(100001, 5000, 3, 2000000000),
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.data.size(), static_cast<std::size_t>(kBig));
    const Bytes bytes = file_of(c.type, c.data);
    g_pread = {};
    const ReadBack file = read_from_file(bytes);
    EXPECT_GT(g_pread.calls, 0) << "not read directly";
    const ReadBack stream = read_from_memory(bytes);
    ASSERT_EQ(0, file.pos) << file.error;
    ASSERT_EQ(0, stream.pos) << stream.error;
    EXPECT_EQ(c.type, file.tag.type);
    EXPECT_EQ(static_cast<vesk_int_t>(c.data.size()), file.tag.size);
    EXPECT_TRUE(file.data == stream.data) << "the two reads differ";
    EXPECT_EQ(42, file.after) << "the stream was not left behind the large tag";
    EXPECT_EQ(stream.end, file.end);
    if (c.record > 0) {
      EXPECT_TRUE(file.data == swapped_by_records(c.data, c.record, c.runs))
          << "not the values turned one by one";
    }
    if (c.type == VESKT_STRING) {
      EXPECT_EQ('\0', file.data.back());
    }
  }
}

TEST(VeskDirectRead, MatrixValuesComeOutInHostOrder) {
  // The sparse case above, decoded: values, indices, pointers and trailer.
  const Bytes data = sparse_rcs(100001, 5000, 3);
  const ReadBack r = read_from_file(file_of(VESKT_RCS_MATRIX_FLOAT, data));
  ASSERT_EQ(0, r.pos) << r.error;
  const long long nz = 300003;
  const auto* f = reinterpret_cast<const float*>(r.data.data());
  const auto* w = reinterpret_cast<const vesk_int_t*>(r.data.data());
  EXPECT_EQ(0.5f, f[0]);
  EXPECT_EQ(0.5f + static_cast<float>(nz - 1), f[nz - 1]);
  EXPECT_EQ((nz - 1) * 7 % 5000, w[2 * nz - 1]);
  EXPECT_EQ(nz, w[2 * nz + 100001]) << "the last pointer";
  const std::vector<vesk_int_t> trailer(w + 2 * nz + 100002, w + 2 * nz + 100006);
  EXPECT_EQ((std::vector<vesk_int_t>{static_cast<vesk_int_t>(nz), 100001, 5000, 2}), trailer);
}

TEST(VeskDirectRead, ShortAndInterruptedReadsAreContinued) {
  const Bytes data = random_bytes(kBig + 6, 20);
  const Bytes bytes = file_of(VESKT_INT, data);
  g_pread = {};
  g_pread.piece = 4097;
  g_pread.interrupted = 3;
  const ReadBack r = read_from_file(bytes);
  ASSERT_EQ(0, r.pos) << r.error;
  EXPECT_GT(g_pread.calls, (kBig + 6) / 4097);
  EXPECT_TRUE(r.data == swapped_by_records(data, 4, {{4, 1}}));
  EXPECT_EQ(42, r.after);
  g_pread = {};
}

TEST(VeskDirectRead, AFileThatEndsOrFailsWhileReadIsRefused) {
  // The file shrinks, or the disk fails, after its length was checked:
  // within the data, and for a matrix already at its trailer, read first.
  struct Case {
    const char* name;
    vesk_int_t type;
    Bytes data;
    long long ends_after;
    bool fails;
  };
  const Case cases[] = {
      {"ends within the data", VESKT_FLOAT, random_bytes(kBig + 8, 21), 500000, false},
      {"fails within the data", VESKT_FLOAT, random_bytes(kBig + 8, 21), 500000, true},
      {"ends before a matrix's trailer", VESKT_RCS_MATRIX_FLOAT, sparse_rcs(100001, 5000, 3), 0,
       false},
      {"fails on a matrix's data", VESKT_RCS_MATRIX_FLOAT, sparse_rcs(100001, 5000, 3), 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_pread = {};
    g_pread.ends_after = c.ends_after;
    g_pread.fails = c.fails;
    const ReadBack r = read_from_file(file_of(c.type, c.data));
    g_pread = {};
    EXPECT_EQ(-1, r.pos);
    EXPECT_EQ("Failed to read tag data (pos = 0 kind = 3597 size = " +
                  std::to_string(c.data.size()) + ")",
              r.error);
  }
}

TEST(VeskDirectRead, ALargeSizePastTheEndAllocatesNothing) {
  // The header promises 3 MiB; the file holds half of it.
  VeskBytes b;
  b.tag_sized(kKind, VESKT_FLOAT, 3 * kBig, random_bytes(3 * kBig / 2, 22));
  TempDir dir;
  write_bytes(dir.file("t.vsk"), b.bytes());
  std::FILE* f = std::fopen(dir.file("t.vsk").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  g_pread = {};
  veskTag tag{};
  EXPECT_EQ(-1, vesk_read_tag(f, &tag));
  EXPECT_STREQ("Failed to read tag data (pos = 0 kind = 3597 size = 3145728)", err_get_error());
  EXPECT_EQ(nullptr, tag.data);
  EXPECT_EQ(0, g_pread.calls);
  std::fclose(f);
}

TEST(VeskDirectRead, ATagRecordIsReusedForLargeTags) {
  // The buffer of the previous tag is released, not copied or leaked.
  VeskBytes b;
  b.tag(kKind, VESKT_FLOAT, random_bytes(5 * kBig, 23));
  b.tag(kKind, VESKT_INT, random_bytes(kBig + 4, 24));
  b.tag(kKind, VESKT_INT, words({7}));
  TempDir dir;
  write_bytes(dir.file("t.vsk"), b.bytes());
  std::FILE* f = std::fopen(dir.file("t.vsk").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  veskTag tag{};
  EXPECT_EQ(0, vesk_read_tag(f, &tag));
  EXPECT_EQ(16 + 5 * kBig, vesk_read_tag(f, &tag));
  EXPECT_EQ(kBig + 4, tag.size);
  EXPECT_EQ(32 + 6 * kBig + 4, vesk_read_tag(f, &tag));
  EXPECT_EQ(7, *static_cast<vesk_int_t*>(tag.data));
  std::free(tag.data);
  std::fclose(f);
}
