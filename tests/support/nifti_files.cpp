// Writers of NIfTI-1 single-file volumes for tests and benchmarks.
#include "tests/support/nifti_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/byte_order.h"
#include "err/errors.h"
#include "tests/support/encoded.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

namespace testing_support {

namespace {

// Writes the N floats of v back to back from p, each as four bytes in the chosen byte order, as
// the header's float arrays are stored.
template <std::size_t N>
void put_floats(unsigned char* p, const std::array<float, N>& v, bool big_endian) {
  for (std::size_t k = 0; k < N; ++k)
    put_value<float>(p + 4 * k, v[k], big_endian);
}

} // namespace

// Each overload hands its vector to encoded, so every voxel type a test uses is turned into bytes
// under the one name nifti_values.
std::vector<unsigned char> nifti_values(const std::vector<std::int8_t>& v, bool big_endian) {
  return encoded(v, big_endian);
}
std::vector<unsigned char> nifti_values(const std::vector<std::uint8_t>& v, bool big_endian) {
  return encoded(v, big_endian);
}
std::vector<unsigned char> nifti_values(const std::vector<std::int16_t>& v, bool big_endian) {
  return encoded(v, big_endian);
}
std::vector<unsigned char> nifti_values(const std::vector<std::uint16_t>& v, bool big_endian) {
  return encoded(v, big_endian);
}
std::vector<unsigned char> nifti_values(const std::vector<std::int32_t>& v, bool big_endian) {
  return encoded(v, big_endian);
}
std::vector<unsigned char> nifti_values(const std::vector<float>& v, bool big_endian) {
  return encoded(v, big_endian);
}
std::vector<unsigned char> nifti_values(const std::vector<double>& v, bool big_endian) {
  return encoded(v, big_endian);
}

NiftiFile centred_cube(int size, float voxel_mm) {
  NiftiFile f;
  f.header.dim = {3, size, size, size, 1, 1, 1, 1};
  f.header.pixdim = {1, voxel_mm, voxel_mm, voxel_mm, 0, 0, 0, 0};
  // Each sform row maps index i to i * voxel_mm - half: for size 4 and voxel_mm 2, half is 4,
  // index 0 lands at -4 and index 2, the middle, at 0.
  const float half = 0.5f * voxel_mm * static_cast<float>(size);
  f.header.srow_x = {voxel_mm, 0, 0, -half};
  f.header.srow_y = {0, voxel_mm, 0, -half};
  f.header.srow_z = {0, 0, voxel_mm, -half};
  return f;
}

std::vector<unsigned char> nifti_bytes(const NiftiFile& f) {
  const NiftiHeader& h = f.header;
  const bool big = h.big_endian;
  // The header is built in a zeroed 348-byte buffer, so a field not written below stays zero; each
  // put goes to that field's fixed NIfTI-1 offset.
  std::vector<unsigned char> out(348, 0);
  unsigned char* p = out.data();
  put_value<std::int32_t>(p, h.sizeof_hdr, big);
  for (int k = 0; k < 8; ++k)
    put_value<std::int16_t>(p + 40 + 2 * k, static_cast<std::int16_t>(h.dim[k]), big);
  put_value<std::int16_t>(p + 70, static_cast<std::int16_t>(h.datatype), big);
  put_value<std::int16_t>(p + 72, static_cast<std::int16_t>(h.bitpix), big);
  put_floats(p + 76, h.pixdim, big);
  put_value<float>(p + 108, h.vox_offset, big);
  put_value<float>(p + 112, h.scl_slope, big);
  put_value<float>(p + 116, h.scl_inter, big);
  // xyzt_units is stored as one byte, so only its low eight bits reach the file.
  p[123] = static_cast<unsigned char>(h.xyzt_units);
  std::memcpy(p + 148, "written by the test support", 27);
  put_value<std::int16_t>(p + 252, static_cast<std::int16_t>(h.qform_code), big);
  put_value<std::int16_t>(p + 254, static_cast<std::int16_t>(h.sform_code), big);
  put_floats(p + 256, h.quatern, big);
  put_floats(p + 268, h.qoffset, big);
  put_floats(p + 280, h.srow_x, big);
  put_floats(p + 296, h.srow_y, big);
  put_floats(p + 312, h.srow_z, big);
  std::memcpy(p + 344, h.magic.data(), 4);
  // Padding is added only for a finite vox_offset between 348 and one million: 352 appends four
  // zero bytes, while 300, NaN or infinity put the data right after the header; a fractional
  // offset is cut down to whole bytes.
  if (std::isfinite(h.vox_offset) && h.vox_offset > 348 && h.vox_offset < 1e6f)
    out.resize(static_cast<std::size_t>(h.vox_offset), 0);
  out.insert(out.end(), f.data.begin(), f.data.end());
  return out;
}

void write_nii(const std::string& path, const NiftiFile& f) { write_bytes(path, nifti_bytes(f)); }

void write_nii_gz(const std::string& path, const NiftiFile& f) {
  write_bytes(path, gzip_bytes(nifti_bytes(f)));
}

OwnedMri read_image(const std::string& path) {
  // Clearing first makes any message printed on failure come from this read; the reader's console
  // output is captured and discarded, and GetCapturedStderr must run to end the capture.
  err_clear_error();
  ::testing::internal::CaptureStderr();
  OwnedMri mri{kiv_mri_read(path.c_str(), 0, 0)};
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(mri) << (err_get_error() ? err_get_error() : "");
  return mri;
}

} // namespace testing_support
