// How the cost of a run grows with its work: whole runs of the built tool,
// each in a fresh process, timed (wall and CPU) with its peak memory:
//   - --mri with the default sphere at 5 mm, over volumes of 128^3 (1 mm,
//     .vxz), 256^3 (1 mm, .vxz) and 384^3 (0.67 mm, .vxm) voxels;
//   - the same with 512^3 0.5 mm voxels, whose interpolator cannot be
//     stored, and with a 1 MB .nii.gz that claims a GiB of zeros: both are
//     refused;
//   - a 732^3 1 mm .nii.gz of zeros (under 400 KB), whose 1.8 GB output
//     the format still holds (left out with --no-large);
//   - --bem on a bumpy 20,480-triangle head at 5, 3, 2 and 1 mm.
// Each run is repeated (3 times unless --runs says otherwise); the median
// time and the largest peak are printed, with the exit status, the size of
// the output and, for a refusal, the message.
// With --ways, the steps of the matrix's write instead, in this process, on
// the 256^3 and 384^3 volumes: counting, then writing at known offsets with
// one thread or all of them and with several block sizes.
// Usage: bench_sizes [--runs N] [--tool PATH] [--keep DIR] [--only TEXT] [--no-large]
//                    [--ways]
// (--only: the cases whose title holds TEXT)
// Not a test: nothing passes or fails.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/owned.h"
#include "bench/support/bench_timing.h"
#include "kiv/build/roads.h"
#include "kiv/command_line.h"
#include "kiv/geom/interpolator.h"
#include "kiv/io/bounding_surface.h"
#include "kiv/io/mri_io.h"
#include "tests/support/closed_surfaces.h"
#include "tests/support/head_volume.h"
#include "tests/support/nifti_files.h"
#include "tests/support/quiet_stderr.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

using Clock = BenchClock;

// A NIfTI volume of zeros, `size`^3 bytes of `voxel_mm`, gzip-compressed
// from a stream of zeros so that it is never whole in memory here.
std::string write_zeros_nii_gz(const std::string& dir, const char* name, int size, float voxel_mm) {
  const NiftiFile f = centred_cube(size, voxel_mm);
  const std::string plain = dir + "/" + name + ".nii";
  write_nii(plain, f);
  {
    OwnedFile out{std::fopen(plain.c_str(), "ab")};
    const std::vector<unsigned char> zeros(16u << 20, 0);
    for (long long left = static_cast<long long>(size) * size * size; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<long long>(left, zeros.size()));
      std::fwrite(zeros.data(), 1, n, out.get());
      left -= static_cast<long long>(n);
    }
  }
  const std::string packed = plain + ".gz";
  const std::string cmd = find_program("gzip") + " -f -n '" + plain + "'";
  if (std::system(cmd.c_str()) != 0)
    std::printf("gzip of %s failed\n", plain.c_str());
  return packed;
}

double file_mib(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / kMiB : 0.0;
}

// The last line of a log, for a refusal.
std::string last_line(const std::string& log) {
  std::string text = read_text(log);
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  const std::string::size_type nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

struct Settings {
  int runs = 3;
  std::string tool;
  std::string dir;
  std::string only; // runs only the cases whose title holds it
};

bool wanted(const Settings& set, const std::string& title) {
  return title.find(set.only) != std::string::npos;
}

void run_case(const Settings& set, const char* title, const std::string& input_mib_of,
              const std::vector<std::string>& args, const std::string& out) {
  const std::string log = set.dir + "/tool.log";
  std::vector<double> wall, cpu;
  double peak = 0;
  int status = 0;
  for (int r = 0; r < set.runs; ++r) {
    unlink(out.c_str());
    const ChildRun c = spawn_and_measure(set.tool, args, log);
    wall.push_back(c.wall);
    cpu.push_back(c.cpu);
    peak = std::max(peak, c.peak_mib);
    status = c.status;
  }
  std::printf("%-40s %7.2f %8.3f %8.3f %9.1f %4d %9.1f\n", title, file_mib(input_mib_of),
              median(wall), median(cpu), peak, status, status == 0 ? file_mib(out) : 0.0);
  if (status != 0)
    std::printf("    %s\n", last_line(log).c_str());
  std::fflush(stdout);
}

double seconds(const std::function<void()>& f) {
  const Clock::time_point t0 = Clock::now();
  f();
  return seconds_since(t0);
}

// The count and the write of the interpolator for the sphere's 5 mm grid and
// the volume, each the median of `runs`.
void ways(const Settings& set, const std::string& mri) {
  using Space = Owned<kivSourceSpace, kiv_free_source_space>;
  using Plan = Owned<kivInterpolatorPlan, kiv_free_interpolator_plan>;
  Space s;
  {
    QuietStderr quiet;
    const float origin[3] = {0.0f, 0.0f, 0.0f};
    Space surf{kiv_load_bounding_surface(nullptr, nullptr, origin, kDefaultSphereRadius)};
    s.reset(make_volume_source_space(surf.get(), 0.005f, 0.0f, 0.005f));
  }
  const Owned<kivMRIdata, kiv_mri_free> head{[&] {
    QuietStderr quiet;
    return kiv_mri_read(mri.c_str(), -2, 0);
  }()};
  if (!s || !head) {
    std::printf("cannot make the grid or read %s\n", mri.c_str());
    return;
  }
  const InterpolatorGeometry g = kiv_interpolator_geometry(s.get(), head.get());
  const std::string out = set.dir + "/matrix.bin";
  for (int threads : {1, 0}) {
    std::vector<double> count;
    Plan plan;
    for (int r = 0; r < set.runs; ++r)
      count.push_back(seconds([&] { plan.reset(kiv_plan_interpolator(g, threads)); }));
    std::printf("  %s, count: %.3f s\n", threads == 1 ? "one thread" : "all threads",
                median(count));
    for (long long block : {1LL << 12, 1LL << 14, 1LL << 16, 1LL << 18}) {
      std::vector<double> write;
      for (int r = 0; r < set.runs; ++r) {
        OwnedFile f{std::fopen(out.c_str(), "w+")};
        write.push_back(seconds([&] {
          kiv_write_interpolator(plan.get(), f.get(), 3597, block);
          std::fflush(f.get());
        }));
        f.reset();
        unlink(out.c_str());
      }
      std::printf("    write at offsets, blocks of %7lld: %.3f s\n", block, median(write));
    }
  }
  std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
  Settings set;
  set.tool = tool_path();
  bool large = true, measure_ways = false;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--runs" && k + 1 < argc) {
      set.runs = std::max(1, std::atoi(argv[++k]));
    } else if (a == "--tool" && k + 1 < argc) {
      set.tool = argv[++k];
    } else if (a == "--keep" && k + 1 < argc) {
      set.dir = argv[++k];
    } else if (a == "--only" && k + 1 < argc) {
      set.only = argv[++k];
    } else if (a == "--ways") {
      measure_ways = true;
    } else if (a == "--no-large") {
      large = false;
    } else {
      std::fprintf(
          stderr,
          "usage: %s [--runs N] [--tool PATH] [--keep DIR] [--only TEXT] [--no-large] [--ways]\n",
          argv[0]);
      return 1;
    }
  }
  std::unique_ptr<TempDir> scratch;
  if (set.dir.empty()) {
    scratch = std::make_unique<TempDir>();
    set.dir = scratch->path();
  } else {
    mkdir(set.dir.c_str(), 0755);
  }
  setenv("KIV_ROOT", build_root().c_str(), 1);
  if (measure_ways) {
    for (const auto& [size, mm] : {std::pair{256, 1.0f}, std::pair{384, 0.67f}}) {
      std::printf("%d^3 %.2f mm, sphere 5 mm: median of %d, seconds\n", size, mm, set.runs);
      const std::string mri = write_synthetic_head(set.dir + "/head" + std::to_string(size),
                                                   VxmFile{}, size, mm, false);
      ways(set, mri);
      unlink(mri.c_str());
    }
    return 0;
  }
  std::printf("Tool: %s\nWhole runs, median of %d; wall and CPU in seconds, peak RSS in MiB\n",
              set.tool.c_str(), set.runs);
  std::printf("%-40s %7s %8s %8s %9s %4s %9s\n", "case", "in MiB", "wall", "CPU", "peak", "exit",
              "out MiB");
  const std::string out = set.dir + "/src.vsk";
  struct Volume {
    const char* title;
    int size;
    float mm;
    bool gzipped;
  };
  const Volume volumes[] = {{"128^3 1 mm .vxz, sphere 5 mm", 128, 1.0f, true},
                            {"256^3 1 mm .vxz, sphere 5 mm", 256, 1.0f, true},
                            {"384^3 0.67 mm .vxm, sphere 5 mm", 384, 0.67f, false},
                            {"512^3 0.5 mm .vxm, sphere 5 mm", 512, 0.5f, false}};
  for (const Volume& v : volumes) {
    if (!wanted(set, v.title))
      continue;
    const std::string mri = write_synthetic_head(set.dir + "/head" + std::to_string(v.size),
                                                 VxmFile{}, v.size, v.mm, v.gzipped);
    run_case(set, v.title, mri, {"--mri", mri, "--src", out}, out);
    if (scratch)
      unlink(mri.c_str());
  }
  const char* bomb_title = "1024^3 1 mm zeros .nii.gz, sphere 5 mm";
  if (wanted(set, bomb_title)) {
    const std::string bomb = write_zeros_nii_gz(set.dir, "zeros1024", 1024, 1.0f);
    run_case(set, bomb_title, bomb, {"--mri", bomb, "--src", out}, out);
  }
  const char* legal_title = "732^3 1 mm zeros .nii.gz, sphere 5 mm";
  if (large && wanted(set, legal_title)) {
    const std::string legal = write_zeros_nii_gz(set.dir, "zeros732", 732, 1.0f);
    run_case(set, legal_title, legal, {"--mri", legal, "--src", out}, out);
  }
  const std::string bem = write_one_surface_bem(set.dir + "/head-bem.vsk",
                                                head_mesh(5, 0.08f, {0.002f, 0.011f, 0.004f}));
  for (const char* mm : {"5", "3", "2", "1"}) {
    const std::string title = std::string("head BEM, 20480 triangles, ") + mm + " mm";
    if (wanted(set, title))
      run_case(set, title.c_str(), bem, {"--bem", bem, "--grid", mm, "--src", out}, out);
  }
  unlink(out.c_str());
  return 0;
}
