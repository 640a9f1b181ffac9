// A segmentation volume: an MRI volume (any format mri_io.h reads) whose
// voxels hold integer labels, for choosing the source points that lie in
// some structures.
//
// A point in surface RAS (metres, as source-space points are) lies in the
// voxel found through the volume's voxel -> surface-RAS transformation, the
// one the interpolator places MRI voxels with: the point is taken to
// continuous voxel indices by the transformation's stored inverse
// (vesk_coord_trans_inv, single precision), and each index is rounded to the
// nearest whole number, halves upwards (floor(i + 0.5), in double), since
// voxel centres lie at whole indices.
#pragma once

#include "kiv/io/volume.h"

/// The labels of a segmentation, held in the file's integer width (bytes,
/// shorts or ints: a 256^3 volume of bytes is 16 MiB, not 64), or as ints
/// when the file holds floats.
struct kivSegmentation {
  char* filename;
  int dims[3];                      // width, height, depth
  veskCoordTrans* voxel_surf_RAS_t; // voxel -> surface RAS (metres), owned
  int voxel_type;                   // VXM_TYPE_UCHAR, VXM_TYPE_SHORT or VXM_TYPE_INT
  void* voxels;                     // dims[0] * dims[1] * dims[2] labels, x fastest, malloc'ed
  int npresent;                     // distinct labels that the voxels hold
  int* present;                     // npresent, ascending, malloc'ed
  long long* counts;                // voxels of each present label, malloc'ed
};

/// Reads a segmentation volume (frame 0; the reader prints "Reading
/// <name>..." and "[done]"). Null with the pending error set when the file
/// cannot be read, has more than one frame or no voxel -> surface-RAS
/// transformation, or holds a value that is not a whole number in the
/// 32-bit range. Release with kiv_free_segmentation.
kivSegmentation* kiv_read_segmentation(const char* filename);

/// The same from a volume already read (frame `mri->current_vol`);
/// `filename` names it in messages. The volume is not changed.
kivSegmentation* kiv_segmentation_from_mri(const kivMRIdata* mri, const char* filename);

/// Releases the record and everything it owns; null is ignored.
void kiv_free_segmentation(kivSegmentation* seg);

/// The voxel that contains r (surface RAS, metres): 1 with ijk set when it
/// lies in the volume, 0 (ijk untouched) when it does not.
int kiv_segmentation_voxel_of(const kivSegmentation* seg, const float r[3], int ijk[3]);

/// The label of the voxel that contains r; `outside` (typically 0) when r
/// lies outside the volume.
int kiv_segmentation_label_at(const kivSegmentation* seg, const float r[3], int outside);

/// The label of voxel k (x fastest), 0 <= k < dims[0] * dims[1] * dims[2].
int kiv_segmentation_voxel_label(const kivSegmentation* seg, long long k);

/// Whether some voxel holds the label.
int kiv_segmentation_has_label(const kivSegmentation* seg, int label);

/// 0 when every one of the nlabel labels is held by some voxel; else -1
/// with the pending error naming the first one that is not and listing the
/// labels the volume holds.
int kiv_segmentation_require_labels(const kivSegmentation* seg, const int* labels, int nlabel);

/// The box in surface RAS (metres) that holds every voxel, taken as the
/// parallelepiped it fills, whose label is one of the nlabel labels. The
/// number of such voxels, or -1 with the pending error set when there is
/// none (lo and hi untouched).
long long kiv_segmentation_label_box(const kivSegmentation* seg, const int* labels, int nlabel,
                                     double lo[3], double hi[3]);
