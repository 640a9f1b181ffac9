// Drawing the montage with cairo and writing it as PNG, SVG or PDF.
//
// Back to front in every panel: the MRI in grey levels (black where there
// is none), in a projection the normals as short lines, the points not in
// use as faint small dots, the points in use as filled dots, the surface's
// outline, and the labels.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "kiv/io/mri_io.h"
#include "kiv/plot/layout.h"
#include "kiv/plot/mri_slice.h"

/// A picture as pixels: height rows of width, top row first, each pixel
/// red, green, blue and alpha (always 255) bytes.
struct kivPlotPixels {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

enum class PictureFormat { Png, Svg, Pdf };

/// The format named by the extension of `name` (.png, .svg or .pdf, in
/// either case); false for any other name.
bool picture_format(const char* name, PictureFormat* f);

struct Rgb {
  unsigned char r, g, b;
};
inline constexpr Rgb kBackgroundColour{0, 0, 0};
inline constexpr Rgb kInUseColour{255, 64, 38};
inline constexpr Rgb kUnusedColour{77, 128, 255};
inline constexpr Rgb kOutlineColour{51, 255, 51};
inline constexpr Rgb kNormalColour{255, 217, 26};
inline constexpr Rgb kTextColour{230, 230, 230};

/// Everything one picture shows. Nothing here is owned.
struct Scene {
  const kivSourceSpace* space = nullptr;
  const kivSurface* surf = nullptr;      // outline; null for none
  const kivMRIvolume* mri = nullptr;     // null for none
  const veskCoordTrans* mri_t = nullptr; // MRI voxel -> the space's frame
  GreyWindow window{0, 1};
  Resampling resampling = Resampling::Trilinear;
  const GridPlanes* grid = nullptr; // null for a discrete source space
  Layout layout;
  std::string title;
};

/// The grey levels of the scene's MRI on panel p's plane, one sample per
/// pixel centre: kPanelPixels rows of kPanelPixels, top row first.
void panel_grey_levels(const Scene& s, const Panel& p, unsigned char* levels);

/// Draws the scene and writes it to `out`. 0, or -1 with the pending error:
/// "Interrupted." when the cancel flag is raised (err_check_cancel) before a
/// panel, and then `out` may hold part of a picture.
int write_picture(std::FILE* out, PictureFormat f, const Scene& scene);

/// Draws the scene into pixels, as write_picture draws a PNG: width and
/// height, and the rows top first as red, green, blue, alpha (255) bytes.
/// 0, or -1 with the pending error ("Interrupted." as write_picture).
int draw_pixels(const Scene& scene, kivPlotPixels* out);

/// Releases the drawing library's and the font library's process-wide
/// caches, so that leak checkers see only our own memory. Call once, after
/// the last picture.
void release_drawing_caches();
