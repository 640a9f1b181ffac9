// Reading a large source-space file against reading its bytes: the default
// sphere road with --mri on a generated 256^3, 1 mm .vxz head (an output of
// about 286 MB, most of it the interpolator), or a file given with --file.
// With the file in the page cache, the medians of several runs of
//   - a plain read() of the whole file into a fresh buffer, the floor, and
//     into a buffer touched beforehand (the kernel's copy alone);
//   - kiv_read_source_spaces, the whole file (target: at most 0.4 s);
//   - the same with the interpolator skipped (about 10 ms);
//   - vesk_show on the file, its listing dropped (a process of its own);
//   - kiv.read_source_spaces into numpy, when the build has the package.
// Usage: bench_read [--runs N] [--keep DIR] [--file FILE]
// Not a test: nothing passes or fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bench_timing.h"
#include "err/errors.h"
#include "kiv/space/source_space_file.h"
#include "tests/support/head_volume.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

constexpr int kSize = 256;

using Clock = BenchClock;
using Figure = BenchFigure;

template <class Work> Figure measure(int runs, Work work) {
  std::vector<Figure> all;
  for (int k = 0; k < runs; ++k) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const Clock::time_point t0 = Clock::now();
    work();
    const double wall = seconds_since(t0);
    getrusage(RUSAGE_SELF, &after);
    all.push_back({wall, cpu_seconds(after) - cpu_seconds(before)});
  }
  return medians(all);
}

// The bytes of the file in a buffer of their own, as any program that
// wants them in memory would do it; the buffer is touched for the first
// time by the read.
void plain_read(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(file.c_str());
    std::exit(1);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  auto* buf = static_cast<char*>(std::malloc(size));
  std::size_t done = 0;
  while (buf && done < size) {
    const ssize_t k = read(fd, buf + done, size - done);
    if (k <= 0)
      break;
    done += static_cast<std::size_t>(k);
  }
  close(fd);
  if (done != size) {
    std::fprintf(stderr, "%s: short read\n", file.c_str());
    std::exit(1);
  }
  std::free(buf);
}

// The same into one buffer touched beforehand: the kernel's copy alone.
void plain_read_into(const std::string& file, std::vector<char>& buf) {
  const int fd = open(file.c_str(), O_RDONLY);
  std::size_t done = 0;
  while (fd >= 0 && done < buf.size()) {
    const ssize_t k = read(fd, buf.data() + done, buf.size() - done);
    if (k <= 0)
      break;
    done += static_cast<std::size_t>(k);
  }
  if (fd >= 0)
    close(fd);
  if (done != buf.size()) {
    std::fprintf(stderr, "%s: short read\n", file.c_str());
    std::exit(1);
  }
}

void library_read(const std::string& file, int skip) {
  kivSourceSpace** spaces = nullptr;
  int n = 0;
  if (kiv_read_source_spaces_part(file.c_str(), &spaces, &n, skip) != 0) {
    err_print_error();
    std::exit(1);
  }
  kiv_free_source_spaces(spaces, n);
}

Figure vesk_show_runs(const std::string& file, int runs) {
  const std::string show = build_root() + "/vesk_show";
  std::vector<Figure> all;
  for (int k = 0; k < runs; ++k) {
    const ChildRun run = spawn_and_measure(show, {file}, "/dev/null");
    if (run.status != 0) {
      std::fprintf(stderr, "vesk_show failed on %s\n", file.c_str());
      std::exit(1);
    }
    all.push_back({run.wall, run.cpu});
  }
  return medians(all);
}

// The figures that bench_read.py prints; none without the package.
std::map<std::string, Figure> python_read_figures(const std::string& file, int runs) {
#ifdef KIV_PYTHON_EXECUTABLE
  return python_figures(KIV_PYTHON_EXECUTABLE, KIV_PYTHON_DIR, "bench_read.py",
                        {file, std::to_string(runs)});
#else
  (void)file;
  (void)runs;
  return {};
#endif
}

void print_row(const char* what, const Figure& f, const Figure* base) {
  std::printf("  %-44s %8.3f s wall %8.3f s CPU", what, f.wall, f.cpu);
  if (base)
    std::printf("   %5.2f x the plain read", f.wall / base->wall);
  std::printf("\n");
}

std::string make_file(const std::string& dir) {
  std::printf("Making the 256^3, 1 mm head volume and its --mri output...\n");
  std::fflush(stdout);
  const std::string volume = write_synthetic_head(dir + "/head", VxmFile{}, kSize, 1.0f, true);
  const std::string out = dir + "/head-src.vsk";
  const ChildRun run = spawn_and_measure(tool_path(), {"--mri", volume, "--src", out}, "/dev/null");
  if (run.status != 0) {
    std::fprintf(stderr, "the tool failed on %s\n", volume.c_str());
    std::exit(1);
  }
  return out;
}

} // namespace

int main(int argc, char** argv) {
  const BenchArgs bench = read_bench_args(argc, argv, 5);
  std::string file;
  for (int k = 1; k + 1 < argc; k += 2)
    if (std::strcmp(argv[k], "--file") == 0)
      file = argv[k + 1];
  setenv("KIV_ROOT", build_root().c_str(), 1);
  TempDir tmp;
  if (file.empty())
    file = make_file(bench.keep.empty() ? tmp.path() : bench.keep);
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) {
    std::perror(file.c_str());
    return 1;
  }

  plain_read(file); // into the page cache
  library_read(file, 0);
  const Figure plain = measure(bench.runs, [&] { plain_read(file); });
  std::vector<char> touched(static_cast<std::size_t>(st.st_size), 1);
  const Figure copy_only = measure(bench.runs, [&] { plain_read_into(file, touched); });
  touched = {};
  const Figure whole = measure(bench.runs, [&] { library_read(file, 0); });
  const Figure skip = measure(bench.runs, [&] { library_read(file, KIV_READ_SKIP_INTERPOLATOR); });
  const Figure show = vesk_show_runs(file, bench.runs);
  std::map<std::string, Figure> py = python_read_figures(file, bench.runs);

  std::printf("Reading %s (%.1f MB), %d runs each (medians), file in the page cache\n",
              file.c_str(), static_cast<double>(st.st_size) / 1e6, bench.runs);
  print_row("plain read() into memory", plain, nullptr);
  print_row("plain read() into memory touched before", copy_only, &plain);
  print_row("library, whole file (target <= 0.4 s)", whole, &plain);
  print_row("library, interpolator skipped", skip, &plain);
  print_row("vesk_show, listing dropped", show, &plain);
  if (py.count("numpy_read")) {
    print_row("Python, plain read of the file", py["plain_read"], nullptr);
    print_row("Python, read_source_spaces into numpy", py["numpy_read"], &py["plain_read"]);
    print_row("Python, interpolator=False", py["numpy_read_skip"], &py["plain_read"]);
  }
  return 0;
}
