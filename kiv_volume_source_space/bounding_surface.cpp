// Placeholder until the surface readers land.
#include "err/errors.h"
#include "kiv_volume_source_space/roads.h"

kivSurface* load_bounding_surface(const char*, const char*, const float*, float) {
  err_set_error("Bounding surfaces cannot be read by this build yet.");
  return nullptr;
}
