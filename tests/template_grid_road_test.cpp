// Template grids through the build: two subjects made of one head under
// two known affines, each with its MRI volume (a different surface RAS ->
// scanner RAS step) and its transform file. Both get the same grid; each
// subject's points, through its MNI transformation, land on the template
// coordinates; the in-use patterns agree; the interpolator is the
// per-voxel walk's.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/build.h"
#include "kiv/build/roads.h"
#include "kiv/io/mri_io.h"
#include "kiv/num/transforms.h"
#include "tests/support/closed_surfaces.h"
#include "tests/support/interpolator_walk.h"
#include "tests/support/quiet_stderr.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

using Space = Owned<kivSourceSpace, kiv_free_source_space>;
using Mri = Owned<kivMRIdata, kiv_mri_free>;

constexpr float kGrid = 0.006f;
// MNI box, metres: small enough for a quick build, larger than the head.
constexpr float kBox[6] = {-0.072f, 0.072f, -0.090f, 0.066f, -0.060f, 0.078f};

// Surface RAS -> MNI is rot r + move (metres); scanner RAS is surface RAS
// moved by c_ras (mm), as the volume's header says.
struct Subject {
  float rot[3][3];
  float move[3];
  std::array<float, 3> c_ras;
};

const Subject kSubjects[2] = {
    {{{1.064f, -0.187f, 0.0f}, {0.165f, 0.936f, 0.0f}, {0.0f, 0.0f, 1.04f}},
     {0.004f, -0.012f, 0.021f},
     {3.5f, -12.0f, 20.25f}},
    {{{0.97f, 0.11f, -0.04f}, {0.0f, 0.9659f, 0.2588f}, {0.05f, -0.2588f, 0.9659f}},
     {-0.007f, 0.016f, -0.009f},
     {-6.0f, 18.5f, 2.0f}},
};

Mesh template_head() { return head_mesh(3, 0.058f, {0.0f, -0.012f, 0.008f}); }

struct Files {
  std::string bem, mri, xfm;
};

// The subject's head surface, volume (48^3 voxels of 4 mm, the head's
// whole extent) and scanner RAS -> MNI transform file.
Files write_subject(const TempDir& dir, const Subject& s, const std::string& stem) {
  Files f{dir.file(stem + "_bem.vsk"), dir.file(stem + ".vxm"), dir.file(stem + ".xfm")};
  const Malloced<veskCoordTrans> t{
      vesk_make_transform2(VESKV_COORD_MRI, VESKV_COORD_MNI_TAL, s.rot, s.move)};
  Mesh head = template_head();
  for (auto& v : head.verts)
    vesk_coord_trans_inv(v.data(), t.get(), 1);
  BemSurface inner;
  inner.mesh = head;
  write_bem_file(f.bem, BemFile{{inner}});
  VxmFile v;
  v.header.width = v.header.height = v.header.depth = 48;
  v.header.size = {4, 4, 4};
  v.header.c_ras = s.c_ras;
  v.data.assign(48 * 48 * 48, 0);
  write_vxm(f.mri, v);
  // MNI = rot (scanner - c_ras) + move, in millimetres.
  std::ofstream x(f.xfm);
  x << "MNI Transform File\n% made for a test\n\nTransform_Type = Linear;\nLinear_Transform =\n";
  for (int j = 0; j < 3; ++j) {
    double m = 1000.0 * s.move[j];
    for (int c = 0; c < 3; ++c)
      m -= double{s.rot[j][c]} * s.c_ras[static_cast<std::size_t>(c)];
    char line[128];
    std::snprintf(line, sizeof line, "%.9g %.9g %.9g %.9g%s\n", s.rot[j][0], s.rot[j][1],
                  s.rot[j][2], m, j == 2 ? ";" : "");
    x << line;
  }
  return f;
}

kivBuildRequest request(const Files& f) {
  kivBuildRequest r;
  r.bemname = f.bem.c_str();
  r.mriname = f.mri.c_str();
  r.mni_xfm = f.xfm.c_str();
  r.template_grid = 1;
  for (int c = 0; c < 6; ++c)
    r.template_box[c] = kBox[c];
  r.grid = kGrid;
  r.mindist = 0;
  return r;
}

Space make(const kivBuildRequest& r) {
  QuietStderr quiet;
  err_clear_error();
  return Space{kiv_make_source_space(&r)};
}

std::string error() { return err_get_error() ? err_get_error() : ""; }

} // namespace

namespace {

// The two subjects' source spaces, however made: the same grid, each
// subject's points on the template coordinates through its stored MNI
// transformation, the same points in use, and each interpolator the walk's.
// Takes the interpolators out of the records.
void expect_one_grid(kivSourceSpace* const spaces[2], const Files files[2]) {
  const kivSourceSpace* a = spaces[0];
  const kivSourceSpace* b = spaces[1];
  // -72 ... 72, -90 ... 66, -60 ... 78 mm at 6 mm: 25 x 27 x 24 points.
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ(a->vol_dims[c], b->vol_dims[c]);
  EXPECT_EQ(a->vol_dims[0], 25);
  EXPECT_EQ(a->vol_dims[1], 27);
  EXPECT_EQ(a->vol_dims[2], 24);
  ASSERT_EQ(a->np, b->np);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    kivSourceSpace* s = spaces[i];
    ASSERT_NE(nullptr, s->MRI_RAS_MNI_tal_t);
    EXPECT_EQ(VESKV_COORD_MRI, s->MRI_RAS_MNI_tal_t->from);
    EXPECT_EQ(VESKV_COORD_MNI_TAL, s->MRI_RAS_MNI_tal_t->to);
    double worst = 0;
    for (int k = 0; k < s->np; ++k) {
      float r[3] = {s->rr[k][0], s->rr[k][1], s->rr[k][2]};
      vesk_coord_trans(r, s->MRI_RAS_MNI_tal_t, 1);
      const int idx[3] = {k % s->vol_dims[0], k / s->vol_dims[0] % s->vol_dims[1],
                          k / (s->vol_dims[0] * s->vol_dims[1])};
      for (int c = 0; c < 3; ++c) {
        const double want = std::round(kBox[2 * c] / kGrid) * kGrid + idx[c] * double{kGrid};
        worst = std::max(worst, std::fabs(r[c] - want));
      }
    }
    EXPECT_LT(worst, 1e-6) << "metres"; // 1e-3 mm

    // The interpolator into the subject's own volume, as the walk makes it.
    const Mri head{kiv_mri_read_header(files[i].mri.c_str())};
    ASSERT_TRUE(head);
    ASSERT_TRUE(s->interpolator);
    const InterpolatorGeometry geom = kiv_interpolator_geometry(s, head.get());
    Built got;
    got.mat.reset(s->interpolator); // every row with entries has eight
    s->interpolator = nullptr;
    got.nuse = got.mat->nz / 8;
    const Built want = plain_walk(geom);
    ASSERT_TRUE(want.mat) << want.error;
    expect_same(want, got);
  }
  int in_use = 0, differ = 0;
  for (int k = 0; k < a->np; ++k) {
    in_use += a->inuse[k] != 0;
    differ += (a->inuse[k] != 0) != (b->inuse[k] != 0);
  }
  EXPECT_GT(in_use, 1000);
  EXPECT_EQ(0, differ);
}

} // namespace

TEST(TemplateGridRoad, TwoSubjectsOneGrid) {
  TempDir dir;
  Space spaces[2];
  Files files[2];
  for (int i = 0; i < 2; ++i) {
    files[i] = write_subject(dir, kSubjects[i], "subject" + std::to_string(i));
    spaces[i] = make(request(files[i]));
    ASSERT_TRUE(spaces[i]) << error();
  }
  kivSourceSpace* const made[2] = {spaces[0].get(), spaces[1].get()};
  expect_one_grid(made, files);
}

// The same through the built tool and its files.
TEST(TemplateGridRoad, TwoSubjectsOneGridThroughTheTool) {
  TempDir dir;
  Files files[2];
  ReadBack read[2];
  for (int i = 0; i < 2; ++i) {
    files[i] = write_subject(dir, kSubjects[i], "subject" + std::to_string(i));
    const std::string out = dir.file("src" + std::to_string(i) + ".vsk");
    const RunResult r = run_tool(
        {"--bem", files[i].bem, "--mri", files[i].mri, "--mni-xfm", files[i].xfm, "--template-grid",
         "--template-box", "-72:72:-90:66:-60:78", "--grid", "6", "--mindist", "0", "--src", out});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("Template grid in MNI space, 25 x 27 x 24 points:\n"
                         "\tx =  -72.0 ...   72.0 mm\n\ty =  -90.0 ...   66.0 mm\n"
                         "\tz =  -60.0 ...   78.0 mm\n"))
        << r.err;
    read[i] = read_source_space_file(out);
    ASSERT_EQ(1u, read[i].spaces.size()) << read[i].error;
  }
  kivSourceSpace* const spaces[2] = {read[0].spaces[0].get(), read[1].spaces[0].get()};
  expect_one_grid(spaces, files);

  // In MNI space both images are the template's own lattice: one regular
  // affine, so voxelwise group statistics need no resampling.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string src = dir.file("src" + std::to_string(i) + ".vsk");
    const std::string image = dir.file("mni" + std::to_string(i) + ".nii");
    const RunResult r =
        run_program(KIV_TO_NIFTI_PATH, {"--src", src, "--out", image, "--frame", "mni"});
    ASSERT_EQ(0, r.status) << r.err;
    const std::vector<unsigned char> b = read_bytes(image);
    ASSERT_GE(b.size(), 352u);
    EXPECT_EQ(4, le::load<std::int16_t>(&b[254])); // sform: MNI 152
    const double want[3][4] = {{6, 0, 0, -72}, {0, 6, 0, -90}, {0, 0, 6, -60}};
    for (int row = 0; row < 3; ++row)
      for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(want[row][k], le::load<float>(&b[280 + 16 * row + 4 * k]), 1e-3)
            << row << ", " << k;
  }
}

TEST(TemplateGridRoad, Refusals) {
  TempDir dir;
  const Files f = write_subject(dir, kSubjects[0], "s");
  kivBuildRequest r = request(f);
  r.mni_xfm = nullptr;
  EXPECT_FALSE(make(r));
  EXPECT_EQ("--template-grid needs --mni-xfm.", error());
  // A position file's road ignores the grid's options.
  r.bemname = nullptr;
  r.mriname = nullptr;
  const float pos[3] = {0.01f, 0.02f, 0.03f};
  r.positions = pos;
  r.npositions = 1;
  r.pos_mm = 0;
  EXPECT_TRUE(make(r)) << error();
}
