// Where everything goes in the picture: the montage of panels, the slice
// positions, and the mapping between world coordinates (metres, in the
// source space's frame) and pixels. No drawing happens here, so the layout
// can be checked without a picture and a test can find any point in one.
//
// A volume source space gives three rows of `nslices` square panels:
//   row 0 axial    (slices along z; right = +x, up = +y)
//   row 1 coronal  (slices along y; right = +x, up = +z)
//   row 2 sagittal (slices along x; right = +y, up = +z)
// under a title bar. A discrete source space gives one row of the three
// orthogonal projections in the same orientations. A source space with
// labels has a legend under the panels: rows of cells a panel wide.
#pragma once

#include <array>
#include <vector>

#include "kiv/space/source_space.h"

inline constexpr int kPanelPixels = 180; // side of a square panel
inline constexpr int kTitlePixels = 24;  // height of the title bar
inline constexpr int kInsetPixels = 14;  // room for the edge letters inside a panel
inline constexpr int kDefaultSlices = 6;
inline constexpr int kMaxSlices = 50;
inline constexpr int kLegendRowPixels = 16; // height of a legend row
inline constexpr int kLegendPadPixels = 6;  // above and below the legend's rows

enum class Orientation { Axial, Coronal, Sagittal };

/// The world axes of a panel: horizontal (u), vertical (v) and normal.
struct PanelAxes {
  int u, v, normal;
};
PanelAxes axes_of(Orientation o);

/// The spacing and one plane of the grid per axis: grid planes lie at
/// origin[c] + i * step[c] (metres).
struct GridPlanes {
  double step[3];
  double origin[3];
};

/// The grid planes of a volume source space: from its grid transformation
/// when the file holds one, else from the in-use neighbours that a
/// selected-only file keeps. False when neither gives the spacing.
bool grid_planes(const kivSourceSpace& s, GridPlanes* g);

struct Panel {
  Orientation orient;
  bool projection; // every point projected, rather than one slice
  double pos;      // slice position along the normal axis, metres
  int x0, y0;      // top-left pixel
};

struct Layout {
  int width = 0, height = 0;    // pixels
  double scale = 0;             // pixels per metre, the same in every panel
  double centre[3] = {0, 0, 0}; // world point drawn at each panel's centre
  std::vector<Panel> panels;    // row by row
  // The legend: cells of kPanelPixels x kLegendRowPixels, row by row,
  // from legend_top + kLegendPadPixels; no rows for a space without labels.
  int legend_top = 0, legend_columns = 0, legend_rows = 0;
};

/// Axis-aligned box, metres.
struct Box {
  double lo[3] = {0, 0, 0};
  double hi[3] = {0, 0, 0};
  bool empty = true;
  void add(const float r[3]);
};

/// The box around every point of the source space and every vertex of the
/// surface (may be null), widened by `pad` metres on each side.
Box view_box(const kivSourceSpace& s, const kivSurface* surf, double pad);

/// The slices of a volume source space: `nslices` per orientation, evenly
/// spread over the extent of the points in use (all points when none is in
/// use), each moved to the nearest grid plane. `view` is what every panel
/// must show.
Layout slice_layout(const kivSourceSpace& s, const GridPlanes& g, const Box& view, int nslices);
/// The three projections of a discrete source space.
Layout projection_layout(const Box& view);

/// Room under the panels for a legend of `entries` cells (none for 0).
void add_legend(Layout& l, int entries);

/// The picture of source space `s` with the outline of `surf` (may be
/// null): slices through a volume source space (grid `g`), padded by a grid
/// step, or the projections of a discrete one (`g` null), padded by 5%;
/// with the legend of its labels (kiv/plot/legend.h) when it has any.
Layout montage_layout(const kivSourceSpace& s, const kivSurface* surf, const GridPlanes* g,
                      int nslices);

/// Pixel position (x right, y down) of world point r in panel p.
std::array<double, 2> to_pixel(const Layout& l, const Panel& p, const float r[3]);
/// World point on panel p's plane under the pixel position (px, py).
std::array<float, 3> to_world(const Layout& l, const Panel& p, double px, double py);

/// True when point r belongs to the slice of panel p: within half a grid
/// step of it (always, for a projection).
bool in_slice(const Panel& p, const GridPlanes* g, const float r[3]);
