// Writing NIfTI-1 volumes, read back with the project's own volume reader:
// the voxels of each type, the affine through the sform and, with the sform
// switched off, through the qform alone; the header fields; the affines
// that have no quaternion form; and a full disk.
#include "kiv/io/nifti_write.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/mri_io.h"
#include "kiv/num/transforms.h"
#include "tests/support/nifti_files.h"
#include "tests/support/support.h"

using namespace testing_support;

namespace {

using Affine = std::array<std::array<double, 4>, 3>; // voxel -> world, mm

constexpr std::size_t kQformCodeAt = 252;
constexpr std::size_t kSformCodeAt = 254;

kivNiftiVolume volume_of(const int dims[3], int datatype, const void* data, const Affine& a,
                         int code, const char* descrip) {
  kivNiftiVolume v{};
  std::memcpy(v.dims, dims, sizeof v.dims);
  v.datatype = datatype;
  v.data = data;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      v.affine[r][c] = a[r][c];
  v.xform_code = code;
  v.descrip = descrip;
  return v;
}

// Writes through a stream as the exporter does; the bytes of the file.
std::vector<unsigned char> write_file(const std::string& path, const kivNiftiVolume& v, bool gz) {
  OwnedFile f{std::fopen(path.c_str(), "wb")};
  EXPECT_TRUE(f);
  err_clear_error();
  EXPECT_EQ(0, kiv_nifti_write(f.get(), path.c_str(), &v, gz ? 1 : 0))
      << (err_get_error() ? err_get_error() : "");
  f.reset();
  return read_bytes(path);
}

// The content of a gzip file, through zlib's own reader.
std::vector<unsigned char> gunzip(const std::string& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  std::vector<unsigned char> out;
  unsigned char buf[1 << 16];
  for (int n; (n = gzread(in, buf, sizeof buf)) > 0;)
    out.insert(out.end(), buf, buf + n);
  gzclose(in);
  return out;
}

// Voxel v through the reader's two transformations, in mm.
std::array<double, 3> world_of(const kivMRIdata& m, const std::array<int, 3>& v) {
  float r[3] = {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
  vesk_coord_trans(r, m.voxel_surf_RAS_t, 1);
  vesk_coord_trans(r, m.surf_RAS_RAS_t, 1);
  return {1000.0 * r[0], 1000.0 * r[1], 1000.0 * r[2]};
}

// Every corner of the volume lands where the affine puts it.
void expect_corners(const kivMRIdata& m, const Affine& a, double tol_mm) {
  ASSERT_TRUE(m.voxel_surf_RAS_t && m.surf_RAS_RAS_t);
  const int dims[3] = {m.width, m.height, m.depth};
  for (int corner = 0; corner < 8; ++corner) {
    std::array<int, 3> v;
    for (int c = 0; c < 3; ++c)
      v[static_cast<std::size_t>(c)] = (corner >> c & 1) ? dims[c] - 1 : 0;
    const std::array<double, 3> got = world_of(m, v);
    for (std::size_t r = 0; r < 3; ++r)
      EXPECT_NEAR(a[r][0] * v[0] + a[r][1] * v[1] + a[r][2] * v[2] + a[r][3], got[r], tol_mm)
          << "corner " << corner << " row " << r;
  }
}

// The rotation by `deg` degrees about axis `axis` (0 x, 1 y, 2 z).
std::array<std::array<double, 3>, 3> turn(int axis, double deg) {
  const double t = deg * std::numbers::pi / 180.0, c = std::cos(t), s = std::sin(t);
  std::array<std::array<double, 3>, 3> r{};
  const int i = (axis + 1) % 3, j = (axis + 2) % 3;
  r[static_cast<std::size_t>(axis)][static_cast<std::size_t>(axis)] = 1;
  r[static_cast<std::size_t>(i)][static_cast<std::size_t>(i)] = c;
  r[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = -s;
  r[static_cast<std::size_t>(j)][static_cast<std::size_t>(i)] = s;
  r[static_cast<std::size_t>(j)][static_cast<std::size_t>(j)] = c;
  return r;
}

// R1 R2 diag(sizes) plus a shift.
Affine rotated(const std::array<std::array<double, 3>, 3>& r1,
               const std::array<std::array<double, 3>, 3>& r2, std::array<double, 3> sizes,
               std::array<double, 3> shift) {
  Affine a{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t k = 0; k < 3; ++k)
        a[i][c] += r1[i][k] * r2[k][c] * sizes[c];
    a[i][3] = shift[i];
  }
  return a;
}

} // namespace

TEST(NiftiWrite, QformWhereTheAffineIsARotationTimesVoxelSizes) {
  struct Case {
    const char* what;
    Affine a;
    bool has_qform;
    float qfac;
  };
  const auto none = turn(0, 0);
  const Case cases[] = {
      {"axis-aligned 2 mm", {{{2, 0, 0, -31}, {0, 2, 0, 40}, {0, 0, 2, 7.5}}}, true, 1},
      // The usual coronal slices: x to the left, y down, z forward.
      {"coronal, a reflection", {{{-1, 0, 0, 128}, {0, 0, 1, -128}, {0, -1, 0, 128}}}, true, -1},
      {"oblique, anisotropic", rotated(turn(2, 20), turn(0, 15), {0.9, 1.1, 3}, {-90.5, 12.25, 60}),
       true, 1},
      // b, c and d alone carry the rotation: a = 0.
      {"half turn about x", {{{1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}}}, true, 1},
      {"half turn about an oblique axis", rotated(turn(2, 30), turn(1, 180), {1, 1, 1}, {}), true,
       1},
      {"shear", {{{1, 0.05, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}}, false, 1},
      {"zero column", rotated(none, none, {1, 0, 1}, {}), false, 1},
  };
  const int dims[3] = {4, 5, 6};
  const std::vector<std::uint8_t> data(4 * 5 * 6, 7);
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kivNiftiQform q;
    double affine[3][4];
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k)
        affine[r][k] = c.a[static_cast<std::size_t>(r)][static_cast<std::size_t>(k)];
    EXPECT_EQ(c.has_qform ? 1 : 0, kiv_nifti_qform(affine, dims, &q));
    if (!c.has_qform)
      continue;
    EXPECT_EQ(c.qfac, q.qfac);
    const kivNiftiVolume v =
        volume_of(dims, KIV_NIFTI_UINT8, data.data(), c.a, KIV_NIFTI_XFORM_SCANNER_ANAT, "");
    const std::string path = dir.file("q.nii");
    std::vector<unsigned char> bytes = write_file(path, v, false);
    EXPECT_EQ(KIV_NIFTI_XFORM_SCANNER_ANAT, le::load<std::int16_t>(&bytes[kQformCodeAt]));
    // The same file with the sform switched off: the reader falls back on
    // the qform, which must put the voxels where the sform did.
    le::store<std::int16_t>(0, &bytes[kSformCodeAt]);
    write_bytes(path, bytes);
    const OwnedMri mri = read_image(path);
    ASSERT_TRUE(mri);
    expect_corners(*mri, c.a, 1e-4);
  }
}

namespace {

// The qform of a written header as a common reader rebuilds it, from the
// stored fields and the header description alone: a = sqrt(max(0, 1 - b^2
// - c^2 - d^2)). The largest distance, over the corners, from where the
// affine puts them, in units of the smallest voxel size.
double qform_error_in_voxels(const unsigned char* h, const Affine& a, const int dims[3]) {
  const auto f = [h](std::size_t at) { return static_cast<double>(le::load<float>(h + at)); };
  const double b = f(256), c = f(260), d = f(264);
  const double qa = std::sqrt(std::max(0.0, 1.0 - b * b - c * c - d * d));
  const double r[3][3] = {
      {qa * qa + b * b - c * c - d * d, 2 * b * c - 2 * qa * d, 2 * b * d + 2 * qa * c},
      {2 * b * c + 2 * qa * d, qa * qa + c * c - b * b - d * d, 2 * c * d - 2 * qa * b},
      {2 * b * d - 2 * qa * c, 2 * c * d + 2 * qa * b, qa * qa + d * d - c * c - b * b}};
  const double qfac = f(76) < 0 ? -1.0 : 1.0;
  const double pix[3] = {f(80), f(84), qfac * f(88)};
  const double offset[3] = {f(268), f(272), f(276)};
  double worst = 0.0;
  for (int corner = 0; corner < 8; ++corner) {
    double v[3];
    for (int k = 0; k < 3; ++k)
      v[k] = (corner >> k & 1) ? dims[k] - 1 : 0;
    double d2 = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
      double q = offset[i], s = a[i][3];
      for (std::size_t k = 0; k < 3; ++k) {
        q += r[i][k] * pix[k] * v[k];
        s += a[i][k] * v[k];
      }
      d2 += (q - s) * (q - s);
    }
    worst = std::max(worst, std::sqrt(d2));
  }
  return worst / std::min({std::fabs(pix[0]), std::fabs(pix[1]), std::fabs(pix[2])});
}

// A rotation about the axis u by `deg` degrees (Rodrigues).
std::array<std::array<double, 3>, 3> turn_about(std::array<double, 3> u, double deg) {
  const double n = std::hypot(u[0], u[1], u[2]);
  for (double& x : u)
    x /= n;
  const double t = deg * std::numbers::pi / 180.0, c = std::cos(t), s = std::sin(t);
  std::array<std::array<double, 3>, 3> r{};
  const double k[3][3] = {{0, -u[2], u[1]}, {u[2], 0, -u[0]}, {-u[1], u[0], 0}};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      r[i][j] = (i == j ? c : 0.0) + s * k[i][j] + (1 - c) * u[i] * u[j];
  return r;
}

} // namespace

// The rotations have a stored form that a common reader rebuilds within a
// thousandth of a voxel at every corner, the half turns included, where a
// is 0 and the rounding of b, c and d alone used to leave it 1e-4 (a tenth
// of a voxel across a 256 mm head). Checked against the header's fields.
// Within a few hundredths of a degree of a half turn, a is too small for
// floats to carry: there the qform may be left out, but never be off.
TEST(NiftiWrite, QformThatCommonReadersRebuildExactly) {
  struct Case {
    std::string what;
    Affine a;
    std::array<int, 3> dims;
    bool must = true; // a qform must be written
  };
  // Sagittal slices stacked along i, from right to left; j runs down and k
  // back. Turned by 180 degrees about its slice normal it is a half turn
  // about a diagonal axis, with b, c and d that no float holds exactly.
  const std::array<std::array<double, 3>, 3> sagittal = {{{-1, 0, 0}, {0, 0, -1}, {0, -1, 0}}};
  const auto none = turn(0, 0);
  std::vector<Case> cases = {
      {"sagittal T1", rotated(none, sagittal, {1.2, 1, 1}, {90, 128, 128}), {176, 256, 256}},
      {"sagittal T1 turned by 180 degrees",
       rotated(turn(0, 180), sagittal, {1.2, 1, 1}, {90, -128, -128}),
       {176, 256, 256}},
      {"sagittal T1 turned by 180 degrees about z",
       rotated(turn(2, 180), sagittal, {1.2, 1, 1}, {-90, -128, 128}),
       {176, 256, 256}},
      {"half turn about an oblique axis",
       rotated(turn_about({1, 2, 3}, 180), none, {1, 1, 1}, {}),
       {256, 256, 256}},
      {"almost a half turn",
       rotated(turn_about({-3, 1, 0.5}, 179.99), none, {0.8, 0.8, 0.8}, {}),
       {320, 320, 320},
       false},
      {"a little further from it",
       rotated(turn_about({-3, 1, 0.5}, 179.5), none, {0.8, 0.8, 0.8}, {}),
       {320, 320, 320}},
      {"coronal, a reflection",
       {{{-1, 0, 0, 128}, {0, 0, 1, -128}, {0, -1, 0, 128}}},
       {256, 256, 256}},
  };
  std::mt19937 random(28);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), size(0.5, 3.0);
  for (int k = 0; k < 400; ++k) {
    // A random axis; every fourth a half turn, where a is 0.
    const double deg = k % 4 == 0 ? 180.0 : 180.0 * unit(random);
    const auto r = turn_about({unit(random), unit(random), unit(random)}, deg);
    Affine a = rotated(r, none, {size(random), size(random), size(random)},
                       {100 * unit(random), 100 * unit(random), 100 * unit(random)});
    if (k % 2 == 1) // a reflection, carried by qfac
      for (auto& row : a)
        row[2] = -row[2];
    cases.push_back({"random " + std::to_string(k), a, {256, 256, 256}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int dims[3] = {c.dims[0], c.dims[1], c.dims[2]};
    const kivNiftiVolume v =
        volume_of(dims, KIV_NIFTI_UINT8, nullptr, c.a, KIV_NIFTI_XFORM_SCANNER_ANAT, "");
    unsigned char h[KIV_NIFTI_HEADER_SIZE];
    kiv_nifti_header(&v, h);
    const int code = le::load<std::int16_t>(h + kQformCodeAt);
    if (c.must)
      EXPECT_EQ(KIV_NIFTI_XFORM_SCANNER_ANAT, code);
    if (code != 0)
      EXPECT_GE(1e-3, qform_error_in_voxels(h, c.a, dims));
  }
}

TEST(NiftiWrite, AffineWithoutQuaternionFormKeepsTheSformOnly) {
  const int dims[3] = {3, 3, 3};
  const std::vector<float> data(27, 1.0f);
  const Affine shear = {{{1, 0.05, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
  TempDir dir;
  const std::vector<unsigned char> bytes = write_file(
      dir.file("s.nii"),
      volume_of(dims, KIV_NIFTI_FLOAT32, data.data(), shear, KIV_NIFTI_XFORM_ALIGNED_ANAT, ""),
      false);
  EXPECT_EQ(0, le::load<std::int16_t>(&bytes[kQformCodeAt]));
  EXPECT_EQ(KIV_NIFTI_XFORM_ALIGNED_ANAT, le::load<std::int16_t>(&bytes[kSformCodeAt]));
  const OwnedMri mri = read_image(dir.file("s.nii"));
  ASSERT_TRUE(mri);
  expect_corners(*mri, shear, 1e-4);
}

TEST(NiftiWrite, VoxelsAndHeaderReadBack) {
  // 3 x 4 x 5 voxels whose values tell their place, in every type written.
  const int dims[3] = {3, 4, 5};
  constexpr std::size_t n = 3 * 4 * 5;
  std::vector<std::uint8_t> u8(n);
  std::vector<std::int32_t> i32(n);
  std::vector<float> f32(n);
  for (std::size_t k = 0; k < n; ++k) {
    u8[k] = static_cast<std::uint8_t>(k * 4);
    i32[k] = static_cast<std::int32_t>(k) * 100'003 - 2'000'000;
    f32[k] = static_cast<float>(k) * 0.37f - 5.0f;
  }
  f32[7] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    int datatype;
    const void* data;
    int bitpix;
    int record_type;
  };
  const Case cases[] = {
      {"u8.nii", KIV_NIFTI_UINT8, u8.data(), 8, VXM_TYPE_UCHAR},
      {"i32.nii.gz", KIV_NIFTI_INT32, i32.data(), 32, VXM_TYPE_INT},
      {"f32.nii", KIV_NIFTI_FLOAT32, f32.data(), 32, VXM_TYPE_FLOAT},
      {"f32.nii.gz", KIV_NIFTI_FLOAT32, f32.data(), 32, VXM_TYPE_FLOAT},
  };
  const Affine a = rotated(turn(1, 10), turn(2, -25), {1.5, 2, 2.5}, {-20.25, 33, 101});
  const std::string long_text(100, 'd');
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    const bool gz = std::strstr(c.name, ".gz") != nullptr;
    write_file(
        path,
        volume_of(dims, c.datatype, c.data, a, KIV_NIFTI_XFORM_ALIGNED_ANAT, long_text.c_str()),
        gz);
    const std::vector<unsigned char> b = gz ? gunzip(path) : read_bytes(path);
    ASSERT_EQ(352 + n * static_cast<std::size_t>(c.bitpix / 8), b.size());
    EXPECT_EQ(348, le::load<std::int32_t>(&b[0]));
    const int dim[8] = {3, 3, 4, 5, 1, 1, 1, 1};
    for (std::size_t k = 0; k < 8; ++k)
      EXPECT_EQ(dim[k], le::load<std::int16_t>(&b[40 + 2 * k])) << "dim " << k;
    EXPECT_EQ(c.datatype, le::load<std::int16_t>(&b[70]));
    EXPECT_EQ(c.bitpix, le::load<std::int16_t>(&b[72]));
    EXPECT_EQ(352.0f, le::load<float>(&b[108]));
    EXPECT_EQ(2, b[123]); // millimetres
    EXPECT_EQ(std::string(79, 'd'), std::string(reinterpret_cast<const char*>(&b[148])));
    EXPECT_EQ(0, std::memcmp(&b[344], "n+1", 4));
    for (std::size_t c3 = 0; c3 < 3; ++c3) {
      const double len = std::hypot(a[0][c3], a[1][c3], a[2][c3]);
      EXPECT_FLOAT_EQ(static_cast<float>(len), le::load<float>(&b[80 + 4 * c3]));
      for (std::size_t r = 0; r < 3; ++r)
        EXPECT_EQ(static_cast<float>(a[r][c3]), le::load<float>(&b[280 + 16 * r + 4 * c3]));
    }
    const OwnedMri mri = read_image(path);
    ASSERT_TRUE(mri);
    EXPECT_EQ(c.record_type, mri->type);
    EXPECT_EQ(
        0, std::memcmp(mri->volumes[0]->data, c.data, n * static_cast<std::size_t>(c.bitpix / 8)));
    expect_corners(*mri, a, 1e-4);
  }
}

TEST(NiftiWrite, FullDiskIsReportedWithTheFileName) {
  const int dims[3] = {64, 64, 64};
  const std::vector<float> data(64 * 64 * 64, 1.0f);
  const Affine a = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
  const kivNiftiVolume v = volume_of(dims, KIV_NIFTI_FLOAT32, data.data(), a, 1, "");
  for (const int gz : {0, 1}) {
    SCOPED_TRACE(gz);
    OwnedFile f{std::fopen("/dev/full", "wb")};
    if (!f)
      GTEST_SKIP() << "no /dev/full";
    err_clear_error();
    EXPECT_EQ(-1, kiv_nifti_write(f.get(), "out.nii", &v, gz));
    EXPECT_STREQ("out.nii : No space left on device", err_get_error());
  }
}
