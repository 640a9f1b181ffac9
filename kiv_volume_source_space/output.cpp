// The run's output file: the source space and its environment record are
// written to the temporary file of a kivOutputFile, which replaces the
// requested file only when both steps succeeded, so a reader never sees a
// file without its environment record under that name. A planned
// interpolator is made into the file as the writer reaches its place.
#include "kiv/geom/interpolator.h"
#include "kiv/io/env.h"
#include "kiv/io/output_file.h"
#include "kiv/space/writer.h"
#include "kiv_volume_source_space/roads.h"

namespace {

int write_planned(const void* plan, std::FILE* out, int kind) {
  return kiv_write_interpolator(static_cast<const kivInterpolatorPlan*>(plan), out, kind);
}

} // namespace

int write_source_space_file(kivOutputFile* out, kivSourceSpace* s, int selected_only,
                            const char* command, const kivInterpolatorPlan* interpolator) {
  const char* tmp = kiv_output_temp_name(out);
  const kivMatrixSource planned{write_planned, interpolator};
  if (kiv_write_source_space_with(tmp, s, selected_only, interpolator ? &planned : nullptr) != 0 ||
      kiv_attach_env(tmp, command) != 0)
    return -1;
  return kiv_output_commit(out);
}
