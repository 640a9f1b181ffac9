// The parts of a volume read that do not depend on the file format.
#include "kiv/io/volume_reading.h"

#include <algorithm>
#include <cstdlib>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/misc.h"
#include "kiv/num/transforms.h"
#include "kiv/parallel.h"

namespace volume {
namespace {

constexpr int kMriVersion = 1;

// A frame that may be longer than its stream is read in pieces that start
// small and double up to a limit, so that the block never grows much beyond
// the data that actually came. A frame only checked goes through one
// buffer of the largest piece. Piece sizes are multiples of every voxel
// size.
constexpr std::int64_t kFirstPiece = std::int64_t{64} << 10;
constexpr std::int64_t kLargestPiece = std::int64_t{16} << 20;
constexpr std::int64_t kCheckPiece = std::int64_t{1} << 20;

void set_memory_error() { err_set_memory_error("Could not allocate memory for an MRI volume"); }

// The stream may be decompressed data, hundreds of megabytes of it: the
// cancel flag is looked at before each mebibyte that is read or passed over.
// A frame is written from end to end once: each piece's pages are faulted
// in with one call rather than one trap per small page, and only just
// before the piece is read, so that memory a short file never fills is
// never touched.
int read_checked(FrameSource& src, unsigned char* dst, std::int64_t n) {
  for (std::int64_t got = 0; got < n; got += kCheckPiece) {
    const std::int64_t piece = std::min(kCheckPiece, n - got);
    if (err_check_cancel() != 0)
      return -1;
    kiv_prefault_for_write(dst + got, static_cast<std::size_t>(piece));
    if (src.read(dst + got, piece) != 0)
      return -1;
  }
  return 0;
}

// One frame at a time, so that a frame of the file's largest size is the
// most that is passed over between two looks at the cancel flag.
int skip_frames(FrameSource& src, int count) {
  for (int k = 0; k < count; ++k)
    if (err_check_cancel() != 0 || src.skip(1) != 0)
      return -1;
  return 0;
}

void* read_in_pieces(std::int64_t nbytes, FrameSource& src) {
  Malloced<unsigned char> data;
  for (std::int64_t got = 0; got < nbytes;) {
    const std::int64_t want = std::min(std::clamp(got, kFirstPiece, kLargestPiece), nbytes - got);
    unsigned char* held = data.release();
    auto* grown =
        static_cast<unsigned char*>(std::realloc(held, static_cast<std::size_t>(got + want)));
    if (!grown) {
      std::free(held);
      set_memory_error();
      return nullptr;
    }
    data.reset(grown);
    if (read_checked(src, data.get() + got, want) != 0)
      return nullptr;
    got += want;
  }
  return nbytes > 0 ? data.release() : std::malloc(1);
}

void* read_whole(std::int64_t nbytes, FrameSource& src) {
  Malloced<unsigned char> data{
      static_cast<unsigned char*>(std::malloc(nbytes > 0 ? static_cast<std::size_t>(nbytes) : 1))};
  if (!data) {
    set_memory_error();
    return nullptr;
  }
  kiv_prefer_huge_pages(data.get(), static_cast<std::size_t>(nbytes));
  if (read_checked(src, data.get(), nbytes) != 0)
    return nullptr;
  return data.release();
}

int append_volume(kivMRIdata* mri, kivMRIvolume* vol) {
  Owned<kivMRIvolume, kiv_mri_free_volume> owned{vol};
  auto** grown = static_cast<kivMRIvolume**>(
      std::realloc(mri->volumes, static_cast<std::size_t>(mri->nvol + 1) * sizeof(kivMRIvolume*)));
  if (!grown) {
    set_memory_error();
    return -1;
  }
  mri->volumes = grown;
  mri->volumes[mri->nvol] = owned.release();
  mri->current_vol = mri->nvol;
  mri->nvol += 1;
  return 0;
}

int keep_frame(kivMRIdata* mri, int number, std::int64_t nbytes, FrameSource& src) {
  void* data = src.read_in_pieces() ? read_in_pieces(nbytes, src) : read_whole(nbytes, src);
  if (!data)
    return -1;
  kivMRIvolume* vol = kiv_mri_volume_of(mri, data);
  if (!vol)
    return -1;
  vol->frame = number;
  return append_volume(mri, vol);
}

int check_frame(std::int64_t nbytes, FrameSource& src) {
  const std::int64_t piece = std::min(std::max(nbytes, std::int64_t{1}), kCheckPiece);
  Malloced<unsigned char> buf{static_cast<unsigned char*>(std::malloc(piece))};
  if (!buf) {
    set_memory_error();
    return -1;
  }
  for (std::int64_t got = 0; got < nbytes; got += piece)
    if (err_check_cancel() != 0 || src.read(buf.get(), std::min(piece, nbytes - got)) != 0)
      return -1;
  return 0;
}

int take_frame(kivMRIdata* mri, int number, Extent extent, FrameSource& src) {
  if (src.start_frame() != 0)
    return -1;
  const long long nbytes = kiv_mri_frame_bytes(mri->type, mri->width, mri->height, mri->depth);
  if (nbytes < 0)
    return -1;
  return extent == Extent::Keep ? keep_frame(mri, number, nbytes, src) : check_frame(nbytes, src);
}

} // namespace

kivMRIdata* new_record(const char* name) {
  auto* mri = static_cast<kivMRIdata*>(std::calloc(1, sizeof(kivMRIdata)));
  if (!mri) {
    set_memory_error();
    return nullptr;
  }
  mri->version = kMriVersion;
  mri->current_vol = -1;
  mri->filename = kiv_strdup(name);
  return mri;
}

int read_frames(kivMRIdata* mri, const Request& r, FrameSource& src) {
  if (r.frame == -2) {
    if (skip_frames(src, mri->nframes) != 0)
      return -1;
    if (r.verbose)
      err_report(ERR_INFO, "\tData skipped.\n");
    return 0;
  }
  if (r.frame == -1) {
    for (int k = 0; k < mri->nframes; ++k)
      if (take_frame(mri, k, r.extent, src) != 0)
        return -1;
    if (mri->nvol > 0)
      mri->current_vol = 0;
    if (r.verbose)
      err_report(ERR_INFO, "\tData of %d frames read.\n", mri->nframes);
    return 0;
  }
  if (r.frame < 0 || r.frame >= mri->nframes) {
    err_printf_set_error("Frame number out of range 0...%d (%d)", mri->nframes - 1, r.frame);
    return -1;
  }
  if (skip_frames(src, r.frame) != 0 || take_frame(mri, r.frame, r.extent, src) != 0)
    return -1;
  if (mri->nvol > 0)
    mri->current_vol = 0;
  if (skip_frames(src, mri->nframes - r.frame - 1) != 0)
    return -1;
  if (r.verbose)
    err_report(ERR_INFO, "\tData of frame # %d read.\n", r.frame + 1);
  return 0;
}

void print_geometry(const kivMRIdata* mri) {
  err_report(ERR_INFO, "\tsizes : %8.5f %8.5f %8.5f mm\n", kMmPerM * mri->xsize,
             kMmPerM * mri->ysize, kMmPerM * mri->zsize);
  err_report(ERR_INFO, "\tx RAS : %8.5f %8.5f %8.5f\n", mri->x_ras[0], mri->x_ras[1],
             mri->x_ras[2]);
  err_report(ERR_INFO, "\ty RAS : %8.5f %8.5f %8.5f\n", mri->y_ras[0], mri->y_ras[1],
             mri->y_ras[2]);
  err_report(ERR_INFO, "\tz RAS : %8.5f %8.5f %8.5f\n", mri->z_ras[0], mri->z_ras[1],
             mri->z_ras[2]);
  err_report(ERR_INFO, "\tc RAS : %8.5f %8.5f %8.5f mm\n", kMmPerM * mri->c_ras[0],
             kMmPerM * mri->c_ras[1], kMmPerM * mri->c_ras[2]);
}

void print_scan_parameters(const kivMRIdata* mri) {
  err_report(ERR_INFO, "\tTR = %f\n", mri->TR);
  err_report(ERR_INFO, "\tTE = %f\n", mri->TE);
  err_report(ERR_INFO, "\tTI = %f\n", mri->TI);
  err_report(ERR_INFO, "\tflip_angle = %f\n", mri->flip_angle);
  err_report(ERR_INFO, "\tfov = %f\n", mri->fov);
}

namespace {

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

// A transformation that cannot be inverted is left out and the read goes
// on: the message its maker recorded describes no failure of the read.
veskCoordTrans* made_or_dropped(veskCoordTrans* t, int verbose) {
  if (!t) {
    err_clear_error();
    return nullptr;
  }
  if (verbose)
    kiv_report_coord_transform(nullptr, t);
  return t;
}

} // namespace

void make_transforms(kivMRIdata* mri, int verbose) {
  mri->voxel_surf_RAS_t = made_or_dropped(make_voxel_surf_ras(mri), verbose);
  mri->surf_RAS_RAS_t = made_or_dropped(make_surf_ras_ras(mri), verbose);
}

} // namespace volume
