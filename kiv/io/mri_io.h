// .vxm / .vxz voxel volumes; NIfTI-1 volumes are read into the same record.
//
// Header, 284 bytes, big-endian:
//   offset size field
//        0    4 version (1)
//        4   12 width, height, depth
//       16    4 nframes
//       20    4 type (0 uchar, 1 int, 3 float, 4 short, 6 tensor)
//       24    4 dof
//       28    2 ras_good
//       30   12 xsize ysize zsize (mm)
//       42   36 x_ras y_ras z_ras
//       78   12 c_ras (mm)
//       90  194 reserved
//      284      frames, then TR flip TE TI FoV (optional), then tags
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "kiv/space/source_space.h"

inline constexpr int VXM_TYPE_UCHAR = 0;
inline constexpr int VXM_TYPE_INT = 1;
inline constexpr int VXM_TYPE_LONG = 2;
inline constexpr int VXM_TYPE_FLOAT = 3;
inline constexpr int VXM_TYPE_SHORT = 4;
inline constexpr int VXM_TYPE_BITMAP = 5;
inline constexpr int VXM_TYPE_TENSOR = 6;

struct kivMRIvolume {
  int type;
  int width, height, depth;
  void* data; // owned, x fastest, host order
  int nbytes;
  union {
    unsigned char*** uslices;
    short*** sslices;
    int*** islices;
    float*** fslices;
  } voxels; // voxels[z][y] -> first voxel of row y of slice z; owned index
  int frame;
  void* user_data;
  kivUserFreeFunc user_data_free;
};

struct kivMRIdata {
  char* filename;
  int version;
  int width, height, depth;
  int nframes;
  int dof;
  int ras_good;
  float xsize, ysize, zsize; // metres
  float x_ras[3], y_ras[3], z_ras[3];
  float c_ras[3]; // metres
  veskCoordTrans* voxel_surf_RAS_t;
  veskCoordTrans* surf_RAS_RAS_t;
  veskCoordTrans* head_surf_RAS_t;
  veskCoordTrans* RAS_MNI_tal_t;
  veskCoordTrans* MNI_tal_tal_gtz_t;
  veskCoordTrans* MNI_tal_tal_ltz_t;
  int type;
  kivMRIvolume** volumes;
  int nvol;
  int current_vol;
  float TR, TE, TI, flip_angle, fov;
  void* tags;
  void* user_data;
  kivUserFreeFunc user_data_free;
};

/// Reads a .vxm volume, or a NIfTI-1 one (nifti_io.h), by its content; the
/// name must end in .vxm or .nii (read as they are) or in .vxz or .nii.gz
/// (decompressed with gzip). frame: -2 header only, -1 all frames,
/// 0..nframes-1 that frame. Null with the pending error set on failure; the
/// caller frees the record with kiv_mri_free.
kivMRIdata* kiv_mri_read_vxm(const char* filename, int frame, int verbose);
void kiv_mri_free(kivMRIdata* mri);
void kiv_mri_free_volume(kivMRIvolume* vol);
/// New volume of mri's type and dimensions, slice index built, frame 0, data
/// unset. Null with the pending error set for a type that has no voxels
/// (tensor) or when memory runs out.
kivMRIvolume* kiv_mri_new_volume(const kivMRIdata* mri);
/// The checks kiv_mri_read_vxm makes before reading, with its messages:
/// an accepted suffix, and a file that can be opened for reading. 0 or -1.
int kiv_mri_check_name(const char* filename);
/// The same read from an open stream positioned at the header: a file, or
/// the decompressed content of a .vxz. Prints nothing beyond the verbose
/// report; the caller keeps the stream.
kivMRIdata* kiv_mri_read_vxm_stream(std::FILE* in, const char* filename, int frame, int verbose);
/// Bytes of one frame of voxels of a .vxm type (others count as float) and
/// these dimensions. -1 with the pending error set ("Cannot handle an MRI
/// volume of ...") when a dimension is negative or the frame would not fit
/// in an int of bytes.
long long kiv_mri_frame_bytes(int type, int width, int height, int depth);
/// Fills dst with the next n bytes of a frame's voxels, in the record's type
/// and host order: 0, or -1 with the pending error set.
using kivMRIvoxelReader = std::function<int(unsigned char* dst, std::int64_t n)>;
/// Appends to mri->volumes a volume for frame number `frame`, of mri's type
/// and dimensions, with the voxels that `read` delivers. From a stream of
/// unknown length (the decompressor's pipe) they are asked for in pieces
/// that start small, so that the memory taken never grows much beyond the
/// data that actually came; piece sizes are multiples of every voxel size.
/// 0, or -1 with the pending error set.
int kiv_mri_read_frame(kivMRIdata* mri, int frame, bool unknown_length,
                       const kivMRIvoxelReader& read);
/// Appends a volume to mri->volumes, which takes it over (nvol and
/// current_vol follow). 0, or -1 with the pending error set and vol freed.
int kiv_mri_append_volume(kivMRIdata* mri, kivMRIvolume* vol);
/// The verbose report's voxel sizes and RAS axes (mm), the same for every
/// volume format.
void kiv_mri_print_geometry(const kivMRIdata* mri);
/// The verbose report's TR, TE, TI, flip angle and field of view.
void kiv_mri_print_scan_parameters(const kivMRIdata* mri);
/// Reads the frames that `frame` asks for (-2 none, -1 all, else that one)
/// of a volume whose frames follow one another, whatever its format:
/// skip(n) passes over n frames, read(k) reads frame k into mri; both give
/// 0 or -1 with the pending error set. Says what was read when verbose.
int kiv_mri_read_frames(kivMRIdata* mri, int frame, int verbose,
                        const std::function<int(int)>& skip, const std::function<int(int)>& read);
