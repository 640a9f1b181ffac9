// Volume source spaces exported as NIfTI-1 images: one voxel per grid point
// (the grid's own lattice), or one voxel per voxel of the MRI that the
// source space's interpolator maps to. The values are the in-use flags, the
// point numbers, or one given number per point in use.
//
// The world frame of the image is the MRI's scanner RAS when the source
// space holds its surface-RAS -> scanner-RAS transformation (sform and
// qform code 1), so that the image overlays that MRI in any viewer; without
// it, the source space's own surface RAS (code 2). Asked for, MNI space
// (code 4) through the source space's surface RAS -> MNI transformation:
// a grid laid in MNI space then has the same affine for every subject.
#pragma once

#include "kiv/io/nifti_write.h"
#include "kiv/space/source_space.h"

/// Where the voxels are.
inline constexpr int KIV_NIFTI_AT_GRID = 0; // one voxel per grid point
inline constexpr int KIV_NIFTI_AT_MRI = 1;  // one voxel per MRI voxel, through the interpolator

/// The world frame of the affine.
inline constexpr int KIV_NIFTI_FRAME_NATIVE = 0; // scanner RAS when known, else surface RAS
inline constexpr int KIV_NIFTI_FRAME_MNI = 1;    // MNI (needs MRI_RAS_MNI_tal_t)

/// What the voxels hold.
inline constexpr int KIV_NIFTI_VALUES_INUSE = 0; // grid: uint8 0/1; MRI: float32 fraction
inline constexpr int KIV_NIFTI_VALUES_INDEX = 1; // int32 point number, -1 where not in use
inline constexpr int KIV_NIFTI_VALUES_GIVEN = 2; // float32, one given value per point in use

/// What to make of a source-space file.
struct kivNiftiExport {
  const char* srcname;    // the source-space file
  const char* outname;    // the image: name.nii or name.nii.gz
  int at;                 // KIV_NIFTI_AT_*
  int values;             // KIV_NIFTI_VALUES_*
  const char* valuesname; // text file of the given values (KIV_NIFTI_VALUES_GIVEN)
  int empty_nan;          // given values: points not in use are NaN instead of 0
  int space; // number (from 1) of the source space in the file; 0: the first volume one
  int frame; // KIV_NIFTI_FRAME_*
};

/// What was written, for the caller's report.
struct kivNiftiExportResult {
  int dims[3];
  int datatype;   // KIV_NIFTI_*
  int xform_code; // KIV_NIFTI_XFORM_SCANNER_ANAT, _ALIGNED_ANAT or _MNI_152
};

/// An image made in memory; see kiv_source_space_nifti_image.
struct kivNiftiImage;

/// Whether `name` ends in .nii or .nii.gz; *gzip tells which (may be null).
bool kiv_nifti_name_ok(const char* name, int* gzip);

/// Reads a text file of numbers: words separated by white space, where a
/// word starting with # or % begins a comment to the end of its line.
/// Every word must be a number as a whole that fits a 32-bit float (nan and
/// inf are numbers, with or without a sign; a decimal beyond the range, 1e39
/// as well as 1e999, is refused; a word longer than 4096 characters is no
/// number). *values gets a malloc'ed array of the *n values (null
/// when the file holds none). 0, or -1 with the pending error.
int kiv_read_value_file(const char* name, float** values, int* n);
/// As kiv_read_value_file, but reads no more than `keep` values: when the
/// file holds another word after them, reading stops there and *more is
/// set to 1. The memory taken grows with `keep`, not with the file.
int kiv_read_value_file_at_most(const char* name, int keep, float** values, int* n, int* more);

/// The image of volume source space `s`: at its grid or at its MRI, with
/// the values `values` asks for. `given` holds `ngiven` numbers, one per
/// point in use in point order (KIV_NIFTI_VALUES_GIVEN only; else null, 0).
/// `what` names the source space in refusals ("source space 1 of a.vsk")
/// and `descrip` is the header's free text. Null with the pending error
/// when the source space has no grid, or no interpolator at the MRI, or the
/// count of given values is wrong. Release with kiv_free_nifti_image.
kivNiftiImage* kiv_source_space_nifti_image(const kivSourceSpace* s, int at, int values,
                                            const float* given, int ngiven, int empty_nan,
                                            const char* what, const char* descrip);
/// As kiv_source_space_nifti_image, with `empty` (any number) for the
/// points out of use and the MRI voxels without a point in use, where the
/// values are given ones.
kivNiftiImage* kiv_source_space_nifti_image_empty(const kivSourceSpace* s, int at, int values,
                                                  const float* given, int ngiven, float empty,
                                                  const char* what, const char* descrip);
/// The volume of an image: dimensions, type, voxels, affine (mm), frame
/// code and description. Owned by the image.
const kivNiftiVolume* kiv_nifti_image_volume(const kivNiftiImage* image);
/// Puts the image's affine in `frame` (KIV_NIFTI_FRAME_*) of the source
/// space `s` it was made from. KIV_NIFTI_FRAME_MNI needs the source space's
/// surface RAS -> MNI transformation; without it -1 with the pending error
/// (`what` names the source space) and the image unchanged. 0 or -1.
int kiv_nifti_image_to_frame(kivNiftiImage* image, const kivSourceSpace* s, int frame,
                             const char* what);
/// Releases the image; null is ignored.
void kiv_free_nifti_image(kivNiftiImage* image);

/// The whole export: refuses a bad output name or target before reading
/// anything, reads the source space (and the values), makes the image and
/// writes it atomically: an old file of that name stays as it was on every
/// failure. Fills *result when it is not null. 0, or -1 with the pending
/// error and nothing written.
int kiv_source_space_to_nifti(const kivNiftiExport* e, kivNiftiExportResult* result);

/// The image of source space `s` (held in memory, with its interpolator
/// for KIV_NIFTI_AT_MRI) written to `outname` as kiv_source_space_to_nifti
/// writes one: the same name check, the target refused before the image is
/// made, and written atomically. The arguments as for
/// kiv_source_space_nifti_image_empty; `frame` as kiv_nifti_image_to_frame
/// takes it. 0, or -1 with the pending error.
int kiv_write_source_space_nifti(const kivSourceSpace* s, const char* outname, int at, int values,
                                 const float* given, int ngiven, float empty, const char* what,
                                 const char* descrip, kivNiftiExportResult* result,
                                 int frame = KIV_NIFTI_FRAME_NATIVE);

/// The affine (mm) of a lattice of `dims` voxels whose indices map to
/// surface RAS through `voxel_t` (metres), on to scanner RAS through
/// `to_scanner` when given: the affine of the exporter's images, and of a
/// volume read from a file (`centred`: the lattice is an MRI's, whose
/// centre the readers put at the origin of surface RAS). *xform_code gets
/// KIV_NIFTI_XFORM_SCANNER_ANAT, or KIV_NIFTI_XFORM_ALIGNED_ANAT without
/// `to_scanner`.
void kiv_nifti_world_affine(const int dims[3], const veskCoordTrans* voxel_t, int centred,
                            const veskCoordTrans* to_scanner, double affine[3][4], int* xform_code);
