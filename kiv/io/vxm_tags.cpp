// Trailing tag block and volume geometry.
#include "kiv/io/vxm_tags.h"

#include <cstdlib>

void kiv_free_vol_geom(kivVolGeom* g) {
  if (!g) return;
  std::free(g->filename);
  std::free(g);
}

void kiv_free_vxm_tag_group(void* group) {
  auto* grp = static_cast<kivVXMtagGroup*>(group);
  if (!grp) return;
  for (int k = 0; k < grp->ntags; ++k) {
    kivVXMtag* t = grp->tags[k];
    if (!t) continue;
    if (t->tag == VXM_TAG_VOL_GEOM)
      kiv_free_vol_geom(static_cast<kivVolGeom*>(t->data));
    else
      std::free(t->data);
    std::free(t);
  }
  std::free(grp->tags);
  std::free(grp);
}
