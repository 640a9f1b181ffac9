// Placeholder until the MRI interpolator lands.
#include "err/errors.h"
#include "kiv_volume_source_space/roads.h"

int add_interpolator(kivSourceSpace* s, const char* mriname) {
  if (!s || !mriname) return 0;
  err_set_error("MRI interpolators cannot be made by this build yet.");
  return -1;
}
