// The inside-surface test, fast path against the full solid-angle sum, on
// the grids that the volume builder hands it: a bumpy 20,480-triangle
// head-like surface at 5, 3 and 2 mm, an 81,920-triangle sphere at 2 mm, an
// open head with a small hole, an 18k-triangle box whose faces lie on grid
// planes, and surfaces with many holes (every 11th triangle of a 5120-triangle
// head taken away, a sphere with a hundred punched holes, every other
// triangle taken away); then whole runs of the built tool (--bem) on some of
// them.
// The full sum is timed on an even sample of the tested points and scaled;
// on that sample both methods are also compared point for point. Figures are
// medians of several runs (default 5, or the first argument).
// Not a test: nothing passes or fails.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/owned.h"
#include "bench/support/bench_timing.h"
#include "bench/support/inside_sample.h"
#include "kiv/build/roads.h"
#include "kiv/geom/filter.h"
#include "kiv/geom/inside.h"
#include "tests/support/closed_surfaces.h"
#include "tests/support/quiet_stderr.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"

using namespace testing_support;

namespace {

using Clock = std::chrono::steady_clock;
using Space = Owned<kivSourceSpace, kiv_free_source_space>;

constexpr float kMindist = 0.005f;
constexpr std::size_t kSample = 1500;

double seconds(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Median wall time; `cpu`, when given, gets the median processor time of this
// process (the machine may be shared, which inflates wall times only).
double median_of(int runs, const std::function<void()>& prepare, const std::function<void()>& f,
                 double* cpu = nullptr) {
  std::vector<double> t, c;
  for (int r = 0; r < runs; ++r) {
    prepare();
    const double c0 = cpu_now();
    t.push_back(seconds(f));
    c.push_back(cpu_now() - c0);
  }
  if (cpu)
    *cpu = median(c);
  return median(t);
}

struct Filtered {
  double fast = 0, fast_cpu = 0, full = 0; // seconds; the full sum scaled from the sample
  int tested = 0, full_sums = 0, mismatches = 0;
};

Filtered measure_filter(const kivSurface* surf, float grid, int runs) {
  Space space;
  {
    testing_support::QuietStderr quiet;
    space.reset(make_grid_candidates(surf, grid, 0.0f));
  }
  if (!space)
    return {};
  const std::vector<int> flags(space->inuse, space->inuse + space->np);
  const int nuse = space->nuse;
  std::vector<kiv_inside::Point> pts;
  for (int k = 0; k < space->np; ++k)
    if (space->inuse[k])
      pts.push_back({space->rr[k][0], space->rr[k][1], space->rr[k][2]});
  Filtered f;
  f.tested = static_cast<int>(pts.size());
  f.fast = median_of(
      runs,
      [&] {
        std::copy(flags.begin(), flags.end(), space->inuse);
        space->nuse = nuse;
      },
      [&] {
        testing_support::QuietStderr quiet;
        kivSourceSpace* spaces[1] = {space.get()};
        kiv_filter_source_spaces(const_cast<kivSurface*>(surf), kMindist, nullptr, spaces, 1,
                                 nullptr);
      },
      &f.fast_cpu);
  std::vector<kiv_inside::Outcome> fast(pts.size());
  f.full_sums = kiv_inside::decide(surf, kMindist, pts, fast).full_sums;

  const InsideSample sample = sample_decided(pts, fast, kSample);
  std::vector<kiv_inside::Outcome> full(sample.pts.size());
  const double t =
      seconds([&] { kiv_inside::decide_all_by_full_sum(surf, kMindist, sample.pts, full); });
  f.full = t * static_cast<double>(pts.size()) / static_cast<double>(sample.pts.size());
  f.mismatches = sample_mismatches(sample, full);
  return f;
}

void print_filter(const char* name, int ntri, float grid_mm, const Filtered& f) {
  std::printf("%-34s %6d %5.1f %8d %8.4f %8.4f %9.2f %8.0f %7d %7.3f%% %s\n", name, ntri, grid_mm,
              f.tested, f.fast, f.fast_cpu, f.full, f.full / f.fast_cpu, f.full_sums,
              f.tested ? 100.0 * f.full_sums / f.tested : 0.0,
              f.mismatches ? "SAMPLE DIFFERS" : "sample equal");
  std::fflush(stdout);
}

Space load(const Mesh& m) { return Space{surface_from_mesh(m)}; }

std::string write_bem(const TempDir& dir, const char* name, const Mesh& m) {
  const std::string path = dir.file(name);
  BemFile f;
  BemSurface inner;
  inner.mesh = m;
  inner.id = 1;
  f.surfaces = {inner};
  write_bem_file(path, f);
  return path;
}

double child_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return cpu_seconds(u);
}

void whole_run(const char* name, const std::string& bem, float grid_mm, double full_filter,
               double fast_filter, int runs, const std::string& out) {
  char grid_arg[32];
  std::snprintf(grid_arg, sizeof grid_arg, "%g", grid_mm);
  const std::vector<std::string> args = {"--bem", bem, "--grid", grid_arg, "--src", out};
  RunResult r;
  const double cpu0 = child_cpu_seconds();
  const double t = median_of(
      runs, [] {}, [&] { r = run_tool(args); });
  const double cpu = (child_cpu_seconds() - cpu0) / runs;
  // Before: the same run with the full sum in place of the fast filter.
  const bool none = r.err.find("No vertices in use") != std::string::npos;
  std::printf("%-34s %5.1f %10.3f %10.3f %14.2f%s\n", name, grid_mm, t, cpu,
              t - fast_filter + full_filter,
              r.status == 0 ? ""
              : none        ? "  exit 1: no point in use, as with the full sum"
                            : "  run FAILED");
  std::fflush(stdout);
}

float steps(int n, float grid) { return static_cast<float>(n) * grid; }

// Directed edges a->b without a matching b->a, by vertex number.
int unmatched_edges(const Mesh& m) {
  std::map<std::pair<int, int>, int> excess;
  for (const auto& t : m.tris)
    for (int j = 0; j < 3; ++j) {
      const int a = t[static_cast<std::size_t>(j)], b = t[static_cast<std::size_t>((j + 1) % 3)];
      if (a < b)
        excess[{a, b}]++;
      else
        excess[{b, a}]--;
    }
  int n = 0;
  for (const auto& [edge, count] : excess)
    n += std::abs(count);
  return n;
}

struct Holey {
  const char* name;
  Mesh mesh;
};

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  setenv("KIV_ROOT", build_root().c_str(), 1);
  TempDir dir;
  const std::string out = dir.file("src.vsk");

  const Mesh head = head_mesh(5, 0.08f, {0.002f, 0.011f, 0.004f});
  const Mesh holed = without(head, triangles_near(head, 300, 0.008f));
  const Mesh sphere = icosphere_mesh(6, 0.09f);
  const float g5 = 0.005f;
  const Mesh box = grid_box_mesh({steps(-12, g5), steps(-12, g5), steps(-12, g5)},
                                 {steps(12, g5), steps(12, g5), steps(12, g5)}, 39);

  std::printf("Inside-surface filter (limit 5 mm): median of %d runs, seconds; the full sum "
              "in processor time, scaled from %zu sample points; ratio of processor times\n",
              runs, kSample);
  std::printf("%-34s %6s %5s %8s %8s %8s %9s %8s %7s %8s\n", "surface", "tris", "grid", "tested",
              "fast", "(cpu)", "full sum", "ratio", "fell back", "share");
  Space s_head = load(head);
  Filtered head3;
  for (float mm : {5.0f, 3.0f, 2.0f}) {
    const Filtered f = measure_filter(s_head.get(), mm / 1000, runs);
    if (mm == 3.0f)
      head3 = f;
    print_filter("bumpy head", s_head->ntri, mm, f);
  }
  Space s_sphere = load(sphere);
  print_filter("sphere", s_sphere->ntri, 2, measure_filter(s_sphere.get(), 0.002f, runs));
  Space s_holed = load(holed);
  const Filtered holed5 = measure_filter(s_holed.get(), g5, runs);
  print_filter("head with a small hole (open)", s_holed->ntri, 5, holed5);
  Space s_box = load(box);
  const Filtered box5 = measure_filter(s_box.get(), g5, runs);
  print_filter("box, faces on grid planes", s_box->ntri, 5, box5);

  const Mesh head4 = head_mesh(4, 0.08f, {0.002f, 0.011f, 0.004f});
  const Holey holey[] = {
      {"head, every 11th triangle gone", thinned(head4, 11)},
      {"sphere, 100 punched holes", punched(icosphere_mesh(4, 0.08f), 100, 0.006f)},
      {"head, every other triangle gone", thinned(head4, 2)},
  };
  std::printf("\nSurfaces with many holes (unmatched edges), 5 mm\n");
  std::vector<Filtered> holey5;
  for (const Holey& h : holey) {
    Space s_h = load(h.mesh);
    holey5.push_back(measure_filter(s_h.get(), g5, runs));
    char name[64];
    std::snprintf(name, sizeof name, "%s (%d)", h.name, unmatched_edges(h.mesh));
    print_filter(name, s_h->ntri, 5, holey5.back());
  }

  std::printf("\nWhole runs of the tool (--bem, --grid, --src): median of %d runs, seconds\n",
              runs);
  std::printf("%-34s %5s %10s %10s %14s\n", "surface", "grid", "now", "now (cpu)", "with full sum");
  whole_run("bumpy head, 20480 triangles", write_bem(dir, "head.vsk", head), 3, head3.full,
            head3.fast, runs, out);
  whole_run("head with a small hole (open)", write_bem(dir, "holed.vsk", holed), 5, holed5.full,
            holed5.fast, runs, out);
  whole_run("box, faces on grid planes", write_bem(dir, "box.vsk", box), 5, box5.full, box5.fast,
            runs, out);
  whole_run(holey[0].name, write_bem(dir, "holey.vsk", holey[0].mesh), 5, holey5[0].full,
            holey5[0].fast, runs, out);
  return 0;
}
