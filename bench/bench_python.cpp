// Figures for the Python package beside the library and the tool, on the
// default sphere road with --mri on a generated 256^3, 1 mm .vxz head (an
// output of about 273 MiB, most of it the interpolator):
//   - reading the output: the library's own read (kiv_read_source_spaces,
//     in this process) against kiv.read_source_spaces into numpy, both with
//     the file in the page cache; the target is at most 1.2 x the library;
//   - building and writing it: the tool's run against the same in Python.
// Medians of several runs (3 unless --runs says otherwise), wall clock and
// CPU time (user + system of every thread), which a loaded machine inflates
// less. Usage: bench_python [--runs N] [--keep DIR]
// Not a test: nothing passes or fails.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/owned.h"
#include "bench/support/bench_timing.h"
#include "err/errors.h"
#include "kiv/space/source_space_file.h"
#include "tests/support/head_volume.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

constexpr int kSize = 256;
constexpr int kDiscretePoints = 1000000;

using Clock = BenchClock;
using Figure = BenchFigure;

// The tool's run, its stderr dropped; its own CPU time from wait4.
Figure run_tool_once(const std::string& volume, const std::string& out) {
  const ChildRun run = spawn_and_measure(tool_path(), {"--mri", volume, "--src", out}, "/dev/null");
  if (run.status != 0) {
    std::fprintf(stderr, "the tool failed on %s\n", volume.c_str());
    std::exit(1);
  }
  return {run.wall, run.cpu};
}

Figure library_read_once(const std::string& file) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const Clock::time_point t0 = Clock::now();
  kivSourceSpace** spaces = nullptr;
  int n = 0;
  if (kiv_read_source_spaces(file.c_str(), &spaces, &n) != 0) {
    err_print_error();
    std::exit(1);
  }
  const double wall = seconds_since(t0);
  getrusage(RUSAGE_SELF, &after);
  kiv_free_source_spaces(spaces, n);
  return {wall, cpu_seconds(after) - cpu_seconds(before)};
}

// The figures that bench_python.py prints; none without the package.
std::map<std::string, Figure> python_bench_figures(const std::vector<std::string>& args) {
#ifdef KIV_PYTHON_EXECUTABLE
  return python_figures(KIV_PYTHON_EXECUTABLE, KIV_PYTHON_DIR, "bench_python.py", args);
#else
  (void)args;
  return {};
#endif
}

void print_row(const char* what, const Figure& f, const Figure* base) {
  std::printf("  %-44s %8.3f s wall %8.3f s CPU", what, f.wall, f.cpu);
  if (base)
    std::printf("   %5.2f x wall %5.2f x CPU", f.wall / base->wall, f.cpu / base->cpu);
  std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
  const BenchArgs bench = read_bench_args(argc, argv, 3);
  const int runs = bench.runs;
  const std::string& keep = bench.keep;
#ifndef KIV_PYTHON_EXECUTABLE
  std::printf("This build tree has no Python package (configure with -DKIV_PYTHON=ON).\n");
  return 0;
#endif
  setenv("KIV_ROOT", build_root().c_str(), 1);
  TempDir tmp;
  const std::string dir = keep.empty() ? tmp.path() : keep;
  std::printf("Python package against the library and the tool, %d runs each (medians)\n", runs);
  std::printf("Making the 256^3, 1 mm head volume...\n");
  std::fflush(stdout);
  const std::string volume = write_synthetic_head(dir + "/head", VxmFile{}, kSize, 1.0f, true);
  const std::string out = dir + "/head-src.vsk";

  std::vector<Figure> tool_runs;
  for (int k = 0; k < runs; ++k)
    tool_runs.push_back(run_tool_once(volume, out));
  const Figure tool = medians(tool_runs);
  const long long bytes = static_cast<long long>(read_bytes(out).size());

  library_read_once(out); // into the page cache
  std::vector<Figure> lib_runs;
  for (int k = 0; k < runs; ++k)
    lib_runs.push_back(library_read_once(out));
  const Figure lib = medians(lib_runs);

  std::map<std::string, Figure> py = python_bench_figures({"read", out, std::to_string(runs)});
  const std::map<std::string, Figure> built =
      python_bench_figures({"build", volume, dir + "/python-src.vsk", std::to_string(runs)});
  py.insert(built.begin(), built.end());
  const std::map<std::string, Figure> discrete =
      python_bench_figures({"discrete", dir + "/python-discrete.vsk",
                            std::to_string(kDiscretePoints), std::to_string(runs)});
  py.insert(discrete.begin(), discrete.end());

  std::printf("\nReading the --mri output (%.1f MiB)\n", static_cast<double>(bytes) / 1048576.0);
  print_row("library (kiv_read_source_spaces)", lib, nullptr);
  print_row("Python, arrays as views (target <= 1.2 x)", py["read_views"], &lib);
  print_row("Python, interpolator as scipy csr_matrix", py["read_scipy"], &lib);
  std::printf("\nBuilding and writing it (default sphere, 5 mm grid, --mri)\n");
  print_row("tool (kiv_volume_source_space)", tool, nullptr);
  print_row("Python (make_volume_source_space + write)", py["build"], &tool);
  std::printf("\nA discrete source space from a %d x 6 array, built and written\n",
              kDiscretePoints);
  print_row("Python (target <= 1 s)", py["discrete"], nullptr);
  std::printf("  files written besides the output: %.0f\n",
              py["discrete_files_besides_output"].wall);
  return 0;
}
