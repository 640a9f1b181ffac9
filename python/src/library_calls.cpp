// The Python package's calls into the library.
//
// Builds fill the library's request as the tool's options do: a number
// given in Python becomes exactly the float the tool makes of its text, and
// a bad value fails with the tool's message.
//
// Threads may call all of these at once: the library keeps its errors per
// thread and the tables that outputs and written streams share under its own
// guard, so nothing here is serialised. An output file's temporary file is
// removed when the call returns, also on failure; the interpreter's signal
// handling is left as it is (the library installs no handlers unless a
// program asks).
#include "python/src/library_calls.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/build.h"
#include "kiv/build/template_grid.h"
#include "kiv/io/bem_io.h"
#include "kiv/io/surface_io.h"
#include "kiv/misc.h"
#include "kiv/plot/plot.h"
#include "kiv/space/source_space_file.h"

namespace kivpy {
namespace {

SpacePtr share(kivSourceSpace* s) { return s ? SpacePtr(s, kiv_free_source_space) : SpacePtr(); }

// The shortest decimal text that reads back as v, as Python's repr gives
// it (NaN without a sign, as repr shows it).
std::string shortest_text(double v) {
  if (std::isnan(v))
    return "nan";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A value refused before any work: the failure is the caller's argument.
// Always -1.
int refused() {
  err_set_error_kind(ERR_BAD_ARGUMENT);
  return -1;
}

// One distance in millimetres into metres, as the tool's option takes it.
int distance(double mm, float* metres) {
  return kiv_distance_from_mm(tool_float(mm, nullptr), metres) == 0 ? 0 : refused();
}

// Where the MRI that `space` names is found: as written (from the working
// directory), else beside the file `srcname`, as the picture looks for it.
std::string named_mri_path(const kivSourceSpace& space, const std::string& srcname) {
  if (!space.MRI_volume || !*space.MRI_volume)
    return {};
  const std::string named = space.MRI_volume;
  if (access(named.c_str(), R_OK) == 0)
    return absolute_path(named);
  const std::size_t slash = srcname.rfind('/');
  if (named[0] != '/') {
    const std::string beside =
        (slash == std::string::npos ? std::string() : srcname.substr(0, slash + 1)) + named;
    if (access(beside.c_str(), R_OK) == 0)
      return absolute_path(beside);
  }
  err_report(ERR_WARNING,
             "The MRI %s named in %s was not found, as written or beside the file: it "
             "cannot be drawn or exported.\n",
             named.c_str(), srcname.c_str());
  return {};
}

// Millimetre values below this look like metres: no head is that small.
constexpr double kMetresLikeMm = 1.0;

bool looks_like_metres(double mm) { return mm > 0 && mm < kMetresLikeMm; }

void warn_volume_args(const VolumeArgs& a) {
  const bool file = !a.bem.empty() || !a.surf.empty();
  if (file && (a.origin_given || a.radius_given))
    err_report(ERR_WARNING, "origin_mm and radius_mm are ignored: the bounding surface is %s.\n",
               (!a.bem.empty() ? a.bem : a.surf).c_str());
  if (!file) {
    double largest = 0;
    for (double c : a.origin_mm)
      largest = std::max(largest, std::fabs(c));
    if (looks_like_metres(largest))
      err_report(ERR_WARNING,
                 "origin_mm = (%g, %g, %g) lies within 1 mm of the origin: metres given as "
                 "millimetres?\n",
                 a.origin_mm[0], a.origin_mm[1], a.origin_mm[2]);
    if (looks_like_metres(a.radius_mm))
      err_report(ERR_WARNING, "radius_mm = %g is below 1 mm: metres given as millimetres?\n",
                 a.radius_mm);
  }
  if (looks_like_metres(a.grid_mm))
    err_report(ERR_WARNING, "grid_mm = %g is below 1 mm: metres given as millimetres?\n",
               a.grid_mm);
}

void warn_if_empty(const kivSourceSpace& s) {
  if (s.nuse == 0)
    err_report(ERR_WARNING, "The source space has no points in use (0 of %d kept).\n", s.np);
}

// Positions all within a millimetre of the origin were metres read as
// millimetres; positions a metre away or more, millimetres read as metres.
void warn_of_units(const kivSourceSpace& s, bool meters) {
  double largest = 0;
  for (int k = 0; k < s.np; ++k)
    for (int c = 0; c < 3; ++c)
      largest = std::max(largest, std::fabs(static_cast<double>(s.rr[k][c])));
  if (!meters && largest < kMetresLikeMm / kMmPerM)
    err_report(ERR_WARNING,
               "The positions lie within %g mm of the origin: metres given as millimetres? "
               "(meters=True reads them as metres)\n",
               kMmPerM * largest);
  else if (meters && largest >= 1.0)
    err_report(ERR_WARNING,
               "The positions reach %g m from the origin: millimetres given as metres? "
               "(meters=False reads them as millimetres)\n",
               largest);
  warn_if_empty(s);
}

} // namespace

std::string absolute_path(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(name, ec);
  return ec ? name : p.lexically_normal().string();
}

float tool_float(double v, std::string* text) {
  // The cast and the text's float differ only where v lies exactly midway
  // between two floats: the text, a decimal within half a double's step of
  // v, then falls on either side, while the cast breaks the tie to even.
  // Anywhere else no float midpoint (itself a double) lies between v and
  // its text. Those, and values no float holds, go through the text.
  const float f = static_cast<float>(v);
  if (std::isfinite(f)) {
    if (static_cast<double>(f) == v)
      return f;
    const float g = std::nextafter(f, v > static_cast<double>(f) ? HUGE_VALF : -HUGE_VALF);
    if (static_cast<double>(f) + static_cast<double>(g) != 2.0 * v)
      return f;
  }
  const std::string t = shortest_text(v);
  const float read = std::strtof(t.c_str(), nullptr);
  if (text && !std::isfinite(read))
    *text = t;
  return read;
}

int read_source_spaces(const std::string& name, bool interpolator, std::vector<SpacePtr>& out,
                       std::vector<std::string>* mri_paths) {
  kivSourceSpace** spaces = nullptr;
  int n = 0;
  if (kiv_read_source_spaces_part(name.c_str(), &spaces, &n,
                                  interpolator ? 0 : KIV_READ_SKIP_INTERPOLATOR) != 0)
    return -1;
  out.clear();
  for (int k = 0; k < n; ++k)
    out.push_back(share(spaces[k]));
  std::free(spaces); // the records are owned by `out` now
  mri_paths->clear();
  for (const SpacePtr& sp : out)
    mri_paths->push_back(named_mri_path(*sp, name));
  return 0;
}

namespace {

// The box as the tool's --template-box reads it, with its messages (the
// text the tool would show is the numbers' shortest forms).
int template_box(const std::vector<double>& mm, float metres[6]) {
  float box[6];
  std::string shown;
  for (std::size_t c = 0; c < 6; ++c) {
    std::string text;
    box[c] = tool_float(mm[c], &text);
    shown += (c ? ":" : "") + (text.empty() ? shortest_text(mm[c]) : text);
  }
  return kiv_template_box_from_mm(box, shown.c_str(), metres) == 0 ? 0 : refused();
}

} // namespace

SpacePtr build_volume(const VolumeArgs& a, bool* write_all, Bounding* bounding) {
  kivBuildRequest r;
  r.bemname = or_null(a.bem);
  r.surfname = r.bemname ? nullptr : or_null(a.surf);
  r.mriname = or_null(a.mri);
  r.segname = or_null(a.seg);
  r.labels = r.segname || !a.labels.empty() ? a.labels.c_str() : nullptr;
  r.lutname = or_null(a.lut);
  r.mni_xfm = or_null(a.mni_xfm);
  if (!r.bemname && !r.surfname) {
    // The sphere's numbers, refused as the tool's --origin and --rad refuse them.
    float origin[3];
    for (int c = 0; c < 3; ++c)
      origin[c] = tool_float(a.origin_mm[c], nullptr);
    std::string shown; // the radius as the tool's message shows a bad one
    const float rad = tool_float(a.radius_mm, &shown);
    if (kiv_origin_from_mm(origin, r.r0) != 0 ||
        kiv_radius_from_mm(rad, shown.c_str(), &r.rad) != 0) {
      refused();
      return nullptr;
    }
  }
  if (distance(a.grid_mm, &r.grid) != 0 || distance(a.mindist_mm, &r.mindist) != 0 ||
      distance(a.exclude_mm, &r.exclude) != 0)
    return nullptr;
  if (kiv_mindist_to_from_word(a.mindist_to.c_str(), &r.mindist_to) != 0) {
    refused();
    return nullptr;
  }
  r.write_all = a.all ? 1 : 0;
  r.template_grid = a.template_grid ? 1 : 0;
  if (a.template_box_mm.size() == 6 && template_box(a.template_box_mm, r.template_box) != 0)
    return nullptr;
  *write_all = kiv_build_writes_all(&r) != 0;
  warn_volume_args(a);
  *bounding = Bounding{};
  if (r.bemname || r.surfname) {
    (r.bemname ? bounding->bem : bounding->surf) = absolute_path(r.bemname ? a.bem : a.surf);
  } else if (!r.segname) { // a grid over labels alone has no bounding surface
    bounding->sphere = true;
    std::copy(r.r0, r.r0 + 3, bounding->r0);
    bounding->rad = r.rad;
  }
  SpacePtr s = share(kiv_make_source_space(&r));
  if (s)
    warn_if_empty(*s);
  return s;
}

SpacePtr build_discrete(const char* posname, const double* rows, int n, int per_row, bool meters,
                        bool head, bool* write_all) {
  kivBuildRequest r;
  r.pos_mm = meters ? 0 : 1;
  r.pos_head = head ? 1 : 0;
  std::vector<float> positions, orientations;
  if (posname) {
    r.posname = posname;
  } else {
    // Read as the tool reads each number of a position file.
    positions.resize(3 * static_cast<std::size_t>(n));
    if (per_row == 6)
      orientations.resize(3 * static_cast<std::size_t>(n));
    for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k)
      for (std::size_t c = 0; c < static_cast<std::size_t>(per_row); ++c) {
        std::string text;
        float v = tool_float(rows[k * static_cast<std::size_t>(per_row) + c], &text);
        if (!std::isfinite(v) && kiv_position_value(text.c_str(), &v) != 0) {
          refused();
          return nullptr;
        }
        (c < 3 ? positions[3 * k + c] : orientations[3 * k + c - 3]) = v;
      }
    r.positions = positions.data();
    r.orientations = orientations.empty() ? nullptr : orientations.data();
    r.npositions = n;
  }
  *write_all = kiv_build_writes_all(&r) != 0;
  SpacePtr s = share(kiv_make_source_space(&r));
  if (s)
    warn_of_units(*s, meters);
  return s;
}

int write_source_spaces(const std::string& name, const std::vector<kivSourceSpace*>& spaces,
                        bool write_all, const std::string& command) {
  return kiv_write_source_space_file(name.c_str(), spaces.data(), static_cast<int>(spaces.size()),
                                     write_all ? 1 : 0, command.c_str());
}

MriPtr read_volume(const std::string& name, int frame) {
  kivMRIdata* mri = kiv_mri_read(name.c_str(), frame, 0);
  return mri ? MriPtr(mri, kiv_mri_free) : MriPtr();
}

SpacePtr read_bem_surface(const std::string& name, int id, float* sigma) {
  return share(kiv_read_bem_surface(name.c_str(), id, 0, sigma));
}

SpacePtr read_brellix_surface(const std::string& name) {
  return share(kiv_load_surface(name.c_str(), nullptr));
}

int plot_source_space(const PlotArgs& a, kivPlotPixels* pixels) {
  kivPlotRequest r;
  r.srcname = a.src;
  r.outname = a.out;
  r.mriname = a.mri;
  r.no_mri = a.no_mri;
  r.space = a.space;
  r.mri = a.volume;
  // One outline: a sphere's numbers win over a surface file, a Brellix
  // surface over a BEM file, as a later option replaces an earlier one.
  r.sphere = !a.origin_mm.empty() || !a.radius_mm.empty();
  if (r.sphere && (!a.bem.empty() || !a.surf.empty()))
    err_report(ERR_WARNING, "bem= and surf= are ignored: the outline is the sphere of "
                            "origin_mm and radius_mm.\n");
  else if (!a.bem.empty() && !a.surf.empty())
    err_report(ERR_WARNING, "bem= is ignored: the outline is the surface of surf=.\n");
  if (!r.sphere) {
    r.surfname = a.surf;
    r.bemname = a.surf.empty() ? a.bem : "";
  }
  // A built space's own bounding surface, unless another outline is asked for.
  if (a.bounding && !r.sphere && r.surfname.empty() && r.bemname.empty()) {
    r.bemname = a.bounding->bem;
    r.surfname = a.bounding->surf;
    r.sphere = a.bounding->sphere;
    std::copy(a.bounding->r0, a.bounding->r0 + 3, r.r0);
    r.rad = a.bounding->rad;
  }
  if ((!a.origin_mm.empty() && kiv_plot_origin(a.origin_mm.c_str(), r.r0) != 0) ||
      (!a.radius_mm.empty() && kiv_plot_radius(a.radius_mm.c_str(), &r.rad) != 0) ||
      (!a.slices.empty() && kiv_plot_slices(a.slices.c_str(), &r.nslices) != 0) ||
      (!a.interp.empty() && kiv_plot_resampling(a.interp.c_str(), &r.resampling) != 0))
    return refused();
  return pixels ? kiv_plot_pixels(&r, pixels) : kiv_plot_source_space(&r);
}

} // namespace kivpy
