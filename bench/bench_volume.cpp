// Baseline figures for the volume roads: the inside-surface test alone, the
// grid builder, and a whole run of the built tool, for the default sphere
// (642-vertex icosahedron, radius 90 mm) and for a closed 5120-triangle
// surface (a BEM inner skull of radius 75 mm), each with 5 mm and 3 mm
// grids. Inputs are fixed and generated here; every figure is the median of
// several runs (default 5, or the number given as the first argument).
// Not a test: nothing passes or fails.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/owned.h"
#include "kiv/geom/filter.h"
#include "kiv/misc.h"
#include "kiv_volume_source_space/roads.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"

using namespace testing_support;

namespace {

using Clock = std::chrono::steady_clock;
using Space = Owned<kivSourceSpace, kiv_free_source_space>;

constexpr float kMindist = 0.005f;
constexpr float kSphereRadius = 0.09f;

// Progress text of the library goes to /dev/null while a figure is taken.
class QuietStderr {
public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

private:
  int saved_;
};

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
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], t.front(), t.back()};
}

// The points the grid builder hands to the inside test: the grid over the
// surface's extent (same range rule), without the points farther from the
// centre of mass than the farthest vertex.
Space candidates(const kivSurface* surf, float grid) {
  float lo[3], hi[3], cm[3] = {0, 0, 0};
  for (int c = 0; c < 3; ++c)
    lo[c] = hi[c] = surf->rr[0][c];
  for (int k = 0; k < surf->np; ++k)
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], surf->rr[k][c]);
      hi[c] = std::max(hi[c], surf->rr[k][c]);
      cm[c] += surf->rr[k][c];
    }
  for (float& v : cm)
    v /= static_cast<float>(surf->np);
  const auto dist = [&](const float* r) {
    return std::sqrt((r[0] - cm[0]) * (r[0] - cm[0]) + (r[1] - cm[1]) * (r[1] - cm[1]) +
                     (r[2] - cm[2]) * (r[2] - cm[2]));
  };
  float maxdist = 0;
  for (int k = 0; k < surf->np; ++k)
    maxdist = std::max(maxdist, dist(surf->rr[k]));
  const auto bound = [&](float v) {
    const int n = static_cast<int>(std::floor(std::fabs(double{v}) / grid));
    return v > 0 ? n + 1 : -1 - n;
  };
  std::vector<std::array<float, 3>> pts;
  for (int z = bound(lo[2]); z <= bound(hi[2]); ++z)
    for (int y = bound(lo[1]); y <= bound(hi[1]); ++y)
      for (int x = bound(lo[0]); x <= bound(hi[0]); ++x)
        pts.push_back({static_cast<float>(x) * grid, static_cast<float>(y) * grid,
                       static_cast<float>(z) * grid});
  Space s{kiv_new_source_space(static_cast<int>(pts.size()))};
  s->type = VESKV_SPACE_VOLUME;
  for (int k = 0; k < s->np; ++k) {
    for (int c = 0; c < 3; ++c)
      s->rr[k][c] = pts[static_cast<std::size_t>(k)][c];
    s->inuse[k] = dist(s->rr[k]) <= maxdist;
    s->nuse += s->inuse[k];
  }
  return s;
}

struct Case {
  const char* name;
  std::string bem; // empty: the sphere road
  float grid_mm;
};

void run_case(const Case& c, int runs, const std::string& out) {
  const RunPlan run = c.bem.empty() ? RunPlan{.road = Road::Sphere, .rad = kSphereRadius}
                                    : RunPlan{.road = Road::Bem, .input = c.bem.c_str()};
  Space surf;
  {
    QuietStderr quiet;
    surf.reset(load_bounding_surface(run));
  }
  if (!surf) {
    std::printf("%-28s cannot load the surface\n", c.name);
    return;
  }
  const float grid = c.grid_mm / kMmPerM;
  Space points = candidates(surf.get(), grid);
  const int tested = points->nuse;
  std::vector<int> flags(points->inuse, points->inuse + points->np);

  const Figure inside = time_runs(
      runs,
      [&] {
        std::copy(flags.begin(), flags.end(), points->inuse);
        points->nuse = tested;
      },
      [&] {
        QuietStderr quiet;
        kivSourceSpace* spaces[1] = {points.get()};
        kiv_filter_source_spaces(surf.get(), kMindist, nullptr, spaces, 1, nullptr);
      });
  const Figure builder = time_runs(
      runs, [] {},
      [&] {
        QuietStderr quiet;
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
