// The volume record's frames: allocation with their slice index, and release.
#include "kiv/io/volume.h"

#include <climits>
#include <cstdlib>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/vxm_tags.h"

namespace {

// The slice index lives in one block: depth slice pointers, then
// depth * height row pointers into the data.
template <class T> T*** make_index(void* data, int width, int height, int depth) {
  const auto nslice = static_cast<std::size_t>(depth);
  const auto nrow = static_cast<std::size_t>(height);
  // One block holds depth slice pointers followed by depth * height row pointers, so depth 2 and
  // height 3 give 2 T** and 6 T* entries.
  const std::size_t bytes = nslice * sizeof(T**) + nslice * nrow * sizeof(T*);
  // A zero-byte request is made one byte, so that null means only a failed allocation.
  auto* slices = static_cast<T***>(std::malloc(bytes ? bytes : 1));
  if (!slices)
    return nullptr;
  // The row pointers start right after the slice pointers in the same block, so a single free
  // releases the whole index.
  auto** rows = reinterpret_cast<T**>(slices + nslice);
  T* voxels = static_cast<T*>(data);
  for (std::size_t z = 0; z < nslice; ++z) {
    slices[z] = rows + z * nrow;
    for (std::size_t y = 0; y < nrow; ++y)
      slices[z][y] = voxels + (z * nrow + y) * static_cast<std::size_t>(width);
  }
  return slices;
}

// The union's members share storage, so the member for the volume's type yields the index block's
// address for free.
void* index_block(kivMRIvolume* vol) {
  return kiv_visit_voxel_type(vol->type,
                              [vol](auto kind) -> void* { return decltype(kind)::slices(*vol); });
}

} // namespace

long long kiv_mri_frame_bytes(int type, int width, int height, int depth) {
  long long n = kiv_voxel_bytes(type);
  for (const int d : {width, height, depth}) {
    // Each product is checked before it is formed.
    if (d <= 0 || n > INT_MAX / d) {
      err_printf_set_error("Cannot handle an MRI volume of %d x %d x %d voxels", width, height,
                           depth);
      return -1;
    }
    n *= d;
  }
  return n;
}

kivMRIvolume* kiv_mri_volume_of(const kivMRIdata* mri, void* data) {
  // The block is freed on every early return until it is handed to the volume.
  Malloced<void> owned{data};
  if (mri->type == VXM_TYPE_TENSOR) {
    err_set_error("Cannot handle tensor data yet.");
    return nullptr;
  }
  const long long nbytes = kiv_mri_frame_bytes(mri->type, mri->width, mri->height, mri->depth);
  if (nbytes < 0)
    return nullptr;
  // calloc leaves the index and user data null and the frame 0, so freeing a half-built volume is
  // harmless.
  Owned<kivMRIvolume, kiv_mri_free_volume> vol{
      static_cast<kivMRIvolume*>(std::calloc(1, sizeof(kivMRIvolume)))};
  if (!vol) {
    err_set_memory_error("Could not allocate memory for an MRI volume");
    return nullptr;
  }
  vol->type = mri->type;
  vol->width = mri->width;
  vol->height = mri->height;
  vol->depth = mri->depth;
  // kiv_mri_frame_bytes caps the count at INT_MAX, so the narrowing keeps the value.
  vol->nbytes = static_cast<int>(nbytes);
  vol->data = owned.release();
  const bool indexed = kiv_visit_voxel_type(vol->type, [&vol](auto kind) {
    using T = typename decltype(kind)::type;
    decltype(kind)::slices(*vol) = make_index<T>(vol->data, vol->width, vol->height, vol->depth);
    return decltype(kind)::slices(*vol) != nullptr;
  });
  // The owner frees the data through kiv_mri_free_volume here.
  if (!indexed) {
    err_set_memory_error("Could not allocate memory for an MRI volume");
    return nullptr;
  }
  return vol.release();
}

kivMRIvolume* kiv_mri_new_volume(const kivMRIdata* mri) {
  const long long nbytes = kiv_mri_frame_bytes(mri->type, mri->width, mri->height, mri->depth);
  if (nbytes < 0)
    return nullptr;
  void* data = std::malloc(nbytes > 0 ? static_cast<std::size_t>(nbytes) : 1);
  if (!data) {
    err_set_memory_error("Could not allocate memory for an MRI volume");
    return nullptr;
  }
  return kiv_mri_volume_of(mri, data);
}

void kiv_mri_free_volume(kivMRIvolume* vol) {
  if (!vol)
    return;
  std::free(vol->data);
  std::free(index_block(vol));
  // The user data is released only when both the data and its release function are set.
  if (vol->user_data && vol->user_data_free)
    vol->user_data_free(vol->user_data);
  std::free(vol);
}

void kiv_mri_free(kivMRIdata* mri) {
  if (!mri)
    return;
  std::free(mri->filename);
  for (int k = 0; k < mri->nvol; ++k)
    kiv_mri_free_volume(mri->volumes[k]);
  std::free(mri->volumes);
  kiv_free_vxm_tag_group(mri->tags);
  veskCoordTrans* const transforms[] = {mri->voxel_surf_RAS_t,  mri->surf_RAS_RAS_t,
                                        mri->head_surf_RAS_t,   mri->RAS_MNI_tal_t,
                                        mri->MNI_tal_tal_gtz_t, mri->MNI_tal_tal_ltz_t};
  for (veskCoordTrans* t : transforms)
    std::free(t);
  if (mri->user_data && mri->user_data_free)
    mri->user_data_free(mri->user_data);
  std::free(mri);
}
