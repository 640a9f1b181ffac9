// The one way a source-space file is written: the source spaces and their
// environment record through the open stream of a kivOutputFile, whose
// temporary file replaces the requested file only when both steps
// succeeded, so a reader never sees a file without its environment record
// under that name. Every failure, a full disk included, is reported under
// the requested name. A planned interpolator is made into the file as the
// writer reaches its place.
#include "base/owned.h"
#include "kiv/build/build.h"
#include "kiv/build/roads.h"
#include "kiv/geom/interpolator.h"
#include "kiv/io/env.h"
#include "kiv/io/output_file.h"
#include "kiv/space/writer.h"

int write_source_space_file(kivOutputFile* out, kivSourceSpace* const* spaces, int nspace,
                            int selected_only, const char* command,
                            const kivMatrixSource* const* interpolators) {
  std::FILE* f = kiv_output_stream(out);
  const char* name = kiv_output_name(out);
  // The writer only reads the records.
  if (kiv_write_source_spaces_stream(f, name, const_cast<kivSourceSpace**>(spaces), nspace,
                                     selected_only, interpolators) != 0 ||
      kiv_attach_env_stream(f, name, command) != 0)
    return -1;
  return kiv_output_commit(out);
}

int kiv_write_source_space_file(const char* name, kivSourceSpace* const* spaces, int nspace,
                                int selected_only, const char* command) {
  const Owned<kivOutputFile, kiv_output_close> out{kiv_output_open(name)};
  if (!out)
    return -1;
  return write_source_space_file(out.get(), spaces, nspace, selected_only, command, nullptr);
}
