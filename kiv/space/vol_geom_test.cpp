// Volume-geometry and tag-group records: copies own their names, and a
// group releases every item.
#include "kiv/space/vol_geom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

char* text(const char* s) {
  auto* copy = static_cast<char*>(std::malloc(std::strlen(s) + 1));
  std::strcpy(copy, s);
  return copy;
}

TEST(VolGeom, CopyOwnsItsName) {
  kivVolGeom* a = kiv_new_vol_geom();
  ASSERT_TRUE(a);
  EXPECT_EQ(0, a->valid);
  EXPECT_EQ(nullptr, a->filename);
  a->width = 7;
  a->filename = text("abc");
  kivVolGeom* b = kiv_dup_vol_geom(a);
  ASSERT_NE(nullptr, b);
  EXPECT_NE(a->filename, b->filename);
  EXPECT_STREQ("abc", b->filename);
  EXPECT_EQ(7, b->width);
  kiv_free_vol_geom(a);
  kiv_free_vol_geom(b);
  EXPECT_EQ(nullptr, kiv_dup_vol_geom(nullptr));
  kiv_free_vol_geom(nullptr);
}

TEST(VolGeom, GroupReleasesEveryItem) {
  auto* grp = static_cast<kivVXMtagGroup*>(std::calloc(1, sizeof(kivVXMtagGroup)));
  grp->ntags = 3;
  grp->tags = static_cast<kivVXMtag**>(std::calloc(3, sizeof(kivVXMtag*)));
  const std::int32_t ids[3] = {VXM_TAG_VOL_GEOM, 30, 1};
  for (int k = 0; k < 3; ++k) {
    grp->tags[k] = static_cast<kivVXMtag*>(std::calloc(1, sizeof(kivVXMtag)));
    grp->tags[k]->tag = ids[k];
  }
  kivVolGeom* g = kiv_new_vol_geom();
  g->filename = text("T1.vxm");
  grp->tags[0]->data = g; // a geometry goes with its name
  grp->tags[1]->data = text("xform");
  grp->tags[1]->len = 5;
  // Every item goes with the group (the sanitizer run's leak check sees one
  // left behind).
  kiv_free_vxm_tag_group(grp);
  kiv_free_vxm_tag_group(nullptr);
}

} // namespace
