// The distance limit measured to the triangles against the limit measured
// to the vertices, on the bumpy 20,480-triangle head-like surface: the
// whole filter (inside test and limit) over the candidate points of a grid
// at 5, 3 and 2 mm with a 5 mm limit, and the triangle measure on its own
// (binning the triangles, then testing the points the inside test keeps).
// A sample of the points is also checked against the scan of every
// triangle. Then whole runs of the built tool on that head as a BEM file
// (--grid 3, the default 5 mm limit), --mindist-to vertices against
// surface: the figure a user waits for. Figures are medians of several runs (default 5, or the
// first argument), in seconds of wall time and of processor time. Not a test: nothing passes or
// fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "base/owned.h"
#include "bench/support/bench_timing.h"
#include "kiv/build/roads.h"
#include "kiv/geom/filter.h"
#include "kiv/geom/inside.h"
#include "kiv/geom/surface_distance.h"
#include "tests/support/closed_surfaces.h"
#include "tests/support/quiet_stderr.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"

using namespace testing_support;

namespace {

using Space = Owned<kivSourceSpace, kiv_free_source_space>;
using Clock = std::chrono::steady_clock;

constexpr float kLimit = 0.005f;
constexpr std::size_t kSample = 2000;

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Timed {
  double wall = 0, cpu = 0;
};

Timed median_of(int runs, const std::function<void()>& prepare, const std::function<void()>& f) {
  std::vector<double> wall, cpu;
  for (int r = 0; r < runs; ++r) {
    prepare();
    const double c0 = cpu_now();
    const auto t0 = Clock::now();
    f();
    wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu.push_back(cpu_now() - c0);
  }
  return {median(wall), median(cpu)};
}

struct Row {
  int tested = 0, kept_vertices = 0, kept_surface = 0, sample = 0, sample_differs = 0;
  Timed vertices, surface, measure_only;
};

Row measure(const kivSurface* surf, float grid, int runs) {
  Space space;
  {
    QuietStderr quiet;
    space.reset(make_grid_candidates(surf, grid, 0.0f));
  }
  Row row;
  if (!space)
    return row;
  const std::vector<int> flags(space->inuse, space->inuse + space->np);
  const int nuse = space->nuse;
  row.tested = nuse;
  auto reset = [&] {
    std::copy(flags.begin(), flags.end(), space->inuse);
    space->nuse = nuse;
  };
  auto filter = [&](int to) {
    QuietStderr quiet;
    kivSourceSpace* spaces[1] = {space.get()};
    kiv_filter_source_spaces_to(const_cast<kivSurface*>(surf), kLimit, to, nullptr, spaces, 1,
                                nullptr);
  };
  row.vertices = median_of(runs, reset, [&] { filter(KIV_MINDIST_TO_VERTICES); });
  row.kept_vertices = space->nuse;
  row.surface = median_of(runs, reset, [&] { filter(KIV_MINDIST_TO_SURFACE); });
  row.kept_surface = space->nuse;

  // The triangle measure alone, over the points that the inside test keeps.
  reset();
  {
    QuietStderr quiet;
    kivSourceSpace* spaces[1] = {space.get()};
    kiv_filter_source_spaces_to(const_cast<kivSurface*>(surf), 0.0f, KIV_MINDIST_TO_VERTICES,
                                nullptr, spaces, 1, nullptr);
  }
  std::vector<std::array<float, 3>> inside;
  for (int k = 0; k < space->np; ++k)
    if (space->inuse[k])
      inside.push_back({space->rr[k][0], space->rr[k][1], space->rr[k][2]});
  std::vector<unsigned char> close(inside.size());
  row.measure_only = median_of(
      runs, [] {}, [&] { kiv_points_too_close_to_surface(surf, kLimit, inside, close); });

  const std::size_t stride = std::max<std::size_t>(1, inside.size() / kSample);
  for (std::size_t k = 0; k < inside.size(); k += stride) {
    row.sample++;
    const bool ref = kiv_surface_distance(inside[k].data(), surf) < double{kLimit};
    row.sample_differs += ref != (close[k] != 0);
  }
  return row;
}

double child_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return cpu_seconds(u);
}

// The tool's whole run on `bem` at `grid_mm` with the limit measured as
// `to` says: median wall time and mean processor time, and the points kept.
void whole_run(const std::string& bem, const char* grid_mm, const char* to, int runs,
               const std::string& out) {
  const std::vector<std::string> args = {"--bem",        bem, "--grid", grid_mm,
                                         "--mindist-to", to,  "--src",  out};
  RunResult r;
  const double cpu0 = child_cpu();
  const Timed t = median_of(
      runs, [] {}, [&] { r = run_tool(args); });
  const double cpu = (child_cpu() - cpu0) / runs;
  const auto at = r.err.find(" sources remaining");
  const auto start = r.err.rfind('\n', at);
  const int kept = at == std::string::npos ? -1 : std::atoi(r.err.c_str() + start + 1);
  std::printf("%-9s %5s %10.3f %10.3f %8d%s\n", to, grid_mm, t.wall, cpu, kept,
              r.status == 0 ? "" : "  run FAILED");
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const Space head{surface_from_mesh(head_mesh(5, 0.08f, {0.002f, 0.011f, 0.004f}))};
  std::printf("Distance limit %.0f mm on a head of %d triangles: median of %d runs, seconds "
              "(wall / processor)\n",
              1000 * kLimit, head->ntri, runs);
  std::printf("%5s %8s %17s %17s %17s %8s %8s %s\n", "grid", "tested", "filter, vertices",
              "filter, surface", "triangles alone", "kept(v)", "kept(s)", "sample vs scan");
  for (float mm : {5.0f, 3.0f, 2.0f}) {
    const Row r = measure(head.get(), mm / 1000, runs);
    std::printf("%5.1f %8d %8.4f/%8.4f %8.4f/%8.4f %8.4f/%8.4f %8d %8d %d of %d differ\n", mm,
                r.tested, r.vertices.wall, r.vertices.cpu, r.surface.wall, r.surface.cpu,
                r.measure_only.wall, r.measure_only.cpu, r.kept_vertices, r.kept_surface,
                r.sample_differs, r.sample);
    std::fflush(stdout);
  }

  setenv("KIV_ROOT", build_root().c_str(), 1);
  TempDir dir;
  const std::string bem_path =
      write_one_surface_bem(dir.file("head.vsk"), head_mesh(5, 0.08f, {0.002f, 0.011f, 0.004f}));
  std::printf("\nWhole runs of the tool on that head as a BEM file (--bem, --grid, "
              "--mindist-to, --src): median of %d runs, seconds\n",
              runs);
  std::printf("%-9s %5s %10s %10s %8s\n", "measure", "grid", "wall", "cpu", "kept");
  for (const char* to : {"vertices", "surface"})
    whole_run(bem_path, "3", to, runs, dir.file("src.vsk"));
  return 0;
}
