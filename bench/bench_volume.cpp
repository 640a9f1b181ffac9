// Baseline figures for the volume roads: the inside-surface test alone, the
// grid builder, and a whole run of the built tool, for the default sphere
// (642-vertex icosahedron, radius 90 mm) and for a closed 5120-triangle
// surface (a BEM inner skull of radius 75 mm), each with 5 mm and 3 mm
// grids. Inputs are fixed and generated here; every figure is the median of
// several runs (default 5, or the number given as the first argument).
// Not a test: nothing passes or fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/owned.h"
#include "bench/support/bench_timing.h"
#include "kiv/build/roads.h"
#include "kiv/command_line.h"
#include "kiv/geom/filter.h"
#include "kiv/io/bounding_surface.h"
#include "kiv/misc.h"
#include "tests/support/quiet_stderr.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"

using namespace testing_support;

namespace {

using Clock = std::chrono::steady_clock;
using Space = Owned<kivSourceSpace, kiv_free_source_space>;

constexpr float kMindist = 0.005f;
constexpr float kSphereRadius = 0.09f;

struct Figure {
  double median = 0, min = 0, max = 0;
};

// `prepare` runs before each timed call and is not timed.
Figure time_runs(int runs, const std::function<void()>& prepare,
                 const std::function<void()>& timed) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    prepare();
    const auto t0 = Clock::now();
    timed();
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const auto [lo, hi] = std::minmax_element(t.begin(), t.end());
  return {median(t), *lo, *hi};
}

struct Case {
  const char* name;
  std::string bem; // empty: the sphere road
  float grid_mm;
};

void run_case(const Case& c, int runs, const std::string& out) {
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  const char* bem = c.bem.empty() ? nullptr : c.bem.c_str();
  const float rad = c.bem.empty() ? kSphereRadius : kDefaultSphereRadius;
  Space surf;
  {
    testing_support::QuietStderr quiet;
    surf.reset(kiv_load_bounding_surface(bem, nullptr, origin, rad));
  }
  if (!surf) {
    std::printf("%-28s cannot load the surface\n", c.name);
    return;
  }
  const float grid = c.grid_mm / kMmPerM;
  Space points;
  {
    testing_support::QuietStderr quiet;
    points.reset(make_grid_candidates(surf.get(), grid, 0.0f));
  }
  if (!points) {
    std::printf("%-28s cannot make the grid\n", c.name);
    return;
  }
  const int tested = points->nuse;
  std::vector<int> flags(points->inuse, points->inuse + points->np);

  const Figure inside = time_runs(
      runs,
      [&] {
        std::copy(flags.begin(), flags.end(), points->inuse);
        points->nuse = tested;
      },
      [&] {
        testing_support::QuietStderr quiet;
        kivSourceSpace* spaces[1] = {points.get()};
        kiv_filter_source_spaces(surf.get(), kMindist, nullptr, spaces, 1, nullptr);
      });
  const Figure builder = time_runs(
      runs, [] {},
      [&] {
        testing_support::QuietStderr quiet;
        Space s{make_volume_source_space(surf.get(), grid, 0, kMindist)};
      });
  std::vector<std::string> args;
  if (!c.bem.empty())
    args = {"--bem", c.bem};
  char grid_arg[32];
  std::snprintf(grid_arg, sizeof grid_arg, "%g", c.grid_mm);
  args.insert(args.end(), {"--grid", grid_arg, "--src", out});
  int status = 0;
  const Figure whole = time_runs(
      runs, [] {}, [&] { status = run_tool(args).status; });
  std::printf("%-28s %5.1f %9d %8d %9.3f %9.3f %9.3f   (%.3f .. %.3f)%s\n", c.name, c.grid_mm,
              points->np, tested, inside.median, builder.median, whole.median, whole.min, whole.max,
              status == 0 ? "" : "  run FAILED");
}

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  setenv("KIV_ROOT", build_root().c_str(), 1);
  TempDir dir;
  const std::string bem = dir.file("inner-skull-5120.vsk");
  BemFile f;
  BemSurface inner;
  inner.mesh = make_icosphere(4, 0.075f);
  inner.id = 1;
  f.surfaces = {inner};
  write_bem_file(bem, f);
  const std::string out = dir.file("src.vsk");

  std::printf("Volume source spaces: median of %d runs, seconds\n", runs);
  std::printf("%-28s %5s %9s %8s %9s %9s %9s   %s\n", "surface", "grid", "points", "tested",
              "inside", "builder", "whole run", "(whole run min .. max)");
  const Case cases[] = {
      {"sphere, 1280 triangles", "", 5},
      {"sphere, 1280 triangles", "", 3},
      {"inner skull, 5120 triangles", bem, 5},
      {"inner skull, 5120 triangles", bem, 3},
  };
  for (const Case& c : cases) {
    run_case(c, runs, out);
    std::fflush(stdout);
  }
  return 0;
}
