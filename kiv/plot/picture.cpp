// The montage drawn through cairo: one drawing routine for all three
// formats, which differ only in the surface that receives the drawing.
#include "kiv/plot/picture.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/misc.h"
#include "kiv/num/transforms.h"
#include "kiv/plot/surface_cut.h"

namespace {

using Cairo = Owned<cairo_t, cairo_destroy>;
using CairoSurface = Owned<cairo_surface_t, cairo_surface_destroy>;

constexpr double kPi = 3.14159265358979323846;
constexpr double kFontSize = 11;
constexpr double kTitleFontSize = 13;
constexpr double kDiscreteRadius = 2.5; // pixels
constexpr double kNormalLength = 9;     // pixels
constexpr double kOutlineWidth = 1.5;   // pixels

void set_colour(cairo_t* cr, Rgb c, double alpha = 1.0) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

void dot(cairo_t* cr, const std::array<double, 2>& at, double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, at[0], at[1], radius, 0, 2 * kPi);
}

// The grid step in pixels; 0 for a discrete source space.
double pitch(const Scene& s) {
  if (!s.grid)
    return 0;
  return std::min({s.grid->step[0], s.grid->step[1], s.grid->step[2]}) * s.layout.scale;
}

// Dots of in-use points span half the grid step, within limits that keep
// them visible on fine grids and small on coarse ones, so that the MRI
// shows between them.
double in_use_radius(const Scene& s) {
  return s.grid ? std::clamp(0.25 * pitch(s), 1.0, 4.0) : kDiscreteRadius;
}

double unused_radius(const Scene& s) {
  return s.grid ? std::clamp(0.12 * pitch(s), 0.5, 1.0) : 1.0;
}

// The MRI on the panel's plane. The image owns its pixels: a vector
// surface keeps it until the page is written.
void draw_mri(cairo_t* cr, const Scene& s, const Panel& p) {
  const CairoSurface image{
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPanelPixels, kPanelPixels)};
  cairo_surface_flush(image.get());
  unsigned char* data = cairo_image_surface_get_data(image.get());
  const int stride = cairo_image_surface_get_stride(image.get());
  std::vector<unsigned char> levels(static_cast<std::size_t>(kPanelPixels) * kPanelPixels);
  panel_grey_levels(s, p, levels.data());
  // Without pixels (no memory) the image is in error, and painting it puts
  // cr in error too, which write_picture reports.
  for (int j = 0; data && j < kPanelPixels; ++j) {
    auto* line = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(j) * stride);
    for (int i = 0; i < kPanelPixels; ++i) {
      const std::uint32_t g = levels[static_cast<std::size_t>(j) * kPanelPixels + i];
      line[i] = 0xFF000000u | g << 16 | g << 8 | g;
    }
  }
  cairo_surface_mark_dirty(image.get());
  cairo_set_source_surface(cr, image.get(), p.x0, p.y0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
}

void draw_points(cairo_t* cr, const Scene& s, const Panel& p) {
  const kivSourceSpace& sp = *s.space;
  if (sp.inuse) {
    set_colour(cr, kUnusedColour, 0.6);
    for (int k = 0; k < sp.np; ++k)
      if (!sp.inuse[k] && in_slice(p, s.grid, sp.rr[k]))
        dot(cr, to_pixel(s.layout, p, sp.rr[k]), unused_radius(s));
    cairo_fill(cr);
  }
  const double radius = in_use_radius(s);
  set_colour(cr, kInUseColour);
  for (int k = 0; k < sp.np; ++k)
    if ((!sp.inuse || sp.inuse[k]) && in_slice(p, s.grid, sp.rr[k]))
      dot(cr, to_pixel(s.layout, p, sp.rr[k]), radius);
  cairo_fill(cr);
}

// A short line along each in-use point's normal, seen in the panel.
void draw_normals(cairo_t* cr, const Scene& s, const Panel& p) {
  const kivSourceSpace& sp = *s.space;
  if (!sp.nn)
    return;
  const PanelAxes ax = axes_of(p.orient);
  set_colour(cr, kNormalColour);
  cairo_set_line_width(cr, 1.0);
  for (int k = 0; k < sp.np; ++k) {
    if (sp.inuse && !sp.inuse[k])
      continue;
    const std::array<double, 2> at = to_pixel(s.layout, p, sp.rr[k]);
    cairo_move_to(cr, at[0], at[1]);
    cairo_line_to(cr, at[0] + kNormalLength * sp.nn[k][ax.u],
                  at[1] - kNormalLength * sp.nn[k][ax.v]);
  }
  cairo_stroke(cr);
}

void draw_outline(cairo_t* cr, const Scene& s, const Panel& p) {
  if (!s.surf)
    return;
  set_colour(cr, kOutlineColour);
  cairo_set_line_width(cr, kOutlineWidth);
  for (const CutSegment& seg : cut_surface(*s.surf, axes_of(p.orient).normal, p.pos)) {
    const std::array<double, 2> a = to_pixel(s.layout, p, seg.a.data());
    const std::array<double, 2> b = to_pixel(s.layout, p, seg.b.data());
    cairo_move_to(cr, a[0], a[1]);
    cairo_line_to(cr, b[0], b[1]);
  }
  cairo_stroke(cr);
}

struct Letters {
  const char *left, *right, *top, *bottom, *axis;
};

Letters letters_of(Orientation o) {
  switch (o) {
  case Orientation::Axial:
    return {"L", "R", "A", "P", "z"};
  case Orientation::Coronal:
    return {"L", "R", "S", "I", "y"};
  case Orientation::Sagittal:
    break;
  }
  return {"P", "A", "S", "I", "x"};
}

void text_at(cairo_t* cr, const char* text, double x, double y, double align) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, text, &e);
  cairo_move_to(cr, x - align * e.x_advance, y);
  cairo_show_text(cr, text);
}

void draw_labels(cairo_t* cr, const Panel& p) {
  const Letters t = letters_of(p.orient);
  const double x0 = p.x0, y0 = p.y0, side = kPanelPixels;
  set_colour(cr, kTextColour);
  cairo_set_font_size(cr, kFontSize);
  text_at(cr, t.left, x0 + 3, y0 + side / 2 + 4, 0);
  text_at(cr, t.right, x0 + side - 3, y0 + side / 2 + 4, 1);
  text_at(cr, t.top, x0 + side / 2, y0 + 11, 0.5);
  text_at(cr, t.bottom, x0 + side / 2, y0 + side - 3, 0.5);
  char where[64];
  if (p.projection)
    std::snprintf(where, sizeof where, "projection");
  else
    // A plane a rounding error below 0 reads "0.0", not "-0.0".
    std::snprintf(where, sizeof where, "%s = %.1f mm", t.axis,
                  std::fabs(p.pos) < 5e-5 ? 0.0 : kMmPerM * p.pos);
  // Bottom left, clear of the letters at the edges' midpoints.
  text_at(cr, where, x0 + 3, y0 + side - 3, 0);
}

void draw_panel(cairo_t* cr, const Scene& s, const Panel& p) {
  cairo_save(cr);
  cairo_rectangle(cr, p.x0, p.y0, kPanelPixels, kPanelPixels);
  cairo_clip(cr);
  if (s.mri)
    draw_mri(cr, s, p);
  // Normals first: each starts at the centre of its point's dot.
  if (p.projection)
    draw_normals(cr, s, p);
  draw_points(cr, s, p);
  draw_outline(cr, s, p);
  draw_labels(cr, p);
  // A thin frame keeps neighbouring MRI panels apart.
  cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, p.x0 + 0.5, p.y0 + 0.5, kPanelPixels - 1, kPanelPixels - 1);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Each panel resamples the MRI at every pixel: the cancel flag is looked
// at before each, and before anything is drawn. 0 or -1.
int draw(cairo_t* cr, const Scene& s) {
  if (err_check_cancel() != 0)
    return -1;
  set_colour(cr, kBackgroundColour);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  set_colour(cr, kTextColour);
  cairo_set_font_size(cr, kTitleFontSize);
  text_at(cr, s.title.c_str(), 6, kTitlePixels - 7, 0);
  for (const Panel& p : s.layout.panels) {
    if (err_check_cancel() != 0)
      return -1;
    draw_panel(cr, s, p);
  }
  return 0;
}

// The stream's error flag as well as the count: on an unbuffered stream
// fwrite may report every byte written when the write itself failed.
cairo_status_t write_to_stream(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::FILE*>(closure);
  return std::fwrite(data, 1, length, out) == length && !std::ferror(out)
             ? CAIRO_STATUS_SUCCESS
             : CAIRO_STATUS_WRITE_ERROR;
}

cairo_surface_t* new_surface(std::FILE* out, PictureFormat f, int width, int height) {
  switch (f) {
  case PictureFormat::Svg:
    return cairo_svg_surface_create_for_stream(write_to_stream, out, width, height);
  case PictureFormat::Pdf:
    return cairo_pdf_surface_create_for_stream(write_to_stream, out, width, height);
  case PictureFormat::Png:
    break;
  }
  return cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
}

int failed(cairo_status_t status) {
  err_printf_set_error("Could not draw the picture: %s", cairo_status_to_string(status));
  return -1;
}

} // namespace

void panel_grey_levels(const Scene& s, const Panel& p, unsigned char* levels) {
  for (int j = 0; j < kPanelPixels; ++j)
    for (int i = 0; i < kPanelPixels; ++i) {
      std::array<float, 3> r = to_world(s.layout, p, p.x0 + i + 0.5, p.y0 + j + 0.5);
      vesk_coord_trans_inv(r.data(), s.mri_t, 1);
      levels[static_cast<std::size_t>(j) * kPanelPixels + i] =
          grey_level(s.window, sample_voxel(*s.mri, r.data(), s.resampling));
    }
}

bool picture_format(const char* name, PictureFormat* f) {
  constexpr struct {
    const char* ext;
    PictureFormat format;
  } kFormats[] = {
      {".png", PictureFormat::Png}, {".svg", PictureFormat::Svg}, {".pdf", PictureFormat::Pdf}};
  const std::size_t n = std::strlen(name);
  for (const auto& k : kFormats) {
    const std::size_t e = std::strlen(k.ext);
    if (n >= e && strcasecmp(name + n - e, k.ext) == 0) {
      *f = k.format;
      return true;
    }
  }
  return false;
}

namespace {

// The scene drawn on `surface`. 0 or -1.
int draw_on(cairo_surface_t* surface, const Scene& scene) {
  const Cairo cr{cairo_create(surface)};
  if (draw(cr.get(), scene) != 0)
    return -1;
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
    return failed(cairo_status(cr.get()));
  return 0;
}

} // namespace

int draw_pixels(const Scene& scene, kivPlotPixels* out) {
  const int w = scene.layout.width, h = scene.layout.height;
  const CairoSurface surface{cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)};
  if (draw_on(surface.get(), scene) != 0)
    return -1;
  cairo_surface_flush(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  if (!data)
    return failed(cairo_surface_status(surface.get()));
  const int stride = cairo_image_surface_get_stride(surface.get());
  out->rgba.resize(static_cast<std::size_t>(w) * h * 4);
  // Cairo keeps a pixel as one native 32-bit word, 0xXXRRGGBB.
  for (int j = 0; j < h; ++j) {
    const auto* line =
        reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(j) * stride);
    unsigned char* to = out->rgba.data() + static_cast<std::size_t>(j) * w * 4;
    for (int i = 0; i < w; ++i, to += 4) {
      to[0] = static_cast<unsigned char>(line[i] >> 16);
      to[1] = static_cast<unsigned char>(line[i] >> 8);
      to[2] = static_cast<unsigned char>(line[i]);
      to[3] = 255;
    }
  }
  out->width = w;
  out->height = h;
  return 0;
}

int write_picture(std::FILE* out, PictureFormat f, const Scene& scene) {
  const CairoSurface surface{new_surface(out, f, scene.layout.width, scene.layout.height)};
  if (draw_on(surface.get(), scene) != 0)
    return -1;
  if (f == PictureFormat::Png) {
    const cairo_status_t st =
        cairo_surface_write_to_png_stream(surface.get(), write_to_stream, out);
    if (st != CAIRO_STATUS_SUCCESS)
      return failed(st);
  }
  cairo_surface_finish(surface.get());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return failed(cairo_surface_status(surface.get()));
  return 0;
}

void release_drawing_caches() {
  cairo_debug_reset_static_data();
  FcFini();
}
