// Reading NIfTI-1 volumes through the volume reader's entry point: geometry
// from sform, qform or pixdim, voxel types and scaling in both byte orders,
// frames, compression, the choice by content, and the refusals.
#include "kiv/io/nifti_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/mri_io.h"
#include "kiv/num/transforms.h"
#include "tests/support/nifti_files.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

using OwnedMri = Owned<kivMRIdata, kiv_mri_free>;

// One read's outcome: the record, null when the read failed, and everything written to stderr
// meanwhile, which the tests compare whole against the exact "Reading ...", warning and verbose
// lines.
struct Read {
  OwnedMri mri;
  std::string err;
};
// Clears the pending error first, so error() afterwards reports only this read. Frame is passed
// straight on: the tests use -2 for the header and frame count without voxels (nvol 0), -1 for
// every frame, and k >= 0 for frame k alone.
Read read_volume(const std::string& name, int frame, int verbose = 0) {
  err_clear_error();
  ::testing::internal::CaptureStderr();
  OwnedMri mri{kiv_mri_read(name.c_str(), frame, verbose)};
  return {std::move(mri), ::testing::internal::GetCapturedStderr()};
}

// Gives "" when no error is pending, so a successful read can be checked with EXPECT_EQ("",
// error()).
std::string error() { return err_get_error() ? err_get_error() : ""; }

// A 3 x 5 x 7 uint8 volume (odd sizes, so that the centre falls on exact
// halves) whose voxel k holds k.
NiftiFile small_volume(bool big_endian) {
  NiftiFile f;
  f.header.big_endian = big_endian;
  // Rank 3, then 3 x 5 x 7, then a frame count of 1; the trailing 1s fill the unused dimensions.
  f.header.dim = {3, 3, 5, 7, 1, 1, 1, 1};
  // 105 voxels, so k reaches 104 and fits a uint8 without wrapping; voxel k is the k-th in file
  // order, x fastest.
  std::vector<std::uint8_t> v(3 * 5 * 7);
  for (std::size_t k = 0; k < v.size(); ++k)
    v[k] = static_cast<std::uint8_t>(k);
  f.data = nifti_values(v, big_endian);
  return f;
}

using Affine = std::array<std::array<double, 4>, 3>; // voxel -> world, mm

// Scanner RAS of a voxel through the record's two transformations, in mm.
std::array<double, 3> scanner_ras(const kivMRIdata& m, std::array<float, 3> v) {
  // The record's transformations work in metres, as the checks on xsize below show, so the result
  // is scaled by 1000 to compare with the affines in mm.
  float r[3] = {v[0], v[1], v[2]};
  vesk_coord_trans(r, m.voxel_surf_RAS_t, 1);
  vesk_coord_trans(r, m.surf_RAS_RAS_t, 1);
  return {1000.0 * r[0], 1000.0 * r[1], 1000.0 * r[2]};
}

// Compares the record against a voxel-to-world affine in mm: four voxels must map through both
// transformations to a * v within 1e-4 mm, and each affine column must give one voxel size (its
// length, in metres) and one axis (the column divided by that length).
void expect_maps_like(const kivMRIdata& m, const Affine& a) {
  ASSERT_TRUE(m.voxel_surf_RAS_t);
  ASSERT_TRUE(m.surf_RAS_RAS_t);
  // The origin, the far corner (2, 4, 6) of a 3 x 5 x 7 volume, an off-axis voxel and the
  // half-size point (1.5, 2.5, 3.5), which is not a voxel centre, so translations and rotations
  // are both exercised.
  const std::array<float, 3> voxels[] = {{0, 0, 0}, {2, 4, 6}, {1, 0, 3}, {1.5f, 2.5f, 3.5f}};
  for (const auto& v : voxels) {
    const std::array<double, 3> got = scanner_ras(m, v);
    for (int r = 0; r < 3; ++r) {
      const double want = a[r][0] * v[0] + a[r][1] * v[1] + a[r][2] * v[2] + a[r][3];
      EXPECT_NEAR(want, got[r], 1e-4) << "voxel " << v[0] << "," << v[1] << "," << v[2];
    }
  }
  const float* const axes[3] = {m.x_ras, m.y_ras, m.z_ras};
  const float sizes[3] = {m.xsize, m.ysize, m.zsize};
  for (int c = 0; c < 3; ++c) {
    // For the oblique sform, column 0 is (1.5 cos 30°, 1.5 sin 30°, 0), of length 1.5 mm, so xsize
    // must be 0.0015 and x_ras (cos 30°, sin 30°, 0).
    const double len = std::hypot(a[0][c], a[1][c], a[2][c]);
    EXPECT_NEAR(len / 1000.0, sizes[c], 1e-9) << "column " << c;
    for (int r = 0; r < 3; ++r)
      EXPECT_NEAR(a[r][c] / len, axes[c][r], 1e-7) << "column " << c;
  }
}

// A quaternion (b, c, d) = (0, 0, kS) has a = sqrt(1 - kS²) = kS as well, a 90° turn about z.
constexpr double kS = 0.70710678118654752; // sin 45°

} // namespace

// Each case edits small_volume's header and gives the affine it must yield; each is read in both
// byte orders. The expected affines show that the default header holds an sform with identity
// rows, so cases that want the qform or pixdim clear sform_code.
TEST(NiftiIo, GeometryFromSformQformOrPixdim) {
  struct Case {
    const char* what;
    std::function<void(NiftiHeader&)> edit;
    Affine a;
    bool warns;
  };
  const double c30 = std::cos(std::numbers::pi / 6), s30 = std::sin(std::numbers::pi / 6);
  const Case cases[] = {
      {"sform, axis-aligned",
       [](NiftiHeader& h) {
         // A negative first column flips x: xsize is 0.002 m and x_ras (-1, 0, 0); sizes 2, 3, 4
         // mm come from the column lengths.
         h.srow_x = {-2, 0, 0, 10};
         h.srow_y = {0, 3, 0, -20};
         h.srow_z = {0, 0, 4, 30};
       },
       {{{-2, 0, 0, 10}, {0, 3, 0, -20}, {0, 0, 4, 30}}},
       false},
      {"sform, oblique",
       [=](NiftiHeader& h) {
         // A 30° turn about z with columns of length 1.5 and 2 mm, so the axes and sizes must be
         // separated out of a non-diagonal matrix.
         h.srow_x = {static_cast<float>(1.5 * c30), static_cast<float>(-2 * s30), 0, 1};
         h.srow_y = {static_cast<float>(1.5 * s30), static_cast<float>(2 * c30), 0, 2};
         h.srow_z = {0, 0, 2.5f, 3};
       },
       {{{1.5 * c30, -2 * s30, 0, 1}, {1.5 * s30, 2 * c30, 0, 2}, {0, 0, 2.5, 3}}},
       false},
      {"sform wins over qform",
       [](NiftiHeader& h) {
         // The qform is set with 9 mm voxels, yet the expected affine is the sform's, with only
         // srow_x changed.
         h.qform_code = 1;
         h.pixdim = {1, 9, 9, 9, 0, 0, 0, 0};
         h.srow_x = {2, 0, 0, 0};
       },
       {{{2, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}},
       false},
      {"qform, identity rotation",
       [](NiftiHeader& h) {
         // The quaternion left at its defaults is the identity rotation, so the affine is
         // diag(pixdim[1..3]) plus qoffset in the last column.
         h.sform_code = 0;
         h.qform_code = 1;
         h.pixdim = {1, 2, 3, 4, 0, 0, 0, 0};
         h.qoffset = {1, 2, 3};
       },
       {{{2, 0, 0, 1}, {0, 3, 0, 2}, {0, 0, 4, 3}}},
       false},
      {"qform, 90 degrees about z, qfac -1",
       [](NiftiHeader& h) {
         // The 90° turn about z maps x to y and y to -x; pixdim[0] = -1 (qfac) negates the z
         // column. With sizes 2, 3, 4 the columns become (0, 2, 0), (-3, 0, 0) and (0, 0, -4), as
         // in the expected affine.
         h.sform_code = 0;
         h.qform_code = 2;
         h.quatern = {0, 0, static_cast<float>(kS)};
         h.pixdim = {-1, 2, 3, 4, 0, 0, 0, 0};
         h.qoffset = {-5, 6, 7};
       },
       {{{0, -3, 0, -5}, {2, 0, 0, 6}, {0, 0, -4, 7}}},
       false},
      {"qform, 180 degrees about x (a = 0), qfac 0 taken as +1",
       [](NiftiHeader& h) {
         // b = 1 forces a = 0: a 180° turn about x, diag(1, -1, -1), scaled by the 2 mm voxels;
         // qfac 0 must not flip z a second time.
         h.sform_code = 0;
         h.qform_code = 1;
         h.quatern = {1, 0, 0};
         h.pixdim = {0, 2, 2, 2, 0, 0, 0, 0};
       },
       {{{2, 0, 0, 0}, {0, -2, 0, 0}, {0, 0, -2, 0}}},
       false},
      {"pixdim only",
       [](NiftiHeader& h) {
         // srow_x is filled with 7s to show that the sform is ignored when sform_code is 0; with
         // qform_code also 0, only pixdim gives diagonal sizes, a zero origin and the warning.
         h.sform_code = 0;
         h.pixdim = {1, 1.5f, 2, 2.5f, 0, 0, 0, 0};
         h.srow_x = {7, 7, 7, 7};
       },
       {{{1.5, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2.5, 0}}},
       true},
      {"metres",
       [](NiftiHeader& h) {
         // Units code 1 (metres) scales the sform by 1000: 0.002 m becomes 2 mm and the 0.01 m
         // offset 10 mm.
         h.xyzt_units = 1;
         h.srow_x = {0.002f, 0, 0, 0.01f};
         h.srow_y = {0, 0.002f, 0, 0};
         h.srow_z = {0, 0, 0.002f, 0};
       },
       {{{2, 0, 0, 10}, {0, 2, 0, 0}, {0, 0, 2, 0}}},
       false},
      {"micrometres",
       [](NiftiHeader& h) {
         // Code 3 (micrometres) divides by 1000: 2000 becomes 2 mm and -1000 becomes -1 mm.
         h.xyzt_units = 3;
         h.srow_x = {2000, 0, 0, 0};
         h.srow_y = {0, 2000, 0, 0};
         h.srow_z = {0, 0, 2000, -1000};
       },
       {{{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 2, -1}}},
       false},
      {"unknown units, with time units beside them, taken as mm",
       [](NiftiHeader& h) {
         // Only the low three bits name the space unit; here they give 5, which is none of 1 to 3,
         // so the sform is read as mm and the time bit 0x08 is ignored.
         h.xyzt_units = 0x08 | 0x05;
         h.srow_x = {3, 0, 0, 0};
       },
       {{{3, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}},
       false},
  };
  TempDir dir;
  // Each case is written to the same file name, one after the other, and read back at frame 0.
  for (const Case& c : cases)
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (big ? ", big-endian" : ", little-endian"));
      NiftiFile f = small_volume(big);
      c.edit(f.header);
      const std::string name = dir.file("v.nii");
      write_nii(name, f);
      Read r = read_volume(name, 0);
      ASSERT_TRUE(r.mri) << error();
      expect_maps_like(*r.mri, c.a);
      // ras_good is 1 in every case, even when only pixdim gives the geometry.
      EXPECT_EQ(1, r.mri->ras_good);
      const std::string warning = "Warning : " + name +
                                  " has neither an sform nor a qform; its orientation is unknown "
                                  "and only its voxel sizes are used\n";
      // A successful read prints "[done]" on the reading line; the orientation warning follows it
      // only in the pixdim case.
      EXPECT_EQ("Reading " + name + "...[done]\n" + (c.warns ? warning : ""), r.err);
    }
}

// The record's transformations are made as for a .vxm header holding the
// same sizes, axes and centre: the two files give identical records.
TEST(NiftiIo, SameRecordAsTheEquivalentVxm) {
  TempDir dir;
  NiftiFile n = small_volume(false);
  // The sform's columns are (-2, 0, 0), (0, 0, 4) and (0, -3, 0): sizes 2, 3, 4 mm with x flipped,
  // y pointing down z and z pointing along y, matching the .vxm axes below.
  n.header.srow_x = {-2, 0, 0, 13};
  n.header.srow_y = {0, 0, 4, -20};
  n.header.srow_z = {0, -3, 0, 30};
  write_nii(dir.file("v.nii"), n);
  VxmFile v;
  v.header.width = 3;
  v.header.height = 5;
  v.header.depth = 7;
  v.header.size = {2, 3, 4};
  v.header.x_ras = {-1, 0, 0};
  v.header.y_ras = {0, 0, -1};
  v.header.z_ras = {0, 1, 0};
  // A applied to (1.5, 2.5, 3.5).
  v.header.c_ras = {13 - 3, -20 + 14, 30 - 7.5f};
  // uint8 voxels have no byte order, so the same bytes serve both files.
  v.data.assign(n.data.begin(), n.data.end());
  write_vxm(dir.file("v.vxm"), v);
  Read a = read_volume(dir.file("v.nii"), 0);
  Read b = read_volume(dir.file("v.vxm"), 0);
  ASSERT_TRUE(a.mri && b.mri) << error();
  // memcmp asks for bit-for-bit equal matrices, not merely close ones.
  EXPECT_EQ(0,
            std::memcmp(a.mri->voxel_surf_RAS_t, b.mri->voxel_surf_RAS_t, sizeof(veskCoordTrans)));
  EXPECT_EQ(0, std::memcmp(a.mri->surf_RAS_RAS_t, b.mri->surf_RAS_RAS_t, sizeof(veskCoordTrans)));
  EXPECT_EQ(0, std::memcmp(a.mri->volumes[0]->data, b.mri->volumes[0]->data, 3 * 5 * 7));
}

// Each case writes eight values into the default 2 x 2 x 2 header and gives the record type and
// values expected. Types the record has (uint8, int16, int32, float32) are kept; float64, uint16
// and int8 become float; any scaling applied also makes the record float.
TEST(NiftiIo, VoxelTypesAndScaling) {
  struct Case {
    const char* what;
    int datatype;
    std::function<std::vector<unsigned char>(bool)> bytes;
    float slope, inter;
    int record_type;
    std::vector<float> want;
  };
  // A float64 beyond the float range, such as ±1e300, must become ±infinity.
  const float inf = INFINITY;
  const Case cases[] = {
      {"uint8",
       kNiftiUint8,
       [](bool b) {
         return nifti_values(std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 255}, b);
       },
       0,
       0,
       VXM_TYPE_UCHAR,
       {0, 1, 2, 3, 4, 5, 6, 255}},
      {"int16",
       kNiftiInt16,
       [](bool b) {
         return nifti_values(std::vector<std::int16_t>{-32768, -1, 0, 1, 2, 300, 4, 32767}, b);
       },
       0,
       0,
       VXM_TYPE_SHORT,
       {-32768, -1, 0, 1, 2, 300, 4, 32767}},
      {"int32",
       kNiftiInt32,
       [](bool b) {
         return nifti_values(std::vector<std::int32_t>{-100000, -1, 0, 1, 2, 3, 4, 1 << 24}, b);
       },
       0,
       0,
       VXM_TYPE_INT,
       {-100000, -1, 0, 1, 2, 3, 4, 1 << 24}},
      {"float32",
       kNiftiFloat32,
       [](bool b) {
         return nifti_values(std::vector<float>{-1.5f, 0, 0.25f, 1e30f, 2, 3, 4, 5}, b);
       },
       0,
       0,
       VXM_TYPE_FLOAT,
       {-1.5f, 0, 0.25f, 1e30f, 2, 3, 4, 5}},
      {"float64 out of float range",
       kNiftiFloat64,
       [](bool b) {
         return nifti_values(std::vector<double>{-1e300, 0.5, 1e300, 1, 2, 3, 4, 5}, b);
       },
       0,
       0,
       VXM_TYPE_FLOAT,
       {-inf, 0.5f, inf, 1, 2, 3, 4, 5}},
      {"uint16",
       kNiftiUint16,
       [](bool b) {
         return nifti_values(std::vector<std::uint16_t>{0, 1, 65535, 3, 4, 5, 6, 7}, b);
       },
       0,
       0,
       VXM_TYPE_FLOAT,
       {0, 1, 65535, 3, 4, 5, 6, 7}},
      {"int8",
       kNiftiInt8,
       [](bool b) {
         return nifti_values(std::vector<std::int8_t>{-128, -1, 0, 127, 4, 5, 6, 7}, b);
       },
       0,
       0,
       VXM_TYPE_FLOAT,
       {-128, -1, 0, 127, 4, 5, 6, 7}},
      {"int16 scaled",
       kNiftiInt16,
       [](bool b) {
         // slope 2, inter 1: stored -2 becomes 2 * -2 + 1 = -3, and 5 becomes 11.
         return nifti_values(std::vector<std::int16_t>{-2, -1, 0, 1, 2, 3, 4, 5}, b);
       },
       2,
       1,
       VXM_TYPE_FLOAT,
       {-3, -1, 1, 3, 5, 7, 9, 11}},
      {"uint8 scaled, no intercept",
       kNiftiUint8,
       [](bool b) {
         // slope 0.5 with intercept 0 still counts as scaling, so the uint8 volume is read as
         // float: 7 becomes 3.5.
         return nifti_values(std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}, b);
       },
       0.5f,
       0,
       VXM_TYPE_FLOAT,
       {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f}},
      {"identity scaling keeps the type",
       kNiftiInt16,
       [](bool b) {
         // slope 1 and intercept 0 change no value, so the int16 type is kept.
         return nifti_values(std::vector<std::int16_t>{-2, -1, 0, 1, 2, 3, 4, 5}, b);
       },
       1,
       0,
       VXM_TYPE_SHORT,
       {-2, -1, 0, 1, 2, 3, 4, 5}},
      {"non-finite slope is not applied",
       kNiftiInt16,
       [](bool b) {
         // With a NaN slope no scaling is done, and the intercept 7 is dropped with it: the values
         // and the int16 type are unchanged.
         return nifti_values(std::vector<std::int16_t>{-2, -1, 0, 1, 2, 3, 4, 5}, b);
       },
       NAN,
       7,
       VXM_TYPE_SHORT,
       {-2, -1, 0, 1, 2, 3, 4, 5}},
      {"non-finite intercept taken as 0",
       kNiftiInt16,
       [](bool b) {
         // An infinite intercept counts as 0 while slope 3 still applies: -2 becomes -6.
         return nifti_values(std::vector<std::int16_t>{-2, -1, 0, 1, 2, 3, 4, 5}, b);
       },
       3,
       inf,
       VXM_TYPE_FLOAT,
       {-6, -3, 0, 3, 6, 9, 12, 15}},
  };
  TempDir dir;
  for (const Case& c : cases)
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (big ? ", big-endian" : ", little-endian"));
      NiftiFile f;
      f.header.big_endian = big;
      f.header.datatype = c.datatype;
      f.header.scl_slope = c.slope;
      f.header.scl_inter = c.inter;
      f.data = c.bytes(big);
      const std::string name = dir.file("t.nii");
      write_nii(name, f);
      Read r = read_volume(name, 0);
      ASSERT_TRUE(r.mri) << error();
      EXPECT_EQ(c.record_type, r.mri->type);
      ASSERT_EQ(1, r.mri->nvol);
      const kivMRIvolume* vol = r.mri->volumes[0];
      EXPECT_EQ(c.record_type, vol->type);
      for (int k = 0; k < 8; ++k) {
        // Splits k in file order, x fastest: k = 5 gives x 1, y 0, z 1; the slices are indexed
        // [z][y][x].
        const int x = k % 2, y = (k / 2) % 2, z = k / 4;
        float got = 0;
        switch (vol->type) {
        case VXM_TYPE_UCHAR:
          got = vol->voxels.uslices[z][y][x];
          break;
        case VXM_TYPE_SHORT:
          got = vol->voxels.sslices[z][y][x];
          break;
        case VXM_TYPE_INT:
          got = static_cast<float>(vol->voxels.islices[z][y][x]);
          break;
        default:
          got = vol->voxels.fslices[z][y][x];
        }
        // Exact float equality works here: every expected value, infinities included, is exact.
        EXPECT_EQ(c.want[static_cast<std::size_t>(k)], got) << "voxel " << k;
      }
    }
}

TEST(NiftiIo, FramesOfFourDimensionalVolumes) {
  TempDir dir;
  NiftiFile f;
  // Rank 4 with three 2 x 2 x 2 frames; voxel k of frame f holds 100 * f + k, so one voxel shows
  // both its frame and its place in that frame.
  f.header.dim = {4, 2, 2, 2, 3, 1, 1, 1};
  f.header.datatype = kNiftiInt16;
  std::vector<std::int16_t> v;
  for (int frame = 0; frame < 3; ++frame)
    for (int k = 0; k < 8; ++k)
      v.push_back(static_cast<std::int16_t>(100 * frame + k));
  f.data = nifti_values(v, false);
  const std::string name = dir.file("4d.nii");
  write_nii(name, f);
  // The same frames gzipped, read through the compressed path with the same expectations.
  write_nii_gz(name + ".gz", f);
  for (const std::string& file : {name, name + ".gz"}) {
    SCOPED_TRACE(file);
    // Frame -2 gives the frame count without reading any voxel; current_vol is -1 because no
    // volume is held.
    Read none = read_volume(file, -2);
    ASSERT_TRUE(none.mri) << error();
    EXPECT_EQ(3, none.mri->nframes);
    EXPECT_EQ(0, none.mri->nvol);
    EXPECT_EQ(-1, none.mri->current_vol);
    Read all = read_volume(file, -1);
    ASSERT_TRUE(all.mri) << error();
    ASSERT_EQ(3, all.mri->nvol);
    EXPECT_EQ(0, all.mri->current_vol);
    for (int frame = 0; frame < 3; ++frame) {
      EXPECT_EQ(frame, all.mri->volumes[frame]->frame);
      // [1][1][1] is k = 7, so frame f must hold 100 * f + 7.
      EXPECT_EQ(100 * frame + 7, all.mri->volumes[frame]->voxels.sslices[1][1][1]);
    }
    Read last = read_volume(file, 2);
    ASSERT_TRUE(last.mri) << error();
    ASSERT_EQ(1, last.mri->nvol);
    EXPECT_EQ(2, last.mri->volumes[0]->frame);
    // [0][0][1] is k = 1 of frame 2: 201.
    EXPECT_EQ(201, last.mri->volumes[0]->voxels.sslices[0][0][1]);
    for (int frame : {3, -3}) {
      EXPECT_FALSE(read_volume(file, frame).mri);
      // The message quotes the range as 0 to nframes - 1 and the frame that was asked for.
      EXPECT_EQ("Frame number out of range 0...2 (" + std::to_string(frame) + ")", error());
    }
  }
  // A 3-D header's frame count is not looked at.
  NiftiFile three = small_volume(true);
  // A negative frame count in a rank-3 header is ignored: the volume still has one frame.
  three.header.dim[4] = -5;
  write_nii(name, three);
  Read r = read_volume(name, -1);
  ASSERT_TRUE(r.mri) << error();
  EXPECT_EQ(1, r.mri->nframes);
  EXPECT_EQ(1, r.mri->nvol);
}

// A .nii.gz comes through gzip's pipe, whose length is unknown: its voxels
// arrive in pieces, and must come out as those of the plain file, whether
// they are kept as they are or converted (and the pieces then cut the
// file's values at other places than the record's).
TEST(NiftiIo, PipedFramesComeWholeInPieces) {
  struct Case {
    const char* what;
    int datatype;
    bool big;
    float slope;
  };
  const Case cases[] = {
      {"uint8", kNiftiUint8, false, 0},
      {"int16, big-endian", kNiftiInt16, true, 0},
      {"float64", kNiftiFloat64, false, 0},
      {"int16 scaled", kNiftiInt16, false, 0.5f},
  };
  TempDir dir;
  // 655360 voxels: several pieces of every record type.
  const int w = 128, h = 128, d = 40;
  const std::size_t n = static_cast<std::size_t>(w) * h * d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NiftiFile f;
    f.header.big_endian = c.big;
    f.header.dim = {4, w, h, d, 2, 1, 1, 1};
    f.header.datatype = c.datatype;
    f.header.scl_slope = c.slope;
    if (c.datatype == kNiftiUint8) {
      std::vector<std::uint8_t> v(2 * n);
      for (std::size_t k = 0; k < v.size(); ++k)
        v[k] = static_cast<std::uint8_t>(k * 7);
      f.data = nifti_values(v, c.big);
    } else if (c.datatype == kNiftiInt16) {
      std::vector<std::int16_t> v(2 * n);
      for (std::size_t k = 0; k < v.size(); ++k)
        v[k] = static_cast<std::int16_t>(k * 7);
      f.data = nifti_values(v, c.big);
    } else {
      std::vector<double> v(2 * n);
      for (std::size_t k = 0; k < v.size(); ++k)
        v[k] = static_cast<double>(k) / 3.0;
      f.data = nifti_values(v, c.big);
    }
    write_nii(dir.file("v.nii"), f);
    write_nii_gz(dir.file("v.nii.gz"), f);
    Read plain = read_volume(dir.file("v.nii"), -1);
    ASSERT_TRUE(plain.mri) << error();
    Read piped = read_volume(dir.file("v.nii.gz"), -1);
    ASSERT_TRUE(piped.mri) << error();
    ASSERT_EQ(2, piped.mri->nvol);
    for (int k = 0; k < 2; ++k) {
      const kivMRIvolume& a = *plain.mri->volumes[k];
      const kivMRIvolume& b = *piped.mri->volumes[k];
      // The plain read is the reference: both frames must agree byte for byte, in size, data and
      // frame number.
      ASSERT_EQ(a.nbytes, b.nbytes);
      EXPECT_EQ(0, std::memcmp(a.data, b.data, static_cast<std::size_t>(a.nbytes)));
      EXPECT_EQ(k, b.frame);
    }
  }
}

// Each case edits the default header (2 x 2 x 2 uint8, data of eight 1s) and/or damages the
// serialized bytes, then expects no record, this exact error, and the reading line without
// "[done]". Each case runs in both byte orders, plain and gzipped.
TEST(NiftiIo, Refusals) {
  struct Case {
    const char* what;
    std::function<void(NiftiFile&)> edit;
    std::function<void(std::vector<unsigned char>&)> damage;
    std::string msg; // "@" stands for the file name
  };
  const auto none = [](std::vector<unsigned char>&) {};
  const auto keep = [](NiftiFile&) {};
  const Case cases[] = {
      {"header cut short", keep, [](auto& b) { b.resize(200); },
       "The NIfTI-1 header of @ is cut short"},
      {"data shorter than the dimensions", keep, [](auto& b) { b.pop_back(); },
       "The voxel data of @ are shorter than its dimensions say"},
      {"last frame short", [](NiftiFile& f) { f.header.dim = {4, 2, 2, 2, 3, 1, 1, 1}; },
       [](auto& b) { b.resize(b.size() + 15); },
       "The voxel data of @ are shorter than its dimensions say"},
      {"a volume far larger than the file",
       [](NiftiFile& f) { f.header.dim = {3, 1000, 1000, 1000, 1, 1, 1, 1}; }, none,
       "The voxel data of @ are shorter than its dimensions say"},
      {"a frame too large for the record",
       [](NiftiFile& f) {
         // 32767 * 32767 * 2 float32 voxels make about 8.6e9 bytes; the size refusal is reported
         // rather than the short-data message, though only 8 bytes are stored.
         f.header.dim = {3, 32767, 32767, 2, 1, 1, 1, 1};
         f.header.datatype = kNiftiFloat32;
       },
       none, "Cannot handle an MRI volume of 32767 x 32767 x 2 voxels"},
      {"vox_offset inside the header", [](NiftiFile& f) { f.header.vox_offset = 100; }, none,
       "Bad NIfTI-1 voxel data offset 100 in @"},
      {"vox_offset not a whole byte", [](NiftiFile& f) { f.header.vox_offset = 352.5f; }, none,
       "Bad NIfTI-1 voxel data offset 352.5 in @"},
      {"vox_offset not a number", [](NiftiFile& f) { f.header.vox_offset = NAN; }, none,
       "Bad NIfTI-1 voxel data offset nan in @"},
      {"vox_offset past the end",
       [](NiftiFile& f) {
         f.header.vox_offset = 5000;
         f.data.clear();
       },
       [](auto& b) { b.resize(352); },
       "The NIfTI-1 voxel data offset 5000 of @ is past the end of the file"},
      {"bad magic",
       [](NiftiFile& f) {
         // Any magic other than "n+1" or "ni1" is reported as bad.
         f.header.magic = {'n', '+', '2', '\0'};
       },
       none, "Bad NIfTI-1 magic in @ (expected n+1)"},
      {"header/image pair",
       [](NiftiFile& f) {
         // "ni1" is recognized and refused with its own message, since the voxels would be in a
         // separate file.
         f.header.magic = {'n', 'i', '1', '\0'};
       },
       none,
       "@ is the header of a NIfTI-1 header/image pair; only single-file volumes (magic n+1) "
       "can be read"},
      {"NIfTI-2", [](NiftiFile& f) { f.header.sizeof_hdr = 540; }, none,
       "@ is a NIfTI-2 file; only NIfTI-1 volumes can be read"},
      {"RGB24", [](NiftiFile& f) { f.header.datatype = kNiftiRgb24; }, none,
       "Cannot read NIfTI-1 data of type RGB24 (128) from @"},
      {"complex64", [](NiftiFile& f) { f.header.datatype = kNiftiComplex64; }, none,
       "Cannot read NIfTI-1 data of type complex64 (32) from @"},
      {"uint32", [](NiftiFile& f) { f.header.datatype = kNiftiUint32; }, none,
       "Cannot read NIfTI-1 data of type uint32 (768) from @"},
      {"unknown datatype", [](NiftiFile& f) { f.header.datatype = 3; }, none,
       "Unknown NIfTI-1 datatype 3 in @"},
      {"rank 2", [](NiftiFile& f) { f.header.dim[0] = 2; }, none,
       "Cannot read a NIfTI-1 volume of rank 2 from @ (3 or 4 expected)"},
      {"rank 5", [](NiftiFile& f) { f.header.dim[0] = 5; }, none,
       "Cannot read a NIfTI-1 volume of rank 5 from @ (3 or 4 expected)"},
      {"zero size", [](NiftiFile& f) { f.header.dim[2] = 0; }, none,
       "Bad NIfTI-1 dimensions in @: 2 x 0 x 2, 1 frames"},
      {"negative size", [](NiftiFile& f) { f.header.dim[3] = -2; }, none,
       "Bad NIfTI-1 dimensions in @: 2 x 2 x -2, 1 frames"},
      {"no frames", [](NiftiFile& f) { f.header.dim = {4, 2, 2, 2, 0, 1, 1, 1}; }, none,
       "Bad NIfTI-1 dimensions in @: 2 x 2 x 2, 0 frames"},
      {"zero sform column", [](NiftiFile& f) { f.header.srow_y[1] = 0; }, none,
       "The sform of @ has a zero or non-finite column"},
      {"non-finite sform column", [](NiftiFile& f) { f.header.srow_z[2] = INFINITY; }, none,
       "The sform of @ has a zero or non-finite column"},
      {"NaN in the sform", [](NiftiFile& f) { f.header.srow_x[0] = NAN; }, none,
       "The sform of @ has a zero or non-finite column"},
      {"non-finite origin", [](NiftiFile& f) { f.header.srow_y[3] = INFINITY; }, none,
       "The sform of @ has a non-finite origin"},
      {"sizes beyond float in metres",
       [](NiftiFile& f) {
         // In metres, 1e37 becomes 1e40 mm, beyond the float range, so the column counts as
         // non-finite.
         f.header.xyzt_units = 1;
         f.header.srow_x[0] = 1e37f;
       },
       none, "The sform of @ has a zero or non-finite column"},
      {"zero pixdim in a qform",
       [](NiftiFile& f) {
         // With the qform chosen, a zero pixdim leaves a zero column, and the message names the
         // qform.
         f.header.sform_code = 0;
         f.header.qform_code = 1;
         f.header.pixdim[2] = 0;
       },
       none, "The qform of @ has a zero or non-finite column"},
      {"zero pixdim alone",
       [](NiftiFile& f) {
         // With neither sform nor qform, the message names pixdim as the source.
         f.header.sform_code = 0;
         f.header.pixdim[3] = 0;
       },
       none, "The pixdim of @ has a zero or non-finite column"},
  };
  TempDir dir;
  for (const Case& c : cases)
    for (bool big : {false, true})
      for (bool packed : {false, true}) {
        const std::string name = dir.file(packed ? "bad.nii.gz" : "bad.nii");
        SCOPED_TRACE(std::string(c.what) + (big ? ", big-endian " : ", little-endian ") + name);
        NiftiFile f;
        f.header.big_endian = big;
        f.data.assign(8, 1);
        c.edit(f);
        std::vector<unsigned char> bytes = nifti_bytes(f);
        c.damage(bytes);
        write_bytes(name, packed ? gzip_bytes(bytes) : bytes);
        Read r = read_volume(name, 0);
        EXPECT_FALSE(r.mri);
        std::string want = c.msg;
        // Every message has at most one "@", so replacing the first one is enough.
        if (const auto at = want.find('@'); at != std::string::npos)
          want.replace(at, 1, name);
        EXPECT_EQ(want, error());
        EXPECT_EQ("Reading " + name + "...", r.err);
      }
}

// The file's content, not its name, decides whether it is read as NIfTI or .vxm and whether it is
// gzipped. The widths 3 (small_volume) and 2 (the default VxmFile with eight bytes) show which
// reader was used.
TEST(NiftiIo, CompressionAndTheChoiceByContent) {
  TempDir dir;
  const NiftiFile f = small_volume(true);
  write_nii(dir.file("v.nii"), f);
  write_nii_gz(dir.file("v.nii.gz"), f);
  // The content decides: a .vxm that holds a NIfTI volume is one, and a
  // .nii.gz that holds a .vxm volume is one too.
  write_nii(dir.file("nifti.vxm"), f);
  VxmFile vxm_file;
  vxm_file.data.assign(8, 1);
  write_vxz(dir.file("vxm.nii.gz"), vxm_file);
  Read plain = read_volume(dir.file("v.nii"), -1);
  ASSERT_TRUE(plain.mri) << error();
  for (const char* other : {"v.nii.gz", "nifti.vxm"}) {
    SCOPED_TRACE(other);
    Read r = read_volume(dir.file(other), -1);
    ASSERT_TRUE(r.mri) << error();
    EXPECT_EQ(0, std::memcmp(plain.mri->voxel_surf_RAS_t, r.mri->voxel_surf_RAS_t,
                             sizeof(veskCoordTrans)));
    EXPECT_EQ(0, std::memcmp(plain.mri->volumes[0]->data, r.mri->volumes[0]->data, 3 * 5 * 7));
  }
  Read vxm = read_volume(dir.file("vxm.nii.gz"), 0);
  ASSERT_TRUE(vxm.mri) << error();
  // Width 2 shows that the .vxm reader read it, despite the .nii.gz name.
  EXPECT_EQ(2, vxm.mri->width);

  // A gzip stream that fails.
  std::vector<unsigned char> packed = gzip_bytes(nifti_bytes(f));
  // Removing 6 bytes cuts into gzip's 8-byte trailer (CRC-32 and length), so the stream ends
  // before it is complete.
  packed.resize(packed.size() - 6);
  write_bytes(dir.file("cut.nii.gz"), packed);
  EXPECT_FALSE(read_volume(dir.file("cut.nii.gz"), 0).mri);
  EXPECT_EQ("The gzip data of " + dir.file("cut.nii.gz") + " are cut short", error());
  // A gzip stream under a plain name is decompressed all the same.
  write_bytes(dir.file("packed.nii"), gzip_bytes(nifti_bytes(f)));
  write_vxz(dir.file("packed.vxm"), vxm_file);
  for (const char* name : {"packed.nii", "packed.vxm"}) {
    SCOPED_TRACE(name);
    Read r = read_volume(dir.file(name), 0);
    ASSERT_TRUE(r.mri) << error();
    EXPECT_EQ(name == std::string("packed.nii") ? 3 : 2, r.mri->width);
    // Only the reading line with "[done]" is printed: no warning about the mismatched name.
    EXPECT_EQ("Reading " + dir.file(name) + "...[done]\n", r.err);
  }
}

// The header alone gives the geometry and reads no voxel: a file whose
// voxels are missing is read as the whole one, without a word.
TEST(NiftiIo, HeaderOnly) {
  TempDir dir;
  NiftiFile f = small_volume(true);
  // qform_code is also 0 by default, so a full read would print the pixdim warning; a header read
  // must print nothing.
  f.header.sform_code = 0; // the orientation warning is not printed either
  write_nii(dir.file("v.nii"), f);
  write_nii_gz(dir.file("v.nii.gz"), f);
  // The header with no voxels, and below the gzip stream cut short, succeed as header reads
  // because no voxel is read.
  NiftiFile empty = f;
  empty.data.clear();
  write_nii(dir.file("empty.nii"), empty);
  std::vector<unsigned char> cut = gzip_bytes(nifti_bytes(f));
  cut.resize(cut.size() - 6);
  write_bytes(dir.file("cut.nii.gz"), cut);
  Read full = read_volume(dir.file("v.nii"), 0);
  ASSERT_TRUE(full.mri) << error();
  for (const char* file : {"v.nii", "v.nii.gz", "empty.nii", "cut.nii.gz"}) {
    SCOPED_TRACE(file);
    err_clear_error();
    ::testing::internal::CaptureStderr();
    // The header read keeps depth and the voxel-to-surface transformation of the full read, with
    // no volumes.
    OwnedMri mri{kiv_mri_read_header(dir.file(file).c_str())};
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(mri) << error();
    EXPECT_EQ("", error());
    EXPECT_EQ(0, mri->nvol);
    EXPECT_EQ(7, mri->depth);
    EXPECT_EQ(
        0, std::memcmp(full.mri->voxel_surf_RAS_t, mri->voxel_surf_RAS_t, sizeof(veskCoordTrans)));
  }
  // The empty file that gave a header is still refused when its voxels are wanted.
  EXPECT_FALSE(read_volume(dir.file("empty.nii"), 0).mri);
}

TEST(NiftiIo, VerboseReport) {
  TempDir dir;
  NiftiFile f = small_volume(false);
  f.header.sform_code = 0;
  f.header.qform_code = 1;
  // An identity qform with sizes 1, 1, 1.5 mm and offset (1, 2, 3).
  f.header.pixdim = {1, 1, 1, 1.5f, 0, 0, 0, 0};
  f.header.qoffset = {1, 2, 3};
  const std::string name = dir.file("v.nii");
  write_nii(name, f);
  Read r = read_volume(name, 0, 1);
  ASSERT_TRUE(r.mri) << error();
  // c RAS = qoffset + (1.5, 2.5, 1.5 * 3.5) = (2.5, 4.5, 8.25) mm. The voxel-to-surface
  // transformation has sizes in metres (0.0015 for z) and translation -(size * half-dimension):
  // -1.5, -2.5, -5.25 mm. Surface-to-scanner RAS is then a pure shift by c RAS.
  const std::string want = "Reading " + name +
                           "...\n"
                           "\tformat = NIfTI-1 (little-endian)\n"
                           "\tsize = 3 x 5 x 7\n"
                           "\tnframes = 1\n"
                           "\ttype = 0\n"
                           "\tdof  = 0\n"
                           "\tRAS good = 1\n"
                           "\tgeometry from the qform\n"
                           "\tsizes :  1.00000  1.00000  1.50000 mm\n"
                           "\tx RAS :  1.00000  0.00000  0.00000\n"
                           "\ty RAS :  0.00000  1.00000  0.00000\n"
                           "\tz RAS :  0.00000  0.00000  1.00000\n"
                           "\tc RAS :  2.50000  4.50000  8.25000 mm\n"
                           "\tData of frame # 1 read.\n"
                           "\tTR = 0.000000\n"
                           "\tTE = 0.000000\n"
                           "\tTI = 0.000000\n"
                           "\tflip_angle = 0.000000\n"
                           "\tfov = 0.000000\n"
                           "Coordinate transformation: MRI voxel -> MRI (surface RAS)\n"
                           "\t 0.001000  0.000000  0.000000\t  -1.50 mm\n"
                           "\t 0.000000  0.001000  0.000000\t  -2.50 mm\n"
                           "\t 0.000000  0.000000  0.001500\t  -5.25 mm\n"
                           "\t 0.000000  0.000000  0.000000     1.00\n"
                           "Coordinate transformation: MRI (surface RAS) -> RAS (non-zero origin)\n"
                           "\t 1.000000  0.000000  0.000000\t   2.50 mm\n"
                           "\t 0.000000  1.000000  0.000000\t   4.50 mm\n"
                           "\t 0.000000  0.000000  1.000000\t   8.25 mm\n"
                           "\t 0.000000  0.000000  0.000000     1.00\n"
                           "Everything read.\n";
  EXPECT_EQ(want, r.err);
}
