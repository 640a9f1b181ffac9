// Figures for --mri on a full-size volume: a generated 256^3, 1 mm .vxz head
// and the 5 mm grid of the default sphere road. Prints the whole-run time and
// peak memory of the built tool, and the interpolator's own time and peak
// memory in a fresh process, against the bound
//   1.5 x (bytes of the stored matrix + bytes of one frame).
// Not a test: nothing passes or fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/owned.h"
#include "kiv/space/writer.h"
#include "kiv_volume_source_space/roads.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

extern char** environ;

using namespace testing_support;

namespace {

constexpr int kSize = 256;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr float kGrid = 0.005f;
constexpr float kMindist = 0.005f;
constexpr float kRadius = 0.09f;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Scalp, skull and a brain with smooth texture inside an ellipsoid; air
// outside. Indices are voxels from the volume centre (1 mm each).
unsigned char head_intensity(int x, int y, int z) {
  const double dx = x - kSize / 2, dy = y - kSize / 2, dz = z - kSize / 2;
  const double d = std::sqrt((dx / 78) * (dx / 78) + (dy / 95) * (dy / 95) + (dz / 88) * (dz / 88));
  if (d > 1.0)
    return 0;
  if (d > 0.93)
    return 170;
  if (d > 0.86)
    return 25;
  const double texture = std::sin(dx * 0.21) * std::cos(dy * 0.17) * std::sin(dz * 0.23);
  return static_cast<unsigned char>(95 + 40 * texture);
}

// Written slice by slice and compressed from the file, so that this process
// stays small: its children start out with its peak memory on record.
std::string make_head(const TempDir& dir) {
  VxmFile header;
  header.header.width = header.header.height = header.header.depth = kSize;
  header.header.size = {1, 1, 1};
  const std::string plain = dir.file("head.vxm");
  write_vxm(plain, header);
  OwnedFile f{std::fopen(plain.c_str(), "ab")};
  std::vector<unsigned char> slice(static_cast<std::size_t>(kSize) * kSize);
  for (int z = 0; z < kSize; ++z) {
    std::size_t k = 0;
    for (int y = 0; y < kSize; ++y)
      for (int x = 0; x < kSize; ++x)
        slice[k++] = head_intensity(x, y, z);
    std::fwrite(slice.data(), 1, slice.size(), f.get());
  }
  f.reset();
  const RunResult gz = run_program(find_program("gzip"), {"-c", "-n", "--", plain});
  const std::string name = dir.file("head.vxz");
  write_text(name, gz.out);
  return name;
}

struct ChildRun {
  int status = -1;
  double seconds = 0; // wall clock
  double cpu = 0;     // user + system
  double peak_mib = 0;
};

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs a program with stderr (and stdout unless keep_stdout) sent to `log`;
// the rusage of that one child gives its peak memory.
ChildRun spawn_and_measure(const std::string& program, const std::vector<std::string>& args,
                           const std::string& log, bool keep_stdout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!keep_stdout)
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  std::string argv0 = program;
  argv.push_back(argv0.data());
  for (std::string& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  ChildRun run;
  const Clock::time_point t0 = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return run;
  int wstatus = 0;
  rusage usage{};
  wait4(pid, &wstatus, 0, &usage);
  run.seconds = seconds_since(t0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.cpu = cpu_seconds(usage);
  return run;
}

rusage self_usage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

double peak_mib(const rusage& u) { return static_cast<double>(u.ru_maxrss) / 1024.0; }

double matrix_mib(const kivSparseMatrix* m) {
  const double bytes = static_cast<double>(m->nz) * (sizeof(float) + sizeof(int)) +
                       (static_cast<double>(m->m) + 1) * sizeof(int) + sizeof(kivSparseMatrix);
  return bytes / kMiB;
}

constexpr double frame_mib() { return static_cast<double>(kSize) * kSize * kSize / kMiB; }

void print_bound(const char* what, double measured, double matrix) {
  const double bound = 1.5 * (matrix + frame_mib());
  std::printf("%-34s %8.1f MiB   bound 1.5 x (%.1f + %.1f) = %.1f MiB   %s\n", what, measured,
              matrix, frame_mib(), bound, measured <= bound ? "within" : "OVER");
}

// The child process of the in-process figures: the sphere road's grid, then
// add_interpolator alone, timed and measured.
int in_process(const char* mriname, const char* kiv_root) {
  setenv("KIV_ROOT", kiv_root, 1);
  const RunPlan sphere{.road = Road::Sphere, .rad = kRadius};
  Owned<kivSurface, kiv_free_source_space> surf{load_bounding_surface(sphere)};
  if (!surf)
    return 1;
  Owned<kivSourceSpace, kiv_free_source_space> s{
      make_volume_source_space(surf.get(), kGrid, 0.0f, kMindist)};
  if (!s)
    return 1;
  const rusage u0 = self_usage();
  const Clock::time_point t0 = Clock::now();
  if (add_interpolator(s.get(), mriname) != 0)
    return 1;
  const double took = seconds_since(t0);
  const rusage u1 = self_usage();
  const double before = peak_mib(u0), after = peak_mib(u1);
  const kivSparseMatrix* m = s->interpolator;
  std::printf("add_interpolator (in process)       %8.2f s wall, %.2f s CPU\n", took,
              cpu_seconds(u1) - cpu_seconds(u0));
  std::printf("  grid %d x %d x %d = %d points, %d in use\n", s->vol_dims[0], s->vol_dims[1],
              s->vol_dims[2], s->np, s->nuse);
  std::printf("  matrix %d rows, %d with entries, %d entries, %.1f MiB\n", m->m, m->nz / 8, m->nz,
              matrix_mib(m));
  std::printf("  peak RSS before the call %.1f MiB, after %.1f MiB\n", before, after);
  print_bound("  peak RSS of the process", after, matrix_mib(m));
  print_bound("  growth during the call", after - before, matrix_mib(m));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--in-process") == 0)
    return in_process(argv[2], argv[3]);

  TempDir dir;
  Clock::time_point t0 = Clock::now();
  const std::string mri = make_head(dir);
  struct stat st {};
  stat(mri.c_str(), &st);
  std::printf("volume: %d^3 uchar, 1 mm, %s (%.1f MiB compressed), made in %.2f s\n", kSize,
              mri.c_str(), static_cast<double>(st.st_size) / kMiB, seconds_since(t0));
  std::fflush(stdout);

  // Both programs run before this process reads anything big: a spawned
  // child starts out with its parent's peak memory on record.
  // The interpolator alone, in a fresh process that has built the grid.
  const ChildRun self = spawn_and_measure("/proc/self/exe", {"--in-process", mri, build_root()},
                                          dir.file("child.log"), true);
  if (self.status != 0) {
    std::printf("the in-process run failed:\n");
    for (unsigned char c : read_bytes(dir.file("child.log")))
      std::putchar(c);
    return 1;
  }
  std::fflush(stdout);

  // The whole run of the built tool.
  setenv("KIV_ROOT", build_root().c_str(), 1);
  const std::string out = dir.file("head-vol-src.vsk");
  const ChildRun tool =
      spawn_and_measure(tool_path(), {"--mri", mri, "--src", out}, dir.file("tool.log"), false);
  if (tool.status != 0) {
    std::printf("the tool failed (status %d):\n", tool.status);
    for (unsigned char c : read_bytes(dir.file("tool.log")))
      std::putchar(c);
    return 1;
  }
  stat(out.c_str(), &st);
  ReadBack back = read_source_space_file(out);
  if (back.spaces.empty() || !back.spaces[0]->interpolator) {
    std::printf("cannot read back %s: %s\n", out.c_str(), back.error.c_str());
    return 1;
  }
  const kivSparseMatrix* m = back.spaces[0]->interpolator;
  std::printf("kiv_volume_source_space --mri (whole run) %8.2f s wall, %.2f s CPU, output file "
              "%.1f MiB\n",
              tool.seconds, tool.cpu, static_cast<double>(st.st_size) / kMiB);
  print_bound("  peak RSS of the tool", tool.peak_mib, matrix_mib(m));
  return 0;
}
