// What restricting a grid to 40 segmentation labels costs against the whole
// grid: whole runs of the built tool on a bumpy 20,480-triangle head at
// 3 and 2 mm, with a 256^3 1 mm segmentation (.nii.gz, uint8) holding 40 blobs of
// different labels inside it:
//   - the whole grid, --all (the reference);
//   - the 40 labels, --all (one grid, a label per point, one file);
//   - the 40 labels, the points in use only.
// Each run is repeated (3 times unless --runs says otherwise); the median
// wall and CPU time and the size of the output are printed, with their
// ratios to the reference (targets: size at most 1.2 x, time at most 1.5 x).
// Usage: bench_labels [--runs N] [--tool PATH] [--keep DIR]
// Not a test: nothing passes or fails.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/bench_timing.h"
#include "tests/support/closed_surfaces.h"
#include "tests/support/nifti_files.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"

using namespace testing_support;

namespace {

constexpr int kSide = 256;
constexpr int kLabels = 40;

// 40 blobs of 6 to 12 mm radius on two rings inside the head, labels 1 to
// 40 (numbered 10, 11, ... so that they are not the voxel counts' order).
std::string write_segmentation(const std::string& dir) {
  NiftiFile f = centred_cube(kSide, 1.0f);
  struct Blob {
    double c[3], r;
  };
  std::vector<Blob> blobs;
  for (int j = 0; j < kLabels; ++j) {
    const double a = 2 * M_PI * (j % 20) / 20.0;
    const double ring = j < 20 ? 45 : 22;
    blobs.push_back(
        {{ring * std::cos(a), ring * std::sin(a), j < 20 ? 5.0 : -15.0}, 6.0 + (j % 7)});
  }
  std::vector<std::uint8_t> v(static_cast<std::size_t>(kSide) * kSide * kSide, 0);
  // Each blob over its own box of voxels; a later blob does not overwrite.
  for (int j = 0; j < kLabels; ++j) {
    const Blob& b = blobs[static_cast<std::size_t>(j)];
    int lo[3], hi[3];
    for (int c = 0; c < 3; ++c) {
      lo[c] = static_cast<int>(std::floor(b.c[c] - b.r + kSide / 2.0));
      hi[c] = static_cast<int>(std::ceil(b.c[c] + b.r + kSide / 2.0));
    }
    for (int z = lo[2]; z <= hi[2]; ++z)
      for (int y = lo[1]; y <= hi[1]; ++y)
        for (int x = lo[0]; x <= hi[0]; ++x) {
          const double p[3] = {x - kSide / 2.0, y - kSide / 2.0, z - kSide / 2.0};
          const std::size_t k =
              static_cast<std::size_t>(x) +
              kSide * (static_cast<std::size_t>(y) + kSide * static_cast<std::size_t>(z));
          if (v[k] == 0 && std::hypot(p[0] - b.c[0], p[1] - b.c[1], p[2] - b.c[2]) < b.r)
            v[k] = static_cast<std::uint8_t>(10 + j);
        }
  }
  f.data = nifti_values(v, false);
  const std::string path = dir + "/seg.nii.gz";
  write_nii_gz(path, f);
  return path;
}

double file_bytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
}

struct Figures {
  double wall, cpu, bytes;
  int status;
};

Figures run_case(const std::string& tool, const std::string& dir, int runs,
                 const std::vector<std::string>& args, const std::string& out) {
  std::vector<double> wall, cpu;
  int status = 0;
  for (int r = 0; r < runs; ++r) {
    unlink(out.c_str());
    const ChildRun c = spawn_and_measure(tool, args, dir + "/tool.log");
    wall.push_back(c.wall);
    cpu.push_back(c.cpu);
    status = c.status;
  }
  return {median(wall), median(cpu), file_bytes(out), status};
}

} // namespace

int main(int argc, char** argv) {
  const BenchArgs a = read_bench_args(argc, argv, 3);
  std::string tool = tool_path();
  for (int k = 1; k + 1 < argc; k += 2)
    if (std::strcmp(argv[k], "--tool") == 0)
      tool = argv[k + 1];
  TempDir temp;
  const std::string dir = a.keep.empty() ? temp.path() : a.keep;
  const std::string bem =
      write_one_surface_bem(dir + "/head-bem.vsk", head_mesh(5, 0.08f, {0.002f, 0.011f, 0.004f}));
  const std::string seg = write_segmentation(dir);
  std::string labels;
  for (int j = 0; j < kLabels; ++j)
    labels += (j ? "," : "") + std::to_string(10 + j);
  const std::string out = dir + "/out.vsk";
  std::printf("Tool: %s\nHead BEM (20480 triangles); segmentation %d^3 1 mm .nii.gz, %d labels.\n"
              "Median of %d runs; ratios to the whole grid's run (time: wall, then CPU).\n",
              tool.c_str(), kSide, kLabels, a.runs);
  std::printf("%-34s %8s %8s %10s %6s %6s %6s %4s\n", "run", "wall s", "cpu s", "file MiB",
              "size x", "wall x", "cpu x", "exit");
  for (const char* grid : {"3", "2"}) {
    const std::vector<std::string> base = {"--bem", bem, "--grid", grid, "--src", out};
    std::vector<std::string> whole = base, all = base, in_use = base;
    whole.push_back("--all");
    all.insert(all.end(), {"--seg", seg, "--labels", labels, "--all"});
    in_use.insert(in_use.end(), {"--seg", seg, "--labels", labels});
    const Figures ref = run_case(tool, dir, a.runs, whole, out);
    const struct {
      const char* title;
      const std::vector<std::string>* args;
    } cases[] = {{"whole grid, --all", &whole},
                 {"40 labels, --all", &all},
                 {"40 labels, points in use", &in_use}};
    for (const auto& c : cases) {
      const Figures f = c.args == &whole ? ref : run_case(tool, dir, a.runs, *c.args, out);
      const std::string title = std::string(grid) + " mm, " + c.title;
      std::printf("%-34s %8.3f %8.3f %10.2f %6.2f %6.2f %6.2f %4d\n", title.c_str(), f.wall, f.cpu,
                  f.bytes / (1024.0 * 1024.0), f.bytes / ref.bytes, f.wall / ref.wall,
                  f.cpu / ref.cpu, f.status);
      std::fflush(stdout);
    }
  }
  return 0;
}
