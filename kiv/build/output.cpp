// The one way a source-space file is written: the source spaces and their
// environment record through the open stream of a kivOutputFile, whose
// temporary file replaces the requested file only when both steps
// succeeded, so a reader never sees a file without its environment record
// under that name. Every failure, a full disk included, is reported under
// the requested name. A planned interpolator is made into the file as the
// writer reaches its place.
#include <algorithm>
#include <climits>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/build.h"
#include "kiv/build/roads.h"
#include "kiv/geom/interpolator.h"
#include "kiv/io/env.h"
#include "kiv/io/output_file.h"
#include "kiv/space/writer.h"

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

int write_source_space_file(kivOutputFile* out, kivSourceSpace* const* spaces, int nspace,
                            int selected_only, const char* command,
                            const kivInterpolatorPlan* const* interpolators) {
  std::FILE* f = kiv_output_stream(out);
  const char* name = kiv_output_name(out);
  const auto n = static_cast<std::size_t>(std::max(nspace, 0));
  std::vector<kivMatrixSource> planned(n);
  std::vector<const kivMatrixSource*> sources(n, nullptr);
  std::vector<long long> planned_bytes(n, -1);
  for (std::size_t k = 0; interpolators && k < n; ++k)
    if (interpolators[k]) {
      planned[k] = kiv_interpolator_source(interpolators[k]);
      sources[k] = &planned[k];
      planned_bytes[k] = kiv_interpolator_tag_bytes(interpolators[k]);
    }
  if (check_output_size(spaces, nspace, {name, command, selected_only}, planned_bytes.data()) != 0)
    return -1;
  // The writer only reads the records.
  if (kiv_write_source_spaces_stream(f, name, const_cast<kivSourceSpace**>(spaces), nspace,
                                     selected_only, sources.data()) != 0 ||
      kiv_attach_env_stream(f, name, command) != 0)
    return -1;
  return kiv_output_commit(out);
}

int kiv_write_source_space_file(const char* name, kivSourceSpace* const* spaces, int nspace,
                                int selected_only, const char* command) {
  const Owned<kivOutputFile, kiv_output_close> out{kiv_output_open(name)};
  if (!out)
    return -1;
  return write_source_space_file(out.get(), spaces, nspace, selected_only, command);
}
