// Placeholder until the grid builder lands.
#include "err/errors.h"
#include "kiv_volume_source_space/roads.h"

kivSourceSpace* make_volume_source_space(kivSurface*, float, float, float) {
  err_set_error("Volume source spaces cannot be made by this build yet.");
  return nullptr;
}
