// Figures for kiv_source_space_to_nifti on a full-size case: a generated
// 256^3, 1 mm head and the default sphere road's 5 mm grid with --mri (made
// once by the built tool). Each export is timed in this process (median of
// several runs, wall clock and CPU), with the steps of an --at mri export
// apart, and then once more as a run of the built program. The machine's
// load shows in the wall clock; the CPU figures are the export's own.
// Usage: bench_to_nifti [--runs N] [--keep DIR]   (DIR keeps the files)
// Not a test: nothing passes or fails.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/owned.h"
#include "bench/support/bench_timing.h"
#include "err/errors.h"
#include "kiv/io/interpolator_rows.h"
#include "kiv/io/nifti_export.h"
#include "kiv/space/writer.h"
#include "tests/support/head_volume.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

constexpr int kSize = 256;
using Clock = BenchClock;

double cpu_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

// Median wall clock and CPU of `runs` calls; false when a call failed.
bool time_it(const char* what, int runs, const std::function<int()>& call) {
  std::vector<double> wall, cpu;
  for (int r = 0; r < runs; ++r) {
    const double c0 = cpu_now();
    const Clock::time_point t0 = Clock::now();
    if (call() != 0) {
      std::printf("  %-44s failed: %s\n", what, err_get_error() ? err_get_error() : "");
      return false;
    }
    wall.push_back(seconds_since(t0));
    cpu.push_back(cpu_now() - c0);
  }
  std::printf("  %-44s %8.3f s wall, %.3f s CPU (median of %d)\n", what, median(wall), median(cpu),
              runs);
  std::fflush(stdout);
  return true;
}

struct Export {
  const char* what;
  const char* out;
  int at;
  int values;
};

int export_once(const std::string& src, const std::string& dir, const Export& e,
                const std::string& values) {
  const std::string out = dir + "/" + e.out;
  kivNiftiExport request{};
  request.srcname = src.c_str();
  request.outname = out.c_str();
  request.at = e.at;
  request.values = e.values;
  request.valuesname = values.c_str();
  kivNiftiExportResult result{};
  return kiv_source_space_to_nifti(&request, &result);
}

// The steps of an --at mri export one by one: the source space without its
// interpolator, the interpolator's rows read on their own (the export
// applies each block as it arrives), and the write of the image. The image
// to write is made from the whole matrix, untimed.
void time_mri_steps(const std::string& src, const std::string& dir, int runs) {
  time_it("  read the rest of the source space", runs, [&] {
    kivSourceSpace** spaces = nullptr;
    int n = 0;
    const int rc =
        kiv_read_source_spaces_part(src.c_str(), &spaces, &n, KIV_READ_SKIP_INTERPOLATOR);
    kiv_free_source_spaces(spaces, n);
    return rc;
  });
  time_it("  read the interpolator's rows", runs, [&] {
    int missing = 0;
    Owned<kivInterpolatorRows, kiv_close_interpolator_rows> rows{
        kiv_open_interpolator_rows(src.c_str(), 1, &missing)};
    kivRowBlock b;
    int rc = rows ? 1 : -1;
    while (rc == 1)
      rc = kiv_read_interpolator_rows(rows.get(), 1 << 16, &b);
    return rc;
  });
  kivSourceSpace** spaces = nullptr;
  int n = 0;
  if (kiv_read_source_spaces(src.c_str(), &spaces, &n) != 0)
    return;
  kivNiftiImage* image =
      kiv_source_space_nifti_image(spaces[0], KIV_NIFTI_AT_MRI, KIV_NIFTI_VALUES_INUSE, nullptr, 0,
                                   0, "source space 1", "bench");
  kiv_free_source_spaces(spaces, n);
  for (const int gz : {0, 1}) {
    const std::string out = dir + (gz ? "/step.nii.gz" : "/step.nii");
    time_it(gz ? "  write .nii.gz (64 MiB float32)" : "  write .nii (64 MiB float32)", runs, [&] {
      OwnedFile f{std::fopen(out.c_str(), "wb")};
      return f && image ? kiv_nifti_write(f.get(), out.c_str(), kiv_nifti_image_volume(image), gz)
                        : -1;
    });
  }
  kiv_free_nifti_image(image);
}

void time_program(const std::string& src, const std::string& dir, const Export& e) {
  const std::string log = dir + "/program.log";
  const ChildRun r = spawn_and_measure(
      build_root() + "/kiv_source_space_to_nifti",
      {"--src", src, "--out", dir + "/" + e.out, "--at", e.at == KIV_NIFTI_AT_MRI ? "mri" : "grid"},
      log);
  std::printf("  %-44s %8.3f s wall, %.3f s CPU%s", e.what, r.wall, r.cpu,
              r.status == 0 ? "\n" : ", FAILED: ");
  if (r.status != 0)
    std::printf("%s", read_text(log).c_str());
}

} // namespace

int main(int argc, char** argv) {
  const BenchArgs bench = read_bench_args(argc, argv, 5);
  const int runs = bench.runs;
  const std::string& keep = bench.keep;
  TempDir temp;
  const std::string dir = keep.empty() ? temp.path() : keep;
  const Clock::time_point t0 = Clock::now();
  const std::string mri = write_synthetic_head(dir + "/head", VxmFile{}, kSize, 1.0f, false);
  const std::string src = dir + "/head-src.vsk";
  const RunResult made = run_tool({"--mri", mri, "--src", src});
  if (made.status != 0) {
    std::printf("the tool failed:\n%s", made.err.c_str());
    return 1;
  }
  struct stat st {};
  stat(src.c_str(), &st);
  std::printf("256^3 1 mm head, default sphere with a 5 mm grid and --mri: %s (%.0f MiB), "
              "made in %.1f s\n",
              src.c_str(), static_cast<double>(st.st_size) / (1024.0 * 1024.0), seconds_since(t0));

  const std::string values = dir + "/values.txt";
  const Export exports[] = {
      {"--at grid, inuse, .nii.gz", "grid.nii.gz", KIV_NIFTI_AT_GRID, KIV_NIFTI_VALUES_INUSE},
      {"--at grid, index, .nii", "grid-index.nii", KIV_NIFTI_AT_GRID, KIV_NIFTI_VALUES_INDEX},
      {"--at mri, inuse, .nii", "mri.nii", KIV_NIFTI_AT_MRI, KIV_NIFTI_VALUES_INUSE},
      {"--at mri, inuse, .nii.gz", "mri.nii.gz", KIV_NIFTI_AT_MRI, KIV_NIFTI_VALUES_INUSE},
      {"--at mri, index, .nii.gz", "mri-index.nii.gz", KIV_NIFTI_AT_MRI, KIV_NIFTI_VALUES_INDEX},
  };
  std::printf("\nIn this process (the whole export: read, make, write atomically):\n");
  for (const Export& e : exports)
    time_it(e.what, runs, [&] { return export_once(src, dir, e, values); });
  std::printf("\nThe steps of --at mri, inuse:\n");
  time_mri_steps(src, dir, runs);
  std::printf("\nThe built program, once each:\n");
  for (const Export& e : exports)
    if (e.values == KIV_NIFTI_VALUES_INUSE)
      time_program(src, dir, e);
  return 0;
}
