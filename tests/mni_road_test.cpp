// --mni-xfm end to end: the built tool refuses transform files it cannot
// use and roads without a surface RAS -> scanner RAS step, before any work
// and without leaving a file; otherwise the written source space carries
// the subject's surface RAS -> MNI transformation, which the reader finds
// and vesk_show names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "kiv/num/transforms.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"
#include "tests/support/vesk_fixtures.h"
#include "tests/support/vxm_files.h"
#include "vesk/vesk.h"

#ifndef KIV_TO_NIFTI_PATH
#error "the exporter's path is needed"
#endif

using namespace testing_support;

namespace {

// Scanner RAS -> MNI in mm: a rotation about z with scaling and a shift.
const std::string kXfm = "MNI Transform File\n% made for a test\nTransform_Type = Linear;\n"
                         "Linear_Transform =\n 0.9 -0.2 0 4\n 0.2 0.9 0 -6\n 0 0 1.1 8;\n";

std::array<double, 3> expected_mni(const float r_mm[3], const std::array<float, 3>& c_ras) {
  const double s[3] = {r_mm[0] + c_ras[0], r_mm[1] + c_ras[1], r_mm[2] + c_ras[2]};
  return {0.9 * s[0] - 0.2 * s[1] + 4, 0.2 * s[0] + 0.9 * s[1] - 6, 1.1 * s[2] + 8};
}

std::string geometry_text(const std::array<float, 3>& c_ras) {
  char cras[96];
  std::snprintf(cras, sizeof cras, "cras   = %.4f %.4f %.4f\n", c_ras[0], c_ras[1], c_ras[2]);
  return std::string("valid = 1  # volume info valid\nfilename = orig.vxm\n"
                     "volume = 256 256 256\nvoxelsize = 1.0000 1.0000 1.0000\n"
                     "xras   = -1.0000 0.0000 0.0000\nyras   = 0.0000 0.0000 -1.0000\n"
                     "zras   = 0.0000 1.0000 0.0000\n") +
         cras;
}

constexpr std::array<float, 3> kSurfCras = {5, 15, -25};
constexpr std::array<float, 3> kMriCras = {10, -20, 30};

// 20^3 voxels of 8 mm around the origin, naming `xfm` in its trailing tags
// (an id-30 item) when it is not empty.
VxmFile mri_naming(const std::string& xfm) {
  VxmFile f;
  f.header.width = f.header.height = f.header.depth = 20;
  f.header.size = {8, 8, 8};
  f.header.c_ras = kMriCras;
  f.data.assign(20 * 20 * 20, 50);
  f.scan = std::array<float, 5>{2, 9, 3, 1, 256};
  if (!xfm.empty()) {
    f.trailer = be_words({30, static_cast<std::int32_t>(xfm.size() + 1)});
    f.trailer.insert(f.trailer.end(), xfm.begin(), xfm.end());
  }
  return f;
}

class MniRoad : public ::testing::Test {
protected:
  void SetUp() override {
    const Mesh ball = make_icosphere(3, 0.06f);
    write_bytes(dir_.file("lh.surf"),
                triangle_file_bytes(ball, "", vol_geom_item(geometry_text(kSurfCras))));
    write_bytes(dir_.file("plain.surf"), triangle_file_bytes(ball));
    write_one_surface_bem(dir_.file("bem.vsk"), ball);
    write_text(dir_.file("talairach.xfm"), kXfm);
    write_text(dir_.file("points.txt"), "10 0 0\n0 10 0\n");
    ::mkdir(dir_.file("mri").c_str(), 0700);
    ::mkdir(dir_.file("mri/transforms").c_str(), 0700);
    write_text(dir_.file("mri/transforms/talairach.xfm"), kXfm);
    write_vxm(dir_.file("mri/T1.vxm"), mri_naming("transforms/talairach.xfm"));
    out_ = dir_.file("src.vsk");
  }

  // The tool with the words given (names in the scratch directory are
  // completed) and the common tail.
  RunResult run(const std::vector<std::string>& words) {
    std::vector<std::string> args;
    for (const std::string& w : words)
      args.push_back(w.find('.') != std::string::npos && w[0] != '/' ? dir_.file(w) : w);
    for (const std::string& a :
         {std::string("--grid"), std::string("15"), std::string("--src"), out_})
      args.push_back(a);
    RunResult r = run_tool(args);
    EXPECT_EQ("", r.out);
    return r;
  }

  void expect_refused(const RunResult& r, const std::string& message) {
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(r.err.ends_with(message + "\n")) << r.err;
    EXPECT_FALSE(file_exists(out_));
    // Before any work: no bounding surface was loaded, no grid made.
    EXPECT_EQ(std::string::npos, r.err.find("Loaded ")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("Setting up the sphere")) << r.err;
  }

  TempDir dir_;
  std::string out_;
};

TEST_F(MniRoad, TransformFilesRefused) {
  struct Case {
    const char* name;
    std::string text; // empty: no file at all
    std::string what; // after "<file>: " or the whole message
  };
  const std::string head = "MNI Transform File\nTransform_Type = Linear;\nLinear_Transform =\n";
  const Case cases[] = {
      {"another transform type",
       "MNI Transform File\nTransform_Type = Grid_Transform;\nDisplacement_Volume = d.mnc;\n",
       ", line 2: the transform type is Grid_Transform; only Linear transforms are read."},
      {"too few numbers", head + "1 0 0 0\n0 1 0 0\n0 0 1;\n",
       ", line 3: Linear_Transform needs 12 numbers (3 rows of 4), found 11."},
      {"too many numbers", head + "1 0 0 0\n0 1 0 0\n0 0 1 0 7;\n",
       ", line 3: Linear_Transform needs 12 numbers (3 rows of 4), found 13."},
      {"singular", head + "1 2 3 0\n2 4 6 0\n0 0 1 0;\n",
       ": the matrix of Linear_Transform is singular."},
      {"not finite", head + "1 0 0 0\n0 inf 0 0\n0 0 1 0;\n",
       ", line 5: the number inf in Linear_Transform is not finite."},
      {"not a transform file", "Some other text\n",
       " is not an MNI transform file: its first line is not \"MNI Transform File\"."},
      {"missing file", "", ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xfm = dir_.file(c.text.empty() ? "none.xfm" : "bad.xfm");
    if (!c.text.empty())
      write_text(xfm, c.text);
    const RunResult r = run({"--surf", "lh.surf", "--mni-xfm", xfm});
    expect_refused(r, c.text.empty() ? "Cannot open the MNI transform file " + xfm + c.what
                                     : xfm + c.what);
  }
}

TEST_F(MniRoad, RefusedWithoutASurfaceRasStep) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string why;
  };
  const Case cases[] = {
      {"BEM",
       {"--bem", "bem.vsk"},
       "a BEM surface carries no volume geometry; give the MRI volume with --mri"},
      {"sphere", {}, "the sphere carries no volume geometry; give the MRI volume with --mri"},
      {"labels without a surface",
       {"--seg", "seg.nii", "--labels", "17"},
       "a grid over segmentation labels has no bounding surface; give the MRI volume with --mri"},
      {"positions", {"--pos", "points.txt"}, "a discrete source space takes no MRI volume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"--mni-xfm", "talairach.xfm"});
    expect_refused(run(words),
                   "--mni-xfm needs the subject's surface RAS -> scanner RAS step: " + c.why + ".");
  }
  // A surface's own geometry is known once it is read: refused then,
  // before the grid.
  const RunResult r = run({"--surf", "plain.surf", "--mni-xfm", "talairach.xfm"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.err.ends_with("--mni-xfm needs the subject's surface RAS -> scanner RAS step: "
                              "the bounding surface carries no volume geometry; give the MRI "
                              "volume with --mri.\n"))
      << r.err;
  EXPECT_FALSE(file_exists(out_));

  // auto needs a .vxm/.vxz volume that names a file.
  write_vxm(dir_.file("silent.vxm"), mri_naming(""));
  expect_refused(run({"--surf", "lh.surf", "--mni-xfm", "auto"}),
                 "--mni-xfm auto takes the transform file that a .vxm or .vxz volume names: give "
                 "such a volume with --mri, or name the transform file.");
  const RunResult silent = run({"--surf", "lh.surf", "--mri", "silent.vxm", "--mni-xfm", "auto"});
  EXPECT_EQ(1, silent.status);
  EXPECT_TRUE(silent.err.ends_with("--mni-xfm auto: the MRI volume " + dir_.file("silent.vxm") +
                                   " names no transform file; name the transform file instead.\n"))
      << silent.err;
}

// Both forms keep the transformation: selected-only from the surface's
// geometry, all points (with the interpolator) from the MRI volume, by name
// or through auto.
TEST_F(MniRoad, StoredReadAndShown) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::array<float, 3> c_ras;
    bool all_points;
  };
  const Case cases[] = {
      {"surface geometry", {"--surf", "lh.surf", "--mni-xfm", "talairach.xfm"}, kSurfCras, false},
      {"MRI volume",
       {"--bem", "bem.vsk", "--mri", "mri/T1.vxm", "--mni-xfm", "talairach.xfm"},
       kMriCras,
       true},
      {"auto", {"--surf", "lh.surf", "--mri", "mri/T1.vxm", "--mni-xfm", "auto"}, kMriCras, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.words);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("MRI -> MNI : MRI (surface RAS) -> MNI Talairach\n"))
        << r.err;
    ReadBack back = read_source_space_file(out_);
    ASSERT_EQ(1u, back.spaces.size()) << back.error;
    const kivSourceSpace& s = *back.spaces[0];
    EXPECT_EQ(c.all_points, s.interpolator != nullptr);
    ASSERT_TRUE(s.MRI_RAS_MNI_tal_t);
    EXPECT_EQ(VESKV_COORD_MRI, s.MRI_RAS_MNI_tal_t->from);
    EXPECT_EQ(VESKV_COORD_MNI_TAL, s.MRI_RAS_MNI_tal_t->to);
    const float r_mm[3] = {30, -40, 50};
    float p[3] = {r_mm[0] / 1000, r_mm[1] / 1000, r_mm[2] / 1000};
    vesk_coord_trans(p, s.MRI_RAS_MNI_tal_t, 1);
    const auto want = expected_mni(r_mm, c.c_ras);
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(want[i], 1000.0 * p[i], 1e-3) << i;

    const RunResult shown = run_vesk_show({out_});
    ASSERT_EQ(0, shown.status) << shown.err;
    EXPECT_NE(std::string::npos,
              shown.out.find("222  coord transform trans       104  MRI (surface RAS) -> MNI "
                             "Talairach\n"))
        << shown.out;
  }
}

// Voxel -> world (mm) of an image as written: the sform rows.
using Affine = std::array<std::array<double, 4>, 3>;

Affine sform_of(const std::vector<unsigned char>& b) {
  Affine a{};
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 4; ++c)
      a[r][c] = le::load<float>(&b[280 + 16 * r + 4 * c]);
  return a;
}

// t (metres) after the voxel affine v (mm).
Affine after(const veskCoordTrans& t, const Affine& v) {
  Affine out{};
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 4; ++c) {
      double sum = c == 3 ? 1000.0 * t.move[i] : 0.0;
      for (int k = 0; k < 3; ++k)
        sum += double{t.rot[i][k]} * v[k][c];
      out[i][c] = sum;
    }
  return out;
}

// A voxel transformation (metres) in mm; an MRI's with its centre put at
// the origin exactly, as the volume readers mean it.
Affine voxel_affine(const veskCoordTrans& t, const int dims[3], bool centred) {
  Affine a{};
  for (int i = 0; i < 3; ++i) {
    a[i][3] = 1000.0 * t.move[i];
    for (int c = 0; c < 3; ++c)
      a[i][c] = 1000.0 * t.rot[i][c];
  }
  if (centred)
    for (int i = 0; i < 3; ++i) {
      a[i][3] = 0;
      for (int c = 0; c < 3; ++c)
        a[i][3] -= a[i][c] * (dims[c] / 2.0);
    }
  return a;
}

// --frame mni: the affine is the stored MNI transformation after the
// grid's (or the MRI's) own, with the MNI frame code; a source space made
// without --mni-xfm is refused and nothing is written.
TEST_F(MniRoad, ExportedInMniSpace) {
  const std::string grid_src = dir_.file("grid.vsk");
  ASSERT_EQ(0, run({"--surf", "lh.surf", "--mni-xfm", "talairach.xfm", "--all"}).status);
  std::filesystem::rename(out_, grid_src);
  ASSERT_EQ(0, run({"--surf", "lh.surf", "--mri", "mri/T1.vxm", "--mni-xfm", "auto"}).status);
  const std::string mri_src = dir_.file("mri.vsk");
  std::filesystem::rename(out_, mri_src);
  struct Case {
    const char* name;
    std::string src;
    const char* at;
  };
  const Case cases[] = {{"at the grid", grid_src, "grid"}, {"at the MRI", mri_src, "mri"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir_.file("mni.nii");
    const RunResult r = run_program(
        KIV_TO_NIFTI_PATH, {"--src", c.src, "--out", image, "--at", c.at, "--frame", "mni"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(" voxels, in MNI coordinates\n")) << r.err;
    const std::vector<unsigned char> b = read_bytes(image);
    ASSERT_GE(b.size(), 352u);
    EXPECT_EQ(4, le::load<std::int16_t>(&b[254])); // sform: MNI 152
    ReadBack back = read_source_space_file(c.src);
    ASSERT_EQ(1u, back.spaces.size()) << back.error;
    const kivSourceSpace& s = *back.spaces[0];
    ASSERT_TRUE(s.MRI_RAS_MNI_tal_t);
    const bool at_mri = std::string(c.at) == "mri";
    const Affine voxels = at_mri ? voxel_affine(*s.MRI_voxel_surf_RAS_t, s.MRI_vol_dims, true)
                                 : voxel_affine(*s.voxel_surf_RAS_t, s.vol_dims, false);
    const Affine want = after(*s.MRI_RAS_MNI_tal_t, voxels);
    const Affine got = sform_of(b);
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(want[i][k], got[i][k], 1e-5 * (1 + std::fabs(want[i][k]))) << i << ", " << k;
  }

  ASSERT_EQ(0, run({"--surf", "lh.surf", "--all"}).status);
  const std::string image = dir_.file("none.nii");
  const RunResult r =
      run_program(KIV_TO_NIFTI_PATH, {"--src", out_, "--out", image, "--frame", "mni"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.err.ends_with("The source space 1 of " + out_ +
                              " has no MNI transformation: --frame mni needs a source space made "
                              "with --mni-xfm\n"))
      << r.err;
  EXPECT_FALSE(file_exists(image));
}

} // namespace
