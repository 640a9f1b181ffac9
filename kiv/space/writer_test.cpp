// Source-space files: tag order and conditions of both forms, the
// selected-only renumbering, the MRI block, removal after failures.
#include "kiv/space/source_space_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/misc.h"
#include "kiv/num/sparse.h"
#include "kiv/num/transforms.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/vesk_fixtures.h"
#include "vesk/vesk.h"

using namespace testing_support;

namespace {

// A 10 x 10 x 10 grid with a 2 x 5 patch of points in use.
std::vector<int> patch() {
  // The loops put x innermost, so the ten indices come out ascending: 444, 445, 454, 455, and so
  // on up to 484, 485. Each pair differs by one and each row by ten.
  std::vector<int> sel;
  for (int y = 4; y <= 8; ++y)
    for (int x = 4; x <= 5; ++x)
      sel.push_back(x + 10 * y + 400);
  return sel;
}

// Every file written here also checks the size counted beforehand, which
// must be the file's to the byte.
int write(const std::string& path, kivSourceSpace* s, int write_all) {
  // This clears the error first, so that a caller's later err_get_error shows only what this write
  // reported.
  err_clear_error();
  kivSourceSpace* spaces[1] = {s};
  long long directory = 0;
  // The same flag goes to the count and to the write, so both describe the same form of the file.
  // In these tests 0 gives the selected-only tags and 1 the all-points tags.
  const long long counted = kiv_source_spaces_file_bytes(spaces, 1, write_all, nullptr, &directory);
  const int rc = kiv_write_source_spaces(path.c_str(), spaces, 1, write_all);
  // Only a successful write is measured, because after a failure the file is expected to be gone.
  if (rc == 0) {
    // The file's length must equal the counted tag sequence plus the directory that follows it.
    EXPECT_EQ(counted + directory, static_cast<long long>(read_bytes(path).size()))
        << "the counted size";
  }
  return rc;
}

// The data of the first tag of `kind` in the file, in host order.
Owned<veskTag, vesk_free_tag> first_tag(const std::string& path, int kind) {
  // The first directory entry of the wanted kind is used. The function returns null when no such
  // entry exists or the file cannot be opened or read.
  for (const veskDirEntry& e : scan_tags(path)) {
    if (e.kind != kind)
      continue;
    Owned<veskFile, vesk_close> f{vesk_open(path.c_str())};
    // The tag is zeroed before vesk_read_this_tag fills it in, and Owned releases it with
    // vesk_free_tag.
    Owned<veskTag, vesk_free_tag> tag{static_cast<veskTag*>(std::calloc(1, sizeof(veskTag)))};
    if (!f || vesk_read_this_tag(f->fd, e.pos, tag.get()) < 0)
      return nullptr;
    return tag;
  }
  return nullptr;
}

// The tag's data is taken as n ints, so the caller must know that the tag holds at least that
// many.
std::vector<int> ints(const veskTag* tag, int n) {
  const auto* p = static_cast<const int*>(tag->data);
  return {p, p + n};
}

// These five kinds precede every one-space file's body. The two block starts are closed by the two
// block ends of kFileEnd, which is followed by a NOP.
constexpr int kFileStart[] = {VESK_FILE_ID, VESK_DIR_POINTER, VESK_FREE_LIST, VESK_BLOCK_START,
                              VESK_BLOCK_START};
constexpr int kFileEnd[] = {VESK_BLOCK_END, VESK_BLOCK_END, VESK_NOP};

// For example, a body of one kind gives 5 + 1 + 3 = 9 expected kinds. The test with no source
// spaces has only one block, so it lists its kinds without this helper.
std::vector<int> framed(std::vector<int> body) {
  std::vector<int> all(std::begin(kFileStart), std::end(kFileStart));
  all.insert(all.end(), body.begin(), body.end());
  all.insert(all.end(), std::begin(kFileEnd), std::end(kFileEnd));
  return all;
}

// This builds a uniform scaling with the shift (shift, -shift, 2 * shift). For example, scale 1
// and shift 0.02 give the translation (0.02, -0.02, 0.04).
veskCoordTrans* transform(int from, int to, float scale, float shift) {
  const float rot[3][3] = {{scale, 0, 0}, {0, scale, 0}, {0, 0, scale}};
  const float move[3] = {shift, -shift, 2 * shift};
  return vesk_make_transform2(from, to, rot, move);
}

} // namespace

TEST(SourceSpaceWriter, SelectedOnlyVolume) {
  TempDir dir;
  const std::string path = dir.file("sel.vsk");
  SourceSpace s{make_grid_space(10, 10, 10, 0.005f, patch())};
  // A neighbour that is not in use is written as -1 even when not blanked.
  s->neighbor_vert[patch()[0]][3] = 0;
  ASSERT_EQ(0, write(path, s.get(), 0)) << err_get_error();
  // The selected-only form writes no selection, no use count, no grid transformation and no voxel
  // dimensions.
  EXPECT_EQ(framed({VESK_SOURCE_TYPE, VESK_COORD_FRAME, VESK_SOURCE_NPOINTS, VESK_SOURCE_POINTS,
                    VESK_SOURCE_NORMALS, VESK_SOURCE_NNEIGHBORS, VESK_SOURCE_NEIGHBORS}),
            tag_kinds(path));
  ReadBack rb = read_source_space_file(path);
  ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
  const kivSourceSpace& r = *rb.spaces[0];
  const std::vector<int> sel = patch();
  // np becomes the number of kept points, which are renumbered 0 to 9 in the order of patch().
  ASSERT_EQ(10, r.np);
  EXPECT_EQ(10, r.nuse);
  EXPECT_EQ("", selected_neighbor_violation(&r));
  // For each kept point, the position must be unchanged and each of the 26 neighbour slots must be
  // mapped into the new numbering.
  for (int k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(s->rr[sel[k]][c], r.rr[k][c]);
    for (int j = 0; j < 26; ++j) {
      const int old = s->neighbor_vert[sel[k]][j];
      const auto at = std::find(sel.begin(), sel.end(), old);
      // For example, an old neighbour 445 maps to 1, its place in sel, and an old neighbour 0 maps
      // to -1.
      const int want = at == sel.end() ? -1 : static_cast<int>(at - sel.begin());
      EXPECT_EQ(want, r.neighbor_vert[k][j]) << "slot " << j;
    }
  }
  // The first kept point is 444. Its +x neighbour 445 becomes 1, and its +y neighbour 454 becomes
  // 2.
  EXPECT_EQ(1, r.neighbor_vert[0][1]); // (+1, 0, 0) of the first is the second
  EXPECT_EQ(2, r.neighbor_vert[0][2]); // (0, +1, 0) the third
  // The selected-only form carries no voxel transformation, so none is read back.
  EXPECT_EQ(nullptr, r.voxel_surf_RAS_t);
}

TEST(SourceSpaceWriter, AllPointsVolume) {
  TempDir dir;
  const std::string path = dir.file("all.vsk");
  SourceSpace s{make_grid_space(10, 10, 10, 0.005f, patch())};
  ASSERT_EQ(0, write(path, s.get(), 1)) << err_get_error();
  EXPECT_EQ(
      framed({VESK_SOURCE_TYPE, VESK_COORD_FRAME, VESK_SOURCE_NPOINTS, VESK_SOURCE_POINTS,
              VESK_SOURCE_NORMALS, VESK_SOURCE_SELECTION, VESK_SOURCE_NUSE, VESK_SOURCE_NNEIGHBORS,
              VESK_SOURCE_NEIGHBORS, VESK_COORD_TRANS, VESK_SOURCE_VOXEL_DIMS}),
      tag_kinds(path));
  ReadBack rb = read_source_space_file(path);
  ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
  const kivSourceSpace& r = *rb.spaces[0];
  // The all-points form keeps every one of the 1000 grid points, while nuse still counts only the
  // ten patch points.
  ASSERT_EQ(1000, r.np);
  EXPECT_EQ(10, r.nuse);
  EXPECT_EQ(VESKV_SPACE_VOLUME, r.type);
  EXPECT_EQ(0, std::memcmp(s->inuse, r.inuse, 1000 * sizeof(int)));
  // vertno lists the in-use indices in ascending order, which here is exactly patch().
  EXPECT_EQ(patch(), std::vector<int>(r.vertno, r.vertno + 10));
  for (int k = 0; k < 1000; ++k)
    ASSERT_EQ(0, std::memcmp(s->neighbor_vert[k], r.neighbor_vert[k], 26 * sizeof(int))) << k;
  EXPECT_EQ("", grid_invariant_violation(&r));
  ASSERT_NE(nullptr, r.voxel_surf_RAS_t);
  // The voxel transformation must come back byte for byte.
  EXPECT_EQ(0, std::memcmp(s->voxel_surf_RAS_t, r.voxel_surf_RAS_t, sizeof(veskCoordTrans)));
  EXPECT_EQ(10, r.vol_dims[2]);
  EXPECT_FLOAT_EQ(0.005f, r.voxel_size[1]);
  // The caller's arrays are back in host order.
  EXPECT_EQ(0.005f, s->rr[1][0]);
  EXPECT_EQ(1.0f, s->nn[999][2]);
}

TEST(SourceSpaceWriter, HeaderTagsAndTheirConditions) {
  struct Case {
    const char* name;
    int type, id;
    const char* subject;
    std::vector<int> head;
  };
  const Case cases[] = {
      {"no id, empty subject", VESKV_SPACE_DISCRETE, -1, "", {VESK_SOURCE_TYPE}},
      {"id and subject",
       VESKV_SPACE_DISCRETE,
       7,
       "anna",
       {VESK_SOURCE_TYPE, VESK_SOURCE_ID, VESK_SUBJECT_NAME}},
      {"no type", -1, -1, nullptr, {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("h.vsk");
    // A 2 x 1 x 1 grid is given the case's type, id and subject and a head frame, then written
    // with all points.
    SourceSpace s{make_grid_space(2, 1, 1, 0.01f)};
    s->type = c.type;
    s->id = c.id;
    s->subject = kiv_strdup(c.subject);
    s->coord_frame = VESKV_COORD_HEAD;
    ASSERT_EQ(0, write(path, s.get(), 1)) << err_get_error();
    // The expected tags are the case's header tags followed by the ones every case shares. Type,
    // id and subject appear only for a type other than -1, an id other than -1 and a non-empty
    // subject.
    std::vector<int> body = c.head;
    // A discrete space gets no grid part, even with neighbour rows.
    for (int k : {VESK_COORD_FRAME, VESK_SOURCE_NPOINTS, VESK_SOURCE_POINTS, VESK_SOURCE_NORMALS,
                  VESK_SOURCE_SELECTION, VESK_SOURCE_NUSE})
      body.push_back(k);
    EXPECT_EQ(framed(body), tag_kinds(path));
    ReadBack rb = read_source_space_file(path);
    ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
    EXPECT_EQ(VESKV_COORD_HEAD, rb.spaces[0]->coord_frame);
    EXPECT_EQ(c.id, rb.spaces[0]->id);
    // Both a null subject and an empty one read back as null.
    EXPECT_STREQ(c.subject && *c.subject ? c.subject : nullptr, rb.spaces[0]->subject);
  }
}

TEST(SourceSpaceWriter, NothingInUse) {
  TempDir dir;
  const std::string path = dir.file("none.vsk");
  SourceSpace s{make_grid_space(3, 3, 3, 0.005f)};
  // nuse is kept in step with the cleared flags; the Failures test shows that a mismatch is
  // refused.
  std::fill(s->inuse, s->inuse + s->np, 0);
  s->nuse = 0;
  ASSERT_EQ(0, write(path, s.get(), 1));
  const auto kinds = tag_kinds(path);
  // When nothing is in use, the all-points file leaves out both the selection tag and the
  // use-count tag.
  EXPECT_EQ(kinds.end(), std::find(kinds.begin(), kinds.end(), VESK_SOURCE_SELECTION));
  EXPECT_EQ(kinds.end(), std::find(kinds.begin(), kinds.end(), VESK_SOURCE_NUSE));
  // The selected-only form has nothing to write: no file remains, not even
  // the one that was there before.
  ASSERT_EQ(-1, write(path, s.get(), 0));
  EXPECT_STREQ("No vertices in use. Cannot write active-only vertices from this source space",
               err_get_error());
  EXPECT_FALSE(file_exists(path));
}

TEST(SourceSpaceWriter, Failures) {
  TempDir dir;
  const std::string path = dir.file("f.vsk");
  {
    // A zero-point space is written over an existing file, to show that even a file that was there
    // before is removed.
    SourceSpace empty{kiv_new_source_space(0)};
    write_text(path, "old");
    EXPECT_EQ(-1, write(path, empty.get(), 1));
    EXPECT_STREQ("No points in the source space being saved", err_get_error());
    EXPECT_FALSE(file_exists(path));
  }
  {
    // The parent directory does not exist. The message is the path, then " : ", then the system's
    // error text.
    const std::string bad = dir.file("missing/f.vsk");
    SourceSpace s{make_grid_space(2, 2, 2, 0.005f)};
    EXPECT_EQ(-1, write(bad, s.get(), 1));
    EXPECT_EQ(bad + " : No such file or directory", err_get_error());
  }
  {
    // nuse that does not match the flags would make a file whose point
    // count disagrees with its matrices.
    SourceSpace s{make_grid_space(2, 2, 2, 0.005f)};
    // A use count that disagrees with the in-use flags is refused, and no file is left behind.
    s->nuse = 5;
    EXPECT_EQ(-1, write(path, s.get(), 0));
    EXPECT_FALSE(file_exists(path));
  }
}

// Where the neighbour entries of the 10 x 10 x 10 grid start in its file.
long neighbor_entries_at() {
  // The full 10 x 10 x 10 grid is written in all-points form. The result is the position of its
  // neighbour tag plus the tag's 16-byte header, or -1 when anything fails.
  TempDir dir;
  const std::string path = dir.file("grid.vsk");
  SourceSpace s{make_grid_space(10, 10, 10, 0.005f)};
  kivSourceSpace* spaces[1] = {s.get()};
  if (kiv_write_source_spaces(path.c_str(), spaces, 1, 1) != 0)
    return -1;
  for (const veskDirEntry& e : scan_tags(path))
    if (e.kind == VESK_SOURCE_NEIGHBORS)
      return e.pos + 16;
  return -1;
}

// A full disk is reported under the file's name wherever the write fails:
// in a tag of the tag layer, in the data of a matrix, or amid the neighbour
// entries, which go out in pieces.
TEST(SourceSpaceWriter, FailedWriteNamesTheFile) {
  struct Case {
    const char* where;
    // The room is the number of bytes the stream accepts before it reports a full disk.
    long room; // bytes the disk takes
  };
  const long entries_at = neighbor_entries_at();
  ASSERT_GT(entries_at, 0);
  // At 16 bytes the failure falls inside the first tag. At 200 it falls early in the 1000-point
  // matrix. At entries_at + 1000 it falls partway into the neighbour entries.
  const Case cases[] = {{"the file identifier's data", 16},
                        {"the points matrix", 200},
                        {"the neighbour entries", entries_at + 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    SourceSpace s{make_grid_space(10, 10, 10, 0.005f)};
    kivSourceSpace* spaces[1] = {s.get()};
    const OwnedFile full{stream_full_after(c.room)};
    ASSERT_TRUE(full);
    err_clear_error();
    // This uses the stream form: the stream belongs to the caller, so only the return value and
    // the message are checked.
    EXPECT_EQ(-1, kiv_write_source_spaces_stream(full.get(), "out.vsk", spaces, 1, 1));
    EXPECT_STREQ("out.vsk : No space left on device", err_get_error());
  }
  // Written by name, through a buffered stream: the file is removed.
  TempDir dir;
  const std::string path = dir.file("f.vsk");
  // The write runs in a child process whose file size limit is 5000, far below what this grid's
  // file needs. The child hands back the error message or "written".
  const std::string message = in_child_with_file_limit(5000, [&] {
    SourceSpace s{make_grid_space(10, 10, 10, 0.005f)};
    return write(path, s.get(), 1) == 0 ? std::string("written") : std::string(err_get_error());
  });
  EXPECT_EQ(path + " : File too large", message);
  EXPECT_FALSE(file_exists(path));
}

TEST(SourceSpaceWriter, NoSourceSpacesMakeAnEmptyBlock) {
  TempDir dir;
  const std::string path = dir.file("empty.vsk");
  err_clear_error();
  // With no source spaces and a null array, the write still succeeds: one empty block is written
  // between the header tags and the NOP.
  ASSERT_EQ(0, kiv_write_source_spaces(path.c_str(), nullptr, 0, 0));
  EXPECT_EQ((std::vector<int>{VESK_FILE_ID, VESK_DIR_POINTER, VESK_FREE_LIST, VESK_BLOCK_START,
                              VESK_BLOCK_END, VESK_NOP}),
            tag_kinds(path));
  // The directory follows the sequence and the pointer names it.
  const Bytes bytes = read_bytes(path);
  // Words in the file are big-endian; be_word_at reads one at a byte offset.
  const int dir_pos = be_word_at(bytes, 52);
  EXPECT_EQ(116 + 16, dir_pos);
  // The word at the directory position must be the kind of a directory tag.
  EXPECT_EQ(VESK_DIR, be_word_at(bytes, static_cast<std::size_t>(dir_pos)));
  ReadBack rb = read_source_space_file(path);
  EXPECT_EQ("", rb.error);
  EXPECT_TRUE(rb.spaces.empty());
}

TEST(SourceSpaceWriter, TrianglesNearestAndDistances) {
  TempDir dir;
  const std::string path = dir.file("tri.vsk");
  SourceSpace s{make_grid_space(3, 1, 1, 0.01f)};
  s->type = VESKV_SPACE_SURFACE;
  s->ntri = 1;
  // The single triangle uses 0-based vertices 0, 1 and 2.
  s->itris = kiv_imatrix(1, 3);
  s->itris[0][0] = 0;
  s->itris[0][1] = 1;
  s->itris[0][2] = 2;
  s->nearest = static_cast<kivNearest*>(std::calloc(3, sizeof(kivNearest)));
  // The entries are out of vertex order: vertex 2's entry is first, with distance 0.5. Sorted by
  // vertex, the nearest column reads 1, 1, 0.
  s->nearest[0] = {2, 0, 0.5f, nullptr};
  s->nearest[1] = {0, 1, 0.1f, nullptr};
  s->nearest[2] = {1, 1, 0.0f, nullptr};
  // Full symmetric distances; the file keeps the lower triangle.
  int c0[] = {0, 1, 2}, c1[] = {0, 1, 2}, c2[] = {0, 1, 2};
  float v0[] = {0, 1, 2}, v1[] = {1, 0, 3}, v2[] = {2, 3, 0};
  int nnz[] = {3, 3, 3};
  int* cols[] = {c0, c1, c2};
  float* vals[] = {v0, v1, v2};
  s->dist = kiv_create_sparse_rcs(3, 3, nnz, cols, vals);
  s->dist_limit = 0.04f;
  ASSERT_EQ(0, write(path, s.get(), 1)) << err_get_error();
  EXPECT_EQ(framed({VESK_SOURCE_TYPE, VESK_COORD_FRAME, VESK_SOURCE_NPOINTS, VESK_SOURCE_POINTS,
                    VESK_SOURCE_NORMALS, VESK_SOURCE_SELECTION, VESK_SOURCE_NUSE, VESK_SOURCE_NTRI,
                    VESK_SOURCE_TRIANGLES, VESK_SOURCE_NEAREST, VESK_SOURCE_NEAREST_DIST,
                    VESK_SOURCE_DIST, VESK_SOURCE_DIST_LIMIT}),
            tag_kinds(path));
  auto tris = first_tag(path, VESK_SOURCE_TRIANGLES);
  ASSERT_TRUE(tris);
  // The triangles are written 1-based, so 0 1 2 becomes 1 2 3.
  EXPECT_EQ((std::vector<int>{1, 2, 3, 3, 1, 2}), ints(tris.get(), 6)); // then columns, rows, 2
  // The caller's triangles stay 0-based after the write.
  EXPECT_EQ(0, s->itris[0][0]);
  // Written in vertex order; the record is left as it was.
  EXPECT_EQ(2, s->nearest[0].vert);
  EXPECT_EQ(0, s->nearest[1].vert);
  EXPECT_EQ(1, s->nearest[2].vert);
  auto nearest = first_tag(path, VESK_SOURCE_NEAREST);
  ASSERT_TRUE(nearest);
  // After sorting by vertex, vertices 0, 1 and 2 have nearest 1, 1 and 0.
  EXPECT_EQ((std::vector<int>{1, 1, 0}), ints(nearest.get(), 3));
  auto dist = first_tag(path, VESK_SOURCE_DIST);
  ASSERT_TRUE(dist);
  Owned<kivSparseMatrix, kiv_free_sparse> lower{vesk_get_float_sparse_matrix(dist.get())};
  ASSERT_TRUE(lower);
  // The 6 stored values are the 3 on the diagonal plus the 3 below it.
  EXPECT_EQ(6, lower->nz);

  ReadBack rb = read_source_space_file(path);
  ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
  const kivSourceSpace& r = *rb.spaces[0];
  ASSERT_EQ(1, r.ntri);
  EXPECT_EQ(2, r.itris[0][2]);
  ASSERT_NE(nullptr, r.nearest);
  // After reading back, index 2 holds vertex 2's entry, whose distance 0.5 came from the first
  // initializer.
  EXPECT_FLOAT_EQ(0.5f, r.nearest[2].dist);
  ASSERT_NE(nullptr, r.dist);
  // On reading, the lower triangle is expanded back into all 9 entries.
  EXPECT_EQ(9, r.dist->nz);
  EXPECT_FLOAT_EQ(0.04f, r.dist_limit);
}

TEST(SourceSpaceWriter, MriBlock) {
  struct Case {
    const char* name;
    int dims[3];
    bool dim_tags;
  };
  const Case cases[] = {{"with dimensions", {2, 2, 1}, true},
                        {"a zero dimension", {2, 0, 1}, false}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("mri.vsk");
    SourceSpace s{make_grid_space(2, 2, 2, 0.005f)};
    int cols[4][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}};
    float vals[4][2] = {{0.5f, 0.5f}, {1, 0}, {0.25f, 0.75f}, {0, 1}};
    int nnz[4] = {2, 2, 2, 2};
    int* colp[4] = {cols[0], cols[1], cols[2], cols[3]};
    float* valp[4] = {vals[0], vals[1], vals[2], vals[3]};
    // Four rows of two values each are stored, explicit zeros included, which makes 8 values.
    // data[5] is the third row's second value, 0.75.
    s->interpolator = kiv_create_sparse_rcs(4, 8, nnz, colp, valp);
    s->MRI_volume = kiv_strdup("T1.vxz");
    s->MRI_voxel_surf_RAS_t = transform(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, 0.001f, 0.1f);
    s->MRI_surf_RAS_RAS_t = transform(VESKV_COORD_MRI, VESKV_COORD_RAS, 1, 0.02f);
    std::copy(c.dims, c.dims + 3, s->MRI_vol_dims);
    ASSERT_EQ(0, write(path, s.get(), 1)) << err_get_error();
    // The MRI part is a nested block placed after the grid tags. It holds the two transformations,
    // the volume name and the interpolator, then the dimensions when they are written.
    std::vector<int> mri = {VESK_BLOCK_START, VESK_COORD_TRANS, VESK_COORD_TRANS,
                            VESK_MRI_VOLUME_NAME, VESK_SOURCE_INTERPOLATOR};
    if (c.dim_tags)
      mri.insert(mri.end(), {VESK_MRI_WIDTH, VESK_MRI_HEIGHT, VESK_MRI_DEPTH});
    mri.push_back(VESK_BLOCK_END);
    std::vector<int> body = {VESK_SOURCE_TYPE,   VESK_COORD_FRAME,       VESK_SOURCE_NPOINTS,
                             VESK_SOURCE_POINTS, VESK_SOURCE_NORMALS,    VESK_SOURCE_SELECTION,
                             VESK_SOURCE_NUSE,   VESK_SOURCE_NNEIGHBORS, VESK_SOURCE_NEIGHBORS,
                             VESK_COORD_TRANS,   VESK_SOURCE_VOXEL_DIMS};
    body.insert(body.end(), mri.begin(), mri.end());
    EXPECT_EQ(framed(body), tag_kinds(path));

    ReadBack rb = read_source_space_file(path);
    ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
    const kivSourceSpace& r = *rb.spaces[0];
    EXPECT_STREQ("T1.vxz", r.MRI_volume);
    ASSERT_TRUE(r.MRI_voxel_surf_RAS_t && r.MRI_surf_RAS_RAS_t && r.interpolator);
    EXPECT_EQ(0,
              std::memcmp(s->MRI_voxel_surf_RAS_t, r.MRI_voxel_surf_RAS_t, sizeof(veskCoordTrans)));
    EXPECT_EQ(0, std::memcmp(s->MRI_surf_RAS_RAS_t, r.MRI_surf_RAS_RAS_t, sizeof(veskCoordTrans)));
    EXPECT_EQ(8, r.interpolator->n);
    EXPECT_EQ(8, r.interpolator->nz);
    EXPECT_FLOAT_EQ(0.75f, r.interpolator->data[5]);
    EXPECT_EQ(c.dim_tags ? 2 : 0, r.MRI_vol_dims[0]);
    EXPECT_EQ(c.dim_tags ? 1 : 0, r.MRI_vol_dims[2]);
  }
}

TEST(SourceSpaceWriter, InterpolatorRefusedInSelectedOnlyForm) {
  TempDir dir;
  const std::string path = dir.file("i.vsk");
  SourceSpace s{make_grid_space(2, 1, 1, 0.005f)};
  int cols[] = {0, 1};
  int nnz[] = {2};
  int* colp[] = {cols};
  s->interpolator = kiv_create_sparse_rcs(1, 2, nnz, colp, nullptr);
  s->MRI_volume = kiv_strdup("T1.vxm");
  // An interpolator in the selected-only form makes the write fail, and no file is left.
  EXPECT_EQ(-1, write(path, s.get(), 0));
  EXPECT_STREQ("Cannot write the interpolator for selection yet", err_get_error());
  EXPECT_FALSE(file_exists(path));
}

// The surface RAS -> MNI transformation describes the frame, so both forms
// keep it, after every other tag of the block (a reader that takes the
// tags in order meets the older ones where it always did). A grid
// transformation beside it is still found by its frames.
TEST(SourceSpaceWriter, MniTransformLastInBothForms) {
  TempDir dir;
  for (const int write_all : {0, 1}) {
    SCOPED_TRACE(write_all ? "all points" : "selected only");
    const std::string path = dir.file("mni.vsk");
    // In this 2 x 2 x 2 grid only points 0 and 3 are in use.
    SourceSpace s{make_grid_space(2, 2, 2, 0.005f, {0, 3})};
    s->MRI_RAS_MNI_tal_t = transform(VESKV_COORD_MRI, VESKV_COORD_MNI_TAL, 1.1f, 0.01f);
    ASSERT_EQ(0, write(path, s.get(), write_all)) << err_get_error();
    std::vector<int> body = {VESK_SOURCE_TYPE, VESK_COORD_FRAME, VESK_SOURCE_NPOINTS,
                             VESK_SOURCE_POINTS, VESK_SOURCE_NORMALS};
    if (write_all)
      body.insert(body.end(), {VESK_SOURCE_SELECTION, VESK_SOURCE_NUSE});
    body.insert(body.end(), {VESK_SOURCE_NNEIGHBORS, VESK_SOURCE_NEIGHBORS});
    if (write_all)
      body.insert(body.end(), {VESK_COORD_TRANS, VESK_SOURCE_VOXEL_DIMS});
    // The MNI transformation is the final tag in both forms. In the all-points form it follows the
    // grid transformation and the voxel dimensions.
    body.push_back(VESK_COORD_TRANS);
    EXPECT_EQ(framed(body), tag_kinds(path));

    ReadBack rb = read_source_space_file(path);
    ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
    const kivSourceSpace& r = *rb.spaces[0];
    ASSERT_TRUE(r.MRI_RAS_MNI_tal_t);
    EXPECT_EQ(0, std::memcmp(s->MRI_RAS_MNI_tal_t, r.MRI_RAS_MNI_tal_t, sizeof(veskCoordTrans)));
    // Only the all-points form carries the voxel transformation.
    EXPECT_EQ(write_all != 0, r.voxel_surf_RAS_t != nullptr);
    if (write_all)
      EXPECT_EQ(0, std::memcmp(s->voxel_surf_RAS_t, r.voxel_surf_RAS_t, sizeof(veskCoordTrans)));
  }
}
