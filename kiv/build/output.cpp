// The run's output file: the source space and its environment record are
// written through the open stream of a kivOutputFile, whose temporary file
// replaces the requested file only when both steps succeeded, so a reader
// never sees a file without its environment record under that name. Every
// failure, a full disk included, is reported under the requested name. A
// planned interpolator is made into the file as the writer reaches its place.
#include <algorithm>
#include <climits>

#include "err/errors.h"
#include "kiv/build/roads.h"
#include "kiv/geom/interpolator.h"
#include "kiv/io/env.h"
#include "kiv/io/output_file.h"
#include "kiv/space/source_space_file.h"

long long output_file_bytes(kivSourceSpace* const* spaces, int nspace, const OutputPlan& out,
                            const long long* interpolator_bytes) {
  // The directory written behind the tags goes again when the environment
  // record is added, so the file ends with that record.
  const long long tags =
      kiv_source_spaces_file_bytes(spaces, nspace, out.selected_only, interpolator_bytes);
  return tags + std::max(kiv_env_bytes(out.command), 0LL);
}

int check_output_size(kivSourceSpace* const* spaces, int nspace, const OutputPlan& out,
                      const long long* interpolator_bytes) {
  const long long bytes = output_file_bytes(spaces, nspace, out, interpolator_bytes);
  if (bytes <= INT32_MAX)
    return 0;
  err_printf_set_error("The output file %s would take %lld bytes, more than the %d bytes that "
                       "the 32-bit positions of a source-space file can address. Use a coarser "
                       "grid (--grid).",
                       out.srcname, bytes, INT32_MAX);
  return -1;
}

int write_source_space_file(kivOutputFile* out, kivSourceSpace* s, int selected_only,
                            const char* command, const kivInterpolatorPlan* interpolator) {
  std::FILE* f = kiv_output_stream(out);
  const char* name = kiv_output_name(out);
  kivSourceSpace* spaces[1] = {s};
  const kivMatrixSource planned = kiv_interpolator_source(interpolator);
  const kivMatrixSource* interpolators[1] = {interpolator ? &planned : nullptr};
  const long long planned_bytes[1] = {interpolator ? kiv_interpolator_tag_bytes(interpolator) : -1};
  if (check_output_size(spaces, 1, {name, command, selected_only}, planned_bytes) != 0)
    return -1;
  if (kiv_write_source_spaces_stream(f, name, spaces, 1, selected_only, interpolators) != 0 ||
      kiv_attach_env_stream(f, name, command) != 0)
    return -1;
  return kiv_output_commit(out);
}
