// --mri end to end: the tool attaches the interpolator on every volume road,
// writes all grid points and the MRI block, and refuses it on the discrete
// road and for volumes it cannot read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/owned.h"
#include "kiv/build/roads.h"
#include "kiv/io/bounding_surface.h"
#include "kiv/io/mri_io.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/surface_files.h"
#include "tests/support/vxm_files.h"
#include "vesk/vesk_types.h"

using namespace testing_support;

namespace {

// 40^3 voxels of 5 mm around the origin: the volume spans the sphere road's
// default 90 mm radius and more.
VxmFile small_mri() {
  VxmFile f;
  f.header.width = f.header.height = f.header.depth = 40;
  // Every voxel holds 50, so no part of the volume reads as zero.
  f.header.size = {5, 5, 5};
  f.header.c_ras = {1, 2, 3};
  f.data.assign(40 * 40 * 40, 50);
  return f;
}

// The interpolator's row count and the denominator printed after "Setting up interpolation..." are
// both this voxel count.
constexpr int kMriVoxels = 40 * 40 * 40;

class MriRoad : public ::testing::Test {
protected:
  void SetUp() override {
    // The space in the file name checks that the path passes through as one argument and is
    // written back unchanged.
    mri_ = dir_.file("t1 mri.vxz");
    write_vxz(mri_, small_mri());
    out_ = dir_.file("src.vsk");
  }

  // Runs the tool with the common tail and checks the console contract.
  RunResult run(std::vector<std::string> args) {
    // A 20 mm spacing matches the 0.02 m used in process below; over the 90 mm sphere the
    // inspector reports 1331 = 11^3 grid columns.
    for (const char* a : {"--grid", "20"})
      args.push_back(a);
    // The tail goes after the caller's words, so every test's own options come first.
    for (const std::string& a : {std::string("--mri"), mri_, std::string("--src"), out_})
      args.push_back(a);
    RunResult r = run_tool(args);
    // Nothing goes to stdout; all progress and errors are on stderr.
    EXPECT_EQ("", r.out);
    return r;
  }

  TempDir dir_;
  std::string mri_;
  std::string out_;
};

// The MRI's own transformations, as the reader makes them.
Owned<kivMRIdata, kiv_mri_free> header_of(const std::string& name) {
  ::testing::internal::CaptureStderr();
  // The surrounding capture swallows the reader's progress output; a null result makes the
  // caller's ASSERT_TRUE fail.
  Owned<kivMRIdata, kiv_mri_free> mri{kiv_mri_read_vxm(name.c_str(), -2, 0)};
  ::testing::internal::GetCapturedStderr();
  return mri;
}

// What every --mri run must have written, whatever the road.
void expect_mri_block(const std::string& out, const std::string& mri, const RunResult& r) {
  // A failed ASSERT here leaves only this helper, not the calling test.
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("MRI volume            : " + mri + "\n"));
  EXPECT_NE(std::string::npos, r.err.find("Reading " + mri + "...[done]\n"));
  EXPECT_NE(std::string::npos, r.err.find("Setting up interpolation... "));
  EXPECT_NE(std::string::npos, r.err.find("/64000 nonzero values [done]\n"));
  ReadBack back = read_source_space_file(out);
  ASSERT_EQ("", back.error);
  ASSERT_EQ(1u, back.spaces.size());
  const kivSourceSpace& s = *back.spaces[0];
  EXPECT_EQ(VESKV_SPACE_VOLUME, s.type);
  // All grid points are written, with their selection.
  EXPECT_EQ(s.vol_dims[0] * s.vol_dims[1] * s.vol_dims[2], s.np);
  // --mri makes the tool write every grid point, so points outside the surface are present but
  // unselected: nuse falls strictly between 0 and np.
  EXPECT_LT(s.nuse, s.np);
  EXPECT_GT(s.nuse, 0);
  EXPECT_EQ("", grid_invariant_violation(&s));
  ASSERT_TRUE(s.MRI_volume);
  EXPECT_EQ(mri, s.MRI_volume);
  EXPECT_EQ(40, s.MRI_vol_dims[0]);
  EXPECT_EQ(40, s.MRI_vol_dims[1]);
  EXPECT_EQ(40, s.MRI_vol_dims[2]);
  const auto header = header_of(mri);
  ASSERT_TRUE(header);
  ASSERT_TRUE(s.MRI_voxel_surf_RAS_t);
  ASSERT_TRUE(s.MRI_surf_RAS_RAS_t);
  // A byte comparison requires the written transforms to equal the reader's exactly, not just
  // within a tolerance.
  EXPECT_EQ(0,
            std::memcmp(header->voxel_surf_RAS_t, s.MRI_voxel_surf_RAS_t, sizeof(veskCoordTrans)));
  EXPECT_EQ(0, std::memcmp(header->surf_RAS_RAS_t, s.MRI_surf_RAS_RAS_t, sizeof(veskCoordTrans)));
  const kivSparseMatrix* m = s.interpolator;
  ASSERT_TRUE(m);
  EXPECT_EQ(kMriVoxels, m->m);
  EXPECT_EQ(s.np, m->n);
  EXPECT_GT(m->nz, 0);
  // Each voxel row is either empty or holds exactly 8 weights, as for the 8 corners of a grid
  // cell.
  for (int row = 0; row < m->m; ++row) {
    const int n = m->ptrs[row + 1] - m->ptrs[row];
    ASSERT_TRUE(n == 0 || n == 8) << row;
  }
  // Because every non-empty row has 8 entries, nz / 8 is the printed count of nonzero voxels; for
  // example, nz = 8000 would print "1000/64000".
  const std::string count = "Setting up interpolation... " + std::to_string(m->nz / 8) + "/";
  EXPECT_NE(std::string::npos, r.err.find(count));

  // The MRI block in the file, in its order.
  const std::vector<int> kinds = tag_kinds(out);
  const std::vector<int> want = {
      VESK_COORD_TRANS, VESK_COORD_TRANS, VESK_MRI_VOLUME_NAME, VESK_SOURCE_INTERPOLATOR,
      VESK_MRI_WIDTH,   VESK_MRI_HEIGHT,  VESK_MRI_DEPTH};
  // std::search finds the seven tags as one contiguous run anywhere in the file; other tags may
  // come before or after it.
  const auto at = std::search(kinds.begin(), kinds.end(), want.begin(), want.end());
  EXPECT_NE(kinds.end(), at);
}

} // namespace

TEST_F(MriRoad, SphereMatchesTheInterpolatorBuiltInProcess) {
  // With no surface option the tool takes the sphere road.
  const RunResult r = run({});
  expect_mri_block(out_, mri_, r);
  ReadBack back = read_source_space_file(out_);
  ASSERT_EQ(1u, back.spaces.size());
  const kivSparseMatrix* written = back.spaces[0]->interpolator;
  ASSERT_TRUE(written);

  // The same road in this process: the file holds exactly that matrix.
  setenv("KIV_ROOT", build_root().c_str(), 1);
  ::testing::internal::CaptureStderr();
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  Owned<kivSurface, kiv_free_source_space> surf{
      kiv_load_bounding_surface(nullptr, nullptr, origin, 0.09f)};
  // The 0.09 m radius is the sphere road's default 90 mm and the 0.02 m spacing matches --grid 20.
  Owned<kivSourceSpace, kiv_free_source_space> s{
      surf ? make_volume_source_space(surf.get(), 0.02f, 0.0f, 0.005f) : nullptr};
  // If the surface or space is null, rc becomes -1; the ASSERT comes after stderr is released, so
  // a failure never leaves the capture on.
  const int rc = s ? add_interpolator(s.get(), mri_.c_str()) : -1;
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(0, rc);
  const kivSparseMatrix* built = s->interpolator;
  // The sizes are asserted first because the memcmp lengths below come from the built matrix.
  ASSERT_EQ(built->nz, written->nz);
  ASSERT_EQ(built->m, written->m);
  EXPECT_EQ(built->n, written->n);
  EXPECT_EQ(0, std::memcmp(built->ptrs, written->ptrs, sizeof(int) * (built->m + 1u)));
  EXPECT_EQ(0, std::memcmp(built->inds, written->inds, sizeof(int) * built->nz));
  EXPECT_EQ(0, std::memcmp(built->data, written->data, sizeof(float) * built->nz));

  // The inspector shows the MRI block with everything in its order.
  const RunResult shown = run_vesk_show({out_});
  ASSERT_EQ(0, shown.status) << shown.err;
  const std::vector<std::string> block = {"{",
                                          "353 (MRI volume)\n",
                                          "coord transform",
                                          "MRI (surface RAS) -> RAS (non-zero origin)\n",
                                          "coord transform",
                                          "MRI voxel -> MRI (surface RAS)\n",
                                          "MRI volume name",
                                          "\"" + mri_ + "\"\n",
                                          "interpolator",
                                          "rcs float 64000 x 1331, " + std::to_string(written->nz) +
                                              " values\n",
                                          "MRI width",
                                          "40\n",
                                          "MRI height",
                                          "40\n",
                                          "MRI depth",
                                          "40\n",
                                          "}",
                                          "353 (MRI volume)\n"};
  // The search starts at the grid's own voxel transform, and each needle is looked up past the
  // previous one, so the block must appear in exactly this order.
  std::string::size_type at = shown.out.find("MRI voxel -> MRI (surface RAS)\n"); // the grid's
  for (const std::string& needle : block) {
    SCOPED_TRACE(needle);
    ASSERT_NE(std::string::npos, at);
    at = shown.out.find(needle, at);
    ASSERT_NE(std::string::npos, at) << shown.out;
    at += needle.size();
  }
}

TEST_F(MriRoad, BemAndBrellixSurfaces) {
  const std::string bem = dir_.file("inner.vsk");
  BemFile file;
  BemSurface inner;
  // An 80 mm BEM surface lies well inside the MRI volume.
  inner.mesh = make_icosphere(2, 0.08f);
  file.surfaces.push_back(inner);
  write_bem_file(bem, file);
  expect_mri_block(out_, mri_, run({"--bem", bem}));

  const std::string surf = dir_.file("inner.tri");
  // This triangle file's 75 mm sphere is a separate surface from the BEM's.
  write_bytes(surf, triangle_file_bytes(make_icosphere(2, 0.075f)));
  expect_mri_block(out_, mri_, run({"--surf", surf}));
}

TEST_F(MriRoad, Refusals) {
  const std::string pos = dir_.file("pos.txt");
  write_text(pos, "0 0 0\n10 0 0\n");
  const std::string plain = dir_.file("t1.vxm");
  write_vxm(plain, small_mri());
  std::vector<unsigned char> cut = gzip_bytes(vxm_bytes(small_mri()));
  // Dropping the last 4 bytes removes the length field of the gzip trailer, so the stream ends
  // early.
  cut.resize(cut.size() - 4);
  const std::string truncated = dir_.file("cut.vxz");
  write_bytes(truncated, cut);
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  // The upper-case "t1.VXM" gets the extension message, not the missing-file one, so the extension
  // check is case-sensitive.
  const Case cases[] = {
      {{"--pos", pos, "--mri", plain}, "Cannot make an interpolator for discrete source spaces\n"},
      {{"--mri", dir_.file("none.vxz")},
       dir_.file("none.vxz") + " does not exist or is not readable\n"},
      {{"--mri", dir_.file("t1.VXM")}, "Filename should end with vxm, vxz, nii or nii.gz\n"},
      {{"--mri", truncated}, "The gzip data of " + truncated + " are cut short\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    std::vector<std::string> args = c.args;
    // This tail has no --mri, so each case's own --mri (or its absence next to --pos) is what the
    // tool sees.
    for (const std::string& a :
         {std::string("--grid"), std::string("20"), std::string("--src"), out_})
      args.push_back(a);
    const RunResult r = run_tool(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    // Checking the length first keeps substr from throwing when stderr is shorter than the
    // expected message.
    ASSERT_GE(r.err.size(), c.msg.size());
    EXPECT_EQ(c.msg, r.err.substr(r.err.size() - c.msg.size()));
    // A refusal leaves no output file behind.
    EXPECT_FALSE(file_exists(out_));
  }
}
