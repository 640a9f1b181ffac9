// .vxm voxel volumes and their gzip-compressed form .vxz. NIfTI-1 volumes
// (.nii, .nii.gz; nifti_io.h) come through the same entry point: the first
// four bytes tell them from a .vxm, whatever the name says.
//
// A .vxm file, all numbers big-endian:
//   offset size field
//        0    4 version      must be 1
//        4   12 width, height, depth (voxels along x, y, z)
//       16    4 nframes
//       20    4 type         0 uchar, 1 int, 3 float, 4 short, 6 tensor; others float
//       24    4 dof          carried along
//       28    2 ras_good     geometry below valid when nonzero
//       30   12 xsize ysize zsize (mm)
//       42   36 x_ras y_ras z_ras (axis directions)
//       78   12 c_ras (mm)
//       90  194 reserved
//      284      nframes frames of width*height*depth voxels, x fastest
//               then TR, flip angle, TE, TI, FoV (5 floats, optional)
//               then the trailing tag block (optional)
// A .vxz file is read through `gzip -dc`, so nothing here may seek: unwanted
// bytes are read and dropped.
#include "kiv/io/mri_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/binio.h"
#include "kiv/io/decompress.h"
#include "kiv/io/nifti_io.h"
#include "kiv/io/vxm_tags.h"
#include "kiv/misc.h"
#include "kiv/num/transforms.h"

namespace {

constexpr int kMriVersion = 1;
constexpr int kHeaderSize = 284;
constexpr int kRasGoodEnd = 30;    // first byte after ras_good
constexpr int kGeometryBytes = 60; // voxel sizes, three axes and the centre: 15 floats

bool ends_with(const char* s, const char* suffix) {
  const std::size_t n = std::strlen(s);
  const std::size_t k = std::strlen(suffix);
  return n >= k && std::memcmp(s + n - k, suffix, k) == 0;
}

using OwnedStream = Owned<kivReadStream, kiv_abandon_read_stream>;

// A gzip stream under a plain name (a .nii.gz renamed .nii, say) is still
// decompressed. Only regular files are looked into: reading a pipe would
// lose the bytes.
bool holds_gzip(const char* name) {
  struct stat st {};
  if (stat(name, &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  OwnedFile f{std::fopen(name, "rb")};
  unsigned char magic[2] = {0, 0};
  return f && std::fread(magic, 1, 2, f.get()) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

int voxel_size(int type) {
  switch (type) {
  case VXM_TYPE_UCHAR:
    return 1;
  case VXM_TYPE_SHORT:
    return 2;
  default: // int and float; other types are read as float
    return 4;
  }
}

void set_size_error(int width, int height, int depth) {
  err_printf_set_error("Cannot handle an MRI volume of %d x %d x %d voxels", width, height, depth);
}

// Each product is checked before it is formed.
long long frame_bytes(int type, int width, int height, int depth) {
  long long n = voxel_size(type);
  for (const int d : {width, height, depth}) {
    if (d < 0 || (d > 0 && n > INT_MAX / d))
      return -1;
    n *= d;
  }
  return n;
}

long long frame_bytes(const kivMRIdata* mri) {
  return frame_bytes(mri->type, mri->width, mri->height, mri->depth);
}

kivMRIdata* new_mri(const char* name) {
  auto* mri = static_cast<kivMRIdata*>(std::calloc(1, sizeof(kivMRIdata)));
  if (!mri) {
    err_set_error("Could not allocate memory for an MRI volume");
    return nullptr;
  }
  mri->version = kMriVersion;
  mri->current_vol = -1;
  mri->filename = kiv_strdup(name);
  return mri;
}

int read_floats3(std::FILE* in, float v[3], float scale) {
  for (int i = 0; i < 3; ++i) {
    if (kiv_read_float(in, &v[i]) != 0)
      return -1;
    v[i] /= scale;
  }
  return 0;
}

void set_default_geometry(kivMRIdata* mri) {
  mri->xsize = mri->ysize = mri->zsize = 0.001f;
  const float x_ras[3] = {-1.0f, 0.0f, 0.0f};
  const float y_ras[3] = {0.0f, 0.0f, -1.0f};
  const float z_ras[3] = {0.0f, 1.0f, 0.0f};
  for (int i = 0; i < 3; ++i) {
    mri->x_ras[i] = x_ras[i];
    mri->y_ras[i] = y_ras[i];
    mri->z_ras[i] = z_ras[i];
    mri->c_ras[i] = 0.0f;
  }
}

int read_geometry(std::FILE* in, kivMRIdata* mri) {
  float sizes[3];
  if (read_floats3(in, sizes, kMmPerM) != 0)
    return -1;
  mri->xsize = sizes[0];
  mri->ysize = sizes[1];
  mri->zsize = sizes[2];
  if (read_floats3(in, mri->x_ras, 1.0f) != 0 || read_floats3(in, mri->y_ras, 1.0f) != 0 ||
      read_floats3(in, mri->z_ras, 1.0f) != 0 || read_floats3(in, mri->c_ras, kMmPerM) != 0)
    return -1;
  return 0;
}

int read_counts(std::FILE* in, int version, kivMRIdata* mri) {
  if (version != kMriVersion) {
    err_printf_set_error("Incorrect MRI version : %d (expected : %d)\n", version, kMriVersion);
    return -1;
  }
  mri->version = version;
  if (kiv_read_int(in, &mri->width) != 0 || kiv_read_int(in, &mri->height) != 0 ||
      kiv_read_int(in, &mri->depth) != 0 || kiv_read_int(in, &mri->nframes) != 0 ||
      kiv_read_int(in, &mri->type) != 0 || kiv_read_int(in, &mri->dof) != 0)
    return -1;
  return 0;
}

int read_header(std::FILE* in, int version, kivMRIdata* mri, int verbose) {
  if (read_counts(in, version, mri) != 0)
    return -1;
  if (verbose) {
    std::fprintf(stderr, "\tsize = %d x %d x %d\n", mri->width, mri->height, mri->depth);
    std::fprintf(stderr, "\tnframes = %d\n", mri->nframes);
    std::fprintf(stderr, "\ttype = %d\n", mri->type);
    std::fprintf(stderr, "\tdof  = %d\n", mri->dof);
  }
  if (kiv_read_int2(in, &mri->ras_good) != 0)
    return -1;
  if (verbose)
    std::fprintf(stderr, "\tRAS good = %d\n", mri->ras_good);
  int consumed = kRasGoodEnd;
  if (mri->ras_good) {
    if (read_geometry(in, mri) != 0)
      return -1;
    consumed += kGeometryBytes;
  } else {
    set_default_geometry(mri);
  }
  if (verbose)
    kiv_mri_print_geometry(mri);
  return kiv_skip_bytes(in, kHeaderSize - consumed);
}

// Types this reader knows nothing about are taken as floats; tensors are
// refused whatever is asked for, so that no frame size is ever guessed.
// Every dimension must hold a voxel, and one frame must fit in an int of
// bytes: anything else would make absurd allocations, or frames of no bytes
// that a count of two thousand million skips one by one.
int check_layout(kivMRIdata* mri) {
  if (mri->type == VXM_TYPE_TENSOR) {
    err_set_error("Cannot handle tensor data yet.");
    return -1;
  }
  if (mri->type != VXM_TYPE_UCHAR && mri->type != VXM_TYPE_INT && mri->type != VXM_TYPE_SHORT)
    mri->type = VXM_TYPE_FLOAT;
  if (mri->width <= 0 || mri->height <= 0 || mri->depth <= 0 || frame_bytes(mri) < 0) {
    set_size_error(mri->width, mri->height, mri->depth);
    return -1;
  }
  if (mri->nframes < 0) {
    err_printf_set_error("Incorrect number of frames in the MRI volume : %d", mri->nframes);
    return -1;
  }
  return 0;
}

// The slice index lives in one block: depth slice pointers, then
// depth * height row pointers into the data.
template <class T> T*** make_index(void* data, int width, int height, int depth) {
  const auto nslice = static_cast<std::size_t>(depth);
  const std::size_t nrow = nslice * static_cast<std::size_t>(height);
  const std::size_t bytes = nslice * sizeof(T**) + nrow * sizeof(T*);
  auto* slices = static_cast<T***>(std::malloc(bytes ? bytes : 1));
  if (!slices)
    return nullptr;
  auto** rows = reinterpret_cast<T**>(slices + nslice);
  T* voxels = static_cast<T*>(data);
  for (std::size_t z = 0; z < nslice; ++z) {
    slices[z] = rows + z * static_cast<std::size_t>(height);
    for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y)
      slices[z][y] =
          voxels + (z * static_cast<std::size_t>(height) + y) * static_cast<std::size_t>(width);
  }
  return slices;
}

bool build_index(kivMRIvolume* vol) {
  const int w = vol->width, h = vol->height, d = vol->depth;
  switch (vol->type) {
  case VXM_TYPE_UCHAR:
    return (vol->voxels.uslices = make_index<unsigned char>(vol->data, w, h, d)) != nullptr;
  case VXM_TYPE_SHORT:
    return (vol->voxels.sslices = make_index<short>(vol->data, w, h, d)) != nullptr;
  case VXM_TYPE_INT:
    return (vol->voxels.islices = make_index<int>(vol->data, w, h, d)) != nullptr;
  default:
    return (vol->voxels.fslices = make_index<float>(vol->data, w, h, d)) != nullptr;
  }
}

void* index_block(kivMRIvolume* vol) {
  switch (vol->type) {
  case VXM_TYPE_UCHAR:
    return vol->voxels.uslices;
  case VXM_TYPE_SHORT:
    return vol->voxels.sslices;
  case VXM_TYPE_INT:
    return vol->voxels.islices;
  default:
    return vol->voxels.fslices;
  }
}

// Types whose voxels this reader cannot deliver, refused before any
// allocation or read. Tensors never come this far: check_layout refused them.
int check_readable(const kivMRIdata* mri) {
  if (mri->type == VXM_TYPE_INT) {
    err_printf_set_error("Cannot read data type %d yet.", mri->type);
    return -1;
  }
  return 0;
}

// One run of voxels in one request, converted to host order; the messages
// are those of a frame cut short.
int read_run(std::FILE* in, int type, unsigned char* dst, std::int64_t nbytes) {
  switch (type) {
  case VXM_TYPE_UCHAR:
    if (std::fread(dst, 1, static_cast<std::size_t>(nbytes), in) !=
        static_cast<std::size_t>(nbytes)) {
      err_set_error("Failed to read the image data");
      return -1;
    }
    return 0;
  case VXM_TYPE_SHORT:
    return kiv_read_shorts(in, reinterpret_cast<short*>(dst), static_cast<int>(nbytes / 2));
  default:
    return kiv_read_floats(in, reinterpret_cast<float*>(dst), static_cast<int>(nbytes / 4));
  }
}

// A frame declared larger than what the file still holds fails, before
// anything is allocated, with the message its short read would give.
void set_short_frame_error(int type) {
  switch (type) {
  case VXM_TYPE_UCHAR:
    err_set_error("Failed to read the image data");
    return;
  case VXM_TYPE_SHORT:
    err_set_error("kiv_read_shorts could not read data");
    return;
  default:
    err_set_error("kiv_read_floats could not read data");
  }
}

// The voxels of a stream of unknown length (the decompressor's pipe) arrive
// in pieces that start small and double up to a limit, so that the block
// never grows much beyond the data that actually came. Piece sizes are
// multiples of every voxel size.
constexpr std::int64_t kFirstPiece = std::int64_t{64} << 10;
constexpr std::int64_t kLargestPiece = std::int64_t{16} << 20;

void* read_data_in_pieces(std::int64_t nbytes, const kivMRIvoxelReader& read) {
  unsigned char* data = nullptr;
  for (std::int64_t got = 0; got < nbytes;) {
    const std::int64_t piece = std::clamp(got, kFirstPiece, kLargestPiece);
    const std::int64_t want = std::min(piece, nbytes - got);
    auto* grown =
        static_cast<unsigned char*>(std::realloc(data, static_cast<std::size_t>(got + want)));
    if (!grown) {
      std::free(data);
      err_set_error("Could not allocate memory for an MRI volume");
      return nullptr;
    }
    data = grown;
    if (read(data + got, want) != 0) {
      std::free(data);
      return nullptr;
    }
    got += want;
  }
  return data;
}

// The frame's voxels in one malloc'd block of nbytes (at least one byte).
void* read_voxels(std::int64_t nbytes, bool unknown_length, const kivMRIvoxelReader& read) {
  if (unknown_length)
    return nbytes > 0 ? read_data_in_pieces(nbytes, read) : std::malloc(1);
  void* data = std::malloc(nbytes > 0 ? static_cast<std::size_t>(nbytes) : 1);
  if (!data) {
    err_set_error("Could not allocate memory for an MRI volume");
    return nullptr;
  }
  if (read(static_cast<unsigned char*>(data), nbytes) != 0) {
    std::free(data);
    return nullptr;
  }
  return data;
}

// A volume record of the MRI's type and dimensions, without data.
kivMRIvolume* new_volume_record(const kivMRIdata* mri) {
  const long long nbytes = kiv_mri_frame_bytes(mri->type, mri->width, mri->height, mri->depth);
  if (nbytes < 0)
    return nullptr;
  auto* vol = static_cast<kivMRIvolume*>(std::calloc(1, sizeof(kivMRIvolume)));
  if (!vol) {
    err_set_error("Could not allocate memory for an MRI volume");
    return nullptr;
  }
  vol->type = mri->type;
  vol->width = mri->width;
  vol->height = mri->height;
  vol->depth = mri->depth;
  vol->nbytes = static_cast<int>(nbytes);
  return vol;
}

int skip_frames(std::FILE* in, const kivMRIdata* mri, int count) {
  for (int k = 0; k < count; ++k)
    if (kiv_skip_bytes(in, frame_bytes(mri)) != 0)
      return -1;
  return 0;
}

// Reads frame number `frame` into a new volume appended to mri->volumes.
int read_frame(std::FILE* in, kivMRIdata* mri, int frame) {
  if (check_readable(mri) != 0)
    return -1;
  const std::int64_t left = kiv_bytes_left(in);
  if (left >= 0 && frame_bytes(mri) > left) {
    set_short_frame_error(mri->type);
    return -1;
  }
  return kiv_mri_read_frame(mri, frame, left < 0, [&](unsigned char* dst, std::int64_t n) {
    return read_run(in, mri->type, dst, n);
  });
}

// The scan parameters are optional: a file may end right after the data.
void read_scan_parameters(std::FILE* in, kivMRIdata* mri) {
  float* const fields[] = {&mri->TR, &mri->flip_angle, &mri->TE, &mri->TI, &mri->fov};
  for (float* field : fields)
    if (kiv_read_float(in, field) != 0)
      return;
}

int read_trailer(std::FILE* in, kivMRIdata* mri, int verbose) {
  read_scan_parameters(in, mri);
  if (verbose)
    kiv_mri_print_scan_parameters(mri);
  if (kiv_read_vxm_tags(in, &mri->tags) != 0)
    return -1;
  if (verbose && mri->tags)
    std::fprintf(stderr, "\t%d tags read\n", static_cast<kivVXMtagGroup*>(mri->tags)->ntags);
  return 0;
}

// Columns of rot are the axes scaled by the voxel sizes; the centre of the
// voxel grid (exact halves for odd dimensions) is the origin of surface RAS.
veskCoordTrans* make_voxel_surf_ras(const kivMRIdata* mri) {
  float rot[3][3];
  for (int i = 0; i < 3; ++i) {
    rot[i][0] = mri->xsize * mri->x_ras[i];
    rot[i][1] = mri->ysize * mri->y_ras[i];
    rot[i][2] = mri->zsize * mri->z_ras[i];
  }
  const float c[3] = {-static_cast<float>(mri->width) / 2.0f,
                      -static_cast<float>(mri->height) / 2.0f,
                      -static_cast<float>(mri->depth) / 2.0f};
  float move[3];
  for (int i = 0; i < 3; ++i) {
    float m = rot[i][0] * c[0];
    m += rot[i][1] * c[1];
    m += rot[i][2] * c[2];
    move[i] = m;
  }
  return vesk_make_transform2(VESKV_COORD_MRI_VOXEL, VESKV_COORD_MRI, rot, move);
}

veskCoordTrans* make_surf_ras_ras(const kivMRIdata* mri) {
  const float rot[3][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
  return vesk_make_transform2(VESKV_COORD_MRI, VESKV_COORD_RAS, rot, mri->c_ras);
}

// A transformation that cannot be inverted is left out; the read goes on.
void make_transforms(kivMRIdata* mri, int verbose) {
  mri->voxel_surf_RAS_t = make_voxel_surf_ras(mri);
  if (verbose && mri->voxel_surf_RAS_t)
    kiv_print_coord_transform(stderr, mri->voxel_surf_RAS_t);
  mri->surf_RAS_RAS_t = make_surf_ras_ras(mri);
  if (verbose && mri->surf_RAS_RAS_t)
    kiv_print_coord_transform(stderr, mri->surf_RAS_RAS_t);
}

int read_vxm(std::FILE* in, int version, kivMRIdata* mri, int frame, int verbose) {
  if (read_header(in, version, mri, verbose) != 0 || check_layout(mri) != 0 ||
      kiv_mri_read_frames(
          mri, frame, verbose, [&](int n) { return skip_frames(in, mri, n); },
          [&](int k) { return read_frame(in, mri, k); }) != 0 ||
      read_trailer(in, mri, verbose) != 0)
    return -1;
  return 0;
}

// The first four bytes tell a NIfTI header from a .vxm one.
kivMRIdata* read_stream(std::FILE* in, const char* filename, int frame, int verbose,
                        int* orientation_unknown) {
  Owned<kivMRIdata, kiv_mri_free> mri{new_mri(filename)};
  if (!mri)
    return nullptr;
  int first = 0;
  if (kiv_read_int(in, &first) != 0)
    return nullptr;
  if ((kiv_is_nifti(first)
           ? kiv_nifti_read(in, first, mri.get(), frame, verbose, orientation_unknown)
           : read_vxm(in, first, mri.get(), frame, verbose)) != 0)
    return nullptr;
  make_transforms(mri.get(), verbose);
  return mri.release();
}

kivMRIdata* read_volume(OwnedStream& input, const char* filename, int frame, int verbose,
                        int* orientation_unknown) {
  Owned<kivMRIdata, kiv_mri_free> mri{read_stream(kiv_read_stream_file(input.get()), filename,
                                                  frame, verbose, orientation_unknown)};
  if (!mri || kiv_finish_read_stream(input.release()) != 0)
    return nullptr;
  return mri.release();
}

// The names this reader takes; `gzipped` tells whether the file is read
// through gzip: its name says so, or its content does.
int check_suffix(const char* filename, bool* gzipped) {
  const bool packed = ends_with(filename, ".vxz") || ends_with(filename, ".nii.gz");
  if (!packed && !ends_with(filename, ".vxm") && !ends_with(filename, ".nii")) {
    err_set_error("Filename should end with vxm, vxz, nii or nii.gz");
    return -1;
  }
  *gzipped = packed || holds_gzip(filename);
  return 0;
}

} // namespace

long long kiv_mri_frame_bytes(int type, int width, int height, int depth) {
  const long long n = frame_bytes(type, width, height, depth);
  if (n < 0)
    set_size_error(width, height, depth);
  return n;
}

kivMRIvolume* kiv_mri_new_volume(const kivMRIdata* mri) {
  if (mri->type == VXM_TYPE_TENSOR) {
    err_set_error("Cannot handle tensor data yet.");
    return nullptr;
  }
  Owned<kivMRIvolume, kiv_mri_free_volume> vol{new_volume_record(mri)};
  if (!vol)
    return nullptr;
  vol->data = std::malloc(vol->nbytes > 0 ? static_cast<std::size_t>(vol->nbytes) : 1);
  if (!vol->data || !build_index(vol.get())) {
    err_set_error("Could not allocate memory for an MRI volume");
    return nullptr;
  }
  return vol.release();
}

int kiv_mri_read_frame(kivMRIdata* mri, int frame, bool unknown_length,
                       const kivMRIvoxelReader& read) {
  Owned<kivMRIvolume, kiv_mri_free_volume> vol{new_volume_record(mri)};
  if (!vol)
    return -1;
  vol->data = read_voxels(vol->nbytes, unknown_length, read);
  if (!vol->data)
    return -1;
  if (!build_index(vol.get())) {
    err_set_error("Could not allocate memory for an MRI volume");
    return -1;
  }
  vol->frame = frame;
  return kiv_mri_append_volume(mri, vol.release());
}

int kiv_mri_append_volume(kivMRIdata* mri, kivMRIvolume* vol) {
  Owned<kivMRIvolume, kiv_mri_free_volume> owned{vol};
  auto** grown = static_cast<kivMRIvolume**>(
      std::realloc(mri->volumes, static_cast<std::size_t>(mri->nvol + 1) * sizeof(kivMRIvolume*)));
  if (!grown) {
    err_set_error("Could not allocate memory for an MRI volume");
    return -1;
  }
  mri->volumes = grown;
  mri->volumes[mri->nvol] = owned.release();
  mri->current_vol = mri->nvol;
  mri->nvol += 1;
  return 0;
}

kivMRIdata* kiv_mri_read_vxm(const char* filename, int frame, int verbose) {
  bool gzipped = false;
  if (check_suffix(filename, &gzipped) != 0)
    return nullptr;
  OwnedStream input{kiv_open_read_stream(filename, gzipped)};
  if (!input)
    return nullptr;
  std::fprintf(stderr, "Reading %s...", filename);
  if (verbose)
    std::fprintf(stderr, "\n");
  int orientation_unknown = 0;
  kivMRIdata* mri = read_volume(input, filename, frame, verbose, &orientation_unknown);
  if (!mri)
    return nullptr;
  std::fprintf(stderr, verbose ? "Everything read.\n" : "[done]\n");
  if (orientation_unknown)
    kiv_nifti_warn_orientation_unknown(filename);
  return mri;
}

int kiv_mri_check_name(const char* filename) {
  bool gzipped = false;
  if (check_suffix(filename, &gzipped) != 0)
    return -1;
  return kiv_check_read_stream(filename, gzipped);
}

kivMRIdata* kiv_mri_read_vxm_stream(std::FILE* in, const char* filename, int frame, int verbose) {
  int orientation_unknown = 0;
  return read_stream(in, filename, frame, verbose, &orientation_unknown);
}

void kiv_mri_free_volume(kivMRIvolume* vol) {
  if (!vol)
    return;
  std::free(vol->data);
  std::free(index_block(vol));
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

void kiv_mri_print_geometry(const kivMRIdata* mri) {
  std::fprintf(stderr, "\tsizes : %8.5f %8.5f %8.5f mm\n", kMmPerM * mri->xsize,
               kMmPerM * mri->ysize, kMmPerM * mri->zsize);
  std::fprintf(stderr, "\tx RAS : %8.5f %8.5f %8.5f\n", mri->x_ras[0], mri->x_ras[1],
               mri->x_ras[2]);
  std::fprintf(stderr, "\ty RAS : %8.5f %8.5f %8.5f\n", mri->y_ras[0], mri->y_ras[1],
               mri->y_ras[2]);
  std::fprintf(stderr, "\tz RAS : %8.5f %8.5f %8.5f\n", mri->z_ras[0], mri->z_ras[1],
               mri->z_ras[2]);
  std::fprintf(stderr, "\tc RAS : %8.5f %8.5f %8.5f mm\n", kMmPerM * mri->c_ras[0],
               kMmPerM * mri->c_ras[1], kMmPerM * mri->c_ras[2]);
}

void kiv_mri_print_scan_parameters(const kivMRIdata* mri) {
  std::fprintf(stderr, "\tTR = %f\n", mri->TR);
  std::fprintf(stderr, "\tTE = %f\n", mri->TE);
  std::fprintf(stderr, "\tTI = %f\n", mri->TI);
  std::fprintf(stderr, "\tflip_angle = %f\n", mri->flip_angle);
  std::fprintf(stderr, "\tfov = %f\n", mri->fov);
}

int kiv_mri_read_frames(kivMRIdata* mri, int frame, int verbose,
                        const std::function<int(int)>& skip, const std::function<int(int)>& read) {
  if (frame == -2) {
    if (skip(mri->nframes) != 0)
      return -1;
    if (verbose)
      std::fprintf(stderr, "\tData skipped.\n");
    return 0;
  }
  if (frame == -1) {
    for (int k = 0; k < mri->nframes; ++k)
      if (read(k) != 0)
        return -1;
    if (mri->nvol > 0)
      mri->current_vol = 0;
    if (verbose)
      std::fprintf(stderr, "\tData of %d frames read.\n", mri->nframes);
    return 0;
  }
  if (frame < 0 || frame >= mri->nframes) {
    err_printf_set_error("Frame number out of range 0...%d (%d)", mri->nframes - 1, frame);
    return -1;
  }
  if (skip(frame) != 0 || read(frame) != 0)
    return -1;
  mri->current_vol = 0;
  if (skip(mri->nframes - frame - 1) != 0)
    return -1;
  if (verbose)
    std::fprintf(stderr, "\tData of frame # %d read.\n", frame + 1);
  return 0;
}
