// Where the fields of a NIfTI-1 header lie, for the reader and the writer
// alike, and the datatype codes with their names and sizes (of kiv/io;
// nifti_write.h hands the codes it writes on). Byte offsets in the
// 348-byte header:
//   offset size field
//        0    4 sizeof_hdr            348
//       38    1 regular               'r'
//       40   16 dim[8]                int16: rank, then the sizes
//       70    4 datatype, bitpix      int16 each
//       76   32 pixdim[8]             qfac, then the voxel sizes
//      108    4 vox_offset            float: where the voxels start
//      112    8 scl_slope, scl_inter  float each
//      123    1 xyzt_units            2: millimetres
//      148   80 descrip               text, zero-terminated
//      252    4 qform_code, sform_code
//      256   24 quatern_b, c, d, qoffset_x, y, z
//      280   48 srow_x, srow_y, srow_z
//      344    4 magic                 "n+1\0" (single file) or "ni1\0"
#pragma once

#include <cmath>
#include <cstddef>

namespace nifti1 {

inline constexpr int kHeaderSize = 348;

inline constexpr std::size_t kRegularAt = 38;
inline constexpr std::size_t kDimAt = 40;
inline constexpr std::size_t kDatatypeAt = 70;
inline constexpr std::size_t kBitpixAt = 72;
inline constexpr std::size_t kPixdimAt = 76;
inline constexpr std::size_t kVoxOffsetAt = 108;
inline constexpr std::size_t kSlopeAt = 112;
inline constexpr std::size_t kInterAt = 116;
inline constexpr std::size_t kUnitsAt = 123;
inline constexpr std::size_t kDescripAt = 148;
inline constexpr std::size_t kDescripSize = 80;
inline constexpr std::size_t kQformCodeAt = 252;
inline constexpr std::size_t kSformCodeAt = 254;
inline constexpr std::size_t kQuaternAt = 256;
inline constexpr std::size_t kQoffsetAt = 268;
inline constexpr std::size_t kSrowAt = 280;
inline constexpr std::size_t kMagicAt = 344;

// The datatype codes, each with its name and bytes per voxel, for the
// reader's messages and decisions, the writer and the exporter's report.
inline constexpr int kUint8 = 2;
inline constexpr int kInt16 = 4;
inline constexpr int kInt32 = 8;
inline constexpr int kFloat32 = 16;
inline constexpr int kFloat64 = 64;
inline constexpr int kInt8 = 256;
inline constexpr int kUint16 = 512;

struct DatatypeInfo {
  int code;
  const char* name;
  int bytes; // per voxel
};

inline constexpr DatatypeInfo kDatatypeInfo[] = {
    {1, "binary", 0},         {kUint8, "uint8", 1},     {kInt16, "int16", 2},
    {kInt32, "int32", 4},     {kFloat32, "float32", 4}, {32, "complex64", 8},
    {kFloat64, "float64", 8}, {128, "RGB24", 3},        {kInt8, "int8", 1},
    {kUint16, "uint16", 2},   {768, "uint32", 4},       {1024, "int64", 8},
    {1280, "uint64", 8},      {1536, "float128", 16},   {1792, "complex128", 16},
    {2048, "complex256", 32}, {2304, "RGBA32", 4},
};

/// The entry of a datatype code, or null for a code NIfTI-1 does not define.
constexpr const DatatypeInfo* datatype_info(int code) {
  for (const DatatypeInfo& d : kDatatypeInfo)
    if (d.code == code)
      return &d;
  return nullptr;
}

// R of the unit quaternion (a, b, c, d), where a follows from b, c and d.
// When b, c and d leave no room for a, they are normalised and a is 0.
inline void quaternion_rotation(double b, double c, double d, double r[3][3]) {
  double a = 0.0;
  const double a2 = 1.0 - (b * b + c * c + d * d);
  if (a2 > 1e-7) {
    a = std::sqrt(a2);
  } else {
    const double n = std::sqrt(b * b + c * c + d * d);
    if (n > 0.0) {
      b /= n;
      c /= n;
      d /= n;
    }
  }
  r[0][0] = a * a + b * b - c * c - d * d;
  r[0][1] = 2 * b * c - 2 * a * d;
  r[0][2] = 2 * b * d + 2 * a * c;
  r[1][0] = 2 * b * c + 2 * a * d;
  r[1][1] = a * a + c * c - b * b - d * d;
  r[1][2] = 2 * c * d - 2 * a * b;
  r[2][0] = 2 * b * d - 2 * a * c;
  r[2][1] = 2 * c * d + 2 * a * b;
  r[2][2] = a * a + d * d - c * c - b * b;
}

} // namespace nifti1
