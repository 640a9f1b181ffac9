// Generates share/kiv/icos.vsk at build time: the icosahedron subdivided
// three times (642 vertices, 1280 triangles, counter-clockwise seen from
// outside) on the unit sphere around the origin, stored as BEM surface 9003
// in the MRI frame. The sphere road projects its vertices onto the requested
// sphere, so the radius written here does not matter.
//   usage: make_icos <output file>
#include <cstdio>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/geom/icosahedron.h"
#include "kiv/io/bem_write.h"
#include "vesk/vesk_types.h"

namespace {

constexpr int kLevels = 3;

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 1;
  }
  Owned<kivSurface, kiv_free_source_space> s{kiv_make_icosahedron(kLevels, 1.0f)};
  if (!s) {
    err_print_error();
    return 1;
  }
  s->id = VESKV_SURF_ICOSAHEDRON;
  s->coord_frame = VESKV_COORD_MRI;
  const kivSurface* surfs[] = {s.get()};
  if (kiv_write_bem_surfaces(argv[1], surfs, 1, nullptr) != 0) {
    err_print_error();
    return 1;
  }
  return 0;
}
