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
  s->nneighbor_vert = static_cast<int*>(std::malloc(3 * sizeof(int)));
  const int counts[3] = {2, 0, 3};
  std::copy(counts, counts + 3, s->nneighbor_vert);
  ASSERT_EQ(0, kiv_alloc_neighbor_rows(s, 5));
  EXPECT_EQ(s->neighbor_block, s->neighbor_vert[0]);
  EXPECT_EQ(s->neighbor_block + 2, s->neighbor_vert[2]);
  kiv_free_source_space(s); // the rows go with the block, not one by one
}

} // namespace
