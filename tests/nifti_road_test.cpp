// --mri with NIfTI-1 volumes end to end: the same volume given as .vxm and
// as .nii.gz leads to the same MRI block, and NIfTI files the reader refuses
// end the run with status 1 and no output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "tests/support/nifti_files.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"
#include "vesk/vesk_types.h"

using namespace testing_support;

namespace {

constexpr int kSide = 40; // voxels along each axis, 5 mm each: wider than the default sphere
constexpr std::size_t kTagHeader = 16;

using Affine = std::array<std::array<double, 4>, 3>; // voxel -> scanner RAS, mm

// The .vxm header that describes the same volume as A: the columns give the
// sizes and axes, A applied to the centre of the grid gives c_ras.
VxmFile vxm_of(const Affine& a) {
  VxmFile f;
  f.header.width = f.header.height = f.header.depth = kSide;
  std::array<float, 3>* axes[3] = {&f.header.x_ras, &f.header.y_ras, &f.header.z_ras};
  for (int c = 0; c < 3; ++c) {
    const double len = std::hypot(a[0][c], a[1][c], a[2][c]);
    f.header.size[c] = static_cast<float>(len);
    for (int r = 0; r < 3; ++r)
      (*axes[c])[r] = static_cast<float>(a[r][c] / len);
  }
  for (int r = 0; r < 3; ++r)
    f.header.c_ras[r] = static_cast<float>(a[r][3] + (a[r][0] + a[r][1] + a[r][2]) * (kSide / 2.0));
  f.data.assign(kSide * kSide * kSide, 50);
  return f;
}

NiftiFile nifti_of(const Affine& a) {
  NiftiFile f;
  f.header.dim = {3, kSide, kSide, kSide, 1, 1, 1, 1};
  std::array<float, 4>* rows[3] = {&f.header.srow_x, &f.header.srow_y, &f.header.srow_z};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      (*rows[r])[c] = static_cast<float>(a[r][c]);
  f.data.assign(kSide * kSide * kSide, 50);
  return f;
}

struct Tag {
  int kind;
  std::vector<unsigned char> bytes; // header and data
};

// The tags inside the file's MRI volume block, in order.
std::vector<Tag> mri_block(const std::string& path) {
  const std::vector<unsigned char> file = read_bytes(path);
  std::vector<Tag> out;
  bool inside = false;
  for (const veskDirEntry& e : scan_tags(path)) {
    const auto at = static_cast<std::size_t>(e.pos);
    const auto end = at + kTagHeader + static_cast<std::size_t>(e.size);
    const bool mri_mark = (e.kind == VESK_BLOCK_START || e.kind == VESK_BLOCK_END) &&
                          be::load<std::int32_t>(file.data() + at + kTagHeader) == VESKB_MRI_VOLUME;
    if (mri_mark) {
      inside = e.kind == VESK_BLOCK_START;
      continue;
    }
    if (inside)
      out.push_back({e.kind, std::vector<unsigned char>(file.begin() + static_cast<long>(at),
                                                        file.begin() + static_cast<long>(end))});
  }
  return out;
}

class NiftiRoad : public ::testing::Test {
protected:
  // Runs the tool on the sphere road with this MRI; the output must exist.
  std::vector<Tag> run_with(const std::string& mri, const std::string& out) {
    const RunResult r = run_tool({"--grid", "20", "--mri", mri, "--src", out});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("Reading " + mri + "...[done]\n"));
    return mri_block(out);
  }

  // Every tag of the two blocks agrees byte for byte, except the file name.
  void expect_same_blocks(const std::vector<Tag>& a, const std::vector<Tag>& b) {
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    for (std::size_t k = 0; k < a.size(); ++k) {
      SCOPED_TRACE(a[k].kind);
      ASSERT_EQ(a[k].kind, b[k].kind);
      if (a[k].kind != VESK_MRI_VOLUME_NAME) {
        EXPECT_TRUE(a[k].bytes == b[k].bytes);
      }
    }
    EXPECT_NE(a.end(), std::find_if(a.begin(), a.end(), [](const Tag& t) {
                return t.kind == VESK_SOURCE_INTERPOLATOR;
              }));
  }

  TempDir dir_;
};

} // namespace

TEST_F(NiftiRoad, AxisAlignedVolumeGivesTheSameMriBlockAsVxm) {
  // The default .vxm axes with 5 mm voxels, centred on (1, 2, 3) mm: every
  // number is exact in single precision.
  const Affine a = {{{-5, 0, 0, 101}, {0, 0, 5, -98}, {0, -5, 0, 103}}};
  const std::string vxm = dir_.file("t1.vxm"), nii = dir_.file("t1.nii.gz");
  write_vxm(vxm, vxm_of(a));
  write_nii_gz(nii, nifti_of(a));
  const VxmFile check = vxm_of(a);
  EXPECT_EQ((std::array<float, 3>{1, 2, 3}), check.header.c_ras);
  expect_same_blocks(run_with(vxm, dir_.file("a.vsk")), run_with(nii, dir_.file("b.vsk")));
}

TEST_F(NiftiRoad, ObliqueVolumeGivesTheSameTransformations) {
  const double t = std::numbers::pi / 7, u = std::numbers::pi / 11;
  // Rotation about z by t, then about x by u, with voxels of 4.5 x 5 x 5.5 mm.
  const double ct = std::cos(t), st = std::sin(t), cu = std::cos(u), su = std::sin(u);
  const double r[3][3] = {{ct, -st, 0}, {cu * st, cu * ct, -su}, {su * st, su * ct, cu}};
  const double size[3] = {4.5, 5, 5.5};
  Affine a{};
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 3; ++c)
      a[i][c] = r[i][c] * size[c];
    a[i][3] = -90.0 - 10.0 * i;
  }
  const std::string vxm = dir_.file("t1.vxm"), nii = dir_.file("t1.nii.gz");
  write_vxm(vxm, vxm_of(a));
  write_nii_gz(nii, nifti_of(a));
  const std::vector<Tag> from_vxm = run_with(vxm, dir_.file("a.vsk"));
  const std::vector<Tag> from_nii = run_with(nii, dir_.file("b.vsk"));
  std::vector<const Tag*> ta, tb;
  for (const Tag& g : from_vxm)
    if (g.kind == VESK_COORD_TRANS)
      ta.push_back(&g);
  for (const Tag& g : from_nii)
    if (g.kind == VESK_COORD_TRANS)
      tb.push_back(&g);
  ASSERT_EQ(2u, ta.size());
  ASSERT_EQ(2u, tb.size());
  for (std::size_t k = 0; k < 2; ++k) {
    // from, to, then the 12 floats of rot and move (the inverse follows).
    const unsigned char* pa = ta[k]->bytes.data() + kTagHeader;
    const unsigned char* pb = tb[k]->bytes.data() + kTagHeader;
    EXPECT_EQ(be::load<std::int32_t>(pa), be::load<std::int32_t>(pb));
    EXPECT_EQ(be::load<std::int32_t>(pa + 4), be::load<std::int32_t>(pb + 4));
    for (int part = 0; part < 2; ++part) { // rot, then move
      const int first = part == 0 ? 0 : 9, count = part == 0 ? 9 : 3;
      double magnitude = 0;
      for (int i = first; i < first + count; ++i)
        magnitude = std::max(magnitude, std::fabs(double{be::load<float>(pa + 8 + 4 * i)}));
      for (int i = first; i < first + count; ++i)
        EXPECT_NEAR(be::load<float>(pa + 8 + 4 * i), be::load<float>(pb + 8 + 4 * i),
                    1e-6 * magnitude)
            << "transformation " << k << ", value " << i;
    }
  }
}

TEST_F(NiftiRoad, OrientationUnknownIsAWarningOnly) {
  NiftiFile f = nifti_of({{{5, 0, 0, 0}, {0, 5, 0, 0}, {0, 0, 5, 0}}});
  f.header.sform_code = 0;
  f.header.pixdim = {1, 5, 5, 5, 0, 0, 0, 0};
  const std::string nii = dir_.file("old.nii");
  write_nii(nii, f);
  const RunResult r = run_tool({"--grid", "20", "--mri", nii, "--src", dir_.file("o.vsk")});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos,
            r.err.find("Reading " + nii + "...[done]\nWarning : " + nii +
                       " has neither an sform nor a qform; its orientation is unknown and only "
                       "its voxel sizes are used\n"));
  EXPECT_TRUE(file_exists(dir_.file("o.vsk")));
}

TEST_F(NiftiRoad, Refusals) {
  const Affine a = {{{5, 0, 0, -100}, {0, 5, 0, -100}, {0, 0, 5, -100}}};
  NiftiFile rgb = nifti_of(a);
  rgb.header.datatype = kNiftiRgb24;
  write_nii(dir_.file("rgb.nii"), rgb);
  NiftiFile pair = nifti_of(a);
  pair.header.magic = {'n', 'i', '1', '\0'};
  write_nii(dir_.file("pair.nii"), pair);
  std::vector<unsigned char> cut = gzip_bytes(nifti_bytes(nifti_of(a)));
  cut.resize(cut.size() / 2);
  write_bytes(dir_.file("cut.nii.gz"), cut);
  std::vector<unsigned char> shorter = nifti_bytes(nifti_of(a));
  shorter.resize(shorter.size() - 1);
  write_bytes(dir_.file("short.nii"), shorter);
  struct Case {
    std::string mri;
    std::string msg;
  };
  const Case cases[] = {
      {dir_.file("rgb.nii"),
       "Cannot read NIfTI-1 data of type RGB24 (128) from " + dir_.file("rgb.nii") + "\n"},
      {dir_.file("pair.nii"), dir_.file("pair.nii") +
                                  " is the header of a NIfTI-1 header/image pair; only "
                                  "single-file volumes (magic n+1) can be read\n"},
      {dir_.file("cut.nii.gz"), "The gzip data of " + dir_.file("cut.nii.gz") + " are cut short\n"},
      {dir_.file("short.nii"),
       "The voxel data of " + dir_.file("short.nii") + " are shorter than its dimensions say\n"},
      {dir_.file("t1.NII"), "Filename should end with vxm, vxz, nii or nii.gz\n"},
  };
  const std::string out = dir_.file("src.vsk");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    const RunResult r = run_tool({"--grid", "20", "--mri", c.mri, "--src", out});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    ASSERT_GE(r.err.size(), c.msg.size());
    EXPECT_EQ(c.msg, r.err.substr(r.err.size() - c.msg.size()));
    EXPECT_FALSE(file_exists(out));
  }
}
