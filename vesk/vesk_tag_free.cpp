// Releasing tag records read by the library.
#include <cstdlib>

#include "vesk/vesk.h"

void vesk_free_tag(veskTag* tag) {
  if (!tag)
    return;
  std::free(tag->data);
  std::free(tag);
}
