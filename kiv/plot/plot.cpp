// The run: choose the source space, its outline and its MRI, lay out the
// montage and write the picture. The output is prepared before any
// reading, so that a bad name costs nothing, and appears only complete.
#include "kiv/plot/plot.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/owned.h"
#include "base/version.h"
#include "err/errors.h"
#include "kiv/command_line.h"
#include "kiv/io/bounding_surface.h"
#include "kiv/io/mri_io.h"
#include "kiv/io/output_file.h"
#include "kiv/misc.h"
#include "kiv/num/transforms.h"
#include "kiv/plot/picture.h"
#include "kiv/space/source_space_file.h"

namespace {

// Lengths beyond any head; the squares of their coordinates in metres still
// fit a float with room to spare.
constexpr double kMaxLengthMm = 1e6;
// A smaller sphere draws as no outline at all.
constexpr double kMinRadiusMm = 1e-3;

// Numbers are read as the tool reads them ("%f": "5mm" is 5), and then
// refused unless they are decimal, finite, held by a float and inside
// their range: the picture of a radius of 1e300 or 1e-300 would show
// nothing, and say nothing about why.
// n decimal numbers a float holds, from lo to hi.
bool read_in_range(const char* arg, char sep, int n, double lo, double hi, float* values) {
  kivNumber read[3];
  if (kiv_read_numbers(arg, sep, n, read) != n)
    return false;
  for (int k = 0; k < n; ++k) {
    if (read[k].kind != kivNumberKind::Decimal || !(read[k].value >= lo && read[k].value <= hi))
      return false;
    values[k] = read[k].value;
  }
  return true;
}

} // namespace

int kiv_plot_origin(const char* arg, float r0[3]) {
  float v[3];
  if (!read_in_range(arg, ':', 3, -kMaxLengthMm, kMaxLengthMm, v)) {
    err_printf_set_error("The origin must be three decimal numbers x:y:z of millimetres from "
                         "%.0f to %.0f : %s",
                         -kMaxLengthMm, kMaxLengthMm, arg);
    return -1;
  }
  for (int c = 0; c < 3; ++c)
    r0[c] = v[c] / kMmPerM;
  return 0;
}

int kiv_plot_radius(const char* arg, float* rad) {
  float value;
  if (!read_in_range(arg, ':', 1, kMinRadiusMm, kMaxLengthMm, &value)) {
    err_printf_set_error("The radius must be a decimal number of millimetres from %g to %.0f : %s",
                         kMinRadiusMm, kMaxLengthMm, arg);
    return -1;
  }
  *rad = value / kMmPerM;
  return 0;
}

int kiv_plot_slices(const char* arg, int* n) {
  float value;
  if (!read_in_range(arg, ':', 1, 1, kMaxSlices, &value) || value != std::floor(value)) {
    err_printf_set_error("The number of slices must be a decimal whole number from 1 to %d : %s",
                         kMaxSlices, arg);
    return -1;
  }
  *n = static_cast<int>(value);
  return 0;
}

int kiv_plot_resampling(const char* text, Resampling* how) {
  const std::string arg = text;
  if (arg == "nearest" || arg == "trilinear") {
    *how = arg == "nearest" ? Resampling::Nearest : Resampling::Trilinear;
    return 0;
  }
  err_printf_set_error("Unknown resampling (nearest or trilinear) : %s", text);
  return -1;
}

namespace {

using OwnedSurface = Owned<kivSurface, kiv_free_source_space>;
using OwnedMri = Owned<kivMRIdata, kiv_mri_free>;
using Output = Owned<kivOutputFile, kiv_output_close>;

int check_frames(const kivSurface& surf, const kivSourceSpace& space) {
  if (surf.coord_frame == space.coord_frame)
    return 0;
  err_printf_set_error("The surface is in %s coordinates but the source space in %s coordinates",
                       kiv_coord_frame_name(surf.coord_frame),
                       kiv_coord_frame_name(space.coord_frame));
  return -1;
}

// The outline to draw in *shown: the caller's, or one read into *out.
int load_surface(const kivPlotRequest& s, const kivSourceSpace& space, OwnedSurface* out,
                 const kivSurface** shown) {
  if (s.outline) {
    *shown = s.outline;
    return check_frames(*s.outline, space);
  }
  if (s.bemname.empty() && s.surfname.empty() && !s.sphere)
    return 0;
  OwnedSurface surf{kiv_load_bounding_surface(s.bemname.empty() ? nullptr : s.bemname.c_str(),
                                              s.surfname.empty() ? nullptr : s.surfname.c_str(),
                                              s.r0, s.rad)};
  if (!surf)
    return -1;
  // A sphere from the command line is taken in the source space's own frame.
  if (s.sphere)
    surf->coord_frame = space.coord_frame;
  if (check_frames(*surf, space) != 0)
    return -1;
  *out = std::move(surf);
  *shown = out->get();
  return 0;
}

// The MRI named in the file, as written or beside the source-space file.
std::string named_mri(const kivSourceSpace& space, const std::string& srcname) {
  const std::string named = space.MRI_volume;
  if (access(named.c_str(), R_OK) == 0)
    return named;
  const std::size_t slash = srcname.rfind('/');
  if (!named.empty() && named[0] != '/' && slash != std::string::npos) {
    const std::string beside = srcname.substr(0, slash + 1) + named;
    if (access(beside.c_str(), R_OK) == 0)
      return beside;
  }
  err_report(ERR_WARNING, "The MRI %s named in %s was not found: drawn without an MRI.\n",
             named.c_str(), srcname.c_str());
  return {};
}

// The MRI to draw; empty for none, after reporting why.
std::string mri_to_draw(const kivPlotRequest& s, const kivSourceSpace& space) {
  if (s.no_mri)
    return {};
  if (space.coord_frame != VESKV_COORD_MRI) {
    err_report(ERR_INFO, "The source space is in %s coordinates: drawn without an MRI.\n",
               kiv_coord_frame_name(space.coord_frame));
    return {};
  }
  if (space.type == VESKV_SPACE_DISCRETE) {
    if (!s.mriname.empty())
      err_report(ERR_WARNING, "A discrete source space is drawn as projections, without an MRI.\n");
    return {};
  }
  if (!s.mriname.empty())
    return s.mriname;
  if (s.mri)
    return "(given)";
  if (!space.MRI_volume) {
    err_report(ERR_INFO, "No MRI given or named in %s: drawn without an MRI.\n", s.srcname.c_str());
    return {};
  }
  return named_mri(space, s.srcname);
}

bool close_enough(float a, float b) {
  return std::fabs(a - b) <= 1e-4f * std::max(std::fabs(a), std::fabs(b)) + 1e-7f;
}

bool same_geometry(const veskCoordTrans& a, const veskCoordTrans& b) {
  for (int i = 0; i < 3; ++i) {
    if (!close_enough(a.move[i], b.move[i]))
      return false;
    for (int j = 0; j < 3; ++j)
      if (!close_enough(a.rot[i][j], b.rot[i][j]))
        return false;
  }
  return true;
}

// Compared in double: float(width) rounds above 2^24, and a point just
// past the last voxel would count as inside.
bool covers_a_point(const kivMRIdata& mri, const kivSourceSpace& space) {
  const double dims[3] = {static_cast<double>(mri.width), static_cast<double>(mri.height),
                          static_cast<double>(mri.depth)};
  for (int k = 0; k < space.np; ++k) {
    if (space.inuse && !space.inuse[k])
      continue;
    float r[3] = {space.rr[k][0], space.rr[k][1], space.rr[k][2]};
    vesk_coord_trans_inv(r, mri.voxel_surf_RAS_t, 1);
    bool inside = true;
    for (int c = 0; c < 3; ++c)
      inside = inside && r[c] > -0.5 && r[c] < dims[c] - 0.5;
    if (inside)
      return true;
  }
  return false;
}

} // namespace

int check_plot_mri(const kivMRIdata& mri, const kivSourceSpace& space, const char* n) {
  if (!mri.voxel_surf_RAS_t || mri.nvol < 1) {
    err_printf_set_error("%s has no usable voxel geometry", n);
    return -1;
  }
  const int* want = space.MRI_vol_dims;
  if (want[0] > 0 && want[1] > 0 && want[2] > 0 &&
      (want[0] != mri.width || want[1] != mri.height || want[2] != mri.depth)) {
    err_printf_set_error("%s (%d x %d x %d voxels) does not match the MRI of the source space "
                         "(%d x %d x %d voxels)",
                         n, mri.width, mri.height, mri.depth, want[0], want[1], want[2]);
    return -1;
  }
  if (space.MRI_voxel_surf_RAS_t &&
      !same_geometry(*space.MRI_voxel_surf_RAS_t, *mri.voxel_surf_RAS_t)) {
    err_printf_set_error("%s does not match the MRI of the source space (other voxel geometry)", n);
    return -1;
  }
  if (!covers_a_point(mri, space)) {
    err_printf_set_error("%s does not match the source space: no point in use lies inside it", n);
    return -1;
  }
  return 0;
}

namespace {

// The MRI to draw in *shown: the caller's, or one read into *out.
int load_mri(const kivPlotRequest& s, const kivSourceSpace& space, OwnedMri* out,
             const kivMRIdata** shown) {
  const std::string name = mri_to_draw(s, space);
  if (name.empty())
    return 0;
  if (s.mri && s.mriname.empty()) {
    const char* given = s.mri->filename ? s.mri->filename : "The MRI";
    if (check_plot_mri(*s.mri, space, given) != 0)
      return -1;
    *shown = s.mri;
    return 0;
  }
  OwnedMri mri{kiv_mri_read(name.c_str(), 0, 0)};
  if (!mri || check_plot_mri(*mri, space, name.c_str()) != 0)
    return -1;
  *out = std::move(mri);
  *shown = out->get();
  return 0;
}

std::string make_title(const kivPlotRequest& s, const kivSourceSpace& space, const GridPlanes* g,
                       const kivMRIdata* mri) {
  char text[512];
  const std::string src = base_name(s.srcname.c_str());
  if (g)
    std::snprintf(text, sizeof text, "%s: grid %.1f mm, %d of %d points in use", src.c_str(),
                  kMmPerM * std::min({g->step[0], g->step[1], g->step[2]}), space.nuse, space.np);
  else
    std::snprintf(text, sizeof text, "%s: discrete, %d of %d points in use", src.c_str(),
                  space.nuse, space.np);
  std::string title = text;
  if (space.coord_frame != VESKV_COORD_MRI)
    title += std::string(", ") + kiv_coord_frame_name(space.coord_frame) + " coordinates";
  if (mri)
    title += std::string(", MRI ") + base_name(mri->filename ? mri->filename : "");
  return title;
}

// The picture into the output's temporary file; failures name the output.
int write_temporary(const kivOutputFile* out, const char* name, PictureFormat format,
                    const Scene& scene) {
  OwnedFile f{std::fopen(kiv_output_temp_name(out), "wb")};
  if (!f) {
    err_set_file_error(name);
    return -1;
  }
  errno = 0;
  if (write_picture(f.get(), format, scene) != 0) {
    // A refused write (a full disk) says more than the drawing library's
    // "error while writing to output stream".
    if (std::ferror(f.get()) && errno != 0)
      err_set_file_error(name);
    return -1;
  }
  const bool bad = std::ferror(f.get()) != 0;
  errno = 0;
  if (std::fclose(f.release()) != 0 || bad) {
    if (errno == 0)
      errno = EIO;
    err_set_file_error(name);
    return -1;
  }
  return 0;
}

struct PictureFile {
  const kivPlotRequest* req;
  kivOutputFile* out;
  PictureFormat format;
};

int write_scene(const Scene& scene, void* state) {
  const auto* p = static_cast<const PictureFile*>(state);
  if (write_temporary(p->out, p->req->outname.c_str(), p->format, scene) != 0)
    return -1;
  return kiv_output_commit(p->out);
}

} // namespace

const kivSourceSpace* pick_plot_space(kivSourceSpace* const* spaces, int n, const char* name) {
  for (const int type : {VESKV_SPACE_VOLUME, VESKV_SPACE_DISCRETE})
    for (int k = 0; k < n; ++k)
      if (spaces[k]->type == type)
        return spaces[k];
  err_printf_set_error("%s holds no volume or discrete source space", name);
  return nullptr;
}

Scene make_scene(const kivPlotRequest& s, const kivSourceSpace& space, const kivSurface* surf,
                 const kivMRIdata* mri, const GridPlanes* g) {
  Scene scene;
  scene.space = &space;
  scene.surf = surf;
  scene.grid = g;
  scene.resampling = s.resampling;
  if (mri) {
    scene.mri = mri->volumes[mri->current_vol >= 0 ? mri->current_vol : 0];
    scene.mri_t = mri->voxel_surf_RAS_t;
    scene.window = grey_window(*scene.mri);
  }
  scene.layout = montage_layout(space, surf, g, s.nslices);
  scene.title = make_title(s, space, g, mri);
  return scene;
}

int kiv_plot_scene(const kivPlotRequest* req, int (*show)(const Scene& scene, void* state),
                   void* state) {
  const kivPlotRequest& s = *req;
  kivSourceSpaceList list;
  const kivSourceSpace* space = s.space;
  // The interpolator, often hundreds of megabytes, is not drawn.
  if (!space && kiv_read_source_spaces_part(s.srcname.c_str(), &list.spaces, &list.n,
                                            KIV_READ_SKIP_INTERPOLATOR) != 0)
    return -1;
  if (!space)
    space = pick_plot_space(list.spaces, list.n, s.srcname.c_str());
  if (!space)
    return -1;
  GridPlanes grid;
  const bool volume = space->type == VESKV_SPACE_VOLUME;
  if (volume && !grid_planes(*space, &grid)) {
    err_printf_set_error("The volume source space in %s has no grid (neither a grid "
                         "transformation nor neighbours in use)",
                         s.srcname.c_str());
    return -1;
  }
  OwnedSurface surf;
  OwnedMri mri;
  const kivSurface* outline = nullptr;
  const kivMRIdata* shown = nullptr;
  if (load_surface(s, *space, &surf, &outline) != 0 || load_mri(s, *space, &mri, &shown) != 0)
    return -1;
  return show(make_scene(s, *space, outline, shown, volume ? &grid : nullptr), state);
}

int kiv_plot_source_space(const kivPlotRequest* req) {
  const kivPlotRequest& s = *req;
  PictureFormat format;
  if (!picture_format(s.outname.c_str(), &format)) {
    err_printf_set_error("The picture name should end with .png, .svg or .pdf : %s",
                         s.outname.c_str());
    return -1;
  }
  // Before any reading: a target that cannot be written fails at once.
  const Output out{kiv_output_open(s.outname.c_str())};
  if (!out)
    return -1;
  PictureFile file{req, out.get(), format};
  if (kiv_plot_scene(req, write_scene, &file) != 0)
    return -1;
  err_report(ERR_INFO, "Wrote %s\n", s.outname.c_str());
  return 0;
}

namespace {

int keep_pixels(const Scene& scene, void* state) {
  return draw_pixels(scene, static_cast<kivPlotPixels*>(state));
}

} // namespace

int kiv_plot_pixels(const kivPlotRequest* req, kivPlotPixels* out) {
  return kiv_plot_scene(req, keep_pixels, out);
}
