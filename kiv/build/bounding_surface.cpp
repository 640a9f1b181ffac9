// The bounding surface of a volume road, from the run's plan; the library
// makes it, so that other programs get the very same surface.
#include "kiv/io/bounding_surface.h"
#include "err/errors.h"
#include "kiv/build/roads.h"

kivSurface* load_bounding_surface(const RunPlan& run) {
  switch (run.road) {
  case Road::Bem:
    return kiv_load_bounding_surface(run.input, nullptr, run.r0, run.rad);
  case Road::Surface:
    return kiv_load_bounding_surface(nullptr, run.input, run.r0, run.rad);
  case Road::Sphere:
    return kiv_load_bounding_surface(nullptr, nullptr, run.r0, run.rad);
  case Road::Discrete:
    break;
  }
  err_set_error("A discrete source space has no bounding surface.");
  return nullptr;
}
