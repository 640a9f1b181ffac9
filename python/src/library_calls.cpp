// The Python package's calls into the library.
//
// Builds go through the tool's own option parser, so that a number given in
// Python becomes exactly the float the tool makes of the same text, and a
// bad value fails with the tool's message.
//
// Output files (the source-space writer and the picture) are prepared with
// kiv_output_open, whose table of temporary names is shared by the process:
// one output is prepared, committed or closed at a time. It also takes over
// SIGINT, SIGTERM and SIGHUP so that an interrupted program leaves no
// temporary file; in the interpreter, a signal that already had a handler
// (Python's own for SIGINT) gets that handler back, so that Ctrl-C still
// raises KeyboardInterrupt. The temporary file then goes when the call
// returns.
#include "python/src/library_calls.h"

#include <signal.h>

#include <array>
#include <mutex>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/bem_io.h"
#include "kiv/io/env.h"
#include "kiv/io/output_file.h"
#include "kiv/io/surface_io.h"
#include "kiv/space/writer.h"
#include "kiv_plot_source_space/plot.h"
#include "kiv_plot_source_space/plot_args.h"
#include "kiv_volume_source_space/driver_args.h"
#include "kiv_volume_source_space/roads.h"

namespace kivpy {
namespace {

using OwnedSpace = Owned<kivSourceSpace, kiv_free_source_space>;

SpacePtr share(kivSourceSpace* s) { return s ? SpacePtr(s, kiv_free_source_space) : SpacePtr(); }

std::mutex output_files;

constexpr std::array<int, 3> kOutputSignals = {SIGINT, SIGTERM, SIGHUP};

// Runs f, then gives back every handler of kOutputSignals that was a
// handler of the caller's own before. Call with output_files held.
template <class F> auto keeping_signal_handlers(F&& f) {
  std::array<struct sigaction, kOutputSignals.size()> before{};
  for (std::size_t k = 0; k < kOutputSignals.size(); ++k)
    sigaction(kOutputSignals[k], nullptr, &before[k]);
  auto result = f();
  for (std::size_t k = 0; k < kOutputSignals.size(); ++k) {
    const struct sigaction& old = before[k];
    const bool own = (old.sa_flags & SA_SIGINFO)
                         ? old.sa_sigaction != nullptr
                         : (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (own)
      sigaction(kOutputSignals[k], &old, nullptr);
  }
  return result;
}

kivOutputFile* open_output(const std::string& name) {
  const std::lock_guard<std::mutex> lock(output_files);
  return keeping_signal_handlers([&] { return kiv_output_open(name.c_str()); });
}

int commit_output(kivOutputFile* out) {
  const std::lock_guard<std::mutex> lock(output_files);
  return kiv_output_commit(out);
}

void close_output(kivOutputFile* out) {
  const std::lock_guard<std::mutex> lock(output_files);
  kiv_output_close(out);
}

using OutputFile = Owned<kivOutputFile, close_output>;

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
    if (run.mriname) {
      err_set_error("Cannot make an interpolator for discrete source spaces");
      return nullptr;
    }
    return make_discrete_source_space(run.input, run.pos_mm, run.pos_head);
  }
  // An MRI that cannot be read fails before the long work, as in the tool.
  if (run.mriname && kiv_mri_check_name(run.mriname) != 0)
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
  const OutputFile out{open_output(name)};
  if (!out)
    return -1;
  const char* tmp = kiv_output_temp_name(out.get());
  std::vector<kivSourceSpace*> list = spaces;
  if (kiv_write_source_spaces(tmp, list.data(), static_cast<int>(list.size()),
                              all_points ? 0 : 1) != 0 ||
      kiv_attach_env(tmp, command.c_str()) != 0)
    return -1;
  if (commit_output(out.get()) != 0)
    return -1;
  return 0;
}

MriPtr read_volume(const std::string& name, int frame) {
  kivMRIdata* mri = kiv_mri_read_vxm(name.c_str(), frame, 0);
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
  // The picture's output file is prepared inside the call.
  const std::lock_guard<std::mutex> lock(output_files);
  return keeping_signal_handlers([&] { return ::plot_source_space(settings); });
}

} // namespace kivpy
