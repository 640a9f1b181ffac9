// Volume source spaces as NIfTI-1 images. At the grid, voxel (i, j, k) is
// grid point i + nx (j + ny k), which is also NIfTI's voxel order, so the
// values are the points' in order and the affine is the grid's own
// transformation. At the MRI, the voxels are the interpolator's rows.
#include "kiv/io/nifti_export.h"

#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/owned.h"
#include "base/version.h"
#include "err/errors.h"
#include "kiv/io/output_file.h"
#include "kiv/misc.h"
#include "kiv/space/writer.h"

struct kivNiftiImage {
  kivNiftiVolume volume{};
  std::vector<std::uint8_t> u8;
  std::vector<std::int32_t> i32;
  std::vector<float> f32;
  std::string descrip;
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

// Voxel -> surface RAS, then on to scanner RAS when the source space knows
// how: the frame in which the MRI was acquired and in which viewers show it.
void world_affine(const Lattice& l, const veskCoordTrans* to_scanner, kivNiftiVolume* v) {
  double a[3][4], shift[3];
  shift_of(l, shift);
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 3; ++c)
      a[i][c] = static_cast<double>(l.voxel_t->rot[i][c]) * kMmPerMetre;
    a[i][3] = shift[i];
  }
  v->xform_code = KIV_NIFTI_XFORM_ALIGNED_ANAT;
  if (!to_scanner) {
    std::memcpy(v->affine, a, sizeof a);
    return;
  }
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 4; ++c) {
      double sum = c == 3 ? static_cast<double>(to_scanner->move[i]) * kMmPerMetre : 0.0;
      for (int k = 0; k < 3; ++k)
        sum += static_cast<double>(to_scanner->rot[i][k]) * a[k][c];
      v->affine[i][c] = sum;
    }
  v->xform_code = KIV_NIFTI_XFORM_SCANNER_ANAT;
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

int mri_lattice(const kivSourceSpace& s, const char* what, Lattice* l) {
  if (!s.interpolator) {
    err_printf_set_error("The %s has no interpolator to an MRI volume: --at mri needs a source "
                         "space made with --mri",
                         what);
    return -1;
  }
  const kivSparseMatrix& m = *s.interpolator;
  if (!s.MRI_voxel_surf_RAS_t || voxel_count(s.MRI_vol_dims) <= 0 || m.coding != VESKT_CODING_RCS ||
      m.m != voxel_count(s.MRI_vol_dims) || m.n != s.np) {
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

// One value per point: the given ones in order at the points in use.
std::vector<float> point_values(const kivSourceSpace& s, const float* given, float empty) {
  std::vector<float> v(static_cast<std::size_t>(s.np), empty);
  int next = 0;
  for (int k = 0; k < s.np; ++k)
    if (in_use(s, k))
      v[static_cast<std::size_t>(k)] = given ? given[next++] : 1.0f;
  return v;
}

void grid_values(const kivSourceSpace& s, int values, const float* given, float empty,
                 kivNiftiImage* im) {
  const auto np = static_cast<std::size_t>(s.np);
  if (values == KIV_NIFTI_VALUES_INUSE) {
    im->u8.resize(np);
    for (int k = 0; k < s.np; ++k)
      im->u8[static_cast<std::size_t>(k)] = in_use(s, k) ? 1 : 0;
  } else if (values == KIV_NIFTI_VALUES_INDEX) {
    im->i32.resize(np);
    for (int k = 0; k < s.np; ++k)
      im->i32[static_cast<std::size_t>(k)] = in_use(s, k) ? k : -1;
  } else {
    im->f32 = point_values(s, given, empty);
  }
}

// Row r of the interpolator applied to v; `empty_row` for a row without
// entries (a voxel outside the grid, or whose cell has no point in use).
void interpolate(const kivSparseMatrix& m, std::span<const float> v, float empty_row,
                 std::vector<float>* out) {
  out->resize(static_cast<std::size_t>(m.m));
  for (int r = 0; r < m.m; ++r) {
    const int begin = m.ptrs[r], end = m.ptrs[r + 1];
    if (begin == end) {
      (*out)[static_cast<std::size_t>(r)] = empty_row;
      continue;
    }
    double sum = 0.0;
    for (int j = begin; j < end; ++j)
      sum += static_cast<double>(m.data[j]) * v[static_cast<std::size_t>(m.inds[j])];
    (*out)[static_cast<std::size_t>(r)] = static_cast<float>(sum);
  }
}

// Each voxel gets the number of the point with the largest weight (the
// first of equal ones), or -1 when that point is not in use or the row is
// empty: the grid's index image sampled at its nearest point.
void nearest_points(const kivSparseMatrix& m, const kivSourceSpace& s, std::vector<int>* out) {
  out->resize(static_cast<std::size_t>(m.m));
  for (int r = 0; r < m.m; ++r) {
    int best = -1;
    float weight = -std::numeric_limits<float>::infinity();
    for (int j = m.ptrs[r]; j < m.ptrs[r + 1]; ++j)
      if (m.data[j] > weight) {
        weight = m.data[j];
        best = m.inds[j];
      }
    (*out)[static_cast<std::size_t>(r)] = best >= 0 && in_use(s, best) ? best : -1;
  }
}

void mri_values(const kivSourceSpace& s, int values, const float* given, float empty,
                kivNiftiImage* im) {
  const kivSparseMatrix& m = *s.interpolator;
  if (values == KIV_NIFTI_VALUES_INDEX) {
    nearest_points(m, s, &im->i32);
    return;
  }
  // In-use flags as 1 and 0 interpolate to the fraction of in-use points
  // around the voxel; given values to their trilinear interpolation.
  const std::vector<float> v = point_values(s, given, given ? empty : 0.0f);
  interpolate(m, v, given ? empty : 0.0f, &im->f32);
}

void fill_volume(const Lattice& l, const kivSourceSpace& s, kivNiftiImage* im) {
  kivNiftiVolume& v = im->volume;
  std::memcpy(v.dims, l.dims, sizeof v.dims);
  if (!im->u8.empty()) {
    v.datatype = KIV_NIFTI_UINT8;
    v.data = im->u8.data();
  } else if (!im->i32.empty()) {
    v.datatype = KIV_NIFTI_INT32;
    v.data = im->i32.data();
  } else {
    v.datatype = KIV_NIFTI_FLOAT32;
    v.data = im->f32.data();
  }
  world_affine(l, s.MRI_surf_RAS_RAS_t, &v);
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

int check_given(const kivSourceSpace& s, int values, int ngiven, const char* what) {
  if (values != KIV_NIFTI_VALUES_GIVEN)
    return 0;
  const int nuse = count_in_use(s);
  if (ngiven != nuse) {
    err_printf_set_error("%d values were given, but the %s has %d points in use", ngiven, what,
                         nuse);
    return -1;
  }
  return 0;
}

// --- the file ------------------------------------------------------------------------
struct SpaceList {
  kivSourceSpace** spaces = nullptr;
  int n = 0;
  SpaceList() = default;
  SpaceList(const SpaceList&) = delete;
  SpaceList& operator=(const SpaceList&) = delete;
  ~SpaceList() { kiv_free_source_spaces(spaces, n); }
};

// The source space asked for, and its number (from 1) in *number.
const kivSourceSpace* pick_space(const SpaceList& l, const char* name, int space, int* number) {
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
};

int read_given(const kivNiftiExport& e, Given* g) {
  if (e.values != KIV_NIFTI_VALUES_GIVEN)
    return 0;
  float* values = nullptr;
  const int rc = kiv_read_value_file(e.valuesname, &values, &g->n);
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

int write_image(kivOutputFile* out, const char* name, const kivNiftiVolume& v, int gzip) {
  OwnedFile f{std::fopen(kiv_output_temp_name(out), "wb")};
  if (!f) {
    err_set_sys_error(name);
    return -1;
  }
  if (kiv_nifti_write(f.get(), name, &v, gzip) != 0)
    return -1;
  errno = 0;
  if (std::fclose(f.release()) != 0) {
    if (errno == 0)
      errno = EIO;
    err_set_sys_error(name);
    return -1;
  }
  return kiv_output_commit(out);
}

kivNiftiImage* read_and_make(const kivNiftiExport& e) {
  Given given;
  if (read_given(e, &given) != 0)
    return nullptr;
  SpaceList list;
  // At the grid the interpolator, the largest part of a file, is not needed.
  const int skip = e.at == KIV_NIFTI_AT_GRID ? KIV_READ_SKIP_INTERPOLATOR : 0;
  if (kiv_read_source_spaces_part(e.srcname, &list.spaces, &list.n, skip) != 0)
    return nullptr;
  int number = 0;
  const kivSourceSpace* s = pick_space(list, e.srcname, e.space, &number);
  if (!s)
    return nullptr;
  const std::string what = "source space " + std::to_string(number) + " of " + e.srcname;
  return kiv_source_space_nifti_image(s, e.at, e.values, given.values.get(), given.n, e.empty_nan,
                                      what.c_str(), descrip_of(e, number).c_str());
}

// --- the values file ----------------------------------------------------------------
bool read_all(const char* name, std::string* text) {
  OwnedFile f{std::fopen(name, "rb")};
  if (!f)
    return false;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;)
    text->append(buf, n);
  return !std::ferror(f.get());
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int parse_value(const std::string& word, const char* name, int count, float* out) {
  char* end = nullptr;
  const double v = std::strtod(word.c_str(), &end);
  if (word.empty() || end != word.c_str() + word.size()) {
    err_printf_set_error("Value %d of %s is not a number : %s", count, name, word.c_str());
    return -1;
  }
  if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
    err_printf_set_error("Value %d of %s does not fit a 32-bit float : %s", count, name,
                         word.c_str());
    return -1;
  }
  *out = static_cast<float>(v);
  return 0;
}

} // namespace

bool kiv_nifti_name_ok(const char* name, int* gzip) {
  const std::string n = name ? name : "";
  const bool gz = ends_with(n, ".nii.gz");
  if (gzip)
    *gzip = gz ? 1 : 0;
  return gz || ends_with(n, ".nii");
}

int kiv_read_value_file(const char* name, float** values_out, int* n) {
  *values_out = nullptr;
  *n = 0;
  std::string text;
  if (!read_all(name, &text)) {
    err_set_sys_error(name);
    return -1;
  }
  std::vector<float> values;
  for (std::size_t at = 0; at < text.size();) {
    if (is_blank(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !is_blank(text[end]))
      ++end;
    if (text[at] == '#' || text[at] == '%') {
      at = text.find_first_of("\n\r", at);
      continue;
    }
    float v;
    if (parse_value(text.substr(at, end - at), name, static_cast<int>(values.size()) + 1, &v) != 0)
      return -1;
    values.push_back(v);
    at = end;
  }
  if (values.empty())
    return 0;
  if (values.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    err_printf_set_error("%s holds too many values", name);
    return -1;
  }
  Malloced<float> out{static_cast<float*>(std::malloc(values.size() * sizeof(float)))};
  if (!out) {
    err_printf_set_error("Cannot allocate the %zu values of %s", values.size(), name);
    return -1;
  }
  std::memcpy(out.get(), values.data(), values.size() * sizeof(float));
  *n = static_cast<int>(values.size());
  *values_out = out.release();
  return 0;
}

kivNiftiImage* kiv_source_space_nifti_image(const kivSourceSpace* s, int at, int values,
                                            const float* given, int ngiven, int empty_nan,
                                            const char* what, const char* descrip) {
  Lattice l{};
  if (check_space(*s, what) != 0 ||
      (at == KIV_NIFTI_AT_MRI ? mri_lattice(*s, what, &l) : grid_lattice(*s, what, &l)) != 0 ||
      check_given(*s, values, ngiven, what) != 0)
    return nullptr;
  Image im{new kivNiftiImage};
  im->descrip = descrip ? descrip : "";
  const float empty = empty_nan ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
  const float* values_given = values == KIV_NIFTI_VALUES_GIVEN ? given : nullptr;
  if (at == KIV_NIFTI_AT_MRI)
    mri_values(*s, values, values_given, empty, im.get());
  else
    grid_values(*s, values, values_given, empty, im.get());
  fill_volume(l, *s, im.get());
  return im.release();
}

const kivNiftiVolume* kiv_nifti_image_volume(const kivNiftiImage* image) { return &image->volume; }

void kiv_free_nifti_image(kivNiftiImage* image) { delete image; }

int kiv_source_space_to_nifti(const kivNiftiExport* e, kivNiftiExportResult* result) {
  int gzip = 0;
  if (!kiv_nifti_name_ok(e->outname, &gzip)) {
    err_printf_set_error("The output name should end with .nii or .nii.gz : %s", e->outname);
    return -1;
  }
  // Before any reading: a target that cannot be written fails at once.
  const Output out{kiv_output_open(e->outname)};
  if (!out)
    return -1;
  const Image im{read_and_make(*e)};
  if (!im || write_image(out.get(), e->outname, im->volume, gzip) != 0)
    return -1;
  if (result) {
    std::memcpy(result->dims, im->volume.dims, sizeof result->dims);
    result->datatype = im->volume.datatype;
    result->xform_code = im->volume.xform_code;
  }
  return 0;
}
