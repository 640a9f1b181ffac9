// The .vxm format (layout in vxm_io.h). The stream may be decompressed data,
// so nothing here seeks: unwanted bytes are read and dropped.
#include "kiv/io/vxm_io.h"

#include <cstdint>
#include <type_traits>

#include "base/byte_order.h"
#include "err/errors.h"
#include "kiv/io/binio.h"
#include "kiv/io/decompress.h"
#include "kiv/io/vxm_tags.h"
#include "kiv/misc.h"

namespace {

constexpr int kMriVersion = 1;
constexpr int kHeaderSize = 284;
constexpr int kRasGoodEnd = 30;    // first byte after ras_good
constexpr int kGeometryBytes = 60; // voxel sizes, three axes and the centre: 15 floats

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
    err_report(ERR_INFO, "\tsize = %d x %d x %d\n", mri->width, mri->height, mri->depth);
    err_report(ERR_INFO, "\tnframes = %d\n", mri->nframes);
    err_report(ERR_INFO, "\ttype = %d\n", mri->type);
    err_report(ERR_INFO, "\tdof  = %d\n", mri->dof);
  }
  if (kiv_read_int2(in, &mri->ras_good) != 0)
    return -1;
  if (verbose)
    err_report(ERR_INFO, "\tRAS good = %d\n", mri->ras_good);
  int consumed = kRasGoodEnd;
  if (mri->ras_good) {
    if (read_geometry(in, mri) != 0)
      return -1;
    consumed += kGeometryBytes;
  } else {
    set_default_geometry(mri);
  }
  if (verbose)
    volume::print_geometry(mri);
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
  mri->type = kiv_visit_voxel_type(mri->type, [](auto kind) { return decltype(kind)::code; });
  if (kiv_mri_frame_bytes(mri->type, mri->width, mri->height, mri->depth) < 0)
    return -1;
  if (mri->nframes < 0) {
    err_printf_set_error("Incorrect number of frames in the MRI volume : %d", mri->nframes);
    return -1;
  }
  return 0;
}

// The frames as the file stores them: the record's own type, big-endian.
class VxmFrames final : public volume::FrameSource {
public:
  VxmFrames(std::FILE* in, const kivMRIdata* mri, bool integers)
      : in_(in), type_(mri->type), integers_(integers),
        frame_bytes_(kiv_mri_frame_bytes(mri->type, mri->width, mri->height, mri->depth)) {}

  int skip(int count) override {
    for (int k = 0; k < count; ++k)
      if (kiv_skip_bytes(in_, frame_bytes_) != 0)
        return -1;
    return 0;
  }

  // Integer frames can be skipped, and read only when asked for.
  int start_frame() override {
    if (type_ == VXM_TYPE_INT && !integers_) {
      err_printf_set_error("Cannot read data type %d yet.", type_);
      return -1;
    }
    return 0;
  }

  bool read_in_pieces() const override {
    std::int64_t left = kiv_bytes_left(in_);
    if (left < 0)
      left = kiv_read_stream_bound(in_);
    return left < 0 || frame_bytes_ > left;
  }

  // One run of voxels in one request, converted to host order.
  int read(unsigned char* dst, std::int64_t n) override {
    return kiv_visit_voxel_type(type_, [&](auto kind) {
      using T = typename decltype(kind)::type;
      if constexpr (std::is_same_v<T, short>)
        return kiv_read_shorts(in_, reinterpret_cast<short*>(dst), static_cast<int>(n / 2));
      else if constexpr (std::is_same_v<T, float>)
        return kiv_read_floats(in_, reinterpret_cast<float*>(dst), static_cast<int>(n / 4));
      else if (read_bytes(dst, n) != 0)
        return -1;
      be::swap_units(dst, sizeof(T), static_cast<std::size_t>(n) / sizeof(T));
      return 0;
    });
  }

private:
  int read_bytes(unsigned char* dst, std::int64_t n) {
    if (kiv_read_stream_bytes(in_, dst, static_cast<std::size_t>(n)) !=
        static_cast<std::size_t>(n)) {
      err_set_error("Failed to read the image data");
      return -1;
    }
    return 0;
  }

  std::FILE* in_;
  int type_;
  bool integers_;
  long long frame_bytes_;
};

// The scan parameters are optional: a file may end right after the data,
// and the message of that short read describes no failure.
void read_scan_parameters(std::FILE* in, kivMRIdata* mri) {
  float* const fields[] = {&mri->TR, &mri->flip_angle, &mri->TE, &mri->TI, &mri->fov};
  for (float* field : fields)
    if (kiv_read_float(in, field) != 0) {
      err_clear_error();
      return;
    }
}

int read_trailer(std::FILE* in, kivMRIdata* mri, int verbose) {
  read_scan_parameters(in, mri);
  if (verbose)
    volume::print_scan_parameters(mri);
  if (kiv_read_vxm_tags(in, &mri->tags) != 0)
    return -1;
  if (verbose && mri->tags)
    err_report(ERR_INFO, "\t%d tags read\n", static_cast<kivVXMtagGroup*>(mri->tags)->ntags);
  return 0;
}

} // namespace

int kiv_vxm_read(std::FILE* in, int version, kivMRIdata* mri, const volume::Request& r) {
  if (read_header(in, version, mri, r.verbose) != 0 || check_layout(mri) != 0)
    return -1;
  if (r.extent == volume::Extent::Header)
    return 0;
  VxmFrames frames(in, mri, r.integers);
  if (volume::read_frames(mri, r, frames) != 0 || read_trailer(in, mri, r.verbose) != 0)
    return -1;
  return 0;
}
