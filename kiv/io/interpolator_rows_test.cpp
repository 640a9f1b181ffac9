// The interpolator of a written source-space file read a block of rows at a
// time: the blocks give back the matrix that was written, a source space
// without one is told apart from a damaged one, and damage at named places
// of the tag is refused.
#include "kiv/io/interpolator_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "err/errors.h"
#include "kiv/geom/interpolator.h"
#include "kiv/misc.h"
#include "kiv/num/transforms.h"
#include "kiv/space/source_space_file.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"

using namespace testing_support;

namespace {

using Rows = Owned<kivInterpolatorRows, kiv_close_interpolator_rows>;

// A 5 x 4 x 3 grid 10 mm apart with an interpolator to a 9 x 8 x 7 MRI of
// 4 mm voxels, written with all its points.
void write_space(const std::string& path, bool with_mri) {
  // Grid points are 10 mm apart; lengths are in metres.
  SourceSpace s{make_grid_space(5, 4, 3, 0.01f, {6, 7, 11, 12, 26, 27, 31, 32, 33, 46})};
  if (with_mri) {
    // A diagonal 0.004 maps MRI voxel indices to 4 mm steps, shifted by `move`.
    const float rot[3][3] = {{0.004f, 0, 0}, {0, 0.004f, 0}, {0, 0, 0.004f}};
    const float move[3] = {0.003f, 0.001f, -0.002f};
    s->MRI_voxel_surf_RAS_t =
        vesk_make_transform2(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, rot, move);
    // The dimensions fix the matrix's rows at 9 * 8 * 7, one per voxel, as the damage test
    // assumes.
    s->MRI_vol_dims[0] = 9;
    s->MRI_vol_dims[1] = 8;
    s->MRI_vol_dims[2] = 7;
    const InterpolatorGeometry g{
        {5, 4, 3}, s->inuse, s->voxel_surf_RAS_t, {9, 8, 7}, s->MRI_voxel_surf_RAS_t};
    int nuse = 0;
    s->interpolator = make_interpolator_matrix(g, &nuse, 1);
    s->MRI_volume = kiv_strdup("t1.nii");
  }
  // One source space is written, so source space number 2 never exists.
  kivSourceSpace* spaces[1] = {s.get()};
  ASSERT_EQ(0, kiv_write_source_spaces(path.c_str(), spaces, 1, 1));
}

Rows open_rows(const std::string& path, int number, int* missing) {
  // Cleared first, so a null pending error afterwards comes from the open alone.
  err_clear_error();
  return Rows{kiv_open_interpolator_rows(path.c_str(), number, missing)};
}

// The interpolator's tag.
veskDirEntry interpolator_tag(const std::string& path) {
  for (const veskDirEntry& e : scan_tags(path))
    if (e.kind == VESK_SOURCE_INTERPOLATOR)
      return e;
  // A default entry, kind 0, when no interpolator tag exists; the caller checks the kind.
  return {};
}

} // namespace

TEST(InterpolatorRows, BlocksGiveBackTheWrittenMatrix) {
  TempDir dir;
  const std::string path = dir.file("s.vsk");
  write_space(path, true);
  kivSourceSpace** spaces = nullptr;
  int n = 0;
  // The matrix read whole by the source-space reader is the reference the blocks are compared
  // with.
  ASSERT_EQ(0, kiv_read_source_spaces(path.c_str(), &spaces, &n));
  const SourceSpace s{spaces[0]};
  std::free(spaces);
  const kivSparseMatrix& m = *s->interpolator;
  // Starts at -1 so the check of 0 shows the open wrote it.
  int missing = -1;
  const Rows rows = open_rows(path, 1, &missing);
  ASSERT_TRUE(rows) << err_get_error();
  EXPECT_EQ(0, missing);
  EXPECT_EQ(m.m, kiv_interpolator_rows_m(rows.get()));
  EXPECT_EQ(m.n, kiv_interpolator_rows_n(rows.get()));
  // Blocks of 7 rows: the last one is short.
  kivRowBlock b;
  int next = 0, blocks = 0;
  while (kiv_read_interpolator_rows(rows.get(), 7, &b) == 1) {
    ASSERT_EQ(next, b.first);
    ASSERT_EQ(std::min(7, m.m - next), b.count);
    // A block holds count + 1 pointers with the same absolute values as the whole matrix, while
    // its data and columns start at its own first entry, b.ptrs[0].
    for (int r = 0; r <= b.count; ++r)
      ASSERT_EQ(m.ptrs[next + r], b.ptrs[r]);
    for (int j = b.ptrs[0]; j < b.ptrs[b.count]; ++j) {
      ASSERT_EQ(m.data[j], b.data[j - b.ptrs[0]]);
      ASSERT_EQ(m.inds[j], b.inds[j - b.ptrs[0]]);
    }
    next += b.count;
    ++blocks;
  }
  EXPECT_EQ(m.m, next);
  // The ceiling of m / 7.
  EXPECT_EQ((m.m + 6) / 7, blocks);
  // Once the rows are used up, further calls keep returning 0.
  EXPECT_EQ(0, kiv_read_interpolator_rows(rows.get(), 7, &b));
}

TEST(InterpolatorRows, NoInterpolatorIsNotAnError) {
  TempDir dir;
  const std::string path = dir.file("s.vsk");
  write_space(path, false);
  // Number 1 is a space with no interpolator, number 2 a space that does not exist; both set
  // *missing and leave no error.
  for (const int number : {1, 2}) {
    int missing = 0;
    EXPECT_FALSE(open_rows(path, number, &missing));
    EXPECT_EQ(1, missing);
    EXPECT_EQ(nullptr, err_get_error());
  }
}

TEST(InterpolatorRows, DamageIsRefused) {
  TempDir dir;
  const std::string good = dir.file("good.vsk");
  write_space(good, true);
  const veskDirEntry tag = interpolator_tag(good);
  ASSERT_EQ(VESK_SOURCE_INTERPOLATOR, tag.kind);
  // The tag's data starts after its header.
  const std::size_t at = static_cast<std::size_t>(tag.pos) + VESK_TAG_INFO_SIZE;
  const int m = 9 * 8 * 7;
  // values and columns (nz each), m + 1 pointers, then nz, m, n and 2
  const int nz = (tag.size - 4 * (m + 1) - 16) / 8;
  const std::vector<unsigned char> bytes = read_bytes(good);
  const std::size_t ptrs_at = at + 8 * static_cast<std::size_t>(nz);
  const std::size_t trailer_at = ptrs_at + 4 * (static_cast<std::size_t>(m) + 1);
  struct Case {
    const char* what;
    std::size_t offset;
    std::int32_t value;
    bool at_open;
  };
  // Damage to the trailer is refused on open, damage to pointers or columns only when the rows are
  // read. Column 60 is one past the last of the 5 * 4 * 3 grid points.
  const Case cases[] = {
      {"two dimensions", trailer_at + 12, 3, true},
      {"rows against the size", trailer_at + 4, m + 1, true},
      {"a pointer past the entries", ptrs_at + 4 * 20, nz + 8, false},
      {"pointers going back", ptrs_at + 4 * static_cast<std::size_t>(m - 1), 0, false},
      {"a column outside", at + 4 * static_cast<std::size_t>(nz), 60, false},
      {"a negative column", at + 4 * static_cast<std::size_t>(nz) + 8, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> damaged = bytes;
    // Stored big-endian, as the file holds its words.
    be::store<std::int32_t>(c.value, &damaged[c.offset]);
    const std::string path = dir.file("bad.vsk");
    write_bytes(path, damaged);
    int missing = 0;
    const Rows rows = open_rows(path, 1, &missing);
    if (!c.at_open) {
      ASSERT_TRUE(rows) << err_get_error();
      kivRowBlock b;
      int rc;
      // Reads until the reader stops giving blocks; the damage must end in -1, not in 0.
      while ((rc = kiv_read_interpolator_rows(rows.get(), 1000, &b)) == 1) {
      }
      EXPECT_EQ(-1, rc);
    } else {
      EXPECT_FALSE(rows);
    }
    EXPECT_STREQ(("The interpolator in " + path + " is damaged").c_str(), err_get_error());
  }
}
