// Where the voxels of an MRI volume land in the source grid: the voxel ->
// grid map in the single precision of the transformation calls, the cell
// whose corners get a voxel's entries, the stretch of an MRI row that can
// reach the grid at all, and the number of voxels of a row that get
// entries. The interpolator counts its rows and makes them from these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kiv/geom/interpolator_geometry.h"
#include "vesk/vesk_types.h"

namespace kiv_interp {

// The voxel -> continuous grid index map of one voxel: vesk_coord_trans
// with the MRI's transformation, then vesk_coord_trans_inv with the grid's,
// split so that the voxels of a row share their y and z terms. Every
// product and sum is the one of those calls, in single precision and in
// the same order (move first, then the x, y and z terms), so the positions
// are bit for bit theirs.
class VoxelToGrid {
public:
  struct Row {
    float ty[3]; // rot[j][1] * y
    float tz[3]; // rot[j][2] * z
  };

  VoxelToGrid(const veskCoordTrans& mri, const veskCoordTrans& grid);

  Row row(int y, int z) const {
    Row r;
    for (int j = 0; j < 3; ++j) {
      r.ty[j] = rot_[j][1] * static_cast<float>(y);
      r.tz[j] = rot_[j][2] * static_cast<float>(z);
    }
    return r;
  }

  void at(const Row& r, int x, float g[3]) const {
    const float fx = static_cast<float>(x);
    float p[3];
    for (int j = 0; j < 3; ++j) {
      float v = move_[j];
      v += rot_[j][0] * fx;
      v += r.ty[j];
      v += r.tz[j];
      p[j] = v;
    }
    for (int c = 0; c < 3; ++c) {
      float v = invmove_[c];
      v += inv_[c][0] * p[0];
      v += inv_[c][1] * p[1];
      v += inv_[c][2] * p[2];
      g[c] = v;
    }
  }

  // Whether a single coordinate of the first map moves along a row (the
  // voxel x axis lies along an axis of the MRI's own coordinates).
  bool monotone_along_rows() const {
    int moving = 0;
    for (int j = 0; j < 3; ++j)
      moving += rot_[j][0] != 0.0f;
    return moving <= 1;
  }

  // Whether grid coordinate c takes in a term that depends on voxel index
  // `axis` (0, 1, 2 for x, y, z). Coordinates that take in none are the
  // same, bit for bit or but for the sign of a zero, whatever that index.
  bool depends_on(int c, int axis) const {
    for (int j = 0; j < 3; ++j)
      if (inv_[c][j] != 0.0f && rot_[j][axis] != 0.0f)
        return true;
    return false;
  }

private:
  float move_[3];
  float rot_[3][3];
  float inv_[3][3];
  float invmove_[3];
};

// One byte per grid cell: whether any of its eight corners is in use; and
// the box of cell indices that holds every such cell.
class CellMap {
public:
  explicit CellMap(const InterpolatorGeometry& geom);
  bool used(int jj, int kk, int pp) const { return used_[index(jj, kk, pp)]; }
  bool any() const { return lo_[0] <= hi_[0]; }
  // First and last cell index along axis c of the cells used; lo > hi when none.
  int lo(int c) const { return lo_[c]; }
  int hi(int c) const { return hi_[c]; }
  // Cells along grid axis `axis`, ahead of each cell in the direction given
  // by `rising`, that are used alike: run() counts the cell and those after
  // it up to 255 (a longer run is crossed in several goes).
  void find_runs(int axis, bool rising);
  int run(int jj, int kk, int pp) const { return runs_[index(jj, kk, pp)]; }
  // Cells along each axis.
  int size(int c) const { return size_[c]; }

private:
  std::size_t index(int jj, int kk, int pp) const {
    return jj + static_cast<std::size_t>(size_[0]) * (kk + static_cast<std::size_t>(size_[1]) * pp);
  }
  int size_[3] = {};
  std::vector<std::uint8_t> used_, runs_;
  int lo_[3], hi_[3];
};

// The grid position of a voxel row in exact arithmetic, a + b x along each
// axis, with a bound on how far the single-precision map can stray from it.
// The stretch of the row that can land in a used grid cell is where all
// three lie within the box of the used cells, widened by that bound and
// then by a voxel on each side. Voxels outside it cannot get entries. A
// head fills a small part of a grid laid over a fixed template box, so the
// box of its cells, not the grid's, saves most of the locating.
class RowBounds {
public:
  RowBounds(const InterpolatorGeometry& geom, const CellMap& cells);

  // First and last x of row (y, z) to visit; first > last when none. Grid
  // coordinates c with ignore[c] set are left out.
  std::pair<int, int> span(int y, int z, const bool ignore[3] = nullptr) const;

  // Whether the bound holds: every term of the map is finite and far from
  // overflowing in single precision.
  bool bounded() const { return bounded_; }
  // The exact grid coordinate c of voxel (0, y, z), its change per voxel
  // along the row, and the bound on the rounding of the single-precision map.
  double start(int c, int y, int z) const { return a0_[c] + ay_[c] * y + az_[c] * z; }
  double slope(int c) const { return b_[c]; }
  double margin(int c) const { return margin_[c]; }

private:
  int width_;
  bool none_ = false; // no cell is used: no voxel gets entries
  bool finite_ = true, bounded_ = true;
  double a0_[3] = {}, ay_[3] = {}, az_[3] = {}, b_[3] = {};
  double margin_[3] = {};
  double lo_[3] = {}, hi_[3] = {};
};

struct Cell {
  int low[3];    // grid indices of corner v000
  float frac[3]; // position inside the cell along x, y, z
};

// Whether a grid coordinate lies in a cell along its axis: its floor must
// satisfy 0 <= floor < last = dim - 1. Comparing the coordinate itself is
// the same test, since last is a whole number, and keeps far-off or NaN
// positions away from the integer conversion.
inline bool in_cells(float g, double last) { return g >= 0.0f && static_cast<double>(g) < last; }

// The cell holding grid position g, when it lies wholly inside the grid.
inline bool cell_of(const float g[3], const double last[3], Cell* cell) {
  for (int c = 0; c < 3; ++c) {
    if (!in_cells(g[c], last[c]))
      return false;
  }
  for (int c = 0; c < 3; ++c) {
    // g >= 0 here, so the conversion truncates to the floor.
    cell->low[c] = static_cast<int>(g[c]);
    cell->frac[c] = g[c] - static_cast<float>(cell->low[c]);
  }
  return true;
}

// A voxel where a grid coordinate changes its floor along a row.
struct Step {
  int x;
  double floor;
};

// A grid coordinate followed along a row.
struct Track;

class Locator {
public:
  explicit Locator(const InterpolatorGeometry& geom);
  VoxelToGrid::Row row(int y, int z) const { return map_.row(y, z); }
  std::pair<int, int> span(int y, int z) const { return bounds_.span(y, z); }
  // Voxel x of the row gets entries: its cell, inside the grid and in use.
  bool locate(const VoxelToGrid::Row& r, int x, Cell* cell) const {
    float g[3];
    map_.at(r, x, g);
    return cell_of(g, last_, cell) && cells_.used(cell->low[0], cell->low[1], cell->low[2]);
  }
  // The voxels of row (y, z) that get entries: the number locate() finds.
  long long count(int y, int z) const;

private:
  void find_steps();
  void start_track(Track& t, int c, const VoxelToGrid::Row& r, int y, int z, int first,
                   int last) const;
  void step_track(Track& t, const VoxelToGrid::Row& r, int x, int last) const;
  bool fixed_cells(const VoxelToGrid::Row& r, int x, int cell[3]) const;
  long long count_voxels(const VoxelToGrid::Row& r, int first, int last) const;
  long long count_runs(const VoxelToGrid::Row& r, int y, int z, int first, int last) const;
  long long count_steps(const VoxelToGrid::Row& r, int y, int z, int first, int last) const;
  double run_edge(const int cell[3], bool inside, double floor, bool* used) const;

  VoxelToGrid map_;
  CellMap cells_;
  RowBounds bounds_;
  bool monotone_;      // every grid coordinate moves monotonically along a row
  int jump_axis_ = -1; // rows are counted by runs of cells used alike along this axis
  bool jump_rising_ = false;
  double last_[3];
  bool fixed_[3];              // grid coordinate c is the same all along a row
  std::vector<Step> steps_[3]; // of a coordinate that depends on x alone, then one past the end
};

} // namespace kiv_interp
