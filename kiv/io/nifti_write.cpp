// NIfTI-1 volumes written in one pass: the header, then the voxels in
// pieces, through zlib's deflate with a gzip wrapper for a .nii.gz. The
// pieces are converted to little-endian order on their way out, so the
// caller's data stays as it is.
#include "kiv/io/nifti_write.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "base/byte_order.h"
#include "err/errors.h"
#include "kiv/io/nifti1_fields.h"

namespace {

using namespace nifti1;
static_assert(KIV_NIFTI_HEADER_SIZE == kHeaderSize);

constexpr unsigned char kUnitsMm = 2;

// The quaternion form must put every corner of the volume this close to
// where the sform puts it, as a fraction of the smallest voxel size.
constexpr double kQformTolerance = 1e-3;

// Voxel bytes handed to the stream (or to deflate) at a time.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// Fastest deflate: the volumes are mostly runs of zeros, which it packs as
// well as the slower levels do.
constexpr int kGzipLevel = 1;
constexpr int kGzipWindow = 15 + 16; // 32 KiB window, gzip wrapper

template <class T> void put(unsigned char* h, std::size_t at, T v) { le::store<T>(v, h + at); }

// The unit quaternion (a >= 0) of a rotation matrix, from its largest
// diagonal combination so that no division is by a small number.
std::array<double, 4> quaternion_of(const double r[3][3]) {
  const double trace = r[0][0] + r[1][1] + r[2][2];
  std::array<double, 4> q; // a, b, c, d
  if (trace > 0) {
    const double s = 2.0 * std::sqrt(1.0 + trace);
    q = {s / 4, (r[2][1] - r[1][2]) / s, (r[0][2] - r[2][0]) / s, (r[1][0] - r[0][1]) / s};
  } else if (r[0][0] >= r[1][1] && r[0][0] >= r[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]);
    q = {(r[2][1] - r[1][2]) / s, s / 4, (r[0][1] + r[1][0]) / s, (r[0][2] + r[2][0]) / s};
  } else if (r[1][1] >= r[2][2]) {
    const double s = 2.0 * std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]);
    q = {(r[0][2] - r[2][0]) / s, (r[0][1] + r[1][0]) / s, s / 4, (r[1][2] + r[2][1]) / s};
  } else {
    const double s = 2.0 * std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]);
    q = {(r[1][0] - r[0][1]) / s, (r[0][2] + r[2][0]) / s, (r[1][2] + r[2][1]) / s, s / 4};
  }
  const double sign = q[0] < 0 ? -1.0 : 1.0;
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (double& v : q)
    v *= sign / n;
  return q;
}

double det3(const double m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// A reader's rotation from the stored b, c, d: a = sqrt(max(0, 1 - b^2 -
// c^2 - d^2)) as most readers have it, or our own reader's, which takes a
// tiny a as 0 and renormalises b, c, d.
enum class Rebuild { Common, Own };

void rotation_as_read(const kivNiftiQform& q, Rebuild how, double r[3][3]) {
  const double b = q.quatern[0], c = q.quatern[1], d = q.quatern[2];
  if (how == Rebuild::Own) {
    nifti1::quaternion_rotation(b, c, d, r);
    return;
  }
  const double a = std::sqrt(std::max(0.0, 1.0 - (b * b + c * c + d * d)));
  const double m[3][3] = {
      {a * a + b * b - c * c - d * d, 2 * b * c - 2 * a * d, 2 * b * d + 2 * a * c},
      {2 * b * c + 2 * a * d, a * a + c * c - b * b - d * d, 2 * c * d - 2 * a * b},
      {2 * b * d - 2 * a * c, 2 * c * d + 2 * a * b, a * a + d * d - c * c - b * b}};
  std::memcpy(r, m, sizeof m);
}

// Largest distance, over the corners of the volume, between where the
// stored quaternion form, rebuilt as `how` says, and the affine put a voxel.
double corner_error(const double affine[3][4], const int dims[3], const kivNiftiQform& q,
                    Rebuild how) {
  double r[3][3];
  rotation_as_read(q, how, r);
  const double scale[3] = {q.pixdim[0], q.pixdim[1], q.qfac * q.pixdim[2]};
  double worst = 0.0;
  for (int corner = 0; corner < 8; ++corner) {
    double v[3];
    for (int c = 0; c < 3; ++c)
      v[c] = (corner >> c & 1) ? std::max(dims[c] - 1, 0) : 0;
    double d2 = 0.0;
    for (int i = 0; i < 3; ++i) {
      double qpos = q.qoffset[i], apos = affine[i][3];
      for (int c = 0; c < 3; ++c) {
        qpos += r[i][c] * scale[c] * v[c];
        apos += affine[i][c] * v[c];
      }
      d2 += (qpos - apos) * (qpos - apos);
    }
    worst = std::max(worst, std::sqrt(d2));
  }
  return worst;
}

// The worse of the two ways of reading it.
double corner_error(const double affine[3][4], const int dims[3], const kivNiftiQform& q) {
  return std::max(corner_error(affine, dims, q, Rebuild::Common),
                  corner_error(affine, dims, q, Rebuild::Own));
}

// Nearby floats for b, c and d, within this many steps of the nearest.
constexpr int kQuaternSteps = 2;

float float_steps(double v, int steps) {
  float f = static_cast<float>(v);
  for (; steps > 0; --steps)
    f = std::nextafter(f, std::numeric_limits<float>::infinity());
  for (; steps < 0; ++steps)
    f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

// The stored b, c, d nearest the rotation as read back. A reader recomputes
// a from them; when a is small that square root turns the rounding of b, c
// and d (about 6e-8 in 1 - b^2 - c^2 - d^2) into an error of 2e-4 in a, a
// tenth of a millimetre across a head. Among the floats next to each of
// them, the three whose rebuilt rotation lands nearest are kept.
void choose_quatern(const double affine[3][4], const int dims[3], const std::array<double, 4>& quat,
                    kivNiftiQform* q) {
  kivNiftiQform trial = *q;
  double best = std::numeric_limits<double>::infinity();
  for (int sb = -kQuaternSteps; sb <= kQuaternSteps; ++sb)
    for (int sc = -kQuaternSteps; sc <= kQuaternSteps; ++sc)
      for (int sd = -kQuaternSteps; sd <= kQuaternSteps; ++sd) {
        trial.quatern[0] = float_steps(quat[1], sb);
        trial.quatern[1] = float_steps(quat[2], sc);
        trial.quatern[2] = float_steps(quat[3], sd);
        const double e = corner_error(affine, dims, trial);
        // A tie goes to the nearest floats.
        if (e < best || (e == best && std::abs(sb) + std::abs(sc) + std::abs(sd) == 0)) {
          best = e;
          std::copy(trial.quatern, trial.quatern + 3, q->quatern);
        }
      }
}

// The quaternion form written, or a qform code of 0.
void put_qform(unsigned char* h, const kivNiftiVolume& v) {
  kivNiftiQform q;
  const bool ok = kiv_nifti_qform(v.affine, v.dims, &q) != 0;
  put<float>(h, kPixdimAt, q.qfac);
  for (int c = 0; c < 3; ++c)
    put<float>(h, kPixdimAt + 4 * static_cast<std::size_t>(c + 1), q.pixdim[c]);
  put<std::int16_t>(h, kQformCodeAt, static_cast<std::int16_t>(ok ? v.xform_code : 0));
  if (!ok)
    return;
  for (std::size_t c = 0; c < 3; ++c) {
    put<float>(h, kQuaternAt + 4 * c, q.quatern[c]);
    put<float>(h, kQoffsetAt + 4 * c, q.qoffset[c]);
  }
}

void put_descrip(unsigned char* h, const char* text) {
  if (!text)
    return;
  const std::size_t n = std::min(std::strlen(text), kDescripSize - 1);
  std::memcpy(h + kDescripAt, text, n);
}

// --- the stream -------------------------------------------------------------------
// Bytes to the file, plain or through deflate; the first failure is kept
// in the pending error and ends the writing.
class Sink {
public:
  Sink(std::FILE* out, const char* name, bool gzip) : out_(out), name_(name), gzip_(gzip) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() {
    if (started_)
      deflateEnd(&z_);
  }

  int start() {
    if (!gzip_)
      return 0;
    if (deflateInit2(&z_, kGzipLevel, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return zlib_failed();
    started_ = true;
    buf_.resize(kPieceBytes);
    return 0;
  }

  int put(const void* data, std::size_t n) {
    if (!gzip_)
      return std::fwrite(data, 1, n, out_) == n ? 0 : write_failed();
    z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z_.avail_in = static_cast<uInt>(n);
    return pump(Z_NO_FLUSH);
  }

  int finish() {
    if (gzip_ && pump(Z_FINISH) != 0)
      return -1;
    return std::fflush(out_) == 0 && !std::ferror(out_) ? 0 : write_failed();
  }

private:
  // Deflates what is waiting (all of it, and the trailer with Z_FINISH).
  int pump(int flush) {
    for (;;) {
      z_.next_out = buf_.data();
      z_.avail_out = static_cast<uInt>(buf_.size());
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR)
        return zlib_failed();
      const std::size_t made = buf_.size() - z_.avail_out;
      if (std::fwrite(buf_.data(), 1, made, out_) != made)
        return write_failed();
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0)
        return 0;
    }
  }

  int write_failed() {
    if (errno == 0)
      errno = EIO;
    err_set_file_error(name_);
    return -1;
  }

  int zlib_failed() {
    err_printf_set_error("Cannot compress %s (zlib: %s)", name_, z_.msg ? z_.msg : "no memory");
    return -1;
  }

  std::FILE* out_;
  const char* name_;
  bool gzip_;
  bool started_ = false;
  z_stream z_{};
  std::vector<Bytef> buf_;
};

// The voxels in little-endian order, a piece at a time.
template <class T> int put_voxels(Sink& sink, std::span<const T> v) {
  constexpr std::size_t per_piece = kPieceBytes / sizeof(T);
  std::vector<T> piece;
  for (std::size_t at = 0; at < v.size(); at += per_piece) {
    const std::span<const T> part = v.subspan(at, std::min(per_piece, v.size() - at));
    if constexpr (le::host_is_little) {
      if (sink.put(part.data(), part.size_bytes()) != 0)
        return -1;
    } else {
      piece.assign(part.begin(), part.end());
      le::to_host(std::span<T>(piece)); // its own inverse: host -> file
      if (sink.put(piece.data(), part.size_bytes()) != 0)
        return -1;
    }
  }
  return 0;
}

int put_data(Sink& sink, const kivNiftiVolume& v) {
  const std::size_t n = static_cast<std::size_t>(v.dims[0]) * static_cast<std::size_t>(v.dims[1]) *
                        static_cast<std::size_t>(v.dims[2]);
  switch (v.datatype) {
  case KIV_NIFTI_UINT8:
    return put_voxels(sink, std::span(static_cast<const std::uint8_t*>(v.data), n));
  case KIV_NIFTI_INT32:
    return put_voxels(sink, std::span(static_cast<const std::int32_t*>(v.data), n));
  default:
    return put_voxels(sink, std::span(static_cast<const float*>(v.data), n));
  }
}

} // namespace

int kiv_nifti_datatype_bytes(int datatype) {
  const bool written =
      datatype == KIV_NIFTI_UINT8 || datatype == KIV_NIFTI_INT32 || datatype == KIV_NIFTI_FLOAT32;
  return written ? datatype_info(datatype)->bytes : 0;
}

const char* kiv_nifti_datatype_name(int datatype) {
  const DatatypeInfo* d = datatype_info(datatype);
  return d ? d->name : "unknown";
}

int kiv_nifti_qform(const double affine[3][4], const int dims[3], kivNiftiQform* q) {
  *q = {};
  q->qfac = 1.0f;
  double r[3][3];
  for (int c = 0; c < 3; ++c) {
    const double len = std::hypot(affine[0][c], affine[1][c], affine[2][c]);
    q->pixdim[c] = static_cast<float>(len);
    if (!(len > 0.0) || !std::isfinite(len))
      return 0;
    for (int i = 0; i < 3; ++i)
      r[i][c] = affine[i][c] / len;
  }
  // A reflection is carried by qfac, which turns the third axis around.
  if (det3(r) < 0) {
    q->qfac = -1.0f;
    for (auto& row : r)
      row[2] = -row[2];
  }
  const std::array<double, 4> quat = quaternion_of(r);
  for (int c = 0; c < 3; ++c)
    q->qoffset[c] = static_cast<float>(affine[c][3]);
  choose_quatern(affine, dims, quat, q);
  const double smallest = std::min({q->pixdim[0], q->pixdim[1], q->pixdim[2]});
  return corner_error(affine, dims, *q) <= kQformTolerance * smallest ? 1 : 0;
}

void kiv_nifti_header(const kivNiftiVolume* v, unsigned char header[KIV_NIFTI_HEADER_SIZE]) {
  unsigned char* h = header;
  std::memset(h, 0, KIV_NIFTI_HEADER_SIZE);
  put<std::int32_t>(h, 0, KIV_NIFTI_HEADER_SIZE);
  h[kRegularAt] = 'r';
  const int dim[8] = {3, v->dims[0], v->dims[1], v->dims[2], 1, 1, 1, 1};
  for (std::size_t k = 0; k < 8; ++k)
    put<std::int16_t>(h, kDimAt + 2 * k, static_cast<std::int16_t>(dim[k]));
  put<std::int16_t>(h, kDatatypeAt, static_cast<std::int16_t>(v->datatype));
  put<std::int16_t>(h, kBitpixAt,
                    static_cast<std::int16_t>(8 * kiv_nifti_datatype_bytes(v->datatype)));
  put<float>(h, kVoxOffsetAt, static_cast<float>(KIV_NIFTI_VOX_OFFSET));
  h[kUnitsAt] = kUnitsMm;
  put_descrip(h, v->descrip);
  put_qform(h, *v);
  put<std::int16_t>(h, kSformCodeAt, static_cast<std::int16_t>(v->xform_code));
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 4; ++c)
      put<float>(h, kSrowAt + 16 * r + 4 * c, static_cast<float>(v->affine[r][c]));
  std::memcpy(h + kMagicAt, "n+1", 4);
}

int kiv_nifti_write(std::FILE* out, const char* name, const kivNiftiVolume* v, int gzip) {
  unsigned char head[KIV_NIFTI_VOX_OFFSET] = {}; // the header and 4 empty extension bytes
  kiv_nifti_header(v, head);
  Sink sink(out, name, gzip != 0);
  errno = 0;
  if (sink.start() != 0 || sink.put(head, sizeof head) != 0 || put_data(sink, *v) != 0)
    return -1;
  return sink.finish();
}
