// Placeholder until the source-space writer lands.
#include "err/errors.h"
#include "kiv_volume_source_space/roads.h"

int write_source_space_file(const char*, kivSourceSpace*, int, const char*) {
  err_set_error("Source-space files cannot be written by this build yet.");
  return -1;
}
