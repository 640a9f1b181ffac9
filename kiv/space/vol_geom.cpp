// Volume-geometry and tag-group records.
#include "kiv/space/vol_geom.h"

#include <cstdlib>

#include "kiv/misc.h"

kivVolGeom* kiv_new_vol_geom(void) {
  return static_cast<kivVolGeom*>(std::calloc(1, sizeof(kivVolGeom)));
}

kivVolGeom* kiv_dup_vol_geom(const kivVolGeom* g) {
  if (!g)
    return nullptr;
  auto* copy = static_cast<kivVolGeom*>(std::malloc(sizeof(kivVolGeom)));
  if (!copy)
    return nullptr;
  *copy = *g;
  copy->filename = kiv_strdup(g->filename);
  return copy;
}

void kiv_free_vol_geom(kivVolGeom* g) {
  if (!g)
    return;
  std::free(g->filename);
  std::free(g);
}

void kiv_free_vxm_tag_group(void* group) {
  auto* grp = static_cast<kivVXMtagGroup*>(group);
  if (!grp)
    return;
  for (int k = 0; k < grp->ntags; ++k) {
    kivVXMtag* t = grp->tags[k];
    if (!t)
      continue;
    // Items with this id hold a geometry whose name must be freed too; any other item's data is
    // one plain block, and null items are skipped.
    if (t->tag == VXM_TAG_VOL_GEOM)
      kiv_free_vol_geom(static_cast<kivVolGeom*>(t->data));
    else
      std::free(t->data);
    std::free(t);
  }
  std::free(grp->tags);
  std::free(grp);
}
