// Template grids against subject grids:
//   - the inside test on the points of a grid aligned with the surface's
//     axes and on those of a turned, sheared and scaled grid of the same
//     spacing (a bumpy 20,480-triangle head at 5, 3 and 2 mm), both
//     compared with the full solid-angle sum on an even sample;
//   - whole runs of the built tool with the synthetic 256^3 head as --mri
//     at 5 mm, on the sphere road and on the head road (the bumpy head as
//     a BEM): the subject grid, then the template grid (--mni-xfm,
//     --template-grid) for a typical talairach.xfm and for a turned,
//     sheared and scaled transform.
// Figures are medians of several runs (default 3, or --runs N).
// Not a test: nothing passes or fails.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/owned.h"
#include "bench/support/bench_timing.h"
#include "bench/support/inside_sample.h"
#include "kiv/build/roads.h"
#include "kiv/build/template_grid.h"
#include "kiv/geom/inside.h"
#include "kiv/geom/interpolator.h"
#include "kiv/io/bounding_surface.h"
#include "kiv/io/mri_io.h"
#include "kiv/num/sparse.h"
#include "kiv/num/transforms.h"
#include "tests/support/child_run.h"
#include "tests/support/closed_surfaces.h"
#include "tests/support/head_volume.h"
#include "tests/support/quiet_stderr.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"

using namespace testing_support;

namespace {

using Space = Owned<kivSourceSpace, kiv_free_source_space>;
using Trans = Malloced<veskCoordTrans>;

constexpr float kMindist = 0.005f;
constexpr std::size_t kSample = 1500;

double time_it(const std::function<void()>& f) {
  const auto t0 = BenchClock::now();
  f();
  return seconds_since(t0);
}

double median_time(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r)
    t.push_back(time_it(f));
  return median(t);
}

// A subject whose surface RAS reaches MNI turned by 12 degrees about z and
// 8 about x, sheared and scaled unevenly, and moved.
const float kRot[3][3] = {
    {1.061f, -0.215f, 0.043f}, {0.231f, 0.958f, 0.142f}, {-0.012f, -0.161f, 1.027f}};
const float kMove[3] = {0.0031f, -0.0174f, 0.0212f};

Trans subject_transform() {
  return Trans{vesk_make_transform2(VESKV_COORD_MRI, VESKV_COORD_MNI_TAL, kRot, kMove)};
}

// Points of a grid within `radius` of `centre`: aligned with the axes at
// multiples of `grid`, or the template grid of the subject transform.
struct GridPoints {
  std::vector<kiv_inside::Point> pts, index;
  kiv_inside::GridFrame frame{};
};

GridPoints grid_points(bool templ, float grid, const float centre[3], float radius) {
  GridPoints out;
  std::vector<kiv_inside::Point>& pts = out.pts;
  int at[3] = {0, 0, 0};
  const auto keep = [&](double x, double y, double z) {
    const double d[3] = {x - centre[0], y - centre[1], z - centre[2]};
    if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] <= double{radius} * radius) {
      pts.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)});
      out.index.push_back({float(at[0]), float(at[1]), float(at[2])});
    }
  };
  if (!templ) {
    const int n = static_cast<int>(std::ceil(0.15 / grid));
    for (int z = -n; z <= n; ++z)
      for (int y = -n; y <= n; ++y)
        for (int x = -n; x <= n; ++x)
          keep(static_cast<float>(x) * grid, static_cast<float>(y) * grid,
               static_cast<float>(z) * grid);
    out.index.clear();
    return out;
  }
  const Trans t = subject_transform();
  const float box[6] = {-0.15f, 0.15f, -0.15f, 0.15f, -0.15f, 0.15f};
  kivGridPlacement p;
  {
    QuietStderr quiet;
    kiv_template_placement(t.get(), box, grid, &p);
  }
  for (int j = 0; j < 3; ++j) {
    out.frame.move[j] = p.move[j];
    for (int c = 0; c < 3; ++c)
      out.frame.rot[j][c] = p.rot[j][c];
  }
  for (int k = 0; k < p.dims[2]; ++k)
    for (int j = 0; j < p.dims[1]; ++j)
      for (int i = 0; i < p.dims[0]; ++i) {
        at[0] = i;
        at[1] = j;
        at[2] = k;
        keep(p.move[0] + p.rot[0][0] * i + p.rot[0][1] * j + p.rot[0][2] * k,
             p.move[1] + p.rot[1][0] * i + p.rot[1][1] * j + p.rot[1][2] * k,
             p.move[2] + p.rot[2][0] * i + p.rot[2][1] * j + p.rot[2][2] * k);
      }
  out.frame.index = out.index;
  return out;
}

void inside_row(const kivSurface* surf, bool templ, float grid, int runs) {
  const float centre[3] = {0.002f, 0.011f, 0.004f};
  const GridPoints g = grid_points(templ, grid, centre, 0.095f);
  const std::vector<kiv_inside::Point>& pts = g.pts;
  std::vector<kiv_inside::Outcome> fast(pts.size());
  kiv_inside::Stats stats;
  const double t = median_time(runs, [&] {
    stats = kiv_inside::decide(surf, kMindist, pts, fast, templ ? &g.frame : nullptr);
  });
  const InsideSample sample = sample_decided(pts, fast, kSample);
  std::vector<kiv_inside::Outcome> full(sample.pts.size());
  kiv_inside::decide_all_by_full_sum(surf, kMindist, sample.pts, full);
  const int mismatches = sample_mismatches(sample, full);
  std::printf("%-10s %5.1f %9zu %9.4f %10.2f %8d  %s\n", templ ? "template" : "subject",
              1000 * grid, pts.size(), t, 1e6 * t / static_cast<double>(pts.size()),
              stats.full_sums, mismatches ? "SAMPLE DIFFERS" : "sample equal");
  std::fflush(stdout);
}

// A subject's surface RAS -> MNI map as a talairach.xfm usually holds it:
// scaled a little, with small off-diagonal terms and some exact zeros.
struct Xfm {
  float rot[3][3];
  float move[3]; // metres
};
const Xfm kTurned = {{{kRot[0][0], kRot[0][1], kRot[0][2]},
                      {kRot[1][0], kRot[1][1], kRot[1][2]},
                      {kRot[2][0], kRot[2][1], kRot[2][2]}},
                     {kMove[0], kMove[1], kMove[2]}};
const Xfm kTypical = {{{1.05f, 0.02f, 0.0f}, {-0.01f, 0.98f, 0.03f}, {0.0f, 0.02f, 1.1f}},
                      {0.0015f, -0.012f, 0.008f}};

// The scanner RAS -> MNI file of transform x for a volume whose surface RAS
// is its scanner RAS moved by `c_ras` (metres).
std::string write_xfm(const TempDir& dir, const std::string& name, const Xfm& x,
                      const float c_ras[3]) {
  const std::string path = dir.file(name);
  std::ofstream f(path);
  f << "MNI Transform File\n% bench\nTransform_Type = Linear;\nLinear_Transform =\n";
  for (int j = 0; j < 3; ++j) {
    // surface = scanner - c_ras, so MNI = R scanner + (move - R c_ras).
    double m = x.move[j];
    for (int c = 0; c < 3; ++c)
      m -= double{x.rot[j][c]} * c_ras[c];
    char line[160];
    std::snprintf(line, sizeof line, " %.9g %.9g %.9g %.9g%s\n", x.rot[j][0], x.rot[j][1],
                  x.rot[j][2], 1000 * m, j == 2 ? ";" : "");
    f << line;
  }
  return path;
}

// The steps in this process on the sphere road: the grid with its inside
// test, and the interpolator counted and made whole (the volume's header
// gives its geometry; no voxel is needed).
void library_steps(const std::string& mri, int runs) {
  const float origin[3] = {0, 0, 0};
  Space sphere;
  Owned<kivMRIdata, kiv_mri_free> head;
  {
    QuietStderr quiet;
    sphere.reset(kiv_load_bounding_surface(nullptr, nullptr, origin, 0.09f));
    head.reset(kiv_mri_read_header(mri.c_str()));
  }
  if (!sphere || !head) {
    std::printf("steps FAILED\n");
    return;
  }
  const Trans t = subject_transform();
  const float box[6] = {-0.090f, 0.090f, -0.126f, 0.090f, -0.072f, 0.108f};
  for (bool templ : {false, true}) {
    Space s;
    const double grid_time = median_time(runs, [&] {
      QuietStderr quiet;
      s.reset(templ ? make_template_source_space(sphere.get(), t.get(), box, 0.005f, 0, kMindist)
                    : make_volume_source_space(sphere.get(), 0.005f, 0, kMindist));
    });
    if (!s) {
      std::printf("grid FAILED\n");
      return;
    }
    const InterpolatorGeometry geom = kiv_interpolator_geometry(s.get(), head.get());
    long long rows = 0;
    const double count_time = median_time(runs, [&] {
      Owned<kivInterpolatorPlan, kiv_free_interpolator_plan> plan{kiv_plan_interpolator(geom)};
      rows = plan ? kiv_interpolator_rows_used(plan.get()) : -1;
    });
    const double make_time = median_time(runs, [&] {
      int nuse = 0;
      Owned<kivSparseMatrix, kiv_free_sparse> m{make_interpolator_matrix(geom, &nuse)};
    });
    std::printf("%-10s %8d %8d %9.4f %9lld %9.4f %9.4f\n", templ ? "template" : "subject", s->np,
                s->nuse, grid_time, rows, count_time, make_time);
  }
}

// Whole runs of the built tool: the subject grid and each template grid,
// taken in turn run after run so that a drift of the machine's speed (the
// page cache's writeback of earlier outputs, other work) falls on all
// alike; medians of wall and CPU time and their ratios to the subject
// grid's.
void whole_runs(const std::string& tool, const TempDir& dir,
                const std::vector<std::pair<std::string, std::vector<std::string>>>& cases,
                int runs) {
  std::vector<std::vector<BenchFigure>> figures(cases.size());
  std::vector<bool> failed(cases.size(), false);
  for (int r = 0; r < runs; ++r)
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const ChildRun c = spawn_and_measure(tool, cases[k].second, dir.file("tool.log"));
      failed[k] = failed[k] || c.status != 0;
      figures[k].push_back({c.wall, c.cpu});
    }
  std::printf("%-30s %8s %8s %8s %8s\n", "run", "wall s", "cpu s", "wall x", "cpu x");
  const BenchFigure s = medians(figures[0]);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const BenchFigure t = medians(figures[k]);
    if (failed[k])
      std::printf("%-30s FAILED (see %s)\n", cases[k].first.c_str(), dir.file("tool.log").c_str());
    else
      std::printf("%-30s %8.3f %8.3f %8.2f %8.2f\n", cases[k].first.c_str(), t.wall, t.cpu,
                  t.wall / s.wall, t.cpu / s.cpu);
  }
  std::printf("(target: a template grid at most 1.2 x the subject grid's time)\n");
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool steps_only = false;        // --steps: the steps in this process alone (for a profiler)
  bool whole_only = false;        // --whole: only the whole runs of the tool
  bool inside_only = false;       // --inside: only the inside tests (for a profiler)
  std::string tool = tool_path(); // --tool PATH: another build of the tool
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--tool") == 0 && i + 1 < argc)
      tool = argv[i + 1];
    steps_only = steps_only || std::strcmp(argv[i], "--steps") == 0;
    whole_only = whole_only || std::strcmp(argv[i], "--whole") == 0;
    inside_only = inside_only || std::strcmp(argv[i], "--inside") == 0;
  }
  setenv("KIV_ROOT", build_root().c_str(), 1);

  const Mesh head = head_mesh(5, 0.08f, {0.002f, 0.011f, 0.004f});
  Space surf{surface_from_mesh(head)};
  if (!steps_only && !whole_only) {
    std::printf("Inside test (limit 5 mm), bumpy head of %d triangles: median of %d runs\n",
                surf->ntri, runs);
    std::printf("%-10s %5s %9s %9s %10s %8s\n", "grid", "mm", "points", "seconds", "us/point",
                "full sums");
    for (float mm : {5.0f, 3.0f, 2.0f})
      for (bool templ : {false, true})
        inside_row(surf.get(), templ, mm / 1000, runs);
  }
  if (inside_only)
    return 0;

  TempDir dir;
  const VxmFile header; // default axes; the size is set when writing
  const std::string mri = write_synthetic_head(dir.file("head"), header, 256, 1.0f, true);
  const float c_ras[3] = {0, 0, 0};
  const std::string turned = write_xfm(dir, "turned.xfm", kTurned, c_ras);
  const std::string typical = write_xfm(dir, "typical.xfm", kTypical, c_ras);
  if (!whole_only) {
    std::printf("\nSteps on the sphere road at 5 mm with the 256^3 volume: median of %d runs, "
                "seconds\n",
                runs);
    std::printf("%-10s %8s %8s %9s %9s %9s %9s\n", "grid", "points", "in use", "grid", "rows",
                "count", "matrix");
    library_steps(mri, runs);
  }
  if (steps_only)
    return 0;

  const std::string out = dir.file("src.vsk");
  const std::string bem = write_one_surface_bem(dir.file("head-bem.vsk"), head);
  for (const bool on_head : {false, true}) {
    std::vector<std::string> subject = {"--mri", mri, "--grid", "5", "--src", out};
    if (on_head)
      subject.insert(subject.begin(), {"--bem", bem});
    std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"subject grid", subject}};
    for (const auto& [title, xfm] :
         {std::pair<std::string, std::string>{"template, typical xfm", typical},
          {"template, turned xfm", turned}}) {
      std::vector<std::string> args = subject;
      args.insert(args.end(), {"--mni-xfm", xfm, "--template-grid"});
      cases.emplace_back(title, args);
    }
    std::printf("\nWhole runs of the tool (%s, --mri 256^3 .vxz, --grid 5): median of %d runs\n",
                on_head ? "head road, the 20,480-triangle head as a BEM" : "sphere road", runs);
    whole_runs(tool, dir, cases, runs);
  }
  return 0;
}
