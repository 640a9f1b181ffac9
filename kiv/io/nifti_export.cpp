// Volume source spaces as NIfTI-1 images. At the grid, voxel (i, j, k) is
// grid point i + nx (j + ny k), which is also NIfTI's voxel order, so the
// values are the points' in order and the affine is the grid's own
// transformation. At the MRI, the voxels are the interpolator's rows.
#include "kiv/io/nifti_export.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/owned.h"
#include "base/version.h"
#include "err/errors.h"
#include "kiv/io/interpolator_rows.h"
#include "kiv/io/output_file.h"
#include "kiv/misc.h"
#include "kiv/space/source_space_file.h"
#include "kiv/words.h"

struct kivNiftiImage {
  kivNiftiVolume volume{};
  // One of the three holds the voxels. Every voxel is written before it is
  // read, so none is cleared first: at the MRI they are tens of megabytes.
  std::unique_ptr<std::uint8_t[]> u8;
  std::unique_ptr<std::int32_t[]> i32;
  std::unique_ptr<float[]> f32;
  std::string descrip;
  double surface_affine[3][4]; // voxel -> surface RAS, mm: what every frame starts from
};

namespace {

using Image = Owned<kivNiftiImage, kiv_free_nifti_image>;
using Output = Owned<kivOutputFile, kiv_output_close>;

constexpr double kMmPerMetre = 1000.0;

// --- where the voxels are ----------------------------------------------------------
struct Lattice {
  int dims[3];
  const veskCoordTrans* voxel_t; // voxel indices -> MRI surface RAS
  bool centred;                  // an MRI's: its centre is the origin of surface RAS
};

// The interpolator's m x n rows, a block at a time: next() gives 1 with a
// block, 0 after the last, -1 with the pending error.
struct RowSource {
  int m = 0, n = 0;
  std::function<int(kivRowBlock*)> next;
};

// Rows read from the file this many at a time: a few megabytes.
constexpr int kBlockRows = 1 << 16;

bool ends_with(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() > n && s.compare(s.size() - n, n, tail) == 0;
}

// The shift of a voxel transformation in mm. The volume readers put the
// centre of an MRI, voxel dims / 2, at the origin of surface RAS, and store
// the shift that follows, -rot dims / 2, rounded to single precision; when
// the stored shift is that, the product is taken exactly, which keeps its
// rounding out of the affine: a NIfTI T1 comes back with its own affine.
void shift_of(const Lattice& l, double shift[3]) {
  const veskCoordTrans& t = *l.voxel_t;
  for (int i = 0; i < 3; ++i) {
    double exact = 0.0, size = 0.0;
    for (int c = 0; c < 3; ++c) {
      const double term = -static_cast<double>(t.rot[i][c]) * (l.dims[c] / 2.0);
      exact += term;
      size += std::fabs(term);
    }
    const bool rounded_centre = l.centred && std::fabs(t.move[i] - exact) <= 1e-6 * size;
    shift[i] = (rounded_centre ? exact : static_cast<double>(t.move[i])) * kMmPerMetre;
  }
}

void surface_affine(const Lattice& l, double a[3][4]) {
  double shift[3];
  shift_of(l, shift);
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 3; ++c)
      a[i][c] = static_cast<double>(l.voxel_t->rot[i][c]) * kMmPerMetre;
    a[i][3] = shift[i];
  }
}

// The surface RAS affine `a` carried on by `t` (from surface RAS, metres).
void carried(const veskCoordTrans& t, const double a[3][4], double out[3][4]) {
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 4; ++c) {
      double sum = c == 3 ? static_cast<double>(t.move[i]) * kMmPerMetre : 0.0;
      for (int k = 0; k < 3; ++k)
        sum += static_cast<double>(t.rot[i][k]) * a[k][c];
      out[i][c] = sum;
    }
}

// Voxel -> surface RAS, then on to scanner RAS when the source space knows
// how: the frame in which the MRI was acquired and in which viewers show it.
void world_affine(const Lattice& l, const veskCoordTrans* to_scanner, double affine[3][4],
                  int* xform_code) {
  double a[3][4];
  surface_affine(l, a);
  if (!to_scanner) {
    std::memcpy(affine, a, sizeof a);
    *xform_code = KIV_NIFTI_XFORM_ALIGNED_ANAT;
    return;
  }
  carried(*to_scanner, a, affine);
  *xform_code = KIV_NIFTI_XFORM_SCANNER_ANAT;
}

int check_frame(const kivSourceSpace& s, int frame, const char* what) {
  if (frame != KIV_NIFTI_FRAME_MNI || s.MRI_RAS_MNI_tal_t)
    return 0;
  err_printf_set_error("The %s has no MNI transformation: --frame mni needs a source space made "
                       "with --mni-xfm",
                       what);
  return -1;
}

// The subject's frame as world_affine chooses it, or MNI space. The frame
// is checked first (check_frame).
void set_world(kivNiftiImage* im, const kivSourceSpace& s, int frame) {
  kivNiftiVolume& v = im->volume;
  if (frame == KIV_NIFTI_FRAME_MNI) {
    carried(*s.MRI_RAS_MNI_tal_t, im->surface_affine, v.affine);
    v.xform_code = KIV_NIFTI_XFORM_MNI_152;
  } else if (s.MRI_surf_RAS_RAS_t) {
    carried(*s.MRI_surf_RAS_RAS_t, im->surface_affine, v.affine);
    v.xform_code = KIV_NIFTI_XFORM_SCANNER_ANAT;
  } else {
    std::memcpy(v.affine, im->surface_affine, sizeof v.affine);
    v.xform_code = KIV_NIFTI_XFORM_ALIGNED_ANAT;
  }
}

int check_dims(const int dims[3], const char* lattice, const char* what) {
  for (int c = 0; c < 3; ++c)
    if (dims[c] < 1 || dims[c] > KIV_NIFTI_MAX_DIM) {
      err_printf_set_error("The %s of %s is %d x %d x %d: a NIfTI-1 image holds 1 to %d voxels "
                           "along each axis",
                           lattice, what, dims[0], dims[1], dims[2], KIV_NIFTI_MAX_DIM);
      return -1;
    }
  return 0;
}

long long voxel_count(const int dims[3]) {
  return static_cast<long long>(dims[0]) * dims[1] * dims[2];
}

int grid_lattice(const kivSourceSpace& s, const char* what, Lattice* l) {
  if (!s.voxel_surf_RAS_t || voxel_count(s.vol_dims) != s.np) {
    err_printf_set_error("The volume %s has no grid: it holds its points in use only (make it "
                         "with --all or --mri to keep the whole grid)",
                         what);
    return -1;
  }
  std::memcpy(l->dims, s.vol_dims, sizeof l->dims);
  l->voxel_t = s.voxel_surf_RAS_t;
  l->centred = false;
  return check_dims(l->dims, "grid", what);
}

int no_interpolator(const char* what) {
  err_printf_set_error("The %s has no interpolator to an MRI volume: --at mri needs a source "
                       "space made with --mri",
                       what);
  return -1;
}

// The rows and columns of the interpolator must be the MRI's voxels and
// the grid's points.
int mri_lattice(const kivSourceSpace& s, const RowSource& rows, const char* what, Lattice* l) {
  if (!s.MRI_voxel_surf_RAS_t || voxel_count(s.MRI_vol_dims) <= 0 ||
      rows.m != voxel_count(s.MRI_vol_dims) || rows.n != s.np) {
    err_printf_set_error("The MRI interpolator of the %s does not come with the MRI's "
                         "dimensions and voxel transformation",
                         what);
    return -1;
  }
  std::memcpy(l->dims, s.MRI_vol_dims, sizeof l->dims);
  l->voxel_t = s.MRI_voxel_surf_RAS_t;
  l->centred = true;
  return check_dims(l->dims, "MRI", what);
}

// --- what the voxels hold -----------------------------------------------------------
bool in_use(const kivSourceSpace& s, int k) { return !s.inuse || s.inuse[k] != 0; }

int count_in_use(const kivSourceSpace& s) {
  int n = 0;
  for (int k = 0; k < s.np; ++k)
    n += in_use(s, k) ? 1 : 0;
  return n;
}

// One value per point into out (np of them): the given ones in order at
// the points in use.
void point_values(const kivSourceSpace& s, const float* given, float empty, float* out) {
  int next = 0;
  for (int k = 0; k < s.np; ++k)
    out[k] = !in_use(s, k) ? empty : given ? given[next++] : 1.0f;
}

void grid_values(const kivSourceSpace& s, int values, const float* given, float empty,
                 kivNiftiImage* im) {
  const auto np = static_cast<std::size_t>(s.np);
  if (values == KIV_NIFTI_VALUES_INUSE) {
    im->u8 = std::make_unique_for_overwrite<std::uint8_t[]>(np);
    for (int k = 0; k < s.np; ++k)
      im->u8[static_cast<std::size_t>(k)] = in_use(s, k) ? 1 : 0;
  } else if (values == KIV_NIFTI_VALUES_INDEX) {
    im->i32 = std::make_unique_for_overwrite<std::int32_t[]>(np);
    for (int k = 0; k < s.np; ++k)
      im->i32[static_cast<std::size_t>(k)] = in_use(s, k) ? k : -1;
  } else {
    im->f32 = std::make_unique_for_overwrite<float[]>(np);
    point_values(s, given, empty, im->f32.get());
  }
}

// The block's rows applied to v; `empty_row` for a row without entries (a
// voxel outside the grid, or whose cell has no point in use).
void interpolate(const kivRowBlock& b, std::span<const float> v, float empty_row, float* out) {
  const int base = b.ptrs[0];
  for (int r = 0; r < b.count; ++r) {
    const int begin = b.ptrs[r] - base, end = b.ptrs[r + 1] - base;
    if (begin == end) {
      out[b.first + r] = empty_row;
      continue;
    }
    double sum = 0.0;
    for (int j = begin; j < end; ++j)
      sum += static_cast<double>(b.data[j]) * v[static_cast<std::size_t>(b.inds[j])];
    out[b.first + r] = static_cast<float>(sum);
  }
}

// Each voxel gets the number of the point with the largest weight (the
// first of equal ones), or -1 when that point is not in use or the row is
// empty: the grid's index image sampled at its nearest point.
void nearest_points(const kivRowBlock& b, const kivSourceSpace& s, int* out) {
  const int base = b.ptrs[0];
  for (int r = 0; r < b.count; ++r) {
    int best = -1;
    float weight = -std::numeric_limits<float>::infinity();
    for (int j = b.ptrs[r] - base; j < b.ptrs[r + 1] - base; ++j)
      if (b.data[j] > weight) {
        weight = b.data[j];
        best = b.inds[j];
      }
    out[b.first + r] = best >= 0 && in_use(s, best) ? best : -1;
  }
}

int mri_values(const kivSourceSpace& s, int values, const float* given, float empty,
               const RowSource& rows, kivNiftiImage* im) {
  const auto m = static_cast<std::size_t>(rows.m);
  // In-use flags as 1 and 0 interpolate to the fraction of in-use points
  // around the voxel; given values to their trilinear interpolation.
  std::vector<float> v;
  if (values == KIV_NIFTI_VALUES_INDEX) {
    im->i32 = std::make_unique_for_overwrite<std::int32_t[]>(m);
  } else {
    v.resize(static_cast<std::size_t>(s.np));
    point_values(s, given, given ? empty : 0.0f, v.data());
    im->f32 = std::make_unique_for_overwrite<float[]>(m);
  }
  kivRowBlock b;
  int rc;
  while ((rc = rows.next(&b)) == 1) {
    if (values == KIV_NIFTI_VALUES_INDEX)
      nearest_points(b, s, im->i32.get());
    else
      interpolate(b, v, given ? empty : 0.0f, im->f32.get());
  }
  return rc;
}

void fill_volume(const Lattice& l, const kivSourceSpace& s, kivNiftiImage* im) {
  kivNiftiVolume& v = im->volume;
  std::memcpy(v.dims, l.dims, sizeof v.dims);
  if (im->u8) {
    v.datatype = KIV_NIFTI_UINT8;
    v.data = im->u8.get();
  } else if (im->i32) {
    v.datatype = KIV_NIFTI_INT32;
    v.data = im->i32.get();
  } else {
    v.datatype = KIV_NIFTI_FLOAT32;
    v.data = im->f32.get();
  }
  surface_affine(l, im->surface_affine);
  set_world(im, s, KIV_NIFTI_FRAME_NATIVE);
  v.descrip = im->descrip.c_str();
}

int check_space(const kivSourceSpace& s, const char* what) {
  if (s.type == VESKV_SPACE_DISCRETE) {
    err_printf_set_error("The %s is a discrete source space: it has no grid to write as a "
                         "volume",
                         what);
    return -1;
  }
  if (s.type != VESKV_SPACE_VOLUME) {
    err_printf_set_error("The %s is not a volume source space", what);
    return -1;
  }
  return 0;
}

// `more`: the value file went on past the `ngiven` values read from it.
int check_given(const kivSourceSpace& s, int values, int ngiven, int more, const char* what) {
  if (values != KIV_NIFTI_VALUES_GIVEN)
    return 0;
  const int nuse = count_in_use(s);
  if (more) {
    err_printf_set_error("More than %d values were given, but the %s has %d points in use", ngiven,
                         what, nuse);
    return -1;
  }
  if (ngiven != nuse) {
    err_printf_set_error("%d values were given, but the %s has %d points in use", ngiven, what,
                         nuse);
    return -1;
  }
  return 0;
}

// --- the file ------------------------------------------------------------------------
// The source space asked for, and its number (from 1) in *number.
const kivSourceSpace* pick_space(const kivSourceSpaceList& l, const char* name, int space,
                                 int* number) {
  if (space > 0) {
    if (space > l.n) {
      err_printf_set_error("%s holds %d source space%s; there is no source space %d", name, l.n,
                           l.n == 1 ? "" : "s", space);
      return nullptr;
    }
    *number = space;
    return l.spaces[space - 1];
  }
  for (int k = 0; k < l.n; ++k)
    if (l.spaces[k]->type == VESKV_SPACE_VOLUME) {
      *number = k + 1;
      return l.spaces[k];
    }
  if (l.n > 0 && l.spaces[0]->type == VESKV_SPACE_DISCRETE)
    err_printf_set_error("%s holds no volume source space, only discrete ones: they have no "
                         "grid to write as a volume",
                         name);
  else
    err_printf_set_error("%s holds no volume source space", name);
  return nullptr;
}

struct Given {
  Malloced<float> values;
  int n = 0;
  int more = 0; // the file went on past them
};

// The given values of source space `s`, read once it is known how many its
// points take: one more than that is enough to refuse a file that holds too
// many, however long it is.
int read_given(const kivNiftiExport& e, const kivSourceSpace& s, Given* g) {
  if (e.values != KIV_NIFTI_VALUES_GIVEN)
    return 0;
  float* values = nullptr;
  const int rc =
      kiv_read_value_file_at_most(e.valuesname, count_in_use(s) + 1, &values, &g->n, &g->more);
  g->values.reset(values);
  return rc;
}

std::string descrip_of(const kivNiftiExport& e, int number) {
  const char* what = e.values == KIV_NIFTI_VALUES_INUSE   ? "inuse"
                     : e.values == KIV_NIFTI_VALUES_INDEX ? "index"
                                                          : base_name(e.valuesname);
  return std::string(base_name(e.srcname)) + " source space " + std::to_string(number) + ", " +
         what + " at " + (e.at == KIV_NIFTI_AT_MRI ? "mri" : "grid");
}

int write_image(kivOutputFile* out, const kivNiftiVolume& v, int gzip) {
  if (kiv_nifti_write(kiv_output_stream(out), kiv_output_name(out), &v, gzip) != 0)
    return -1;
  return kiv_output_commit(out);
}

// What an image is made of besides the source space and its interpolator.
struct Request {
  int at;
  int values;
  const float* given;
  int ngiven;
  float empty; // given values: of points out of use and of voxels without one in use
  const char* what;
  const char* descrip;
  int more_given = 0; // the value file went on past the ngiven values
};

// The image of a volume source space (checked by the caller); `rows` is
// the interpolator at the MRI.
kivNiftiImage* make_image(const kivSourceSpace& s, const Request& q, const RowSource* rows) {
  Lattice l{};
  if ((q.at == KIV_NIFTI_AT_MRI ? mri_lattice(s, *rows, q.what, &l)
                                : grid_lattice(s, q.what, &l)) != 0 ||
      check_given(s, q.values, q.ngiven, q.more_given, q.what) != 0)
    return nullptr;
  Image im{new kivNiftiImage};
  im->descrip = q.descrip ? q.descrip : "";
  const float empty = q.empty;
  const float* given = q.values == KIV_NIFTI_VALUES_GIVEN ? q.given : nullptr;
  if (q.at == KIV_NIFTI_AT_MRI) {
    if (mri_values(s, q.values, given, empty, *rows, im.get()) != 0)
      return nullptr;
  } else {
    grid_values(s, q.values, given, empty, im.get());
  }
  fill_volume(l, s, im.get());
  return im.release();
}

float empty_of(int empty_nan) { return empty_nan ? std::numeric_limits<float>::quiet_NaN() : 0.0f; }

// At the MRI the interpolator is read from the file a block of rows at a
// time as it is applied, never held whole.
kivNiftiImage* make_from_file(const kivNiftiExport& e, const kivSourceSpace& s, int number,
                              const Given& given) {
  const std::string what = "source space " + std::to_string(number) + " of " + e.srcname;
  const std::string descrip = descrip_of(e, number);
  const Request q{e.at,         e.values,        given.values.get(), given.n, empty_of(e.empty_nan),
                  what.c_str(), descrip.c_str(), given.more};
  if (check_space(s, q.what) != 0 || check_frame(s, e.frame, q.what) != 0)
    return nullptr;
  if (e.at != KIV_NIFTI_AT_MRI)
    return make_image(s, q, nullptr);
  int missing = 0;
  const Owned<kivInterpolatorRows, kiv_close_interpolator_rows> file_rows{
      kiv_open_interpolator_rows(e.srcname, number, &missing)};
  if (!file_rows) {
    if (missing)
      no_interpolator(q.what);
    return nullptr;
  }
  RowSource rows;
  rows.m = kiv_interpolator_rows_m(file_rows.get());
  rows.n = kiv_interpolator_rows_n(file_rows.get());
  rows.next = [&](kivRowBlock* b) {
    return kiv_read_interpolator_rows(file_rows.get(), kBlockRows, b);
  };
  return make_image(s, q, &rows);
}

// The source space first: it tells how many values to read.
kivNiftiImage* read_and_make(const kivNiftiExport& e) {
  kivSourceSpaceList list;
  if (kiv_read_source_spaces_part(e.srcname, &list.spaces, &list.n, KIV_READ_SKIP_INTERPOLATOR) !=
      0)
    return nullptr;
  int number = 0;
  const kivSourceSpace* s = pick_space(list, e.srcname, e.space, &number);
  if (!s)
    return nullptr;
  Given given;
  if (read_given(e, *s, &given) != 0)
    return nullptr;
  Image im{make_from_file(e, *s, number, given)};
  if (im)
    set_world(im.get(), *s, e.frame);
  return im.release();
}

// --- the values file ----------------------------------------------------------------
// Longest word taken for a number: far beyond any number a program writes,
// and a bound on what one word can cost.
constexpr std::size_t kMaxWord = 4096;

// Every decimal beyond a float's range is refused alike, whether its double
// is finite (1e39) or has overflowed too (1e999); the words inf and nan are
// numbers.
int parse_value(const std::string& word, const char* name, long long count, float* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(word.c_str(), &end);
  if (word.empty() || word.size() > kMaxWord || end != word.c_str() + word.size()) {
    err_printf_set_error("Value %lld of %s is not a number : %s", count, name,
                         word.size() > kMaxWord ? (word.substr(0, 64) + "...").c_str()
                                                : word.c_str());
    return -1;
  }
  const bool overflowed = std::isinf(v) && errno == ERANGE;
  if (overflowed || (std::isfinite(v) && std::fabs(v) > FLT_MAX)) {
    err_printf_set_error("Value %lld of %s does not fit a 32-bit float : %s", count, name,
                         word.c_str());
    return -1;
  }
  *out = static_cast<float>(v);
  return 0;
}

// A word starting with # or % begins a comment to the end of its line.
// Only the word being read is held, and no more of it than a number can be.
constexpr kivWordRules kValueWords{" \t\n\r\f\v", false, kMaxWord};

} // namespace

bool kiv_nifti_name_ok(const char* name, int* gzip) {
  const std::string n = name ? name : "";
  const bool gz = ends_with(n, ".nii.gz");
  if (gzip)
    *gzip = gz ? 1 : 0;
  return gz || ends_with(n, ".nii");
}

int kiv_read_value_file_at_most(const char* name, int keep, float** values_out, int* n, int* more) {
  *values_out = nullptr;
  *n = 0;
  *more = 0;
  OwnedFile f{std::fopen(name, "rb")};
  if (!f) {
    err_set_file_error(name);
    return -1;
  }
  kivWords words(f.get(), kValueWords);
  std::vector<float> values;
  std::string word;
  int rc = 0;
  while ((rc = words.next(&word)) > 0) {
    // Past `keep`, one more word is enough to know that there are too many.
    if (static_cast<int>(values.size()) >= keep) {
      *more = 1;
      break;
    }
    float v;
    if (parse_value(word, name, static_cast<long long>(values.size()) + 1, &v) != 0)
      return -1;
    values.push_back(v);
  }
  if (rc < 0) {
    err_set_file_error(name);
    return -1;
  }
  if (values.empty())
    return 0;
  Malloced<float> out{static_cast<float*>(std::malloc(values.size() * sizeof(float)))};
  if (!out) {
    err_printf_set_memory_error("Cannot allocate the %zu values of %s", values.size(), name);
    return -1;
  }
  std::memcpy(out.get(), values.data(), values.size() * sizeof(float));
  *n = static_cast<int>(values.size());
  *values_out = out.release();
  return 0;
}

int kiv_read_value_file(const char* name, float** values_out, int* n) {
  int more = 0;
  if (kiv_read_value_file_at_most(name, std::numeric_limits<int>::max(), values_out, n, &more) != 0)
    return -1;
  if (more) {
    std::free(*values_out);
    *values_out = nullptr;
    *n = 0;
    err_printf_set_error("%s holds too many values", name);
    return -1;
  }
  return 0;
}

kivNiftiImage* kiv_source_space_nifti_image(const kivSourceSpace* s, int at, int values,
                                            const float* given, int ngiven, int empty_nan,
                                            const char* what, const char* descrip) {
  return kiv_source_space_nifti_image_empty(s, at, values, given, ngiven, empty_of(empty_nan), what,
                                            descrip);
}

kivNiftiImage* kiv_source_space_nifti_image_empty(const kivSourceSpace* s, int at, int values,
                                                  const float* given, int ngiven, float empty,
                                                  const char* what, const char* descrip) {
  const Request q{at, values, given, ngiven, empty, what, descrip};
  if (check_space(*s, what) != 0)
    return nullptr;
  if (at != KIV_NIFTI_AT_MRI)
    return make_image(*s, q, nullptr);
  if (!s->interpolator) {
    no_interpolator(what);
    return nullptr;
  }
  // The matrix in memory is one block of all its rows.
  const kivSparseMatrix& m = *s->interpolator;
  RowSource rows;
  rows.m = m.coding == VESKT_CODING_RCS ? m.m : -1;
  rows.n = m.n;
  bool given_out = false;
  rows.next = [&](kivRowBlock* b) {
    if (given_out)
      return 0;
    *b = {0, m.m, m.ptrs, m.data, m.inds};
    given_out = true;
    return 1;
  };
  return make_image(*s, q, &rows);
}

int kiv_nifti_image_to_frame(kivNiftiImage* image, const kivSourceSpace* s, int frame,
                             const char* what) {
  if (check_frame(*s, frame, what) != 0)
    return -1;
  set_world(image, *s, frame);
  return 0;
}

const kivNiftiVolume* kiv_nifti_image_volume(const kivNiftiImage* image) { return &image->volume; }

void kiv_free_nifti_image(kivNiftiImage* image) { delete image; }

void kiv_nifti_world_affine(const int dims[3], const veskCoordTrans* voxel_t, int centred,
                            const veskCoordTrans* to_scanner, double affine[3][4],
                            int* xform_code) {
  Lattice l{};
  std::memcpy(l.dims, dims, sizeof l.dims);
  l.voxel_t = voxel_t;
  l.centred = centred != 0;
  world_affine(l, to_scanner, affine, xform_code);
}

namespace {

// The one way an image reaches its file, from a source-space file or from a
// record: a bad name or a target that cannot be written is refused before
// the image is made, and the file appears whole or not at all.
int write_made(const char* outname, const std::function<kivNiftiImage*()>& make,
               kivNiftiExportResult* result) {
  int gzip = 0;
  if (!kiv_nifti_name_ok(outname, &gzip)) {
    err_printf_set_error("The output name should end with .nii or .nii.gz : %s", outname);
    return -1;
  }
  // Before any reading: a target that cannot be written fails at once.
  const Output out{kiv_output_open(outname)};
  if (!out)
    return -1;
  const Image im{make()};
  if (!im || write_image(out.get(), im->volume, gzip) != 0)
    return -1;
  if (result) {
    std::memcpy(result->dims, im->volume.dims, sizeof result->dims);
    result->datatype = im->volume.datatype;
    result->xform_code = im->volume.xform_code;
  }
  return 0;
}

} // namespace

int kiv_source_space_to_nifti(const kivNiftiExport* e, kivNiftiExportResult* result) {
  return write_made(
      e->outname, [e] { return read_and_make(*e); }, result);
}

int kiv_write_source_space_nifti(const kivSourceSpace* s, const char* outname, int at, int values,
                                 const float* given, int ngiven, float empty, const char* what,
                                 const char* descrip, kivNiftiExportResult* result, int frame) {
  return write_made(
      outname,
      [&]() -> kivNiftiImage* {
        if (check_frame(*s, frame, what) != 0)
          return nullptr;
        kivNiftiImage* im =
            kiv_source_space_nifti_image_empty(s, at, values, given, ngiven, empty, what, descrip);
        if (im)
          set_world(im, *s, frame);
        return im;
      },
      result);
}
