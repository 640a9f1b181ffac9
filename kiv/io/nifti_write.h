// NIfTI-1 single-file volumes written: a little-endian 348-byte header, four
// zero extension bytes, then the voxels from byte 352; the whole stream
// gzip-compressed in process for a .nii.gz.
// The fields written: sizeof_hdr, regular, dim (3, x, y, z, then 1s),
// datatype, bitpix, pixdim (qfac, then the voxel sizes in mm), vox_offset
// (352), xyzt_units (millimetres), descrip, qform_code, sform_code, the
// quaternion and its offset, the three srow rows and the magic "n+1"; the
// voxels follow, x fastest, then y, then z.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kiv/io/nifti1_fields.h"

inline constexpr int KIV_NIFTI_HEADER_SIZE = 348;
inline constexpr int KIV_NIFTI_VOX_OFFSET = 352;

/// Datatype codes written.
inline constexpr int KIV_NIFTI_UINT8 = nifti1::kUint8;
inline constexpr int KIV_NIFTI_INT32 = nifti1::kInt32;
inline constexpr int KIV_NIFTI_FLOAT32 = nifti1::kFloat32;

/// Frame codes of the sform and qform.
inline constexpr int KIV_NIFTI_XFORM_UNKNOWN = 0;
inline constexpr int KIV_NIFTI_XFORM_SCANNER_ANAT = 1; // the scanner's RAS
inline constexpr int KIV_NIFTI_XFORM_ALIGNED_ANAT = 2; // aligned with an anatomical volume
inline constexpr int KIV_NIFTI_XFORM_MNI_152 = 4;      // MNI space

/// NIfTI-1 dimensions are 16-bit.
inline constexpr int KIV_NIFTI_MAX_DIM = 32767;

/// One volume to write. `data` holds dims[0] * dims[1] * dims[2] values of
/// `datatype` in host order, x fastest; the caller owns it.
struct kivNiftiVolume {
  int dims[3];
  int datatype; // KIV_NIFTI_UINT8, KIV_NIFTI_INT32 or KIV_NIFTI_FLOAT32
  const void* data;
  double affine[3][4]; // voxel (i, j, k, 1) -> world, mm
  int xform_code;      // what world is: KIV_NIFTI_XFORM_*
  const char* descrip; // truncated to 79 characters; null for none
};

/// The quaternion form of an affine, when the affine is a rotation times
/// diag(pixdim[1], pixdim[2], qfac * pixdim[3]) plus a shift.
struct kivNiftiQform {
  float quatern[3]; // b, c, d; a = sqrt(1 - b^2 - c^2 - d^2) >= 0
  float qoffset[3]; // mm
  float pixdim[3];  // the column lengths of the affine, mm
  float qfac;       // -1 for a reflection, else 1
};

/// Fills `q` and returns 1 when the quaternion form, as a reader rebuilds
/// it from the stored floats, maps every corner of a dims[0] x dims[1] x
/// dims[2] volume within a thousandth of the smallest voxel size of where
/// the affine does; 0 (q's pixdim and qfac still filled) when the affine
/// has shear or a zero column.
int kiv_nifti_qform(const double affine[3][4], const int dims[3], kivNiftiQform* q);

/// The 348 header bytes of `v`: the sform holds the affine; the qform holds
/// it too where kiv_nifti_qform finds a quaternion form, else its code is 0.
void kiv_nifti_header(const kivNiftiVolume* v, unsigned char header[KIV_NIFTI_HEADER_SIZE]);

/// Bytes per voxel of a datatype written here; 0 for any other code.
int kiv_nifti_datatype_bytes(int datatype);
/// Name of a datatype code ("float32" for KIV_NIFTI_FLOAT32); "unknown" for
/// a code NIfTI-1 does not define.
const char* kiv_nifti_datatype_name(int datatype);

/// Writes the volume as a single NIfTI-1 file to `out`, gzip-compressed when
/// `gzip` is nonzero, and flushes it. `name` is the file named in messages.
/// 0, or -1 with the pending error (the stream stays open for the caller).
int kiv_nifti_write(std::FILE* out, const char* name, const kivNiftiVolume* v, int gzip);
