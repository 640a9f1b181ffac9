// The montage's geometry: slice positions on grid planes and the one scale
// shared by all panels, so that distances compare across the picture.
#include "kiv/plot/layout.h"

#include <algorithm>
#include <cmath>

#include "kiv/plot/legend.h"

namespace {

constexpr int kAxisX = 0, kAxisY = 1, kAxisZ = 2;

// The neighbour slot one step along +axis; -1 if there were none.
constexpr int plus_slot(int axis) {
  // Looks for the slot whose offset is 1 along axis and 0 on the other two; this runs at compile
  // time for kPlusSlot.
  for (int j = 0; j < kGridNeighbors; ++j) {
    bool match = true;
    for (int c = 0; c < 3; ++c)
      match = match && kGridNeighborSlots[j][c] == (c == axis ? 1 : 0);
    if (match)
      return j;
  }
  return -1;
}

constexpr int kPlusSlot[3] = {plus_slot(kAxisX), plus_slot(kAxisY), plus_slot(kAxisZ)};
// A neighbour table without a +x, +y or +z slot fails to compile here rather than index slot -1 at
// run time.
static_assert(kPlusSlot[0] >= 0 && kPlusSlot[1] >= 0 && kPlusSlot[2] >= 0);

// Row index to orientation; slice_layout and projection_layout both place panels in this order.
constexpr Orientation kRows[3] = {Orientation::Axial, Orientation::Coronal, Orientation::Sagittal};

// A spacing from the first in-use point whose +axis neighbour is in use.
double step_from_neighbors(const kivSourceSpace& s, int axis) {
  for (int k = 0; k < s.np; ++k) {
    // Points whose neighbour list is too short to hold the slot are skipped, as are negative or
    // out-of-range neighbour numbers below.
    if (!s.inuse[k] || s.nneighbor_vert[k] <= kPlusSlot[axis])
      continue;
    const int nb = s.neighbor_vert[k][kPlusSlot[axis]];
    if (nb < 0 || nb >= s.np)
      continue;
    const double d = static_cast<double>(s.rr[nb][axis]) - s.rr[k][axis];
    // Only a positive difference counts, so the search goes on past a neighbour that is not
    // further along +axis; on a 1 cm grid it gives 0.01.
    if (d > 0)
      return d;
  }
  return 0;
}

bool planes_from_neighbors(const kivSourceSpace& s, GridPlanes* g) {
  if (!s.neighbor_vert || !s.nneighbor_vert || !s.inuse || s.np <= 0)
    return false;
  double any = 0;
  for (int c = 0; c < 3; ++c) {
    g->step[c] = step_from_neighbors(s, c);
    any = std::max(any, g->step[c]);
  }
  // No axis gave a spacing, as when the single point in use has no neighbour in use.
  if (any <= 0)
    return false;
  // A grid is cubic: an axis along which no two points in use are adjacent
  // has the spacing of the others.
  for (int c = 0; c < 3; ++c) {
    if (g->step[c] <= 0)
      g->step[c] = any;
    // Point 0 lies on the grid, so planes through it pass through every grid point.
    g->origin[c] = s.rr[0][c];
  }
  return true;
}

Box extent_in_use(const kivSourceSpace& s) {
  Box b;
  for (int k = 0; k < s.np; ++k)
    if (!s.inuse || s.inuse[k])
      b.add(s.rr[k]);
  // When no point is in use every point is taken, so the box is empty only for a space with no
  // points.
  if (b.empty)
    for (int k = 0; k < s.np; ++k)
      b.add(s.rr[k]);
  return b;
}

double snap(double x, double origin, double step) {
  // Example: x = 0.0175, origin 0, step 0.01 gives round(1.75) = 2 and the plane at 0.02; step
  // must be positive, which grid_planes ensures.
  return origin + std::round((x - origin) / step) * step;
}

// The scale that fits the widest side of `view` into a panel, and its centre.
void fit(Layout& l, const Box& view) {
  double span = 0;
  for (int c = 0; c < 3; ++c) {
    l.centre[c] = 0.5 * (view.lo[c] + view.hi[c]);
    span = std::max(span, view.hi[c] - view.lo[c]);
  }
  constexpr double kSmallest = 0.01; // a single point still gets a 1 cm view
  // With the 14-pixel insets the widest side fills 152 pixels: a 6 cm view gives about 2533 pixels
  // per metre, and a view with no extent still divides by 0.01, never zero.
  l.scale = (kPanelPixels - 2 * kInsetPixels) / std::max(span, kSmallest);
}

} // namespace

PanelAxes axes_of(Orientation o) {
  switch (o) {
  case Orientation::Axial:
    return {kAxisX, kAxisY, kAxisZ};
  case Orientation::Coronal:
    return {kAxisX, kAxisZ, kAxisY};
  case Orientation::Sagittal:
    break;
  }
  // Sagittal and any other value end here, with horizontal y and vertical z.
  return {kAxisY, kAxisZ, kAxisX};
}

void Box::add(const float r[3]) {
  for (int c = 0; c < 3; ++c) {
    // The first point sets both lo and hi; later ones only widen them.
    lo[c] = empty ? r[c] : std::min(lo[c], static_cast<double>(r[c]));
    hi[c] = empty ? r[c] : std::max(hi[c], static_cast<double>(r[c]));
  }
  empty = false;
}

bool grid_planes(const kivSourceSpace& s, GridPlanes* g) {
  // The grid transformation is preferred: its translation is the position of voxel 0 and so lies
  // on a plane of each axis.
  if (s.voxel_surf_RAS_t && s.voxel_size[0] > 0 && s.voxel_size[1] > 0 && s.voxel_size[2] > 0) {
    for (int c = 0; c < 3; ++c) {
      g->step[c] = s.voxel_size[c];
      g->origin[c] = s.voxel_surf_RAS_t->move[c];
    }
    return true;
  }
  return planes_from_neighbors(s, g);
}

Box view_box(const kivSourceSpace& s, const kivSurface* surf, double pad) {
  Box b;
  for (int k = 0; k < s.np; ++k)
    b.add(s.rr[k]);
  for (int k = 0; surf && k < surf->np; ++k)
    b.add(surf->rr[k]);
  // The padding is applied even to an empty box, which then spans -pad to pad.
  for (int c = 0; c < 3; ++c) {
    b.lo[c] -= pad;
    b.hi[c] += pad;
  }
  return b;
}

Layout slice_layout(const kivSourceSpace& s, const GridPlanes& g, const Box& view, int nslices) {
  Layout l;
  l.width = nslices * kPanelPixels;
  l.height = kTitlePixels + 3 * kPanelPixels;
  fit(l, view);
  const Box extent = extent_in_use(s);
  for (int row = 0; row < 3; ++row) {
    const int a = axes_of(kRows[row]).normal;
    const double width = extent.hi[a] - extent.lo[a];
    for (int i = 0; i < nslices; ++i) {
      // Centres of nslices equal bins over the extent in use; view only sets scale and centre, so
      // slices never fall outside the points in use.
      const double ideal = extent.lo[a] + (i + 0.5) * width / nslices;
      // Panels are pushed row by row, so the panel of row r, slice i is at r * nslices + i.
      l.panels.push_back({kRows[row], false, snap(ideal, g.origin[a], g.step[a]), i * kPanelPixels,
                          kTitlePixels + row * kPanelPixels});
    }
  }
  return l;
}

Layout projection_layout(const Box& view) {
  Layout l;
  l.width = 3 * kPanelPixels;
  l.height = kTitlePixels + kPanelPixels;
  fit(l, view);
  for (int i = 0; i < 3; ++i)
    l.panels.push_back(
        {kRows[i], true, l.centre[axes_of(kRows[i]).normal], i * kPanelPixels, kTitlePixels});
  return l;
}

void add_legend(Layout& l, int entries) {
  if (entries <= 0)
    return;
  l.legend_top = l.height;
  // Example: a 2-slice montage is 360 pixels wide, giving 2 columns, and 3 entries then need 2
  // rows.
  l.legend_columns = std::max(1, l.width / kPanelPixels);
  l.legend_rows = (entries + l.legend_columns - 1) / l.legend_columns;
  l.height += 2 * kLegendPadPixels + l.legend_rows * kLegendRowPixels;
}

namespace {

Layout panels_layout(const kivSourceSpace& s, const kivSurface* surf, const GridPlanes* g,
                     int nslices) {
  if (g) {
    // A volume is padded by its largest grid step, so edge points keep room for their dots.
    const double step = std::max({g->step[0], g->step[1], g->step[2]});
    return slice_layout(s, *g, view_box(s, surf, step), nslices);
  }
  const Box points = view_box(s, surf, 0);
  double span = 0;
  for (int c = 0; c < 3; ++c)
    span = std::max(span, points.hi[c] - points.lo[c]);
  constexpr double kMinPad = 0.005;
  // A discrete space is padded by 5% of its widest span, at least 5 mm: a 20 cm span gives 1 cm.
  return projection_layout(view_box(s, surf, std::max(0.05 * span, kMinPad)));
}

} // namespace

Layout montage_layout(const kivSourceSpace& s, const kivSurface* surf, const GridPlanes* g,
                      int nslices) {
  Layout l = panels_layout(s, surf, g, nslices);
  add_legend(l, static_cast<int>(legend_entries(s).size()));
  return l;
}

std::array<double, 2> to_pixel(const Layout& l, const Panel& p, const float r[3]) {
  const PanelAxes ax = axes_of(p.orient);
  const double half = 0.5 * kPanelPixels;
  // Pixel y grows downward, so v is subtracted; the layout centre lands at (x0 + 90, y0 + 90).
  return {p.x0 + half + (r[ax.u] - l.centre[ax.u]) * l.scale,
          p.y0 + half - (r[ax.v] - l.centre[ax.v]) * l.scale};
}

std::array<float, 3> to_world(const Layout& l, const Panel& p, double px, double py) {
  const PanelAxes ax = axes_of(p.orient);
  const double half = 0.5 * kPanelPixels;
  std::array<float, 3> r;
  // Inverts to_pixel on u and v; the normal coordinate cannot be recovered from a pixel, so the
  // panel's pos is used instead.
  r[ax.u] = static_cast<float>(l.centre[ax.u] + (px - p.x0 - half) / l.scale);
  r[ax.v] = static_cast<float>(l.centre[ax.v] - (py - p.y0 - half) / l.scale);
  r[ax.normal] = static_cast<float>(p.pos);
  return r;
}

bool in_slice(const Panel& p, const GridPlanes* g, const float r[3]) {
  if (p.projection || !g)
    return true;
  const int a = axes_of(p.orient).normal;
  // The comparison is strict, so a point exactly half a step from the slice counts as outside it.
  return std::fabs(r[a] - p.pos) < 0.5 * g->step[a];
}
