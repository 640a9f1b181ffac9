// A volume source space: a regular grid of points, aligned with the
// coordinate origin, that fills a closed bounding surface; or a grid laid
// out elsewhere (a template grid, kiv/build/template_grid.h) whose points
// the surface decides the same way.
//
// Point (x, y, z) (integer grid indices) lies at (x, y, z) * grid and has the
// number (x - minn[x]) + (y - minn[y]) * nrow + (z - minn[z]) * nplane, so x
// runs fastest. Every point has 26 neighbour slots in the fixed order of
// kGridNeighborSlots (kiv/space/source_space.h); an empty slot holds -1.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/grid_labels.h"
#include "kiv/build/roads.h"
#include "kiv/build/template_grid.h"
#include "kiv/geom/filter.h"
#include "kiv/memory.h"
#include "kiv/misc.h"
#include "kiv/num/transforms.h"
#include "kiv/parallel.h"

namespace {

using Space = Owned<kivSourceSpace, kiv_free_source_space>;

struct SurfaceStats {
  float min[3], max[3];
  float cm[3];
  float maxdist;
};

struct Grid {
  float step;
  int minn[3], maxn[3];
  int nrow, nplane, np;
  // Null: point (x, y, z) lies at (x, y, z) * step. Else the placement of
  // a grid laid out elsewhere (0-based indices to MRI coordinates).
  const kivGridPlacement* placed = nullptr;
};

// The loops over the whole grid look at the cancel flag once per this many
// points (a power of two): a fine grid's box has tens of millions.
constexpr int kPointsPerCheck = 1 << 16;

bool cancelled_at(int k) { return (k & (kPointsPerCheck - 1)) == 0 && err_check_cancel() != 0; }

float distance(const float* a, const float* b) {
  const float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

SurfaceStats surface_stats(const kivSurface* surf) {
  SurfaceStats st{};
  for (int c = 0; c < 3; ++c)
    st.min[c] = st.max[c] = surf->rr[0][c];
  float sum[3] = {0, 0, 0};
  for (int k = 0; k < surf->np; ++k)
    for (int c = 0; c < 3; ++c) {
      const float v = surf->rr[k][c];
      if (v < st.min[c])
        st.min[c] = v;
      if (v > st.max[c])
        st.max[c] = v;
      sum[c] += v;
    }
  for (int c = 0; c < 3; ++c)
    st.cm[c] = sum[c] / static_cast<float>(surf->np);
  st.maxdist = 0;
  for (int k = 0; k < surf->np; ++k) {
    const float d = distance(surf->rr[k], st.cm);
    if (d > st.maxdist)
      st.maxdist = d;
  }
  return st;
}

void print_stats(const SurfaceStats& st) {
  err_report(ERR_INFO, "Surface CM = (%6.1f %6.1f %6.1f) mm\n", kMmPerM * st.cm[0],
             kMmPerM * st.cm[1], kMmPerM * st.cm[2]);
  err_report(ERR_INFO, "Surface fits inside a sphere with radius %6.1f mm\n", kMmPerM * st.maxdist);
  err_report(ERR_INFO,
             "Surface extent:\n\tx = %6.1f ... %6.1f mm\n\ty = %6.1f ... %6.1f mm\n"
             "\tz = %6.1f ... %6.1f mm\n",
             kMmPerM * st.min[0], kMmPerM * st.max[0], kMmPerM * st.min[1], kMmPerM * st.max[1],
             kMmPerM * st.min[2], kMmPerM * st.max[2]);
}

// The plane index just beyond v: the smallest index above v for v > 0, the
// largest below it for v <= 0. Kept in double: the caller checks the range
// before anything becomes an int.
double grid_bound(float v, float step) {
  const double ratio = std::floor(std::fabs(static_cast<double>(v)) / static_cast<double>(step));
  return v > 0 ? ratio + 1 : -1 - ratio;
}

// The grid range of the surface's extent; -1 when its point count would
// not fit the record's 32-bit count.
int grid_range(const SurfaceStats& st, float step, Grid& g) {
  double lo[3], hi[3], total = 1;
  bool indices_fit = true;
  for (int c = 0; c < 3; ++c) {
    lo[c] = grid_bound(st.min[c], step);
    hi[c] = grid_bound(st.max[c], step);
    total *= hi[c] - lo[c] + 1;
    indices_fit = indices_fit && lo[c] >= -INT_MAX && hi[c] <= INT_MAX;
  }
  if (!(total <= INT_MAX) || !indices_fit) {
    err_printf_set_error("A grid of %.0f points (spacing %g mm) is too large for a source "
                         "space; use a larger grid spacing.",
                         total, static_cast<double>(kMmPerM) * step);
    return -1;
  }
  g.step = step;
  for (int c = 0; c < 3; ++c) {
    g.minn[c] = static_cast<int>(lo[c]);
    g.maxn[c] = static_cast<int>(hi[c]);
  }
  g.nrow = g.maxn[0] - g.minn[0] + 1;
  g.nplane = g.nrow * (g.maxn[1] - g.minn[1] + 1);
  g.np = g.nplane * (g.maxn[2] - g.minn[2] + 1);
  err_report(ERR_INFO,
             "Grid extent:\n\tx = %6.1f ... %6.1f mm\n\ty = %6.1f ... %6.1f mm\n"
             "\tz = %6.1f ... %6.1f mm\n",
             kMmPerM * (g.minn[0] * step), kMmPerM * (g.maxn[0] * step),
             kMmPerM * (g.minn[1] * step), kMmPerM * (g.maxn[1] * step),
             kMmPerM * (g.minn[2] * step), kMmPerM * (g.maxn[2] * step));
  return 0;
}

// A grid placed by the caller, whose point count fits (kiv_grid_placement).
void place_grid(const kivGridPlacement& p, float step, Grid& g) {
  g.step = step;
  g.placed = &p;
  for (int c = 0; c < 3; ++c) {
    g.minn[c] = 0;
    g.maxn[c] = p.dims[c] - 1;
  }
  g.nrow = p.dims[0];
  g.nplane = g.nrow * p.dims[1];
  g.np = g.nplane * p.dims[2];
}

// The volume the surface encloses and its area, from its triangles (the
// divergence theorem: a signed tetrahedron from the origin per triangle).
void enclosed_volume_and_area(const kivSurface* surf, double* volume, double* area) {
  double v = 0, a = 0;
  for (int p = 0; surf->itris && p < surf->ntri; ++p) {
    const float* r[3];
    for (int c = 0; c < 3; ++c)
      r[c] = surf->rr[surf->itris[p][c]];
    double e1[3], e2[3];
    for (int j = 0; j < 3; ++j) {
      e1[j] = double{r[1][j]} - r[0][j];
      e2[j] = double{r[2][j]} - r[0][j];
    }
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                         e1[0] * e2[1] - e1[1] * e2[0]};
    a += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) / 2;
    v += (r[0][0] * n[0] + r[0][1] * n[1] + r[0][2] * n[2]) / 6;
  }
  *volume = std::fabs(v);
  *area = a;
}

// Bytes a grid build holds at its peak, counted from what it allocates:
// per box point the positions, normals, use flags and numbers (kept to the
// end); the inside test's lists of its candidates; after it, per box point a
// row pointer and count, and a row of 26 slots per point in use plus the one
// row that every point out of use shares. The test's lists are freed before
// the rows are made, but the allocator keeps much of their address space
// (measured: from half of it to all), so both count. The points in use
// are estimated from the volume that the surface encloses less a shell as
// thick as `mindist`, and the candidates from the sphere around the centre
// of mass that holds the surface, so the figure errs low. mindist < 0:
// candidates only, no inside test and no neighbour rows.
double grid_bytes_needed(const kivSurface* surf, const SurfaceStats& st, const Grid& g,
                         float exclude, float mindist) {
  constexpr double kPointBytes = 2 * 3 * sizeof(float) + 2 * sizeof(int);
  // Each candidate's index, position and outcome (17 bytes), and the inside
  // test's lists of indices, which grow as the lines of the grid are swept:
  // 58 to 63 bytes per candidate in all at the peak, measured on grids of 4
  // to 34 million candidates.
  constexpr double kCandidateBytes = 56;
  constexpr double kRowPointerBytes = sizeof(int*) + sizeof(int);
  constexpr double kRowBytes = kGridNeighbors * sizeof(int);
  const double np = g.np;
  const double cell = g.placed ? std::fabs(kiv_grid_placement_det(*g.placed))
                               : std::pow(static_cast<double>(g.step), 3);
  const double ball = 4.0 / 3.0 * M_PI;
  const double hole = ball * std::pow(static_cast<double>(std::max(exclude, 0.0f)), 3);
  const double points = kPointBytes * np;
  if (mindist < 0)
    return points;
  const double candidates =
      std::clamp((ball * std::pow(static_cast<double>(st.maxdist), 3) - hole) / cell, 0.0, np);
  double volume = 0, area = 0;
  enclosed_volume_and_area(surf, &volume, &area);
  const double in_use =
      std::clamp((volume - area * static_cast<double>(mindist) - hole) / cell, 0.0, candidates);
  const double test = kCandidateBytes * candidates;
  const double rows = kRowPointerBytes * np + kRowBytes * (in_use + 1);
  return points + test + rows;
}

// Refuses a grid of np points whose build needs more than the process can
// have, before any of it is allocated.
int check_memory_for(double needed, int np) {
  const double available = kiv_memory_available();
  if (needed <= available)
    return 0;
  char need_text[32], have_text[32];
  kiv_format_bytes(needed, need_text, sizeof need_text);
  kiv_format_bytes(available, have_text, sizeof have_text);
  err_printf_set_memory_error("The grid of %d points needs about %s of memory, more than the %s "
                              "this process can have. Use a coarser --grid.",
                              np, need_text, have_text);
  return -1;
}

int check_grid_memory(const kivSurface* surf, const SurfaceStats& st, const Grid& g, float exclude,
                      float mindist) {
  return check_memory_for(grid_bytes_needed(surf, st, g, exclude, mindist), g.np);
}

// Every point in use and oriented along z; the neighbour slots come after
// the inside test, which needs none of them.
Space new_grid_space(const Grid& g) {
  Space s{kiv_new_source_space(g.np)};
  if (!s)
    return s;
  s->type = VESKV_SPACE_VOLUME;
  for (int k = 0; k < g.np; ++k) {
    if (cancelled_at(k))
      return nullptr;
    s->inuse[k] = 1;
    s->vertno[k] = k;
    s->nn[k][0] = s->nn[k][1] = 0;
    s->nn[k][2] = 1;
  }
  s->nuse = g.np;
  return s;
}

// Positions of a placed grid, each from its indices in double precision.
int fill_placed_points(const kivGridPlacement& p, kivSourceSpace* s) {
  int k = 0;
  for (int z = 0; z < p.dims[2]; ++z)
    for (int y = 0; y < p.dims[1]; ++y) {
      if (err_check_cancel() != 0)
        return -1;
      for (int x = 0; x < p.dims[0]; ++x, ++k)
        for (int c = 0; c < 3; ++c)
          s->rr[k][c] =
              static_cast<float>(p.move[c] + p.rot[c][0] * x + p.rot[c][1] * y + p.rot[c][2] * z);
    }
  return 0;
}

// Positions, numbering z outermost and x innermost. 0, or -1 when cancelled.
int fill_points(const Grid& g, kivSourceSpace* s) {
  if (g.placed)
    return fill_placed_points(*g.placed, s);
  int k = 0;
  for (int z = g.minn[2]; z <= g.maxn[2]; ++z)
    for (int y = g.minn[1]; y <= g.maxn[1]; ++y) {
      if (err_check_cancel() != 0)
        return -1;
      for (int x = g.minn[0]; x <= g.maxn[0]; ++x, ++k) {
        s->rr[k][0] = static_cast<float>(x) * g.step;
        s->rr[k][1] = static_cast<float>(y) * g.step;
        s->rr[k][2] = static_cast<float>(z) * g.step;
      }
    }
  return 0;
}

// Which ends of its range an index lies at: bit 0 the lower end, bit 1 the
// upper end (a range of one index is both ends: 3).
int side_of(int i, int lo, int hi) { return (i == lo ? 1 : 0) | (i == hi ? 2 : 0); }

// Which slots stay inside the grid, for each combination of sides.
using SlotMasks = std::array<std::uint32_t, 64>;
SlotMasks slot_masks() {
  SlotMasks masks{};
  for (int sx = 0; sx < 4; ++sx)
    for (int sy = 0; sy < 4; ++sy)
      for (int sz = 0; sz < 4; ++sz) {
        const int side[3] = {sx, sy, sz};
        std::uint32_t m = 0;
        for (int j = 0; j < kGridNeighbors; ++j) {
          bool inside = true;
          for (int c = 0; c < 3; ++c) {
            const int d = kGridNeighborSlots[j][c];
            // No lower neighbour at the lower end, no upper one at the upper end.
            inside = inside && !(d < 0 && (side[c] & 1)) && !(d > 0 && (side[c] & 2));
          }
          m |= inside ? std::uint32_t{1} << j : 0;
        }
        masks[static_cast<std::size_t>(sx | sy << 2 | sz << 4)] = m;
      }
  return masks;
}

// The neighbour slots of every point of a dims[0] x dims[1] x dims[2]
// grid, already adjusted to the points in use: a slot names its neighbour
// when both are in use and the neighbour is in the grid, else -1. One pass,
// with the offsets of the slots fixed.
int fill_neighbors(const int dims[3], kivSourceSpace* s) {
  if (kiv_alloc_neighbor_rows(s, KIV_NEIGHBORS_GRID, nullptr) != 0)
    return -1;
  const int nrow = dims[0], nplane = dims[0] * dims[1];
  std::array<int, kGridNeighbors> offset;
  for (int j = 0; j < kGridNeighbors; ++j)
    offset[j] = kGridNeighborSlots[j][0] + kGridNeighborSlots[j][1] * nrow +
                kGridNeighborSlots[j][2] * nplane;
  const SlotMasks masks = slot_masks();
  int k = 0;
  for (int z = 0; z < dims[2]; ++z)
    for (int y = 0; y < dims[1]; ++y) {
      if (err_check_cancel() != 0)
        return -1;
      const int yz = side_of(y, 0, dims[1] - 1) << 2 | side_of(z, 0, dims[2] - 1) << 4;
      for (int x = 0; x < dims[0]; ++x, ++k) {
        if (!s->inuse[k])
          continue;
        int* row = s->neighbor_vert[k];
        const std::uint32_t in_grid =
            masks[static_cast<std::size_t>(yz | side_of(x, 0, dims[0] - 1))];
        for (int j = 0; j < kGridNeighbors; ++j)
          row[j] = (in_grid >> j & 1) && s->inuse[k + offset[j]] ? k + offset[j] : -1;
      }
    }
  return 0;
}

// Points nearer to the centre of mass than `exclude` or farther from it
// than any vertex cannot be inside usefully; drop them before the costly test.
// 0, or -1 when cancelled.
int omit_infeasible(kivSourceSpace* s, const SurfaceStats& st, float exclude) {
  for (int k = 0; k < s->np; ++k) {
    if (cancelled_at(k))
      return -1;
    const float d = distance(s->rr[k], st.cm);
    if (d < exclude || d > st.maxdist) {
      s->inuse[k] = 0;
      s->nuse--;
    }
  }
  return 0;
}

// Grid indices (0-based) to MRI coordinates: spacing on the diagonal, the
// first point as the origin. The inverse comes from the 4 x 4 homogeneous
// matrix, as for any volume geometry.
int add_grid_transform(const Grid& g, kivSourceSpace* s) {
  Malloced<veskCoordTrans> t{static_cast<veskCoordTrans*>(std::calloc(1, sizeof(veskCoordTrans)))};
  Owned<float*, kiv_free_cmatrix> m{kiv_cmatrix(4, 4)};
  if (!t) {
    err_set_memory_error("Failed to add the inverse coordinate transformation");
    return -1;
  }
  if (!m)
    return -1;
  t->from = VESKV_COORD_MRI_VOXEL;
  t->to = VESKV_COORD_MRI;
  const float axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; // x_ras, y_ras, z_ras
  for (int j = 0; j < 3; ++j) {
    for (int c = 0; c < 3; ++c)
      t->rot[j][c] = g.placed ? static_cast<float>(g.placed->rot[j][c]) : axes[c][j] * g.step;
    t->move[j] =
        g.placed ? static_cast<float>(g.placed->move[j]) : static_cast<float>(g.minn[j]) * g.step;
    for (int c = 0; c < 3; ++c)
      m.get()[j][c] = t->rot[j][c];
    m.get()[j][3] = t->move[j];
    m.get()[3][j] = 0;
  }
  m.get()[3][3] = 1;
  if (!kiv_lu_invert(m.get(), 4)) {
    err_set_error("Failed to add the inverse coordinate transformation");
    return -1;
  }
  for (int j = 0; j < 3; ++j) {
    for (int c = 0; c < 3; ++c)
      t->invrot[j][c] = m.get()[j][c];
    t->invmove[j] = m.get()[j][3];
  }
  s->voxel_surf_RAS_t = t.release();
  s->vol_dims[0] = g.nrow;
  s->vol_dims[1] = g.nplane / g.nrow;
  s->vol_dims[2] = g.np / g.nplane;
  for (int c = 0; c < 3; ++c)
    s->voxel_size[c] = g.step;
  return 0;
}

// The grid over the surface's extent, without neighbour slots yet. A grid
// whose build (with an inside test at `mindist`, or none when it is
// negative) would not fit in memory is refused first. With `placed`, the
// grid is that one instead.
Space grid_candidates(const kivSurface* surf, float grid, float exclude, float mindist, Grid& g,
                      const kivGridPlacement* placed = nullptr) {
  // A checked run never gets here with a bad spacing; direct callers may.
  if (check_grid_spacing(grid) != 0)
    return nullptr;
  if (!surf || surf->np <= 0 || !surf->rr) {
    err_set_error("The bounding surface has no vertices.");
    return nullptr;
  }
  const SurfaceStats st = surface_stats(surf);
  print_stats(st);
  if (placed)
    place_grid(*placed, grid, g);
  else if (grid_range(st, grid, g) != 0)
    return nullptr;
  if (check_grid_memory(surf, st, g, exclude, mindist) != 0)
    return nullptr;
  Space s = new_grid_space(g);
  if (!s || fill_points(g, s.get()) != 0)
    return nullptr;
  err_report(ERR_INFO, "%d sources before omitting any.\n", s->nuse);
  if (omit_infeasible(s.get(), st, exclude) != 0)
    return nullptr;
  err_report(ERR_INFO, "%d sources after omitting infeasible sources.\n", s->nuse);
  if (add_grid_transform(g, s.get()) != 0)
    return nullptr;
  return s;
}

// vertno lists the points in use, in order, as the reader leaves it; the
// slots after nuse are not read.
void number_points_in_use(kivSourceSpace* s) {
  int n = 0;
  for (int k = 0; k < s->np; ++k)
    if (s->inuse[k])
      s->vertno[n++] = k;
}

// The neighbour slots among the points left in use, and vertno.
kivSourceSpace* finish_grid(const Grid& g, Space s) {
  err_report(ERR_INFO, "Adjusting the neighborhood info...");
  const int dims[3] = {g.nrow, g.nplane / g.nrow, g.np / g.nplane};
  if (fill_neighbors(dims, s.get()) != 0)
    return nullptr;
  err_report(ERR_INFO, "[done]\n");
  number_points_in_use(s.get());
  return s.release();
}

// A grid over a box holds its points and, after the labels have chosen,
// the neighbour rows of the points in use: at most all of them.
int check_box_memory(const Grid& g) {
  constexpr double kPointBytes = 2 * 3 * sizeof(float) + 3 * sizeof(int) + sizeof(int*);
  return check_memory_for((kPointBytes + kGridNeighbors * sizeof(int)) * g.np, g.np);
}

} // namespace

int check_grid_spacing(float grid) {
  if (grid > 0)
    return 0;
  err_set_error("Grid spacing must be positive");
  err_set_error_kind(ERR_BAD_ARGUMENT);
  return -1;
}

int check_grid_dims(const kivSourceSpace* s) {
  const long long n = static_cast<long long>(s->vol_dims[0]) * s->vol_dims[1] * s->vol_dims[2];
  if (s->vol_dims[0] <= 0 || s->vol_dims[1] <= 0 || s->vol_dims[2] <= 0 || n != s->np ||
      !s->inuse) {
    err_printf_set_error("The grid dimensions %d x %d x %d do not match the %d points of the "
                         "source space",
                         s->vol_dims[0], s->vol_dims[1], s->vol_dims[2], s->np);
    return -1;
  }
  return 0;
}

int kiv_fill_grid_neighbors(kivSourceSpace* s) {
  if (check_grid_dims(s) != 0)
    return -1;
  kiv_free_neighbor_rows(s);
  if (fill_neighbors(s->vol_dims, s) != 0) {
    kiv_free_neighbor_rows(s);
    return -1;
  }
  return 0;
}

kivSourceSpace* make_grid_candidates(const kivSurface* surf, float grid, float exclude) {
  Grid g{};
  return grid_candidates(surf, grid, exclude, -1, g).release();
}

namespace {

kivSourceSpace* volume_source_space(kivSurface* surf, float grid, float exclude, float mindist,
                                    const kivGridPlacement* placed, const GridLabels* labels,
                                    int mindist_to) {
  Grid g{};
  Space s = grid_candidates(surf, grid, exclude, std::max(mindist, 0.0f), g, placed);
  if (!s)
    return nullptr;
  kivSourceSpace* spaces[1] = {s.get()};
  if (kiv_filter_source_spaces_to(surf, mindist, mindist_to, nullptr, spaces, 1, nullptr) != 0)
    return nullptr;
  err_report(ERR_INFO,
             "%d sources remaining after excluding the sources outside the surface and less "
             "than %6.1f mm inside.\n",
             s->nuse, kMmPerM * mindist);
  if (labels && label_grid_points(s.get(), *labels) != 0)
    return nullptr;
  return finish_grid(g, std::move(s));
}

} // namespace

kivSourceSpace* make_volume_source_space(kivSurface* surf, float grid, float exclude, float mindist,
                                         const GridLabels* labels, int mindist_to) {
  return volume_source_space(surf, grid, exclude, mindist, nullptr, labels, mindist_to);
}

kivSourceSpace* make_label_box_grid(const GridLabels& labels, float grid) {
  if (check_grid_spacing(grid) != 0)
    return nullptr;
  double lo[3], hi[3];
  if (grid_labels_box(labels, lo, hi) != 0)
    return nullptr;
  SurfaceStats st{};
  for (int c = 0; c < 3; ++c) {
    st.min[c] = static_cast<float>(lo[c]);
    st.max[c] = static_cast<float>(hi[c]);
  }
  err_report(ERR_INFO,
             "Extent of the chosen labels:\n\tx = %6.1f ... %6.1f mm\n\ty = %6.1f ... %6.1f mm\n"
             "\tz = %6.1f ... %6.1f mm\n",
             kMmPerM * st.min[0], kMmPerM * st.max[0], kMmPerM * st.min[1], kMmPerM * st.max[1],
             kMmPerM * st.min[2], kMmPerM * st.max[2]);
  Grid g{};
  if (grid_range(st, grid, g) != 0 || check_box_memory(g) != 0)
    return nullptr;
  Space s = new_grid_space(g);
  if (!s || fill_points(g, s.get()) != 0 || add_grid_transform(g, s.get()) != 0)
    return nullptr;
  err_report(ERR_INFO, "%d sources before omitting any.\n", s->nuse);
  if (label_grid_points(s.get(), labels) != 0)
    return nullptr;
  return finish_grid(g, std::move(s));
}

kivSourceSpace* make_placed_volume_source_space(kivSurface* surf, const kivGridPlacement* placed,
                                                float exclude, float mindist, int mindist_to) {
  if (!placed) {
    err_set_error("No placement given for the grid.");
    return nullptr;
  }
  return volume_source_space(surf, placed->step, exclude, mindist, placed, nullptr, mindist_to);
}
