// Writers of NIfTI-1 single-file volumes (.nii, and gzip-compressed .nii.gz)
// for tests and benchmarks. Every header field the reader looks at can be
// chosen, in either byte order, so that damaged or unusual files are as easy
// to make as good ones.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/owned.h"
#include "kiv/io/mri_io.h"

namespace testing_support {

// NIfTI-1 datatype codes.
inline constexpr int kNiftiUint8 = 2;
inline constexpr int kNiftiInt16 = 4;
inline constexpr int kNiftiInt32 = 8;
inline constexpr int kNiftiFloat32 = 16;
inline constexpr int kNiftiComplex64 = 32;
inline constexpr int kNiftiFloat64 = 64;
inline constexpr int kNiftiRgb24 = 128;
inline constexpr int kNiftiInt8 = 256;
inline constexpr int kNiftiUint16 = 512;
inline constexpr int kNiftiUint32 = 768;

struct NiftiHeader {
  bool big_endian = false;
  int sizeof_hdr = 348;
  std::array<int, 8> dim = {3, 2, 2, 2, 1, 1, 1, 1}; // written as 16 bits each
  int datatype = kNiftiUint8;
  int bitpix = 8;
  std::array<float, 8> pixdim = {1, 1, 1, 1, 0, 0, 0, 0}; // [0] is qfac
  float vox_offset = 352;
  float scl_slope = 0, scl_inter = 0;
  int xyzt_units = 2; // mm
  int qform_code = 0, sform_code = 1;
  std::array<float, 3> quatern = {0, 0, 0}; // b, c, d
  std::array<float, 3> qoffset = {0, 0, 0};
  std::array<float, 4> srow_x = {1, 0, 0, 0};
  std::array<float, 4> srow_y = {0, 1, 0, 0};
  std::array<float, 4> srow_z = {0, 0, 1, 0};
  std::array<char, 4> magic = {'n', '+', '1', '\0'};
};

struct NiftiFile {
  NiftiHeader header;
  std::vector<unsigned char> data; // voxel bytes of all frames, in the header's byte order
};

/// A header for a size^3 volume of voxel_mm voxels (uint8 unless changed)
/// whose sform puts the volume's centre at the origin; no data.
NiftiFile centred_cube(int size, float voxel_mm);

/// Voxel bytes in the given byte order.
std::vector<unsigned char> nifti_values(const std::vector<std::int8_t>& v, bool big_endian);
std::vector<unsigned char> nifti_values(const std::vector<std::uint8_t>& v, bool big_endian);
std::vector<unsigned char> nifti_values(const std::vector<std::int16_t>& v, bool big_endian);
std::vector<unsigned char> nifti_values(const std::vector<std::uint16_t>& v, bool big_endian);
std::vector<unsigned char> nifti_values(const std::vector<std::int32_t>& v, bool big_endian);
std::vector<unsigned char> nifti_values(const std::vector<float>& v, bool big_endian);
std::vector<unsigned char> nifti_values(const std::vector<double>& v, bool big_endian);

/// The whole file as bytes: the 348-byte header, zeros up to vox_offset
/// (none when vox_offset lies inside the header), then the data.
std::vector<unsigned char> nifti_bytes(const NiftiFile& f);

void write_nii(const std::string& path, const NiftiFile& f);
void write_nii_gz(const std::string& path, const NiftiFile& f);

using OwnedMri = Owned<kivMRIdata, kiv_mri_free>;

/// Frame 0 of the volume at `path` through the project's reader, its
/// console output swallowed. A failed read fails the test (with the
/// reader's message) and gives null.
OwnedMri read_image(const std::string& path);

} // namespace testing_support
