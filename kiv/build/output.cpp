// The run's output file: the source space and its environment record are
// written through the open stream of a kivOutputFile, whose temporary file
// replaces the requested file only when both steps succeeded, so a reader
// never sees a file without its environment record under that name. Every
// failure, a full disk included, is reported under the requested name. A
// planned interpolator is made into the file as the writer reaches its place.
#include "kiv/build/roads.h"
#include "kiv/geom/interpolator.h"
#include "kiv/io/env.h"
#include "kiv/io/output_file.h"
#include "kiv/space/source_space_file.h"

int write_source_space_file(kivOutputFile* out, kivSourceSpace* s, int selected_only,
                            const char* command, const kivInterpolatorPlan* interpolator) {
  std::FILE* f = kiv_output_stream(out);
  const char* name = kiv_output_name(out);
  kivSourceSpace* spaces[1] = {s};
  const kivMatrixSource planned = kiv_interpolator_source(interpolator);
  const kivMatrixSource* interpolators[1] = {interpolator ? &planned : nullptr};
  if (kiv_write_source_spaces_stream(f, name, spaces, 1, selected_only, interpolators) != 0 ||
      kiv_attach_env_stream(f, name, command) != 0)
    return -1;
  return kiv_output_commit(out);
}
