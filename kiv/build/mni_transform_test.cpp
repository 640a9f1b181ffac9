// The surface RAS -> MNI transformation of a build request: where its
// surface RAS -> scanner RAS step comes from, "auto", and the refusals.
#include "kiv/build/build.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/num/transforms.h"
#include "tests/support/support.h"
#include "tests/support/vesk_fixtures.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

using Trans = Malloced<veskCoordTrans>;
using Space = Owned<kivSourceSpace, kiv_free_source_space>;

// Scanner RAS -> MNI in mm: a rotation about z with scaling and a shift.
constexpr const char* kXfm = "MNI Transform File\nTransform_Type = Linear;\nLinear_Transform =\n"
                             " 0.9 -0.2 0 4\n 0.2 0.9 0 -6\n 0 0 1.1 8;\n";

// The MNI position (mm) of a surface RAS point (mm) whose scanner RAS is
// the point plus c_ras (mm).
std::array<double, 3> expected_mni(const float r[3], const float c[3]) {
  // The scanner RAS point is r + c. Each row of kXfm is then applied. For r = (30, -40, 50) and c
  // = (10, -20, 30), s = (40, -60, 80), which maps to (52, -52, 96).
  const double s[3] = {r[0] + c[0], r[1] + c[1], r[2] + c[2]};
  return {0.9 * s[0] - 0.2 * s[1] + 4, 0.2 * s[0] + 0.9 * s[1] - 6, 1.1 * s[2] + 8};
}

// The transformation works in metres, so the test point goes in divided by 1000 and comes out
// times 1000, compared in mm to within a micrometre.
void expect_maps(const veskCoordTrans* t, const float c_ras_mm[3]) {
  ASSERT_TRUE(t);
  EXPECT_EQ(VESKV_COORD_MRI, t->from);
  EXPECT_EQ(VESKV_COORD_MNI_TAL, t->to);
  const float r_mm[3] = {30, -40, 50};
  // The surface RAS test point (30, -40, 50) mm, as metres.
  float r[3] = {r_mm[0] / 1000, r_mm[1] / 1000, r_mm[2] / 1000};
  vesk_coord_trans(r, t, 1);
  const auto want = expected_mni(r_mm, c_ras_mm);
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(want[i], 1000.0 * r[i], 1e-3) << i;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A trailing item of id 30: a 4-byte length one larger than the text.
Bytes xform_name_item(const std::string& name) {
  // Written as big-endian words: the id, then the length.
  Bytes b = be_words({30, static_cast<std::int32_t>(name.size() + 1)});
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

VxmFile volume_naming(const std::string& xfm_name) {
  VxmFile f;
  // The centre (10, -20, 30) is what expect_maps is given for steps taken from this volume.
  f.header.c_ras = {10, -20, 30};
  f.data.assign(8, 1);
  f.scan = std::array<float, 5>{2, 9, 3, 1, 256};
  // With an empty name, no trailer is written, so the volume names no transform file.
  if (!xfm_name.empty())
    f.trailer = xform_name_item(xfm_name);
  return f;
}

// A bounding surface that carries a volume geometry centred at c_ras (m).
Space surface_with_geometry(bool valid, const float c_ras[3]) {
  Space s{kiv_new_source_space(0)};
  s->vol_geom = kiv_new_vol_geom();
  s->vol_geom->valid = valid ? 1 : 0;
  for (int i = 0; i < 3; ++i)
    s->vol_geom->c_ras[i] = c_ras[i];
  return s;
}

struct Built {
  int rc = -1;
  Trans t;
  std::string error;
};

Built build(const kivBuildRequest& req, const kivSurface* surf = nullptr) {
  // The error is cleared first and stderr is dropped, so error holds only what this call left
  // pending. The returned transformation is taken into b.t, which frees it.
  err_clear_error();
  Built b;
  veskCoordTrans* t = nullptr;
  ::testing::internal::CaptureStderr();
  b.rc = kiv_build_mni_transform(&req, surf, &t);
  ::testing::internal::GetCapturedStderr();
  b.t.reset(t);
  b.error = err_get_error() ? err_get_error() : "";
  return b;
}

class MniTransform : public ::testing::Test {
protected:
  // Each test gets a fresh scratch directory holding kXfm as talairach.xfm.
  void SetUp() override {
    xfm_ = dir_.file("talairach.xfm");
    write_text(xfm_, kXfm);
  }
  TempDir dir_;
  std::string xfm_;
};

TEST_F(MniTransform, NoneAskedIsNoneMade) {
  // With no mni_xfm, both calls succeed and no transformation is made.
  const kivBuildRequest req;
  const Built b = build(req);
  EXPECT_EQ(0, b.rc);
  EXPECT_FALSE(b.t);
  EXPECT_EQ(0, kiv_check_mni_transform(&req));
}

TEST_F(MniTransform, StepFromTheMriVolume) {
  const std::string mri = dir_.file("t1.vxm");
  write_vxm(mri, volume_naming(""));
  kivBuildRequest req;
  // Because a volume is given, the BEM road is not refused; the step comes from the volume's RAS
  // geometry.
  req.bemname = "inner_skull.vsk"; // never read: the volume gives the step
  req.mriname = mri.c_str();
  req.mni_xfm = xfm_.c_str();
  EXPECT_EQ(0, kiv_check_mni_transform(&req)) << err_get_error();
  const Built b = build(req);
  ASSERT_EQ(0, b.rc) << b.error;
  const float c[3] = {10, -20, 30};
  expect_maps(b.t.get(), c);
}

// Without --mri, a Brellix surface's volume geometry gives it; with both,
// the volume wins over the surface.
TEST_F(MniTransform, StepFromTheSurfaceGeometry) {
  // A valid geometry centred at (5, 15, -25) mm, which the mapping must reproduce.
  const float c_m[3] = {0.005f, 0.015f, -0.025f};
  const Space surf = surface_with_geometry(true, c_m);
  kivBuildRequest req;
  req.surfname = "lh.surf";
  req.mni_xfm = xfm_.c_str();
  EXPECT_EQ(0, kiv_check_mni_transform(&req)) << err_get_error();
  const Built b = build(req, surf.get());
  ASSERT_EQ(0, b.rc) << b.error;
  const float c[3] = {5, 15, -25};
  expect_maps(b.t.get(), c);

  const std::string mri = dir_.file("t1.vxm");
  write_vxm(mri, volume_naming(""));
  // Once a volume with good RAS geometry is also given, its step is taken before the surface's.
  req.mriname = mri.c_str();
  const Built both = build(req, surf.get());
  ASSERT_EQ(0, both.rc) << both.error;
  const float c_mri[3] = {10, -20, 30};
  expect_maps(both.t.get(), c_mri);
}

TEST_F(MniTransform, AutoTakesTheFileTheVolumeNames) {
  ASSERT_EQ(0, ::mkdir(dir_.file("mri").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir(dir_.file("mri/transforms").c_str(), 0700));
  write_text(dir_.file("mri/transforms/talairach.xfm"), kXfm);
  const std::string rel = dir_.file("mri/T1.vxz");
  // This volume names its transform relative to its own folder, mri/, which resolves to
  // mri/transforms/talairach.xfm. The second volume names the fixture's file by the path dir_.file
  // gave.
  write_vxz(rel, volume_naming("transforms/talairach.xfm"));
  const std::string abs = dir_.file("abs.vxm");
  write_vxm(abs, volume_naming(xfm_));
  const float c[3] = {10, -20, 30};
  for (const std::string& mri : {rel, abs}) {
    SCOPED_TRACE(mri);
    kivBuildRequest req;
    req.mriname = mri.c_str();
    req.mni_xfm = "auto";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, kiv_check_mni_transform(&req)) << err_get_error();
    ::testing::internal::GetCapturedStderr();
    const Built b = build(req);
    ASSERT_EQ(0, b.rc) << b.error;
    expect_maps(b.t.get(), c);
  }
}

struct Refusal {
  const char* name;
  // The road decides which of bemname, surfname or posname the request sets.
  const char* road; // "bem", "surf", "sphere", "pos"
  const char* mri;  // file name in the scratch directory, or null
  const char* xfm;  // the option's value ("auto", or a name in the directory)
  bool surface_geometry;
  // It is searched for with find, so a fragment of the message is enough.
  const char* message; // a part of the pending error
};

// flat.vxm has ras_good cleared, so neither the volume nor the surface gives a step. t1.nii fails
// auto by its suffix before it is read. names_missing.vxm names a file that does not exist, so the
// transform read fails.
const Refusal kRefusals[] = {
    {"BEM without --mri", "bem", nullptr, "talairach.xfm", false,
     "--mni-xfm needs the subject's surface RAS -> scanner RAS step: a BEM surface carries no "
     "volume geometry; give the MRI volume with --mri."},
    {"sphere without --mri", "sphere", nullptr, "talairach.xfm", false,
     "the sphere carries no volume geometry"},
    {"positions", "pos", nullptr, "talairach.xfm", false,
     "a discrete source space takes no MRI volume"},
    {"surface without a geometry", "surf", nullptr, "talairach.xfm", false,
     "--mni-xfm needs the subject's surface RAS -> scanner RAS step: the bounding surface "
     "carries no volume geometry; give the MRI volume with --mri."},
    {"volume without RAS, surface without geometry", "surf", "flat.vxm", "talairach.xfm", false,
     "the MRI volume has no RAS geometry and the bounding surface carries no volume geometry"},
    {"auto without --mri", "surf", nullptr, "auto", true,
     "--mni-xfm auto takes the transform file that a .vxm or .vxz volume names"},
    {"auto with a NIfTI volume", "bem", "t1.nii", "auto", false,
     "--mni-xfm auto takes the transform file that a .vxm or .vxz volume names"},
    {"auto with a volume that names none", "bem", "t1.vxm", "auto", false,
     "t1.vxm names no transform file; name the transform file instead."},
    {"auto naming a missing file", "bem", "names_missing.vxm", "auto", false,
     "Cannot open the MNI transform file "},
    {"missing transform file", "bem", "t1.vxm", "none.xfm", false,
     "Cannot open the MNI transform file "},
};

TEST_F(MniTransform, Refusals) {
  write_vxm(dir_.file("t1.vxm"), volume_naming(""));
  write_vxm(dir_.file("names_missing.vxm"), volume_naming("transforms/none.xfm"));
  write_text(dir_.file("t1.nii"), "not read");
  VxmFile flat = volume_naming("");
  flat.header.ras_good = 0;
  write_vxm(dir_.file("flat.vxm"), flat);
  // The centre does not matter here; only the geometry's valid flag is varied.
  const float c[3] = {0, 0, 0};
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    const std::string road = r.road;
    const std::string mri = r.mri ? dir_.file(r.mri) : "";
    const std::string xfm = std::string(r.xfm) == "auto" ? "auto" : dir_.file(r.xfm);
    kivBuildRequest req;
    req.bemname = road == "bem" ? "inner_skull.vsk" : nullptr;
    req.surfname = road == "surf" ? "lh.surf" : nullptr;
    req.posname = road == "pos" ? "points.txt" : nullptr;
    req.mriname = r.mri ? mri.c_str() : nullptr;
    req.mni_xfm = xfm.c_str();
    const Space surf = surface_with_geometry(r.surface_geometry, c);
    // Only the surface road is given a surface; the others must refuse without one.
    const Built b = build(req, road == "surf" ? surf.get() : nullptr);
    EXPECT_EQ(-1, b.rc);
    EXPECT_FALSE(b.t);
    EXPECT_NE(std::string::npos, b.error.find(r.message)) << b.error;
    // What the check before the work can know, it refuses with the same
    // words; a surface's geometry is known only once it is read.
    err_clear_error();
    ::testing::internal::CaptureStderr();
    const int checked = kiv_check_mni_transform(&req);
    ::testing::internal::GetCapturedStderr();
    // On the surface road with a named file, the check cannot know the surface's geometry or the
    // volume's RAS flag, so it is expected to succeed there. Everywhere else it must refuse with
    // the same words as the build.
    if (road != "surf" || std::string(r.xfm) == "auto") {
      EXPECT_EQ(-1, checked);
      EXPECT_NE(std::string::npos, std::string(err_get_error()).find(r.message));
    }
  }
}

} // namespace
