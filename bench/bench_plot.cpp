// Figures for kiv_plot_source_space: the time of a whole picture of the
// default sphere road's 5 mm grid over a 256^3, 1 mm MRI (.vxm and .vxz),
// as PNG, SVG and PDF, the median of several runs of the built program:
// wall clock, and the CPU time (user + system) of the program, which a
// busy machine does not inflate. Not a test: nothing passes or fails.
//
//   bench_plot                      the figures
//   bench_plot --example OUT.png    remakes the README's example picture:
//                                   the default sphere road with --mri on a
//                                   128^3, 2 mm synthetic head
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_timing.h"
#include "tests/support/head_volume.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

constexpr int kRuns = 5;

using Clock = std::chrono::steady_clock;

RunResult run_plot(const std::vector<std::string>& args, const std::string& cwd = "") {
  RunOptions opts;
  opts.env["KIV_ROOT"] = build_root();
  opts.cwd = cwd;
  return run_program(KIV_PLOT_PATH, args, opts);
}

struct Times {
  double wall = -1, cpu = -1; // seconds
};

double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return cpu_seconds(u);
}

Times median_times(const std::vector<std::string>& args) {
  std::vector<double> wall, cpu;
  for (int k = 0; k < kRuns; ++k) {
    const double cpu0 = children_cpu();
    const Clock::time_point t0 = Clock::now();
    const RunResult r = run_plot(args);
    wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    cpu.push_back(children_cpu() - cpu0);
    if (r.status != 0) {
      std::fprintf(stderr, "kiv_plot_source_space failed:\n%s", r.err.c_str());
      return {};
    }
  }
  return {median(wall), median(cpu)};
}

double mib(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return static_cast<double>(st.st_size) / (1024.0 * 1024.0);
}

int figures() {
  TempDir dir;
  const std::string vxm = dir.file("head.vxm"), vxz = dir.file("head.vxz");
  const VxmFile head = synthetic_head(256, 1);
  write_vxm(vxm, head);
  write_vxz(vxz, head);
  const std::string src = dir.file("src.vsk");
  const RunResult tool = run_tool({"--mri", vxz, "--src", src});
  if (tool.status != 0) {
    std::fprintf(stderr, "the tool failed:\n%s", tool.err.c_str());
    return 1;
  }
  std::printf("256^3 uchar MRI, 1 mm (%.1f MiB .vxm, %.1f MiB .vxz); default sphere, 5 mm grid "
              "with the interpolator (%.1f MiB .vsk)\n",
              mib(vxm), mib(vxz), mib(src));
  std::printf("median of %d runs of the whole program, 6 slices per orientation:\n", kRuns);
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    const char* out;
  };
  const Case cases[] = {
      {"PNG, the MRI the file names (.vxz)", {}, "p.png"},
      {"PNG, --mri head.vxm", {"--mri", vxm}, "p.png"},
      {"PNG, --interp nearest", {"--interp", "nearest"}, "p.png"},
      {"SVG", {}, "p.svg"},
      {"PDF", {}, "p.pdf"},
      {"PNG, no MRI", {"--no-mri"}, "p.png"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--src", src, "--out", dir.file(c.out)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Times t = median_times(args);
    std::printf("  %-38s %6.3f s wall  %6.3f s CPU   (%.2f MiB picture)\n", c.what, t.wall, t.cpu,
                mib(dir.file(c.out)));
    std::fflush(stdout);
  }
  return 0;
}

// Inputs under short names in a scratch directory, so that the picture's
// title shows those names and no temporary path.
int example(const std::string& out) {
  TempDir dir;
  write_vxz(dir.file("head.vxz"), synthetic_head(128, 2));
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  const RunResult tool = run_tool({"--mri", "head.vxz", "--src", "sphere-5mm.vsk"}, in_dir);
  if (tool.status != 0) {
    std::fprintf(stderr, "the tool failed:\n%s", tool.err.c_str());
    return 1;
  }
  const RunResult r =
      run_plot({"--src", "sphere-5mm.vsk", "--out", "example.png", "--rad", "90", "--slices", "4"},
               dir.path());
  if (r.status != 0) {
    std::fprintf(stderr, "kiv_plot_source_space failed:\n%s", r.err.c_str());
    return 1;
  }
  write_bytes(out, read_bytes(dir.file("example.png")));
  std::fprintf(stderr, "Wrote %s\n", out.c_str());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--example") == 0)
    return example(argv[2]);
  return figures();
}
