// Reading source-space files that the writer would not produce: defaults,
// older tag kinds, transformations in any order, nested blocks, and damage.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/num/sparse.h"
#include "kiv/num/transforms.h"
#include "kiv/space/source_space_file.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "vesk/vesk.h"

using namespace testing_support;

namespace {

using Writer = std::function<void(std::FILE*)>;

// A file whose VESKB_KIV block holds what `body` writes (no directory).
void compose(const std::string& path, const Writer& body) {
  // An ASSERT inside this void helper ends only the helper, so the read that follows then reports
  // the damage.
  OwnedFile out{std::fopen(path.c_str(), "w+b")};
  ASSERT_TRUE(out);
  ASSERT_GE(vesk_start_file(out.get()), 0);
  vesk_start_block(out.get(), VESKB_KIV);
  body(out.get());
  vesk_end_block(out.get(), VESKB_KIV);
  ASSERT_GE(vesk_end_file(out.get()), 0);
}

// v is taken by value so its buffer lives while the tag points at it; the size is four bytes per
// value, and an empty vector gives a tag of size 0.
void ints(std::FILE* out, int kind, std::vector<int> v) {
  veskTag tag{kind, VESKT_INT, static_cast<vesk_int_t>(4 * v.size()), 0, v.data()};
  vesk_write_tag(out, &tag);
}

// Points (i, 0, 0) cm with normals along z.
void points(std::FILE* out, int n, int rows_written = -1) {
  Owned<float*, kiv_free_cmatrix> rr{kiv_cmatrix(n, 3)};
  Owned<float*, kiv_free_cmatrix> nn{kiv_cmatrix(n, 3)};
  for (int k = 0; k < n; ++k)
    for (int c = 0; c < 3; ++c) {
      // Point k sits at 0.01 k along x, so point 3 reads back as 0.03.
      rr.get()[k][c] = c == 0 ? 0.01f * static_cast<float>(k) : 0.0f;
      nn.get()[k][c] = c == 2 ? 1.0f : 0.0f;
    }
  vesk_write_int_tag(out, VESK_SOURCE_NPOINTS, n);
  // A rows_written below n writes a short points matrix while NPOINTS still says n, which the
  // refusal test uses.
  vesk_write_float_matrix(out, VESK_SOURCE_POINTS, rr.get(), rows_written < 0 ? n : rows_written,
                          3);
  vesk_write_float_matrix(out, VESK_SOURCE_NORMALS, nn.get(), n, 3);
}

// The type precedes the points and any extra tags follow them, all inside one source-space block.
void space(std::FILE* out, int type, int n, const Writer& more = {}) {
  vesk_start_block(out, VESKB_SOURCE_SPACE);
  vesk_write_int_tag(out, VESK_SOURCE_TYPE, type);
  points(out, n);
  if (more)
    more(out);
  vesk_end_block(out, VESKB_SOURCE_SPACE);
}

// Writes one transformation tag from `from` to `to`, with a diagonal scale rotation and a fixed
// move.
void trans(std::FILE* out, int from, int to, float scale) {
  const float rot[3][3] = {{scale, 0, 0}, {0, scale, 0}, {0, 0, scale}};
  const float move[3] = {0.01f, 0.02f, 0.03f};
  Malloced<veskCoordTrans> t{vesk_make_transform2(from, to, rot, move)};
  vesk_write_coord_trans(out, t.get());
}

// A one-row interpolator over two grid points.
void small_interpolator(std::FILE* out) {
  // Columns 1 then 0 with weights 0.5, giving two nonzeros over 2 columns to match a 2-point
  // space.
  int cols[] = {1, 0};
  float vals[] = {0.5f, 0.5f};
  int nnz[] = {2};
  int* colp[] = {cols};
  float* valp[] = {vals};
  Owned<kivSparseMatrix, kiv_free_sparse> m{kiv_create_sparse_rcs(1, 2, nnz, colp, valp)};
  vesk_write_float_sparse_matrix(out, VESK_SOURCE_INTERPOLATOR, m.get());
}

// The table of a labelled grid: numbers, names (one string) and colours
// (rows of `width` values, each row j holding j + 1).
void label_table(std::FILE* out, std::vector<int> ids, const char* names, int width = 4,
                 int value = 1) {
  // The names can be left out by passing null; the colours are always written.
  ints(out, VESK_SOURCE_LABEL_IDS, ids);
  if (names)
    vesk_write_string_tag(out, VESK_SOURCE_LABEL_NAMES, names);
  const int n = static_cast<int>(ids.size());
  Owned<int*, kiv_free_icmatrix> colors{kiv_imatrix(n, width)};
  for (int j = 0; j < n; ++j)
    for (int c = 0; c < width; ++c)
      colors.get()[j][c] = value * (j + 1);
  vesk_write_int_matrix(out, VESK_SOURCE_LABEL_COLORS, colors.get(), n, width);
}

// Writes the file, then reads it through the shared support reader, which carries either the
// spaces or the error text.
ReadBack read(const std::string& path, const Writer& body) {
  compose(path, body);
  return read_source_space_file(path);
}

} // namespace

// No NUSE tag is written, so the selection comes from the type alone; with four points, a volume
// lists vertno 0 ... 3.
TEST(SourceSpaceReader, SelectionDefaults) {
  struct Case {
    const char* name;
    int type;
    int nuse;
  };
  const Case cases[] = {{"volume: all in use", VESKV_SPACE_VOLUME, 4},
                        {"discrete: none in use", VESKV_SPACE_DISCRETE, 0},
                        {"surface: none in use", VESKV_SPACE_SURFACE, 0}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadBack rb = read(dir.file("d.vsk"), [&](std::FILE* out) { space(out, c.type, 4); });
    ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
    const kivSourceSpace& s = *rb.spaces[0];
    EXPECT_EQ(c.type, s.type);
    EXPECT_EQ(VESKV_COORD_MRI, s.coord_frame);
    EXPECT_EQ(-1, s.id);
    EXPECT_EQ(c.nuse, s.nuse);
    for (int k = 0; k < c.nuse; ++k)
      EXPECT_EQ(k, s.vertno[k]);
    EXPECT_FLOAT_EQ(0.03f, s.rr[3][0]);
  }
}

TEST(SourceSpaceReader, SelectionListsThePointsInUse) {
  TempDir dir;
  // The count follows the flags in the file: the reader finds tags by kind, not by position.
  ReadBack rb = read(dir.file("s.vsk"), [](std::FILE* out) {
    space(out, VESKV_SPACE_DISCRETE, 4, [](std::FILE* o) {
      ints(o, VESK_SOURCE_SELECTION, {0, 1, 0, 1});
      vesk_write_int_tag(o, VESK_SOURCE_NUSE, 2);
    });
  });
  ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
  EXPECT_EQ(2, rb.spaces[0]->nuse);
  EXPECT_EQ(1, rb.spaces[0]->vertno[0]);
  EXPECT_EQ(3, rb.spaces[0]->vertno[1]);
}

TEST(SourceSpaceReader, BemTriangleTagsAreAccepted) {
  TempDir dir;
  // Only the surface kinds are written, so they are used; the file triangle (3, 1, 2) reads back
  // as (2, 0, 1).
  ReadBack rb = read(dir.file("t.vsk"), [](std::FILE* out) {
    space(out, VESKV_SPACE_SURFACE, 3, [](std::FILE* o) {
      Owned<int*, kiv_free_icmatrix> tris{kiv_imatrix(1, 3)};
      tris.get()[0][0] = 3;
      tris.get()[0][1] = 1;
      tris.get()[0][2] = 2;
      vesk_write_int_tag(o, VESK_SURF_NTRI, 1);
      vesk_write_int_matrix(o, VESK_SURF_TRIANGLES, tris.get(), 1, 3);
    });
  });
  ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
  ASSERT_EQ(1, rb.spaces[0]->ntri);
  EXPECT_EQ(2, rb.spaces[0]->itris[0][0]);
  EXPECT_EQ(0, rb.spaces[0]->itris[0][1]);
}

TEST(SourceSpaceReader, TransformationsAreFoundByTheirFrames) {
  TempDir dir;
  // The head-to-MRI transformation joins other frames and is passed over; the MRI-to-voxel one
  // with scale 200 is turned around; the MRI block holds its own two.
  ReadBack rb = read(dir.file("x.vsk"), [](std::FILE* out) {
    space(out, VESKV_SPACE_VOLUME, 2, [](std::FILE* o) {
      trans(o, VESKV_COORD_HEAD, VESKV_COORD_MRI, 1);        // not the grid's
      trans(o, VESKV_COORD_MRI, VESKV_COORD_MRI_VOXEL, 200); // stored the other way round
      vesk_start_block(o, VESKB_MRI_VOLUME);
      trans(o, VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, 0.001f);
      trans(o, VESKV_COORD_MRI, VESKV_COORD_RAS, 1);
      vesk_write_string_tag(o, VESK_MRI_VOLUME_NAME, "brain.vxm");
      vesk_end_block(o, VESKB_MRI_VOLUME);
    });
  });
  ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
  const kivSourceSpace& s = *rb.spaces[0];
  ASSERT_TRUE(s.voxel_surf_RAS_t && s.MRI_voxel_surf_RAS_t && s.MRI_surf_RAS_RAS_t);
  EXPECT_EQ(VESKV_COORD_MRI_VOXEL, s.voxel_surf_RAS_t->from);
  EXPECT_EQ(VESKV_COORD_MRI, s.voxel_surf_RAS_t->to);
  // Turning around the scale of 200 gives 1/200 = 0.005, which is also each axis length of the
  // grid.
  EXPECT_NEAR(0.005f, s.voxel_surf_RAS_t->rot[0][0], 1e-7f);
  EXPECT_NEAR(0.005f, s.voxel_size[2], 1e-7f);
  EXPECT_FLOAT_EQ(0.001f, s.MRI_voxel_surf_RAS_t->rot[1][1]);
  EXPECT_EQ(VESKV_COORD_RAS, s.MRI_surf_RAS_RAS_t->to);
  EXPECT_STREQ("brain.vxm", s.MRI_volume);
}

TEST(SourceSpaceReader, MriFileNameInTheSourceSpaceBlock) {
  TempDir dir;
  // The older layout: both the MRI name and the interpolator sit directly in the source-space
  // block.
  ReadBack rb = read(dir.file("m.vsk"), [](std::FILE* out) {
    space(out, VESKV_SPACE_VOLUME, 2, [](std::FILE* o) {
      vesk_write_string_tag(o, VESK_SOURCE_MRI_FILE, "old.vxm");
      small_interpolator(o);
    });
  });
  ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
  EXPECT_STREQ("old.vxm", rb.spaces[0]->MRI_volume);
  ASSERT_NE(nullptr, rb.spaces[0]->interpolator);
  EXPECT_EQ(2, rb.spaces[0]->interpolator->nz);
}

// What a picture needs of a file made with an MRI is everything but the
// interpolator, which is by far its largest part.
TEST(SourceSpaceReader, InterpolatorCanBeLeftOut) {
  const Writer in_mri_block = [&](std::FILE* o) {
    vesk_start_block(o, VESKB_MRI_VOLUME);
    trans(o, VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, 0.001f);
    vesk_write_string_tag(o, VESK_MRI_VOLUME_NAME, "brain.vxm");
    small_interpolator(o);
    vesk_write_int_tag(o, VESK_MRI_WIDTH, 4);
    vesk_write_int_tag(o, VESK_MRI_HEIGHT, 5);
    vesk_write_int_tag(o, VESK_MRI_DEPTH, 6);
    vesk_end_block(o, VESKB_MRI_VOLUME);
  };
  const Writer in_space_block = [&](std::FILE* o) {
    vesk_write_string_tag(o, VESK_SOURCE_MRI_FILE, "brain.vxm");
    small_interpolator(o);
  };
  // The skipping read must leave out the interpolator in both layouts yet keep the name; a full
  // read of the same file still finds it.
  for (const bool block : {true, false}) {
    SCOPED_TRACE(block ? "MRI block" : "source-space block");
    const Writer& layout = block ? in_mri_block : in_space_block;
    TempDir dir;
    const std::string path = dir.file("i.vsk");
    compose(path, [&](std::FILE* out) { space(out, VESKV_SPACE_VOLUME, 2, layout); });
    kivSourceSpace** spaces = nullptr;
    int n = 0;
    ASSERT_EQ(0,
              kiv_read_source_spaces_part(path.c_str(), &spaces, &n, KIV_READ_SKIP_INTERPOLATOR));
    ASSERT_EQ(1, n);
    EXPECT_EQ(nullptr, spaces[0]->interpolator);
    EXPECT_STREQ("brain.vxm", spaces[0]->MRI_volume);
    // Only the MRI-block layout writes a depth; the other leaves it at 0.
    EXPECT_EQ(block ? 6 : 0, spaces[0]->MRI_vol_dims[2]);
    kiv_free_source_spaces(spaces, n);
    ReadBack whole = read_source_space_file(path);
    ASSERT_EQ(1u, whole.spaces.size()) << whole.error;
    ASSERT_NE(nullptr, whole.spaces[0]->interpolator);
    EXPECT_EQ(2, whole.spaces[0]->interpolator->nz);
  }
}

TEST(SourceSpaceReader, EverySourceSpaceBlockAnywhere) {
  TempDir dir;
  // One space at top level and one nested inside a measurement block; both are returned, in file
  // order.
  ReadBack rb = read(dir.file("n.vsk"), [](std::FILE* out) {
    space(out, VESKV_SPACE_DISCRETE, 2);
    vesk_start_block(out, VESKB_MEAS);
    space(out, VESKV_SPACE_VOLUME, 5);
    vesk_end_block(out, VESKB_MEAS);
  });
  ASSERT_EQ(2u, rb.spaces.size()) << rb.error;
  EXPECT_EQ(2, rb.spaces[0]->np);
  EXPECT_EQ(5, rb.spaces[1]->np);
}

TEST(SourceSpaceReader, EmptyNeighbourLists) {
  // Every count 0 and an entries tag without data: nothing may be copied
  // from the absent data (checked under UBSan).
  TempDir dir;
  ReadBack rb = read(dir.file("s.vsk"), [](std::FILE* out) {
    space(out, VESKV_SPACE_VOLUME, 3, [](std::FILE* o) {
      ints(o, VESK_SOURCE_NNEIGHBORS, {0, 0, 0});
      ints(o, VESK_SOURCE_NEIGHBORS, {});
    });
  });
  // A present but empty neighbour list still produces the count rows, each 0.
  ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
  ASSERT_TRUE(rb.spaces[0]->nneighbor_vert);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(0, rb.spaces[0]->nneighbor_vert[k]);
  }
}

// Each body must make the whole read fail with no spaces and exactly the given message; the same
// path is rewritten for every case.
TEST(SourceSpaceReader, Refusals) {
  struct Case {
    const char* name;
    Writer body;
    std::string err;
  };
  // Builds a two-point volume carrying the given neighbour counts and entries.
  const auto volume_with = [](std::vector<int> counts, std::vector<int> entries) {
    return [=](std::FILE* out) {
      space(out, VESKV_SPACE_VOLUME, 2, [&](std::FILE* o) {
        ints(o, VESK_SOURCE_NNEIGHBORS, counts);
        ints(o, VESK_SOURCE_NEIGHBORS, entries);
      });
    };
  };
  // An empty label list omits the labels tag, and an empty writer omits the table.
  const auto labelled = [](std::vector<int> labels, const Writer& table) {
    return [=](std::FILE* out) {
      space(out, VESKV_SPACE_VOLUME, 2, [&](std::FILE* o) {
        if (!labels.empty())
          ints(o, VESK_SOURCE_LABELS, labels);
        if (table)
          table(o);
      });
    };
  };
  const std::string bad_labels = "Inconsistent label data in the source space file: ";
  const Case cases[] = {
      {"labels for fewer points", labelled({3}, {}), bad_labels + "not one label per point."},
      {"a label the table lacks", labelled({0, 5}, [](std::FILE* o) { label_table(o, {3}, "a"); }),
       bad_labels + "a point has a label that the table does not hold."},
      {"fewer names than labels",
       labelled({3, 5},
                [](std::FILE* o) {
                  // Two numbers but one name with no newline, so the names run out before the
                  // second label.
                  label_table(o, {3, 5}, "a");
                }),
       bad_labels + "fewer label names than labels."},
      {"more names than labels",
       labelled({3, 3}, [](std::FILE* o) { label_table(o, {3}, "a\nb"); }),
       bad_labels + "more label names than labels."},
      {"colours of 3 values", labelled({3, 0}, [](std::FILE* o) { label_table(o, {3}, "a", 3); }),
       bad_labels + "the label colours are not one row of 4 per label."},
      {"a colour past 255",
       labelled({3, 0}, [](std::FILE* o) { label_table(o, {3}, "a", 4, 300); }),
       bad_labels + "a label colour is outside 0 ... 255."},
      {"a number twice",
       labelled({3, 0},
                [](std::FILE* o) {
                  // The repeated number is caught while the numbers are read, before the two names
                  // are looked at.
                  label_table(o, {3, 3}, "a\nb");
                }),
       bad_labels + "a label number is given twice."},
      {"a table without labels", labelled({}, [](std::FILE* o) { label_table(o, {3}, "a"); }),
       bad_labels + "a label table without labels."},
      {"names without numbers",
       labelled({3, 0},
                [](std::FILE* o) { vesk_write_string_tag(o, VESK_SOURCE_LABEL_NAMES, "a"); }),
       bad_labels + "label names or colours without their numbers."},
      {"counts for fewer points", volume_with({1}, {1}), "Inconsistent neighborhood data in file."},
      {"more entries than counted", volume_with({1, 1}, {1, 0, -1}),
       "Inconsistent neighborhood data in file."},
      {"a neighbour outside the points", volume_with({1, 1}, {1, 2}),
       "Inconsistent neighborhood data in file."},
      {"no points tag",
       [](std::FILE* out) {
         // Only a type is written, so the first required tag, the point count, is missing.
         vesk_start_block(out, VESKB_SOURCE_SPACE);
         vesk_write_int_tag(out, VESK_SOURCE_TYPE, 2);
         vesk_end_block(out, VESKB_SOURCE_SPACE);
       },
       "Desired tag (" + std::string(vesk_get_tag_explanation(VESK_SOURCE_NPOINTS)) +
           " [3512]) not found"},
      {"fewer point rows than points",
       [](std::FILE* out) {
         // Two point rows are written against a count of three.
         vesk_start_block(out, VESKB_SOURCE_SPACE);
         points(out, 3, 2);
         vesk_end_block(out, VESKB_SOURCE_SPACE);
       },
       "Matrix in tag 3510 of a source space should be 3 x 3."},
      {"selection count disagrees",
       [](std::FILE* out) {
         // Two flags are set against a stored count of 1.
         space(out, VESKV_SPACE_DISCRETE, 2, [](std::FILE* o) {
           ints(o, VESK_SOURCE_SELECTION, {1, 1});
           vesk_write_int_tag(o, VESK_SOURCE_NUSE, 1);
         });
       },
       "Inconsistent selection data in file."},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadBack rb = read(dir.file("r.vsk"), c.body);
    EXPECT_TRUE(rb.spaces.empty());
    EXPECT_EQ(c.err, rb.error);
  }
}

TEST(SourceSpaceReader, LabelsAndTheirTable) {
  TempDir dir;
  ReadBack rb = read(dir.file("l.vsk"), [](std::FILE* out) {
    space(out, VESKV_SPACE_VOLUME, 3, [](std::FILE* o) {
      ints(o, VESK_SOURCE_LABELS, {5, 0, 3});
      // The colour rows hold 1 and 2, so label 5, the second row, reads back alpha 2.
      label_table(o, {3, 5}, "Left-Thing\nRight");
    });
  });
  ASSERT_EQ(1u, rb.spaces.size()) << rb.error;
  const kivSourceSpace& s = *rb.spaces[0];
  ASSERT_TRUE(s.labels);
  EXPECT_EQ(std::vector<int>({5, 0, 3}), std::vector<int>(s.labels, s.labels + 3));
  ASSERT_EQ(2, s.nlabel);
  EXPECT_EQ(3, s.label_table[0].id);
  EXPECT_STREQ("Left-Thing", s.label_table[0].name);
  EXPECT_STREQ("Right", s.label_table[1].name);
  EXPECT_EQ(2, s.label_table[1].rgba[3]);
}

TEST(SourceSpaceReader, NotATaggedFile) {
  TempDir dir;
  const std::string path = dir.file("text.vsk");
  write_text(path, "hello");
  // The text file fails when it is opened, before any block is looked for.
  EXPECT_EQ("File " + path + " does not start properly!", read_source_space_file(path).error);
}
