// NIfTI-1 single-file volumes. The stream may be a gzip pipe, so nothing
// here seeks: the bytes before the voxels and the frames not wanted are read
// and dropped.
//
// Every size from the header is checked in 64-bit arithmetic against what
// the file can hold before anything is allocated for it.
#include "kiv/io/nifti_io.h"

#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/byte_order.h"
#include "err/errors.h"
#include "kiv/io/binio.h"
#include "kiv/io/decompress.h"
#include "kiv/io/nifti1_fields.h"
#include "kiv/misc.h"

namespace {

using namespace nifti1;

constexpr int kNifti2HeaderSize = 540;

// Bytes converted at a time.
constexpr std::size_t kChunkBytes = 1 << 16;

constexpr int kRefused = -1;

// What the reader does with each datatype (names and sizes from
// nifti1_fields.h).
struct Datatype {
  int code;
  const char* name;
  int bytes;       // per voxel in the file
  int record_type; // kRefused for the types this reader does not take
  bool exact;      // the record holds the file's values as they are
};

constexpr Datatype read_as(int code, int record_type, bool exact) {
  const DatatypeInfo* d = datatype_info(code);
  return {code, d->name, d->bytes, record_type, exact};
}

constexpr Datatype refused(int code) { return read_as(code, kRefused, false); }

constexpr std::array<Datatype, 17> kDatatypes = {{
    read_as(kUint8, VXM_TYPE_UCHAR, true),
    read_as(kInt16, VXM_TYPE_SHORT, true),
    read_as(kInt32, VXM_TYPE_INT, true),
    read_as(kFloat32, VXM_TYPE_FLOAT, true),
    read_as(kFloat64, VXM_TYPE_FLOAT, false),
    read_as(kInt8, VXM_TYPE_FLOAT, false),
    read_as(kUint16, VXM_TYPE_FLOAT, false),
    refused(1),
    refused(32),
    refused(128),
    refused(768),
    refused(1024),
    refused(1280),
    refused(1536),
    refused(1792),
    refused(2048),
    refused(2304),
}};
static_assert(std::size(kDatatypeInfo) == kDatatypes.size(), "a datatype without a decision");

// Out-of-range values become infinities rather than undefined conversions.
float to_float(double v) {
  if (v > FLT_MAX)
    return INFINITY;
  if (v < -FLT_MAX)
    return -INFINITY;
  return static_cast<float>(v);
}

int swapped(int v) { return static_cast<int>(be::byteswap(static_cast<std::uint32_t>(v))); }

const Datatype* find_datatype(int code) {
  for (const Datatype& t : kDatatypes)
    if (t.code == code)
      return &t;
  return nullptr;
}

// The header in the file's byte order.
class Header {
public:
  explicit Header(bool big) : big_(big) {}
  unsigned char* bytes() { return bytes_.data(); }
  bool big() const { return big_; }

  template <class T> T at(std::size_t offset) const {
    const unsigned char* p = bytes_.data() + offset;
    return big_ ? be::load<T>(p) : le::load<T>(p);
  }
  int i16(std::size_t offset) const { return at<std::int16_t>(offset); }
  float f32(std::size_t offset) const { return at<float>(offset); }
  int dim(int k) const { return i16(kDimAt + 2 * static_cast<std::size_t>(k)); }
  double pixdim(int k) const { return f32(kPixdimAt + 4 * static_cast<std::size_t>(k)); }
  const unsigned char* magic() const { return bytes_.data() + kMagicAt; }
  unsigned char units() const { return bytes_[kUnitsAt]; }

private:
  std::array<unsigned char, kHeaderSize> bytes_{};
  bool big_;
};

// What the header says, checked.
struct Layout {
  bool big = false;
  int dims[3] = {0, 0, 0};
  int nframes = 0;
  const Datatype* type = nullptr;
  long long offset = 0;
  bool scaled = false;
  double slope = 1.0, inter = 0.0;
  long long frame_file_bytes = 0;
  double a[3][4] = {};            // voxel indices -> world, mm
  const char* geometry = nullptr; // "sform", "qform" or "pixdim"
};

bool checked_mul(long long a, long long b, long long* out) {
  return !__builtin_mul_overflow(a, b, out);
}

// How many bytes the stream can deliver at most, counted from the start of
// the header (whose first `already_read` bytes are behind it): the length of
// a plain file or memory stream; as good as unbounded for decompressed data,
// whose frames are then read as they come.
long long capacity_of(std::FILE* in, int already_read) {
  const std::int64_t left = kiv_bytes_left(in);
  return left >= 0 ? left + already_read : LLONG_MAX;
}

int read_header(std::FILE* in, int first, const char* name, Header* h) {
  be::store<std::int32_t>(first, h->bytes());
  const std::size_t rest = kHeaderSize - 4;
  if (std::fread(h->bytes() + 4, 1, rest, in) != rest) {
    err_printf_set_error("The NIfTI-1 header of %s is cut short", name);
    return -1;
  }
  if (std::memcmp(h->magic(), "ni1", 4) == 0) {
    err_printf_set_error("%s is the header of a NIfTI-1 header/image pair; only single-file "
                         "volumes (magic n+1) can be read",
                         name);
    return -1;
  }
  if (std::memcmp(h->magic(), "n+1", 4) != 0) {
    err_printf_set_error("Bad NIfTI-1 magic in %s (expected n+1)", name);
    return -1;
  }
  return 0;
}

int check_dims(const Header& h, const char* name, Layout* l) {
  const int rank = h.dim(0);
  if (rank != 3 && rank != 4) {
    err_printf_set_error("Cannot read a NIfTI-1 volume of rank %d from %s (3 or 4 expected)", rank,
                         name);
    return -1;
  }
  for (int k = 0; k < 3; ++k)
    l->dims[k] = h.dim(k + 1);
  l->nframes = rank == 4 ? h.dim(4) : 1;
  if (l->dims[0] <= 0 || l->dims[1] <= 0 || l->dims[2] <= 0 || l->nframes <= 0) {
    err_printf_set_error("Bad NIfTI-1 dimensions in %s: %d x %d x %d, %d frames", name, l->dims[0],
                         l->dims[1], l->dims[2], l->nframes);
    return -1;
  }
  return 0;
}

int check_datatype(const Header& h, const char* name, Layout* l) {
  const int code = h.i16(kDatatypeAt);
  l->type = find_datatype(code);
  if (!l->type) {
    err_printf_set_error("Unknown NIfTI-1 datatype %d in %s", code, name);
    return -1;
  }
  if (l->type->record_type == kRefused) {
    err_printf_set_error("Cannot read NIfTI-1 data of type %s (%d) from %s", l->type->name, code,
                         name);
    return -1;
  }
  return 0;
}

// The data must start after the header, at a whole byte, inside the file.
int check_offset(const Header& h, const char* name, long long capacity, Layout* l) {
  const double offset = h.f32(kVoxOffsetAt);
  if (!std::isfinite(offset) || offset < kHeaderSize || offset != std::floor(offset)) {
    err_printf_set_error("Bad NIfTI-1 voxel data offset %g in %s", offset, name);
    return -1;
  }
  // Voxels follow the offset, so it lies before the end; this also keeps
  // the conversion below in range.
  if (!(offset < static_cast<double>(capacity))) {
    err_printf_set_error("The NIfTI-1 voxel data offset %.0f of %s is past the end of the file",
                         offset, name);
    return -1;
  }
  l->offset = static_cast<long long>(offset);
  return 0;
}

// A scaling that changes nothing keeps the file's own type.
void read_scaling(const Header& h, Layout* l) {
  const double slope = h.f32(kSlopeAt);
  if (slope == 0.0 || !std::isfinite(slope))
    return;
  double inter = h.f32(kInterAt);
  if (!std::isfinite(inter))
    inter = 0.0;
  if (slope == 1.0 && inter == 0.0)
    return;
  l->scaled = true;
  l->slope = slope;
  l->inter = inter;
}

double unit_to_mm(unsigned char units) {
  switch (units & 0x07) {
  case 1:
    return 1000.0; // metres
  case 3:
    return 0.001; // micrometres
  default:
    return 1.0; // millimetres, or unknown
  }
}

void sform_matrix(const Header& h, double a[3][4]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      a[r][c] = h.f32(kSrowAt + 16 * static_cast<std::size_t>(r) + 4 * static_cast<std::size_t>(c));
}

void qform_matrix(const Header& h, double a[3][4]) {
  double r[3][3];
  nifti1::quaternion_rotation(h.f32(kQuaternAt), h.f32(kQuaternAt + 4), h.f32(kQuaternAt + 8), r);
  const double qfac = h.pixdim(0) < 0.0 ? -1.0 : 1.0;
  const double scale[3] = {h.pixdim(1), h.pixdim(2), qfac * h.pixdim(3)};
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 3; ++c)
      a[i][c] = r[i][c] * scale[c];
    a[i][3] = h.f32(kQoffsetAt + 4 * static_cast<std::size_t>(i));
  }
}

void pixdim_matrix(const Header& h, double a[3][4]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      a[r][c] = r == c ? h.pixdim(r + 1) : 0.0;
}

void read_geometry(const Header& h, Layout* l) {
  if (h.i16(kSformCodeAt) > 0) {
    sform_matrix(h, l->a);
    l->geometry = "sform";
  } else if (h.i16(kQformCodeAt) > 0) {
    qform_matrix(h, l->a);
    l->geometry = "qform";
  } else {
    pixdim_matrix(h, l->a);
    l->geometry = "pixdim";
  }
  const double to_mm = unit_to_mm(h.units());
  for (auto& row : l->a)
    for (double& v : row)
      v *= to_mm;
}

// The frames must fit the record (one frame in an int of bytes) and the
// file; both are known before anything is allocated.
int check_sizes(const char* name, long long capacity, kivMRIdata* mri, Layout* l) {
  const int record_type = l->scaled ? VXM_TYPE_FLOAT : l->type->record_type;
  if (kiv_mri_frame_bytes(record_type, l->dims[0], l->dims[1], l->dims[2]) < 0)
    return -1;
  const long long nvox = static_cast<long long>(l->dims[0]) * l->dims[1] * l->dims[2];
  l->frame_file_bytes = nvox * l->type->bytes;
  long long data = 0, end = 0;
  if (!checked_mul(l->frame_file_bytes, l->nframes, &data) ||
      __builtin_add_overflow(data, l->offset, &end) || end > capacity) {
    err_printf_set_error("The voxel data of %s are shorter than its dimensions say", name);
    return -1;
  }
  mri->width = l->dims[0];
  mri->height = l->dims[1];
  mri->depth = l->dims[2];
  mri->nframes = l->nframes;
  mri->type = record_type;
  return 0;
}

// The record's fields, made so that a voxel's scanner RAS is what A says:
// the columns of A give the voxel sizes and the axes, and A applied to the
// centre of the grid gives c_ras.
int fill_geometry(const Layout& l, const char* name, kivMRIdata* mri) {
  float* const axes[3] = {mri->x_ras, mri->y_ras, mri->z_ras};
  float* const sizes[3] = {&mri->xsize, &mri->ysize, &mri->zsize};
  for (int c = 0; c < 3; ++c) {
    const double len = std::hypot(l.a[0][c], l.a[1][c], l.a[2][c]);
    *sizes[c] = std::isfinite(len) ? to_float(len) / kMmPerM : 0.0f;
    if (!std::isfinite(*sizes[c]) || !(*sizes[c] > 0.0f)) {
      err_printf_set_error("The %s of %s has a zero or non-finite column", l.geometry, name);
      return -1;
    }
    for (int r = 0; r < 3; ++r)
      axes[c][r] = static_cast<float>(l.a[r][c] / len);
  }
  const double half[3] = {l.dims[0] / 2.0, l.dims[1] / 2.0, l.dims[2] / 2.0};
  for (int r = 0; r < 3; ++r) {
    const double centre =
        l.a[r][3] + l.a[r][0] * half[0] + l.a[r][1] * half[1] + l.a[r][2] * half[2];
    mri->c_ras[r] = to_float(centre) / kMmPerM;
    if (!std::isfinite(mri->c_ras[r])) {
      err_printf_set_error("The %s of %s has a non-finite origin", l.geometry, name);
      return -1;
    }
  }
  mri->ras_good = 1;
  return 0;
}

void print_header(const kivMRIdata* mri, const Layout& l) {
  err_report(ERR_INFO, "\tformat = NIfTI-1 (%s-endian)\n", l.big ? "big" : "little");
  err_report(ERR_INFO, "\tsize = %d x %d x %d\n", mri->width, mri->height, mri->depth);
  err_report(ERR_INFO, "\tnframes = %d\n", mri->nframes);
  err_report(ERR_INFO, "\ttype = %d\n", mri->type);
  err_report(ERR_INFO, "\tdof  = %d\n", mri->dof);
  err_report(ERR_INFO, "\tRAS good = %d\n", mri->ras_good);
  err_report(ERR_INFO, "\tgeometry from the %s\n", l.geometry);
  volume::print_geometry(mri);
}

// `whole`: the data will be read, so the file must hold them; a read of
// the header alone does not look at the file's length.
int parse(std::FILE* in, int first, bool whole, kivMRIdata* mri, Layout* l) {
  const char* name = mri->filename;
  const long long capacity = whole ? capacity_of(in, sizeof first) : LLONG_MAX;
  // `first` was read big-endian: 348 as it stands means a big-endian file.
  if (first != kHeaderSize && first != swapped(kHeaderSize)) {
    err_printf_set_error("%s is a NIfTI-2 file; only NIfTI-1 volumes can be read", name);
    return -1;
  }
  Header h(first == kHeaderSize);
  l->big = h.big();
  if (read_header(in, first, name, &h) != 0 || check_dims(h, name, l) != 0 ||
      check_datatype(h, name, l) != 0 || check_offset(h, name, capacity, l) != 0)
    return -1;
  read_scaling(h, l);
  read_geometry(h, l);
  return check_sizes(name, capacity, mri, l) != 0 || fill_geometry(*l, name, mri) != 0 ? -1 : 0;
}

template <class T> void to_host(bool big, void* data, std::size_t count) {
  const std::span<T> v(static_cast<T*>(data), count);
  if (big)
    be::to_host(v);
  else
    le::to_host(v);
}

// The file's type is the record's: one bulk read, then the byte order.
int read_as_is(std::FILE* in, const Layout& l, unsigned char* dst, std::int64_t nbytes) {
  const auto n = static_cast<std::size_t>(nbytes);
  if (kiv_read_stream_bytes(in, dst, n) != n)
    return -1;
  const std::size_t count = n / static_cast<std::size_t>(l.type->bytes);
  if (l.type->bytes == 2)
    to_host<std::int16_t>(l.big, dst, count);
  else if (l.type->bytes == 4)
    to_host<std::int32_t>(l.big, dst, count);
  return 0;
}

template <class T> double value_at(const unsigned char* p, bool big) {
  return static_cast<double>(big ? be::load<T>(p) : le::load<T>(p));
}

double stored_value(const Datatype& t, const unsigned char* p, bool big) {
  switch (t.code) {
  case kUint8:
    return *p;
  case kInt16:
    return value_at<std::int16_t>(p, big);
  case kInt32:
    return value_at<std::int32_t>(p, big);
  case kFloat32:
    return value_at<float>(p, big);
  case kFloat64:
    return value_at<double>(p, big);
  case kInt8:
    return static_cast<std::int8_t>(*p);
  default:
    return value_at<std::uint16_t>(p, big);
  }
}

// Everything else becomes float, chunk by chunk, scaled on the way.
int read_converted(std::FILE* in, const Layout& l, unsigned char* dst, std::int64_t nbytes) {
  const auto width = static_cast<std::size_t>(l.type->bytes);
  const std::size_t per_chunk = kChunkBytes / width;
  std::vector<unsigned char> buf(per_chunk * width);
  auto* out = reinterpret_cast<float*>(dst);
  std::size_t left = static_cast<std::size_t>(nbytes) / sizeof(float);
  while (left > 0) {
    const std::size_t n = left < per_chunk ? left : per_chunk;
    if (kiv_read_stream_bytes(in, buf.data(), n * width) != n * width)
      return -1;
    for (std::size_t k = 0; k < n; ++k) {
      const double v = stored_value(*l.type, buf.data() + k * width, l.big);
      *out++ = to_float(l.scaled ? l.slope * v + l.inter : v);
    }
    left -= n;
  }
  return 0;
}

void set_short_data_error(const char* name) {
  err_printf_set_error("The voxel data of %s are shorter than its dimensions say", name);
}

// The frames as the file stores them, delivered in the record's type. A
// plain file's length was checked against the header; decompressed data
// are read as they come.
class NiftiFrames final : public volume::FrameSource {
public:
  NiftiFrames(std::FILE* in, const Layout& l, const char* name) : in_(in), l_(l), name_(name) {}

  int skip(int count) override {
    for (int k = 0; k < count; ++k)
      if (kiv_drop_bytes(in_, l_.frame_file_bytes) != l_.frame_file_bytes) {
        set_short_data_error(name_);
        return -1;
      }
    return 0;
  }

  int start_frame() override { return 0; }

  // Decompressed data are read as they come unless the compressed file is
  // long enough to hold the frame.
  bool read_in_pieces() const override {
    return kiv_bytes_left(in_) < 0 && kiv_read_stream_bound(in_) < l_.frame_file_bytes;
  }

  int read(unsigned char* dst, std::int64_t n) override {
    const bool as_is = l_.type->exact && !l_.scaled;
    if ((as_is ? read_as_is(in_, l_, dst, n) : read_converted(in_, l_, dst, n)) == 0)
      return 0;
    set_short_data_error(name_);
    return -1;
  }

private:
  std::FILE* in_;
  const Layout& l_;
  const char* name_;
};

} // namespace

bool kiv_is_nifti(int first) {
  for (int size : {kHeaderSize, kNifti2HeaderSize})
    if (first == size || first == swapped(size))
      return true;
  return false;
}

int kiv_nifti_read(std::FILE* in, int first, kivMRIdata* mri, const volume::Request& r,
                   int* orientation_unknown) {
  Layout l;
  if (parse(in, first, r.extent != volume::Extent::Header, mri, &l) != 0)
    return -1;
  if (r.verbose)
    print_header(mri, l);
  *orientation_unknown = std::strcmp(l.geometry, "pixdim") == 0;
  if (r.extent == volume::Extent::Header)
    return 0;
  const long long to_data = l.offset - kHeaderSize;
  if (kiv_drop_bytes(in, to_data) != to_data) {
    err_printf_set_error("The NIfTI-1 voxel data offset %lld of %s is past the end of the file",
                         l.offset, mri->filename);
    return -1;
  }
  NiftiFrames frames(in, l, mri->filename);
  if (volume::read_frames(mri, r, frames) != 0)
    return -1;
  // A NIfTI file has no scan parameters in the .vxm sense: they stay 0.
  if (r.verbose)
    volume::print_scan_parameters(mri);
  return 0;
}

void kiv_nifti_warn_orientation_unknown(const char* filename) {
  err_report(ERR_WARNING,
             "Warning : %s has neither an sform nor a qform; its orientation is unknown and "
             "only its voxel sizes are used\n",
             filename);
}
