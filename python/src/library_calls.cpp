// The Python package's calls into the library.
//
// Builds go through the tool's own option parser, so that a number given in
// Python becomes exactly the float the tool makes of the same text, and a
// bad value fails with the tool's message.
//
// Threads may call all of these at once: the library keeps its errors per
// thread and the tables that outputs and written streams share under its own
// guard, so nothing here is serialised. An output file's temporary file is
// removed when the call returns, also on failure; the interpreter's signal
// handling is left as it is (the library installs no handlers unless a
// program asks).
#include "python/src/library_calls.h"

#include <cstdlib>
#include <memory>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/roads.h"
#include "kiv/io/bem_io.h"
#include "kiv/io/env.h"
#include "kiv/io/output_file.h"
#include "kiv/io/surface_io.h"
#include "kiv/plot/plot.h"
#include "kiv/space/source_space_file.h"
#include "kiv_plot_source_space/plot_args.h"
#include "kiv_volume_source_space/driver_args.h"

namespace kivpy {
namespace {

using OwnedSpace = Owned<kivSourceSpace, kiv_free_source_space>;

SpacePtr share(kivSourceSpace* s) { return s ? SpacePtr(s, kiv_free_source_space) : SpacePtr(); }

using OutputFile = Owned<kivOutputFile, kiv_output_close>;

// A shallow copy of a record for the writer, which sorts the record's
// `nearest` in place: the copy gets its own `nearest`, so that a record
// shared by threads, or viewed from Python, is only read.
struct WritableView {
  kivSourceSpace record;
  std::vector<kivNearest> nearest;

  explicit WritableView(const kivSourceSpace& s) : record(s) {
    if (s.nearest) {
      nearest.assign(s.nearest, s.nearest + s.np);
      record.nearest = nearest.data();
    }
  }
  WritableView(const WritableView&) = delete;
  WritableView& operator=(const WritableView&) = delete;
};

std::vector<const char*> pointers(const std::vector<std::string>& words) {
  std::vector<const char*> p;
  p.reserve(words.size());
  for (const std::string& w : words)
    p.push_back(w.c_str());
  return p;
}

// The builders number every point in vertno; a user of the record, like
// the reader, expects there the numbers of the points in use.
void number_points_in_use(kivSourceSpace* s) {
  int n = 0;
  for (int k = 0; k < s->np; ++k)
    if (s->inuse[k])
      s->vertno[n++] = k;
}

// The road of `run` up to the finished source space, as the tool takes it.
kivSourceSpace* make_source_space(const RunPlan& run) {
  if (run.road == Road::Discrete) {
    // Refused after the points are made, so that a bad position file is
    // reported first.
    OwnedSpace space{make_discrete_source_space(run.input, run.pos_mm, run.pos_head)};
    if (space && run.mriname) {
      err_set_error("Cannot make an interpolator for discrete source spaces");
      return nullptr;
    }
    return space.release();
  }
  // An MRI that cannot be read fails before the long work, as in the tool.
  if (run.mriname && (kiv_mri_check_name(run.mriname) != 0 || check_mri_size(run.mriname) != 0))
    return nullptr;
  const OwnedSpace surf{load_bounding_surface(run)};
  if (!surf)
    return nullptr;
  OwnedSpace space{make_volume_source_space(surf.get(), run.grid, run.exclude, run.mindist)};
  if (!space)
    return nullptr;
  if (run.mriname && add_interpolator(space.get(), run.mriname) != 0)
    return nullptr;
  return space.release();
}

} // namespace

int read_source_spaces(const std::string& name, bool interpolator, std::vector<SpacePtr>& out) {
  kivSourceSpace** spaces = nullptr;
  int n = 0;
  if (kiv_read_source_spaces_part(name.c_str(), &spaces, &n,
                                  interpolator ? 0 : KIV_READ_SKIP_INTERPOLATOR) != 0)
    return -1;
  out.clear();
  for (int k = 0; k < n; ++k)
    out.push_back(share(spaces[k]));
  std::free(spaces); // the records are owned by `out` now
  return 0;
}

SpacePtr build_source_space(const std::vector<std::string>& words, bool* write_all) {
  DriverSettings settings;
  settings.command.reset(build_command_line(nullptr, "kiv"));
  std::vector<const char*> args = pointers(words);
  if (check_args(args, settings) != ArgsOutcome::Run)
    return nullptr;
  if (!args.empty()) {
    err_printf_set_error("Unrecognized argument : %s", args.front());
    return nullptr;
  }
  const RunPlan run = plan_run(settings);
  if (check_run(run) != 0)
    return nullptr;
  SpacePtr space = share(make_source_space(run));
  if (!space)
    return nullptr;
  number_points_in_use(space.get());
  *write_all = !run.selected_only;
  return space;
}

int write_source_spaces(const std::string& name, const std::vector<kivSourceSpace*>& spaces,
                        bool all_points, const std::string& command) {
  std::vector<std::unique_ptr<WritableView>> views;
  std::vector<kivSourceSpace*> records;
  for (const kivSourceSpace* s : spaces) {
    views.push_back(std::make_unique<WritableView>(*s));
    records.push_back(&views.back()->record);
  }
  const OutputFile out{kiv_output_open(name.c_str())};
  if (!out)
    return -1;
  const OutputPlan plan{name.c_str(), command.c_str(), all_points ? 0 : 1};
  if (check_output_size(records.data(), static_cast<int>(records.size()), plan) != 0)
    return -1;
  std::FILE* f = kiv_output_stream(out.get());
  const char* shown = kiv_output_name(out.get());
  if (kiv_write_source_spaces_stream(f, shown, records.data(), static_cast<int>(records.size()),
                                     all_points ? 0 : 1) != 0 ||
      kiv_attach_env_stream(f, shown, command.c_str()) != 0)
    return -1;
  return kiv_output_commit(out.get());
}

MriPtr read_volume(const std::string& name, int frame) {
  kivMRIdata* mri = kiv_mri_read(name.c_str(), frame, 0);
  return mri ? MriPtr(mri, kiv_mri_free) : MriPtr();
}

SpacePtr read_bem_surface(const std::string& name, int id, float* sigma) {
  return share(kiv_read_bem_surface(name.c_str(), id, 0, sigma));
}

SpacePtr read_brellix_surface(const std::string& name) {
  return share(kiv_load_surface(name.c_str(), nullptr));
}

int plot_source_space(const std::vector<std::string>& words) {
  PlotSettings settings;
  if (parse_plot_args(words, settings) != PlotArgs::Run)
    return -1;
  return ::plot_source_space(settings);
}

} // namespace kivpy
