// Deep copies of source-space records.
#include "kiv/space/source_space_copy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kiv/misc.h"
#include "kiv/num/sparse.h"

namespace {

// Builds a transform with identity rotation and the same shift on all three axes; the inverse
// moves back by the same amount, and calloc leaves the off-diagonal rotation entries at zero.
veskCoordTrans* transform(int from, int to, float shift) {
  auto* t = static_cast<veskCoordTrans*>(std::calloc(1, sizeof(veskCoordTrans)));
  t->from = from;
  t->to = to;
  for (int i = 0; i < 3; ++i) {
    t->rot[i][i] = t->invrot[i][i] = 1;
    t->move[i] = shift;
    t->invmove[i] = -shift;
  }
  return t;
}

// A grid of three points, the middle one out of use (its neighbour row the
// shared one), with labels, a label table, an MNI transform, an
// interpolator, triangles and a nearest-point table.
kivSourceSpace* sample() {
  kivSourceSpace* s = kiv_new_source_space(3);
  s->type = VESKV_SPACE_VOLUME;
  s->subject = kiv_strdup("subj");
  for (int k = 0; k < 3; ++k) {
    s->rr[k][0] = static_cast<float>(k);
    s->nn[k][2] = 1;
    // The in-use flags are set before the neighbour rows are made, because the grid layout depends
    // on them.
    s->inuse[k] = k != 1;
  }
  s->nuse = 2;
  s->vertno[0] = 0;
  s->vertno[1] = 2;
  // With point 1 out of use, its row is the shared row of -1 slots at the block's start, and
  // points 0 and 2 get rows of their own after it.
  kiv_alloc_neighbor_rows(s, KIV_NEIGHBORS_GRID, nullptr);
  s->neighbor_vert[0][1] = 2;
  s->neighbor_vert[2][3] = 0;
  s->itris = kiv_imatrix(1, 3);
  s->ntri = 1;
  for (int j = 0; j < 3; ++j)
    s->itris[0][j] = j;
  s->tris = static_cast<kivTriangle*>(std::calloc(1, sizeof(kivTriangle)));
  // These point into itris and rr, so a copy has to redirect them into its own arrays; calloc
  // leaves r2 null, and the copy must keep it null.
  s->tris[0].vert = s->itris[0];
  s->tris[0].r1 = s->rr[0];
  s->tris[0].r3 = s->rr[2];
  s->patches = static_cast<kivPatchInfo**>(std::calloc(1, sizeof(kivPatchInfo*)));
  s->npatch = 1;
  s->patches[0] = kiv_new_patch();
  s->patches[0]->nmemb = 2;
  s->patches[0]->memb_vert = static_cast<int*>(std::calloc(2, sizeof(int)));
  s->nearest = static_cast<kivNearest*>(std::calloc(3, sizeof(kivNearest)));
  // This entry points at patch 0, so the copy's entry must point at the copy's own patch.
  s->nearest[1] = {1, 2, 0.5f, s->patches[0]};
  s->voxel_surf_RAS_t = transform(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, 1);
  s->vol_dims[0] = 3;
  s->vol_dims[1] = s->vol_dims[2] = 1;
  s->interpolator = kiv_alloc_sparse(VESKT_CODING_RCS, 2, 3, 1);
  s->interpolator->data[0] = 0.25f;
  s->interpolator->inds[0] = 2;
  s->interpolator->ptrs[0] = 0;
  // Row pointers 0, 1, 1 give row 0 the one stored entry (0.25 in column 2) and leave row 1 empty.
  s->interpolator->ptrs[1] = s->interpolator->ptrs[2] = 1;
  s->MRI_volume = kiv_strdup("t1.nii");
  s->labels = static_cast<int*>(std::calloc(3, sizeof(int)));
  s->labels[2] = 17;
  s->nlabel = 1;
  s->label_table = static_cast<kivLabel*>(std::calloc(1, sizeof(kivLabel)));
  // Id 17 matches labels[2], so the label table describes a label that is actually used.
  s->label_table[0] = {17, kiv_strdup("Left-Hippocampus"), {220, 216, 20, 0}};
  s->MRI_RAS_MNI_tal_t = transform(VESKV_COORD_MRI, VESKV_COORD_MNI_TAL, 2);
  return s;
}

TEST(CopySourceSpace, EveryFieldIsCopiedIntoStorageOfItsOwn) {
  kivSourceSpace* s = sample();
  kivSourceSpace* c = kiv_copy_source_space(s);
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("subj", c->subject);
  EXPECT_NE(s->subject, c->subject);
  EXPECT_NE(s->rr, c->rr);
  EXPECT_EQ(2.0f, c->rr[2][0]);
  EXPECT_EQ(0, c->inuse[1]);
  EXPECT_EQ(2, c->vertno[1]);
  // The grid's layout: the point out of use shares the first row again.
  EXPECT_EQ(c->neighbor_block, c->neighbor_vert[1]);
  EXPECT_NE(s->neighbor_block, c->neighbor_block);
  EXPECT_EQ(2, c->neighbor_vert[0][1]);
  EXPECT_EQ(0, c->neighbor_vert[2][3]);
  EXPECT_EQ(-1, c->neighbor_vert[1][0]);
  // Triangles and nearest points point into the copy.
  EXPECT_EQ(c->itris[0], c->tris[0].vert);
  EXPECT_EQ(c->rr[0], c->tris[0].r1);
  EXPECT_EQ(c->rr[2], c->tris[0].r3);
  EXPECT_EQ(nullptr, c->tris[0].r2);
  EXPECT_EQ(c->patches[0], c->nearest[1].patch);
  EXPECT_NE(s->patches[0], c->patches[0]);
  EXPECT_EQ(2, c->nearest[1].nearest);
  EXPECT_NE(s->voxel_surf_RAS_t, c->voxel_surf_RAS_t);
  // The whole transform struct must match byte for byte, including the inverse rotation and the
  // inverse move.
  EXPECT_EQ(0, std::memcmp(s->voxel_surf_RAS_t, c->voxel_surf_RAS_t, sizeof(veskCoordTrans)));
  EXPECT_EQ(0.25f, c->interpolator->data[0]);
  EXPECT_EQ(1, c->interpolator->ptrs[2]);
  EXPECT_STREQ("t1.nii", c->MRI_volume);
  EXPECT_EQ(17, c->labels[2]);
  ASSERT_EQ(1, c->nlabel);
  EXPECT_STREQ("Left-Hippocampus", c->label_table[0].name);
  EXPECT_NE(s->label_table[0].name, c->label_table[0].name);
  EXPECT_EQ(220, c->label_table[0].rgba[0]);
  ASSERT_NE(nullptr, c->MRI_RAS_MNI_tal_t);
  EXPECT_EQ(VESKV_COORD_MNI_TAL, c->MRI_RAS_MNI_tal_t->to);
  EXPECT_EQ(2.0f, c->MRI_RAS_MNI_tal_t->move[0]);
  // Each goes on its own: the sanitizer run sees a double release.
  kiv_free_source_space(s);
  // This is read after the original is freed; a row still shared with it would be released memory
  // here.
  EXPECT_EQ(2, c->neighbor_vert[0][1]);
  kiv_free_source_space(c);
}

// The copy gets neither the pointer nor the release function, so freeing both records releases the
// buffer exactly once, through the original.
TEST(CopySourceSpace, UserDataStaysWithTheOriginal) {
  kivSourceSpace* s = kiv_new_source_space(1);
  s->user_data = std::malloc(4);
  s->user_data_free = std::free;
  kivSourceSpace* c = kiv_copy_source_space(s);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(nullptr, c->user_data);
  EXPECT_EQ(nullptr, c->user_data_free);
  kiv_free_source_space(c);
  kiv_free_source_space(s);
}

} // namespace
