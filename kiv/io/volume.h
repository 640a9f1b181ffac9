// An MRI volume in memory, whatever file format it was read from: the
// record, its frames, and the voxel types a frame can hold. The formats'
// readers (vxm_io.h, nifti_io.h) fill it; mri_io.h picks the reader.
#pragma once

#include <cstddef>
#include <span>
#include <tuple>

#include "kiv/space/source_space.h"

inline constexpr int VXM_TYPE_UCHAR = 0;
inline constexpr int VXM_TYPE_INT = 1;
inline constexpr int VXM_TYPE_LONG = 2;
inline constexpr int VXM_TYPE_FLOAT = 3;
inline constexpr int VXM_TYPE_SHORT = 4;
inline constexpr int VXM_TYPE_BITMAP = 5;
inline constexpr int VXM_TYPE_TENSOR = 6;

/// One frame in memory.
struct kivMRIvolume {
  int type; // one of the voxel types below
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

/// A volume file in memory. Lengths in metres.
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
  kivMRIvolume** volumes; // nvol frames
  int nvol;
  int current_vol; // -1 when there is none
  float TR, TE, TI, flip_angle, fov;
  void* tags; // kivVXMtagGroup (vxm_tags.h) or null
  void* user_data;
  kivUserFreeFunc user_data_free;
};

/// Releases everything the record owns and the record; null is ignored.
void kiv_mri_free(kivMRIdata* mri);
/// Releases the data, the slice index, the user data and the record; null is
/// ignored.
void kiv_mri_free_volume(kivMRIvolume* vol);
/// New volume of mri's type and dimensions, slice index built, frame 0, data
/// allocated and unset. Null with the pending error set for a type that has
/// no voxels (tensor), a frame too large (kiv_mri_frame_bytes) or when memory
/// runs out.
kivMRIvolume* kiv_mri_new_volume(const kivMRIdata* mri);
/// The same around `data`, one frame of voxels in a malloc'ed block, which
/// the volume takes over (it is freed on failure).
kivMRIvolume* kiv_mri_volume_of(const kivMRIdata* mri, void* data);
/// Bytes of one frame of a type (codes not in the table count as float) and
/// these dimensions. -1 with the pending error set ("Cannot handle an MRI
/// volume of ...") when a dimension holds no voxel or the frame would not
/// fit in an int of bytes.
long long kiv_mri_frame_bytes(int type, int width, int height, int depth);

// --- voxel types --------------------------------------------------------------
// The types a frame holds in memory, one row each: the type code, the C++
// type of a voxel and the member of the slice index that addresses it.
// Every other code is held as float, the last row.

template <int Code, class T, T*** decltype(kivMRIvolume::voxels)::*Slices> struct kivVoxelKind {
  static constexpr int code = Code;
  using type = T;
  static T*** slices(const kivMRIvolume& vol) { return vol.voxels.*Slices; }
  static T***& slices(kivMRIvolume& vol) { return vol.voxels.*Slices; }
};

using kivVoxelKinds = std::tuple<
    kivVoxelKind<VXM_TYPE_UCHAR, unsigned char, &decltype(kivMRIvolume::voxels)::uslices>,
    kivVoxelKind<VXM_TYPE_SHORT, short, &decltype(kivMRIvolume::voxels)::sslices>,
    kivVoxelKind<VXM_TYPE_INT, int, &decltype(kivMRIvolume::voxels)::islices>,
    kivVoxelKind<VXM_TYPE_FLOAT, float, &decltype(kivMRIvolume::voxels)::fslices>>;

namespace kiv_voxel_detail {
template <std::size_t K, class F> decltype(auto) visit_from(int type, F& f) {
  using Kind = std::tuple_element_t<K, kivVoxelKinds>;
  if constexpr (K + 1 == std::tuple_size_v<kivVoxelKinds>) {
    return f(Kind{});
  } else {
    if (type == Kind::code)
      return f(Kind{});
    return visit_from<K + 1>(type, f);
  }
}
} // namespace kiv_voxel_detail

/// Calls f with the kivVoxelKind of a type code (float for any code not in
/// the table) and returns what it returns; every call must return the same
/// type.
template <class F> decltype(auto) kiv_visit_voxel_type(int type, F&& f) {
  return kiv_voxel_detail::visit_from<0>(type, f);
}

/// Calls f(values, slices) with the voxels of one frame in their own type:
/// `values` all of them in file order (x fastest, then y, then z), `slices`
/// the index, slices[z][y][x] being voxel (x, y, z).
template <class F> decltype(auto) kiv_visit_voxels(const kivMRIvolume& vol, F&& f) {
  return kiv_visit_voxel_type(vol.type, [&](auto kind) -> decltype(auto) {
    using T = typename decltype(kind)::type;
    const std::span<const T> values(static_cast<const T*>(vol.data),
                                    vol.data ? static_cast<std::size_t>(vol.nbytes) / sizeof(T)
                                             : 0);
    return f(values, decltype(kind)::slices(vol));
  });
}

/// Bytes of one voxel of a type code in memory (float for codes not in the
/// table).
inline int kiv_voxel_bytes(int type) {
  return kiv_visit_voxel_type(
      type, [](auto kind) { return static_cast<int>(sizeof(typename decltype(kind)::type)); });
}
