// Figures for --mri on full-size volumes, two cases:
//   - a generated 256^3, 1 mm .vxz head in the usual coronal orientation and
//     the 5 mm grid of the default sphere road;
//   - the same head with oblique voxel axes and a 3 mm grid.
// For each case a fresh process runs the steps of a run one by one and times
// them (grid and filter, the volume's header alone, a read that only checks
// the frame, the volume read alone, add_interpolator, the write, the
// environment record), then the built tool makes the whole run. Each is
// repeated (3 times unless --runs says otherwise) and the median printed;
// peak memory is the largest seen, printed against the bound
//   1.5 x (bytes of the stored matrix + bytes of one frame).
// Usage: bench_mri [--runs N] [--keep DIR]   (DIR keeps volumes and outputs)
// Not a test: nothing passes or fails.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/owned.h"
#include "bench/support/bench_timing.h"
#include "kiv/build/roads.h"
#include "kiv/io/bounding_surface.h"
#include "kiv/io/env.h"
#include "kiv/io/mri_io.h"
#include "kiv/num/sparse.h"
#include "kiv/space/writer.h"
#include "tests/support/head_volume.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

constexpr int kSize = 256;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr float kMindist = 0.005f;
constexpr float kRadius = 0.09f;

using Clock = BenchClock;

struct Case {
  const char* title;
  const char* stem; // file names
  bool oblique;
  float grid; // metres
};

constexpr std::array<Case, 2> kCases{{
    {"256^3 1 mm coronal head, 5 mm sphere grid", "head", false, 0.005f},
    {"256^3 1 mm oblique head, 3 mm sphere grid", "oblique", true, 0.003f},
}};

// The coronal axes turned by 20 degrees about the scanner's z axis and then
// by 15 degrees about its x axis: no voxel axis is parallel to a grid axis.
void make_oblique(VxmHeader& h) {
  const double a = 20.0 * M_PI / 180.0, b = 15.0 * M_PI / 180.0;
  const double rz[3][3] = {
      {std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}};
  const double rx[3][3] = {
      {1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}};
  for (std::array<float, 3>* axis : {&h.x_ras, &h.y_ras, &h.z_ras}) {
    double turned[3], out[3];
    for (int i = 0; i < 3; ++i)
      turned[i] = rz[i][0] * (*axis)[0] + rz[i][1] * (*axis)[1] + rz[i][2] * (*axis)[2];
    for (int i = 0; i < 3; ++i)
      out[i] = rx[i][0] * turned[0] + rx[i][1] * turned[1] + rx[i][2] * turned[2];
    for (int i = 0; i < 3; ++i)
      (*axis)[i] = static_cast<float>(out[i]);
  }
}

rusage self_usage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

// Processor time of this process and of the children it waited for, so
// that a decompressor run as a child process counts as the read's own.
double cpu_with_children() {
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  return cpu_seconds(self_usage()) + cpu_seconds(children);
}

double peak_mib(const rusage& u) { return static_cast<double>(u.ru_maxrss) / 1024.0; }

double matrix_mib(const kivSparseMatrix* m) {
  const double bytes = static_cast<double>(kiv_sparse_block_bytes(m->coding, m->m, m->n, m->nz)) +
                       sizeof(kivSparseMatrix);
  return bytes / kMiB;
}

constexpr double frame_mib() { return static_cast<double>(kSize) * kSize * kSize / kMiB; }

void print_bound(const char* what, double measured, double matrix) {
  const double bound = 1.5 * (matrix + frame_mib());
  std::printf("  %-32s %8.1f MiB   bound 1.5 x (%.1f + %.1f) = %.1f MiB   %s\n", what, measured,
              matrix, frame_mib(), bound, measured <= bound ? "within" : "OVER");
}

// One step of the run, timed: wall clock, CPU (children included) and the
// peak memory after it, appended as one line "name|wall|cpu|peak" to the
// results file.
class Phase {
public:
  Phase(std::FILE* out, const char* name)
      : out_(out), name_(name), cpu0_(cpu_with_children()), t0_(Clock::now()) {}
  ~Phase() {
    const double wall = seconds_since(t0_);
    std::fprintf(out_, "%s|%.4f|%.4f|%.1f\n", name_, wall, cpu_with_children() - cpu0_,
                 peak_mib(self_usage()));
  }
  Phase(const Phase&) = delete;
  Phase& operator=(const Phase&) = delete;

private:
  std::FILE* out_;
  const char* name_;
  double cpu0_;
  Clock::time_point t0_;
};

// The child process of the step figures: the sphere road's grid, the volume
// read on its own, add_interpolator (which reads it again), the write and
// the environment record. Results go to `results`, the last line giving the
// matrix: "matrix|rows|rows with entries|entries|MiB".
int in_process(const char* mriname, float grid, const char* out, const char* results) {
  using Space = Owned<kivSourceSpace, kiv_free_source_space>;
  OwnedFile log{std::fopen(results, "w")};
  if (!log)
    return 1;
  Space s;
  {
    Phase p(log.get(), "grid and filter");
    const float origin[3] = {0.0f, 0.0f, 0.0f};
    Space surf{kiv_load_bounding_surface(nullptr, nullptr, origin, kRadius)};
    if (surf)
      s.reset(make_volume_source_space(surf.get(), grid, 0.0f, kMindist));
  }
  if (!s)
    return 1;
  // The two reads that hold no voxel first, so that their peak shows.
  {
    Phase p(log.get(), "header only");
    Owned<kivMRIdata, kiv_mri_free> mri{kiv_mri_read_header(mriname)};
    if (!mri)
      return 1;
  }
  {
    Phase p(log.get(), "read, frame only checked");
    Owned<kivMRIdata, kiv_mri_free> mri{kiv_mri_check_frame(mriname, 0, 0)};
    if (!mri)
      return 1;
  }
  {
    Phase p(log.get(), "read (alone)");
    Owned<kivMRIdata, kiv_mri_free> mri{kiv_mri_read_vxm(mriname, 0, 0)};
    if (!mri)
      return 1;
  }
  {
    Phase p(log.get(), "add_interpolator (read included)");
    if (add_interpolator(s.get(), mriname) != 0)
      return 1;
  }
  kivSourceSpace* spaces[1] = {s.get()};
  {
    Phase p(log.get(), "write");
    if (kiv_write_source_spaces(out, spaces, 1, 0) != 0)
      return 1;
  }
  {
    Phase p(log.get(), "environment record");
    if (kiv_attach_env(out, "bench_mri") != 0)
      return 1;
  }
  const kivSparseMatrix* m = s->interpolator;
  std::fprintf(log.get(), "grid|%d|%d|%d|%d|%d\n", s->vol_dims[0], s->vol_dims[1], s->vol_dims[2],
               s->np, s->nuse);
  std::fprintf(log.get(), "matrix|%d|%d|%d|%.4f\n", m->m, m->nz / 8, m->nz, matrix_mib(m));
  return 0;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out(1);
  for (char ch : line) {
    if (ch == '|')
      out.emplace_back();
    else
      out.back() += ch;
  }
  return out;
}

std::vector<std::vector<std::string>> read_results(const std::string& path) {
  const std::vector<unsigned char> bytes = read_bytes(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  for (unsigned char ch : bytes) {
    if (ch != '\n') {
      line += static_cast<char>(ch);
      continue;
    }
    rows.push_back(split(line));
    line.clear();
  }
  return rows;
}

// Wall, CPU and peak memory of the repetitions of one step.
struct Figures {
  std::vector<double> wall, cpu;
  double peak = 0;
  void add(double w, double c, double p) {
    wall.push_back(w);
    cpu.push_back(c);
    peak = std::max(peak, p);
  }
};

void print_figures(const std::string& name, const Figures& f) {
  std::printf("  %-32s %8.3f s wall, %.3f s CPU (median of %zu), peak RSS %.1f MiB\n", name.c_str(),
              median(f.wall), median(f.cpu), f.wall.size(), f.peak);
}

void print_log(const std::string& log) {
  for (unsigned char c : read_bytes(log))
    std::putchar(c);
}

int run_case(const std::string& dir, const Case& c, int runs) {
  const Clock::time_point t0 = Clock::now();
  VxmFile axes;
  if (c.oblique)
    make_oblique(axes.header);
  const std::string mri = write_synthetic_head(dir + "/" + c.stem, axes, kSize, 1.0f, true);
  struct stat st {};
  stat(mri.c_str(), &st);
  std::printf("\n%s\n  volume %s (%.1f MiB compressed), made in %.2f s\n", c.title, mri.c_str(),
              static_cast<double>(st.st_size) / kMiB, seconds_since(t0));
  std::fflush(stdout);

  // Nothing big is ever read in this process: a spawned child starts out
  // with its parent's peak memory on record.
  const std::string steps_out = dir + "/" + c.stem + "-steps-src.vsk";
  const std::string results = dir + "/" + c.stem + "-steps.txt";
  const std::string steps_log = dir + "/" + c.stem + "-steps.log";
  std::vector<std::string> names;
  std::vector<Figures> steps;
  std::vector<std::string> grid_line, matrix_line;
  Figures step_process;
  for (int run = 0; run < runs; ++run) {
    const ChildRun child = spawn_and_measure(
        "/proc/self/exe",
        {"--in-process", mri, std::to_string(c.grid), steps_out, results, build_root()}, steps_log,
        false);
    if (child.status != 0) {
      std::printf("the step run failed:\n");
      print_log(steps_log);
      return 1;
    }
    step_process.add(child.wall, child.cpu, child.peak_mib);
    std::size_t k = 0;
    for (const std::vector<std::string>& row : read_results(results)) {
      if (row[0] == "grid") {
        grid_line = row;
      } else if (row[0] == "matrix") {
        matrix_line = row;
      } else if (row.size() == 4) {
        if (k == names.size()) {
          names.push_back(row[0]);
          steps.emplace_back();
        }
        steps[k++].add(std::atof(row[1].c_str()), std::atof(row[2].c_str()),
                       std::atof(row[3].c_str()));
      }
    }
  }
  for (std::size_t k = 0; k < names.size(); ++k)
    print_figures(names[k], steps[k]);
  if (grid_line.size() != 6 || matrix_line.size() != 5) {
    std::printf("the step run left no figures in %s\n", results.c_str());
    return 1;
  }
  const double matrix = std::atof(matrix_line[4].c_str());
  std::printf("  grid %s x %s x %s = %s points, %s in use\n", grid_line[1].c_str(),
              grid_line[2].c_str(), grid_line[3].c_str(), grid_line[4].c_str(),
              grid_line[5].c_str());
  std::printf("  matrix %s rows, %s with entries, %s entries, %.1f MiB\n", matrix_line[1].c_str(),
              matrix_line[2].c_str(), matrix_line[3].c_str(), matrix);
  print_bound("peak RSS of the steps", step_process.peak, matrix);

  setenv("KIV_ROOT", build_root().c_str(), 1);
  const std::string out = dir + "/" + c.stem + "-src.vsk";
  const std::string grid_mm = std::to_string(c.grid * 1000.0f);
  const std::string log = dir + "/" + c.stem + "-tool.log";
  Figures tool;
  for (int run = 0; run < runs; ++run) {
    const ChildRun r =
        spawn_and_measure(tool_path(), {"--mri", mri, "--grid", grid_mm, "--src", out}, log, false);
    if (r.status != 0) {
      std::printf("the tool failed (status %d):\n", r.status);
      print_log(log);
      return 1;
    }
    tool.add(r.wall, r.cpu, r.peak_mib);
  }
  stat(out.c_str(), &st);
  print_figures("kiv_volume_source_space --mri", tool);
  std::printf("  output file %.1f MiB\n", static_cast<double>(st.st_size) / kMiB);
  print_bound("peak RSS of the tool", tool.peak, matrix);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--in-process") == 0) {
    setenv("KIV_ROOT", argv[6], 1);
    return in_process(argv[2], static_cast<float>(std::atof(argv[3])), argv[4], argv[5]);
  }
  int runs = 3;
  std::string dir;
  for (int k = 1; k + 1 < argc; k += 2) {
    if (std::strcmp(argv[k], "--runs") == 0) {
      runs = std::max(1, std::atoi(argv[k + 1]));
    } else if (std::strcmp(argv[k], "--keep") == 0) {
      dir = argv[k + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--keep DIR]\n", argv[0]);
      return 1;
    }
  }
  std::unique_ptr<TempDir> scratch;
  if (dir.empty()) {
    scratch = std::make_unique<TempDir>();
    dir = scratch->path();
  } else {
    mkdir(dir.c_str(), 0755);
  }
  for (const Case& c : kCases)
    if (run_case(dir, c, runs) != 0)
      return 1;
  return 0;
}
