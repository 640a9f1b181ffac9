// The surface and source-space record.
#include "kiv/space/source_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

TEST(SourceSpace, NewRecordDefaults) {
  kivSourceSpace* s = kiv_new_source_space(4);
  EXPECT_EQ(1, s->type);
  EXPECT_EQ(-1, s->id);
  EXPECT_EQ(5, s->coord_frame);
  EXPECT_EQ(-1.0f, s->dist_limit);
  EXPECT_EQ(4, s->np);
  EXPECT_EQ(0, s->nuse);
  ASSERT_NE(nullptr, s->rr);
  ASSERT_NE(nullptr, s->nn);
  ASSERT_NE(nullptr, s->inuse);
  ASSERT_NE(nullptr, s->vertno);
  EXPECT_EQ(nullptr, s->neighbor_vert);
  EXPECT_EQ(nullptr, s->voxel_surf_RAS_t);
  kiv_free_source_space(s);
}

TEST(SourceSpace, EmptyRecordHasNoPointArrays) {
  kivSourceSpace* s = kiv_new_source_space(0);
  EXPECT_EQ(nullptr, s->rr);
  EXPECT_EQ(nullptr, s->nn);
  EXPECT_EQ(nullptr, s->inuse);
  EXPECT_EQ(nullptr, s->vertno);
  kiv_free_source_space(s);
  kiv_free_source_space(nullptr);
}

int released = 0;
void count_release(void* p) {
  ++released;
  std::free(p);
}

TEST(SourceSpace, UserDataReleasedOnlyWithItsFunction) {
  int untouched = 7;
  kivSourceSpace* s = kiv_new_source_space(1);
  s->user_data = &untouched; // no release function: must not be freed
  kiv_free_source_space(s);
  EXPECT_EQ(7, untouched);

  released = 0;
  s = kiv_new_source_space(1);
  s->user_data = std::malloc(8);
  s->user_data_free = count_release;
  kiv_free_source_space(s);
  EXPECT_EQ(1, released);
}

TEST(SourceSpace, OwnedRowsAndPatchesAreReleased) {
  kivSourceSpace* s = kiv_new_source_space(2);
  s->neighbor_vert = static_cast<int**>(std::calloc(2, sizeof(int*)));
  s->nneighbor_vert = static_cast<int*>(std::calloc(2, sizeof(int)));
  s->neighbor_vert[0] = static_cast<int*>(std::calloc(26, sizeof(int)));
  s->vert_dist = static_cast<float**>(std::calloc(2, sizeof(float*)));
  s->vert_dist[1] = static_cast<float*>(std::calloc(3, sizeof(float)));
  s->patches = static_cast<kivPatchInfo**>(std::calloc(1, sizeof(kivPatchInfo*)));
  s->npatch = 1;
  s->patches[0] = kiv_new_patch();
  s->patches[0]->memb_vert = static_cast<int*>(std::calloc(3, sizeof(int)));
  s->itris = kiv_imatrix(1, 3);
  s->ntri = 1;
  s->subject = static_cast<char*>(std::calloc(4, 1));
  s->vol_geom = kiv_new_vol_geom();
  // The rows inside the lists and the patch's members go with the lists:
  // the sanitizer run's leak check sees any left behind, and a second
  // release of one ends that run.
  kiv_free_source_space(s);
}

// Rows placed in one block are released with the block, not one by one.
TEST(SourceSpace, NeighborRowsInOneBlockAreReleasedWithIt) {
  kivSourceSpace* s = kiv_new_source_space(3);
  const int counts[3] = {2, 0, 3};
  ASSERT_EQ(0, kiv_alloc_neighbor_rows(s, KIV_NEIGHBORS_COUNTED, counts));
  EXPECT_EQ(s->neighbor_block, s->neighbor_vert[0]);
  EXPECT_EQ(s->neighbor_block + 2, s->neighbor_vert[2]);
  kiv_free_source_space(s); // the rows go with the block, not one by one
}

// A grid's points out of use share one row of empty slots at the block's
// start; each point in use has a row of its own after it.
TEST(SourceSpace, GridPointsOutOfUseShareOneEmptyRow) {
  kivSourceSpace* s = kiv_new_source_space(3);
  const int inuse[3] = {1, 0, 1};
  std::copy(inuse, inuse + 3, s->inuse);
  ASSERT_EQ(0, kiv_alloc_neighbor_rows(s, KIV_NEIGHBORS_GRID, nullptr));
  EXPECT_EQ(s->neighbor_block, s->neighbor_vert[1]);
  EXPECT_EQ(s->neighbor_block + kGridNeighbors, s->neighbor_vert[0]);
  EXPECT_EQ(s->neighbor_block + 2 * kGridNeighbors, s->neighbor_vert[2]);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(kGridNeighbors, s->nneighbor_vert[k]);
  EXPECT_TRUE(std::all_of(s->neighbor_vert[1], s->neighbor_vert[1] + kGridNeighbors,
                          [](int v) { return v == -1; }));
  kiv_free_source_space(s);
}

} // namespace
