// Placeholder until the position-file reader lands.
#include "err/errors.h"
#include "kiv_volume_source_space/roads.h"

kivSourceSpace* make_discrete_source_space(const char*, int, int) {
  err_set_error("Discrete source spaces cannot be made by this build yet.");
  return nullptr;
}
