// The bounding surface of a volume source space: the inner skull of a BEM
// file, a Brellix surface, or a sphere made from the install tree's
// icosahedron.
#include <cmath>
#include <cstdio>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/geom/geometry.h"
#include "kiv/io/bem_io.h"
#include "kiv/io/bounding_surface.h"
#include "kiv/io/surface_io.h"
#include "kiv/misc.h"
#include "vesk/vesk_types.h"

namespace {

using OwnedSurface = Owned<kivSurface, kiv_free_source_space>;

kivSurface* inner_skull(const char* bemname) {
  kivSurface* s = kiv_read_bem_surface(bemname, VESKV_SURF_INNER_SKULL, 0, nullptr);
  if (s)
    err_report(ERR_INFO, "Loaded inner skull from %s (%d nodes)\n", bemname, s->np);
  return s;
}

kivSurface* brellix_surface(const char* surfname) {
  kivSurface* s = kiv_load_surface(surfname, nullptr);
  if (s)
    err_report(ERR_INFO, "Loaded bounding surface from %s (%d nodes)\n", surfname, s->np);
  return s;
}

// In place, so that the triangles' pointers into rr stay valid.
void project(kivSurface* s, const float r0[3], float rad) {
  for (int k = 0; k < s->np; ++k) {
    float* r = s->rr[k];
    const float len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    for (int j = 0; j < 3; ++j)
      r[j] = r[j] * rad / len + r0[j];
  }
}

kivSurface* sphere(const float r0[3], float rad) {
  err_report(ERR_INFO, "Setting up the sphere...\n");
  Malloced<char> name{kiv_compose_kiv_name("share/kiv", "icos.vsk")};
  if (!name)
    return nullptr;
  OwnedSurface s{kiv_read_bem_surface(name.get(), VESKV_SURF_ICOSAHEDRON, 0, nullptr)};
  if (!s)
    return nullptr;
  project(s.get(), r0, rad);
  if (kiv_source_space_add_geometry_info(s.get(), 1) != 0)
    return nullptr;
  return s.release();
}

} // namespace

kivSurface* kiv_load_bounding_surface(const char* bemname, const char* surfname, const float r0[3],
                                      float rad) {
  if (bemname)
    return inner_skull(bemname);
  if (surfname)
    return brellix_surface(surfname);
  return sphere(r0, rad);
}
