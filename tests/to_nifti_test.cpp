// kiv_source_space_to_nifti end to end: source spaces made by the tool,
// exported by the built program and read back with the project's own NIfTI
// reader; the round trip through a NIfTI T1; every refusal with status 1
// and nothing written; --help and the manual page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/mri_io.h"
#include "kiv/num/transforms.h"
#include "tests/support/child_run.h"
#include "tests/support/nifti_files.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"

using namespace testing_support;

namespace {

using Affine = std::array<std::array<double, 4>, 3>; // voxel -> world, mm

constexpr int kSide = 40; // T1 voxels along each axis, 5 mm each: wider than the default sphere

RunResult run_export(const std::vector<std::string>& args) {
  return run_program(KIV_TO_NIFTI_PATH, args);
}

// Voxel (i, j, k) of an image through the reader's transformations, metres.
std::array<double, 3> world_of(const kivMRIdata& m, int i, int j, int k) {
  float r[3] = {static_cast<float>(i), static_cast<float>(j), static_cast<float>(k)};
  vesk_coord_trans(r, m.voxel_surf_RAS_t, 1);
  vesk_coord_trans(r, m.surf_RAS_RAS_t, 1);
  return {r[0], r[1], r[2]};
}

template <class T> T voxel(const kivMRIdata& m, std::size_t k) {
  return static_cast<const T*>(static_cast<const void*>(m.volumes[0]->data))[k];
}

NiftiFile t1_of(const Affine& a) {
  NiftiFile f;
  f.header.dim = {3, kSide, kSide, kSide, 1, 1, 1, 1};
  std::array<float, 4>* rows[3] = {&f.header.srow_x, &f.header.srow_y, &f.header.srow_z};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 4; ++c)
      (*rows[r])[c] = static_cast<float>(a[r][c]);
  f.data.assign(kSide * kSide * kSide, 50);
  return f;
}

// How many floats lie between a and b, plus one; 0 when they are equal.
long ulps_between(float a, float b) {
  long n = 0;
  for (float x = a; x != b && n < 1000; ++n)
    x = std::nextafter(x, b);
  return n;
}

class ToNifti : public ::testing::Test {
protected:
  // A source space of the tool's sphere road, 20 mm apart, with `extra`
  // options; the file must have been written.
  std::string make_space(const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--grid", "20", "--src", dir_.file(name)};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = run_tool(args);
    EXPECT_EQ(0, r.status) << r.err;
    return dir_.file(name);
  }

  SourceSpace read_space(const std::string& path) {
    ReadBack back = read_source_space_file(path);
    EXPECT_EQ("", back.error);
    EXPECT_EQ(1u, back.spaces.size());
    return back.spaces.empty() ? nullptr : std::move(back.spaces[0]);
  }

  void expect_written(const RunResult& r, const std::string& out) {
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, r.err.rfind("Wrote " + out + ": ", 0)) << r.err;
  }

  TempDir dir_;
};

} // namespace

TEST_F(ToNifti, GridImageLiesOnThePointsAndHoldsTheirValues) {
  const std::string src = make_space("s.vsk", {"--all"});
  const SourceSpace s = read_space(src);
  ASSERT_TRUE(s);
  // One value per point in use, from an analysis.
  std::string text = "# statistic\n";
  std::vector<float> given;
  for (int k = 0; k < s->nuse; ++k) {
    given.push_back(0.25f * static_cast<float>(k) - 3.0f);
    text += std::to_string(given.back()) + "\n";
  }
  write_text(dir_.file("stat.txt"), text);
  struct Case {
    const char* out;
    std::vector<std::string> values;
    int record_type;
  };
  const Case cases[] = {
      {"inuse.nii.gz", {}, VXM_TYPE_UCHAR},
      {"index.nii", {"--values", "index"}, VXM_TYPE_INT},
      {"stat.nii.gz", {"--values", dir_.file("stat.txt"), "--empty", "nan"}, VXM_TYPE_FLOAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string out = dir_.file(c.out);
    std::vector<std::string> args = {"--src", src, "--out", out};
    args.insert(args.end(), c.values.begin(), c.values.end());
    expect_written(run_export(args), out);
    const OwnedMri im = read_image(out);
    ASSERT_TRUE(im);
    ASSERT_EQ(c.record_type, im->type);
    ASSERT_EQ(s->vol_dims[0], im->width);
    ASSERT_EQ(s->vol_dims[1], im->height);
    ASSERT_EQ(s->vol_dims[2], im->depth);
    std::size_t next = 0;
    for (int k = 0; k < s->np; ++k) {
      const int i = k % im->width, j = k / im->width % im->height, l = k / (im->width * im->height);
      const std::array<double, 3> p = world_of(*im, i, j, l);
      for (int c3 = 0; c3 < 3; ++c3)
        ASSERT_NEAR(s->rr[k][c3], p[static_cast<std::size_t>(c3)], 1e-6) << k;
      const auto at = static_cast<std::size_t>(k);
      const bool used = s->inuse[k] != 0;
      if (c.record_type == VXM_TYPE_UCHAR)
        EXPECT_EQ(used ? 1 : 0, voxel<std::uint8_t>(*im, at)) << k;
      else if (c.record_type == VXM_TYPE_INT)
        EXPECT_EQ(used ? k : -1, voxel<std::int32_t>(*im, at)) << k;
      else if (used)
        EXPECT_EQ(given[next++], voxel<float>(*im, at)) << k;
      else
        EXPECT_TRUE(std::isnan(voxel<float>(*im, at))) << k;
    }
  }
}

TEST_F(ToNifti, RoundTripThroughANiftiT1KeepsItsDimensionsAndAffine) {
  const double t = std::numbers::pi / 7, u = std::numbers::pi / 11;
  const double ct = std::cos(t), st = std::sin(t), cu = std::cos(u), su = std::sin(u);
  // The source space holds the MRI's transformations in single precision,
  // as the volume reader made them from the header's affine: numbers that
  // are exact in a few bits come back bit for bit, others within the
  // rounding of those transformations.
  struct Case {
    const char* what;
    Affine a;
    int ulps; // how far each float of the affine may be from the T1's
  };
  const Case cases[] = {
      // The usual coronal slices, 5 mm: x to the left, y down, z forward.
      {"coronal", {{{-5, 0, 0, 101}, {0, 0, 5, -98}, {0, -5, 0, 103}}}, 0},
      {"oblique, anisotropic",
       {{{ct * 4.5, -st * 5, 0, -90.5},
         {cu * st * 4.5, cu * ct * 5, -su * 5.5, -100.25},
         {su * st * 4.5, su * ct * 5, cu * 5.5, -110}}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NiftiFile t1 = t1_of(c.a);
    const std::string mri = dir_.file("t1.nii.gz");
    write_nii_gz(mri, t1);
    const std::string src = make_space("m.vsk", {"--mri", mri});
    const std::string out = dir_.file("m.nii");
    expect_written(run_export({"--src", src, "--out", out, "--at", "mri", "--values", "inuse"}),
                   out);
    const std::vector<unsigned char> b = read_bytes(out);
    ASSERT_GE(b.size(), 352u);
    for (std::size_t k = 0; k < 4; ++k)
      EXPECT_EQ(t1.header.dim[k], le::load<std::int16_t>(&b[40 + 2 * k])) << "dim " << k;
    const std::array<float, 4>* rows[3] = {&t1.header.srow_x, &t1.header.srow_y, &t1.header.srow_z};
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t k = 0; k < 4; ++k)
        EXPECT_LE(ulps_between((*rows[r])[k], le::load<float>(&b[280 + 16 * r + 4 * k])), c.ulps)
            << "srow " << r << ", " << k;
    EXPECT_EQ(1, le::load<std::int16_t>(&b[252])); // qform: scanner RAS
    EXPECT_EQ(1, le::load<std::int16_t>(&b[254])); // sform: scanner RAS

    // The voxels are the interpolator applied to the in-use flags.
    const OwnedMri im = read_image(out);
    const SourceSpace s = read_space(src);
    ASSERT_TRUE(im && s && s->interpolator);
    const kivSparseMatrix& m = *s->interpolator;
    ASSERT_EQ(kSide * kSide * kSide, m.m);
    int inside = 0;
    for (int r = 0; r < m.m; ++r) {
      double want = 0;
      for (int j = m.ptrs[r]; j < m.ptrs[r + 1]; ++j)
        want += m.data[j] * (s->inuse[m.inds[j]] ? 1.0 : 0.0);
      ASSERT_NEAR(want, voxel<float>(*im, static_cast<std::size_t>(r)), 1e-6) << r;
      inside += want > 0.999;
    }
    EXPECT_GT(inside, 0);
  }
}

TEST_F(ToNifti, RefusalsWriteNothing) {
  const std::string grid = make_space("grid.vsk", {"--all"});
  const std::string selected = make_space("selected.vsk", {});
  write_text(dir_.file("pos.txt"), "10 20 30\n-10 0 40\n");
  const std::string discrete = make_space("discrete.vsk", {"--pos", dir_.file("pos.txt")});
  const SourceSpace s = read_space(grid);
  ASSERT_TRUE(s);
  write_text(dir_.file("few.txt"), "1 2 3\n");
  std::string bad;
  for (int k = 0; k < s->nuse; ++k)
    bad += k == 7 ? "x7\n" : "1\n";
  write_text(dir_.file("bad.txt"), bad);
  std::string many;
  for (int k = 0; k < s->nuse + 100; ++k)
    many += "1\n";
  write_text(dir_.file("many.txt"), many);
  write_text(dir_.file("overflow.txt"), "1\n-1e999\n");
  const std::string n = std::to_string(s->nuse);
  const std::string n1 = std::to_string(s->nuse + 1);
  struct Case {
    const char* what;
    std::vector<std::string> args; // after --src and --out
    std::string src;
    std::string out;
    std::string err;
    std::function<bool(const std::string&)> make_out; // what stands at the output name first
  };
  const std::string out = dir_.file("out.nii.gz");
  const Case cases[] = {
      {"suffix",
       {},
       grid,
       dir_.file("out.nii.bz2"),
       "The output name should end with .nii or .nii.gz : " + dir_.file("out.nii.bz2"),
       nullptr},
      {"missing file",
       {},
       dir_.file("none.vsk"),
       out,
       dir_.file("none.vsk") + " : No such file or directory",
       nullptr},
      {"too few values",
       {"--values", dir_.file("few.txt")},
       grid,
       out,
       "3 values were given, but the source space 1 of " + grid + " has " + n + " points in use",
       nullptr},
      {"too many values",
       {"--values", dir_.file("many.txt")},
       grid,
       out,
       "More than " + n1 + " values were given, but the source space 1 of " + grid + " has " + n +
           " points in use",
       nullptr},
      {"beyond a double too",
       {"--values", dir_.file("overflow.txt")},
       grid,
       out,
       "Value 2 of " + dir_.file("overflow.txt") + " does not fit a 32-bit float : -1e999",
       nullptr},
      {"not a number",
       {"--values", dir_.file("bad.txt")},
       grid,
       out,
       "Value 8 of " + dir_.file("bad.txt") + " is not a number : x7",
       nullptr},
      {"missing values file",
       {"--values", dir_.file("none.txt")},
       grid,
       out,
       dir_.file("none.txt") + " : No such file or directory",
       nullptr},
      {"discrete",
       {},
       discrete,
       out,
       discrete + " holds no volume source space, only discrete ones: they have no grid to "
                  "write as a volume",
       nullptr},
      {"discrete by number",
       {"--space", "1"},
       discrete,
       out,
       "The source space 1 of " + discrete +
           " is a discrete source space: it has no grid to write as a volume",
       nullptr},
      {"no such space",
       {"--space", "2"},
       grid,
       out,
       grid + " holds 1 source space; there is no source space 2",
       nullptr},
      {"no interpolator",
       {"--at", "mri"},
       grid,
       out,
       "The source space 1 of " + grid +
           " has no interpolator to an MRI volume: --at mri needs a source space made with --mri",
       nullptr},
      {"points in use only",
       {},
       selected,
       out,
       "The volume source space 1 of " + selected +
           " has no grid: it holds its points in use only (make it with --all or --mri to keep "
           "the whole grid)",
       nullptr},
      {"bad option", {"--at", "surface"}, grid, out, "--at takes grid or mri : surface", nullptr},
      {"FIFO",
       {},
       grid,
       out,
       out + " is not a regular file",
       [](const std::string& p) { return mkfifo(p.c_str(), 0666) == 0; }},
      {"device", {}, grid, out, out + " is not a regular file", make_null_device},
      {"old file stays",
       {"--values", dir_.file("few.txt")},
       grid,
       out,
       "3 values were given, but the source space 1 of " + grid + " has " + n + " points in use",
       [](const std::string& p) {
         write_text(p, "old");
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.make_out && !c.make_out(c.out)) {
      ADD_FAILURE() << "cannot make what stands at " << c.out;
      continue;
    }
    const std::vector<std::string> before = listing(dir_.path());
    const mode_t type = file_type(c.out);
    std::vector<std::string> args = {"--src", c.src, "--out", c.out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_export(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.err + "\n", r.err);
    EXPECT_EQ(before, listing(dir_.path())); // no temporary file left behind
    EXPECT_EQ(type, file_type(c.out));
    if (type == S_IFREG) {
      EXPECT_EQ("old", read_text(c.out));
    }
    std::remove(c.out.c_str());
  }
}

// The values are read once the source space has told how many it takes,
// and reading stops one past them: a value file far larger than that costs
// no memory of its own size (it was held whole, several times over).
TEST_F(ToNifti, AHugeValueFileCostsMemoryOfThePointsOnly) {
  const std::string grid = make_space("grid.vsk", {"--all"});
  const std::string values = dir_.file("huge.txt");
  constexpr std::size_t kFileMiB = 64;
  {
    // Written a MiB at a time: the test's own memory goes into the child's
    // peak until it starts the program.
    std::string piece(std::size_t{1} << 20, '1'); // "1\n" over and over
    for (std::size_t k = 1; k < piece.size(); k += 2)
      piece[k] = '\n';
    const OwnedFile f{std::fopen(values.c_str(), "wb")};
    ASSERT_TRUE(f);
    for (std::size_t k = 0; k < kFileMiB; ++k)
      ASSERT_EQ(piece.size(), std::fwrite(piece.data(), 1, piece.size(), f.get()));
  }
  const std::string out = dir_.file("out.nii");
  const ChildRun r = spawn_and_measure(
      KIV_TO_NIFTI_PATH, {"--src", grid, "--out", out, "--values", values}, dir_.file("log"));
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, read_text(dir_.file("log")).find("More than "))
      << read_text(dir_.file("log"));
  EXPECT_GT(kFileMiB / 2.0, r.peak_mib) << "MiB at the peak";
  EXPECT_FALSE(file_exists(out));
}

TEST_F(ToNifti, HelpAndManualPage) {
  const RunResult r = run_export({"--help"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(0u,
            r.err.rfind(std::string("usage: ") + KIV_TO_NIFTI_PATH + " --src name --out name", 0));
  const std::string page = read_text(build_root() + "/share/man/man1/kiv_source_space_to_nifti.1");
  EXPECT_EQ(0u, page.rfind(".TH KIV_SOURCE_SPACE_TO_NIFTI 1", 0));
  for (const char* entry :
       {".BI \\-\\-src \" name\"", ".BI \\-\\-out \" name\"", ".BI \\-\\-at \" grid|mri\"",
        ".BI \\-\\-values \" what\"", ".BI \\-\\-empty \" 0|nan\"", ".BI \\-\\-space \" n\"",
        ".B \\-\\-help", ".B \\-\\-version"})
    EXPECT_NE(std::string::npos, page.find(std::string(".TP\n") + entry + "\n")) << entry;
  // It reads no install-tree data.
  EXPECT_EQ(std::string::npos, page.find("KIV_ROOT"));
}

// A signal while the export waits for its values (a FIFO nobody writes to,
// opened only after the output was prepared): the run ends by the signal,
// the old output is intact and no temporary file is left.
TEST_F(ToNifti, SignalDuringExportLeavesOldOutputAndNoTemporary) {
  const std::string grid = make_space("grid.vsk", {"--all"});
  const std::string fifo = dir_.file("values.fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir work;
    const std::string out = work.file("old.nii");
    write_text(out, "old");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Dispositions inherited from whatever started the tests do not count.
      for (const int s : {SIGINT, SIGTERM, SIGHUP})
        signal(s, SIG_DFL);
      const int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
        _exit(120);
      execl(KIV_TO_NIFTI_PATH, KIV_TO_NIFTI_PATH, "--src", grid.c_str(), "--out", out.c_str(),
            "--values", fifo.c_str(), static_cast<char*>(nullptr));
      _exit(121);
    }
    // The temporary file appears once the output is prepared; the values
    // are read only after that, so the run then waits on the FIFO.
    bool prepared = false;
    for (int k = 0; k < 1500 && !prepared; ++k) {
      prepared = listing(work.path()).size() == 2;
      if (!prepared && waitpid(pid, nullptr, WNOHANG) != 0)
        break;
      if (!prepared)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, prepared ? sig : SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(prepared) << "the run did not prepare its output";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(sig, WTERMSIG(status));
    EXPECT_EQ("old", read_text(out));
    EXPECT_EQ(std::vector<std::string>{"old.nii"}, listing(work.path()));
  }
}
