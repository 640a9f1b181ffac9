#include "kiv/geom/interpolator_locate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kiv_interp {

VoxelToGrid::VoxelToGrid(const veskCoordTrans& mri, const veskCoordTrans& grid) {
  for (int j = 0; j < 3; ++j) {
    move_[j] = mri.move[j];
    for (int k = 0; k < 3; ++k) {
      rot_[j][k] = mri.rot[j][k];
      inv_[j][k] = grid.invrot[j][k];
    }
    invmove_[j] = grid.invmove[j];
  }
}

// Far below the largest float, so that no term of the map overflows.
constexpr double kTermLimit = 1e30;

RowBounds::RowBounds(const InterpolatorGeometry& geom, const CellMap& cells)
    : width_(geom.mri_dims[0]), none_(!cells.any()) {
  const veskCoordTrans& m = *geom.mri_t;
  const veskCoordTrans& g = *geom.grid_t;
  // Largest magnitude of each term sum of the first map over the volume.
  double reach[3];
  for (int j = 0; j < 3; ++j) {
    reach[j] = std::fabs(double{m.move[j]});
    for (int k = 0; k < 3; ++k)
      reach[j] += std::fabs(double{m.rot[j][k]}) * std::max(geom.mri_dims[k] - 1, 0);
    bounded_ = bounded_ && reach[j] < kTermLimit;
  }
  bool finite = true;
  for (int c = 0; c < 3; ++c) {
    a0_[c] = g.invmove[c];
    double terms = std::fabs(double{g.invmove[c]});
    for (int j = 0; j < 3; ++j) {
      const double inv = g.invrot[c][j];
      a0_[c] += inv * m.move[j];
      b_[c] += inv * m.rot[j][0];
      ay_[c] += inv * m.rot[j][1];
      az_[c] += inv * m.rot[j][2];
      terms += std::fabs(inv) * reach[j];
    }
    // Each single-precision operation errs by at most 2^-24 of its result
    // and no partial sum exceeds `terms`; with the rounding of the voxel
    // indices themselves that is at most 13 such errors per axis, allowed
    // for almost 5 times over (and the double arithmetic here errs by far
    // less than the rest). Subnormal results err by at most 2^-150.
    margin_[c] = std::ldexp(terms, -18) + 1e-9;
    // A voxel lands in cell floor(g): used cells lo .. hi hold g in [lo, hi + 1).
    lo_[c] = cells.lo(c) - margin_[c];
    hi_[c] = (cells.hi(c) + 1.0) + margin_[c];
    finite = finite && std::isfinite(a0_[c]) && std::isfinite(b_[c]) && std::isfinite(ay_[c]) &&
             std::isfinite(az_[c]) && std::isfinite(margin_[c]);
    bounded_ = bounded_ && terms < kTermLimit;
  }
  finite_ = finite;
  bounded_ = bounded_ && finite;
}

std::pair<int, int> RowBounds::span(int y, int z, const bool ignore[3]) const {
  if (none_)
    return {0, -1};
  if (!finite_)
    return {0, width_ - 1};
  double xmin = 0.0, xmax = width_ - 1.0;
  for (int c = 0; c < 3; ++c) {
    if (ignore && ignore[c])
      continue;
    const double a = start(c, y, z);
    if (b_[c] == 0.0) {
      if (!(a >= lo_[c] && a <= hi_[c]))
        return {0, -1};
      continue;
    }
    double t1 = (lo_[c] - a) / b_[c], t2 = (hi_[c] - a) / b_[c];
    if (b_[c] < 0.0)
      std::swap(t1, t2);
    xmin = std::max(xmin, t1);
    xmax = std::min(xmax, t2);
  }
  if (std::isnan(xmin) || std::isnan(xmax))
    return {0, width_ - 1};
  if (xmin > xmax)
    return {0, -1};
  return {static_cast<int>(std::max(std::floor(xmin) - 1.0, 0.0)),
          static_cast<int>(std::min(std::ceil(xmax) + 1.0, width_ - 1.0))};
}

CellMap::CellMap(const InterpolatorGeometry& geom) {
  for (int c = 0; c < 3; ++c) {
    size_[c] = std::max(geom.grid_dims[c] - 1, 0);
    lo_[c] = size_[c];
    hi_[c] = -1;
  }
  const int nx = size_[0], ny = size_[1], nz = size_[2];
  used_.assign(static_cast<std::size_t>(nx) * ny * nz, 0);
  const int wd = geom.grid_dims[0], ht = geom.grid_dims[1];
  const int* inuse = geom.inuse;
  std::size_t k = 0;
  for (int pp = 0; pp < nz; ++pp)
    for (int kk = 0; kk < ny; ++kk)
      for (int jj = 0; jj < nx; ++jj, ++k) {
        const int* v = inuse + (jj + static_cast<std::size_t>(wd) * (kk + ht * pp));
        const std::size_t up = wd, back = static_cast<std::size_t>(wd) * ht;
        used_[k] = (v[0] | v[1] | v[up] | v[up + 1] | v[back] | v[back + 1] | v[back + up] |
                    v[back + up + 1]) != 0;
        if (used_[k]) {
          const int at[3] = {jj, kk, pp};
          for (int c = 0; c < 3; ++c) {
            lo_[c] = std::min(lo_[c], at[c]);
            hi_[c] = std::max(hi_[c], at[c]);
          }
        }
      }
}

void CellMap::find_runs(int axis, bool rising) {
  runs_.assign(used_.size(), 1);
  const int dir = rising ? 1 : -1;
  const auto extend = [&](int jj, int kk, int pp) {
    int ahead[3] = {jj, kk, pp};
    ahead[axis] += dir;
    if (ahead[axis] < 0 || ahead[axis] >= size_[axis])
      return;
    const std::size_t k = index(jj, kk, pp), a = index(ahead[0], ahead[1], ahead[2]);
    if (used_[a] == used_[k] && runs_[a] < 255)
      runs_[k] = static_cast<std::uint8_t>(runs_[a] + 1);
  };
  // The cell ahead comes later in storage order, or earlier when falling:
  // visited the other way round, it is known before the cells behind it.
  if (rising) {
    for (int pp = size_[2] - 1; pp >= 0; --pp)
      for (int kk = size_[1] - 1; kk >= 0; --kk)
        for (int jj = size_[0] - 1; jj >= 0; --jj)
          extend(jj, kk, pp);
  } else {
    for (int pp = 0; pp < size_[2]; ++pp)
      for (int kk = 0; kk < size_[1]; ++kk)
        for (int jj = 0; jj < size_[0]; ++jj)
          extend(jj, kk, pp);
  }
}

Locator::Locator(const InterpolatorGeometry& geom)
    : map_(*geom.mri_t, *geom.grid_t), cells_(geom), bounds_(geom, cells_),
      monotone_(map_.monotone_along_rows()) {
  for (int c = 0; c < 3; ++c) {
    last_[c] = static_cast<double>(geom.grid_dims[c]) - 1.0;
    fixed_[c] = !map_.depends_on(c, 0);
  }
  find_steps();
  // Steps found once serve every row. Without them (a grid turned against
  // the volume's rows, as a template grid is) the coordinate that moves
  // fastest would cost a search at every cell boundary; a head fills a grid
  // in long runs of cells used alike, so it is searched only where the use
  // changes. The other coordinates cross few boundaries and are followed
  // by steps, a coordinate that barely moves by a binary search rather than
  // voxel by voxel near its boundary.
  bool steps_found = false;
  for (int c = 0; c < 3; ++c)
    steps_found = steps_found || !steps_[c].empty();
  if (monotone_ && !steps_found && bounds_.bounded()) {
    for (int c = 0; c < 3; ++c)
      if (!fixed_[c] &&
          (jump_axis_ < 0 || std::fabs(bounds_.slope(c)) > std::fabs(bounds_.slope(jump_axis_))))
        jump_axis_ = c;
    if (jump_axis_ >= 0) {
      jump_rising_ = bounds_.slope(jump_axis_) > 0.0;
      cells_.find_runs(jump_axis_, jump_rising_);
    }
  }
}

long long Locator::count(int y, int z) const {
  const auto [first, last] = bounds_.span(y, z);
  if (first > last)
    return 0;
  const VoxelToGrid::Row r = map_.row(y, z);
  if (!bounds_.bounded())
    return count_voxels(r, first, last);
  if (monotone_)
    return count_steps(r, y, z, first, last);
  return count_runs(r, y, z, first, last);
}

// The cell's coordinates that are fixed along the row, from its voxel x:
// false when they lie outside the grid.
bool Locator::fixed_cells(const VoxelToGrid::Row& r, int x, int cell[3]) const {
  float g[3];
  map_.at(r, x, g);
  for (int c = 0; c < 3; ++c) {
    if (!fixed_[c])
      continue;
    if (!in_cells(g[c], last_[c]))
      return false;
    cell[c] = static_cast<int>(g[c]);
  }
  return true;
}

long long Locator::count_voxels(const VoxelToGrid::Row& r, int first, int last) const {
  long long n = 0;
  Cell cell;
  for (int x = first; x <= last; ++x)
    if (locate(r, x, &cell))
      ++n;
  return n;
}

namespace {

// A grid coordinate of a row that moves along it: a + b x in exact
// arithmetic, within `margin` of the single-precision map. While it lies
// farther than the margin from every whole number, the single-precision
// position has the floor of the exact one.
struct Moving {
  int axis;
  double a, b, margin;
  double floor = 0; // of the exact coordinate at the voxels up to `end`
  int end = -1;     // the last voxel of the clear stretch in the cell `floor`
  bool clear = false;

  bool holds(int x) const {
    const double v = a + b * x;
    return v - floor >= margin && (floor + 1.0) - v >= margin;
  }

  // Finds the cell of voxel x and the last voxel (up to `last`) that stays
  // clear within it: false when x itself is not clear. The exact position
  // moves monotonically along the row and so does its double evaluation,
  // so a stretch whose ends are clear is clear throughout.
  bool settle(int x, int last) {
    floor = std::floor(a + b * x);
    clear = holds(x);
    if (!clear)
      return false;
    double e = last;
    if (b > 0.0)
      e = std::min(e, std::floor((floor + 1.0 - margin - a) / b));
    else if (b < 0.0)
      e = std::min(e, std::floor((floor + margin - a) / b));
    end = e > x ? static_cast<int>(e) : x;
    // The divisions round: a step back, or no stretch beyond x at all.
    if (end > x && !holds(end))
      --end;
    if (end > x && !holds(end))
      end = x;
    return true;
  }
};

} // namespace

// A voxel whose every exact grid coordinate lies farther than the rounding
// bound from a whole number is in the cell of its exact position, and so
// are the voxels after it up to the next such boundary: the row is counted
// by runs of voxels in one cell, and only the voxels near a boundary are
// located one by one. Each coordinate keeps its stretch until it runs out,
// so that a run costs the division of the one coordinate that stepped.
// Coordinates fixed along the row are located once.
long long Locator::count_runs(const VoxelToGrid::Row& r, int y, int z, int first, int last) const {
  int cell[3] = {};
  if (!fixed_cells(r, first, cell))
    return 0;
  Moving moving[3];
  int n = 0;
  for (int c = 0; c < 3; ++c)
    if (!fixed_[c])
      moving[n++] = {c, bounds_.start(c, y, z), bounds_.slope(c), bounds_.margin(c)};
  long long count = 0;
  Cell located;
  for (int x = first; x <= last;) {
    bool clear = true;
    int end = last;
    for (int i = 0; i < n; ++i) {
      Moving& m = moving[i];
      if ((!m.clear || x > m.end) && !m.settle(x, last))
        clear = false;
      end = std::min(end, m.end);
    }
    if (!clear) {
      count += locate(r, x, &located) ? 1 : 0;
      ++x;
      continue;
    }
    bool inside = true;
    for (int i = 0; i < n; ++i) {
      const Moving& m = moving[i];
      inside = inside && m.floor >= 0.0 && m.floor < last_[m.axis];
      cell[m.axis] = inside ? static_cast<int>(m.floor) : 0;
    }
    if (inside && cells_.used(cell[0], cell[1], cell[2]))
      count += end - x + 1;
    x = end + 1;
  }
  return count;
}

// A grid coordinate that moves monotonically along a row, and the cell
// boundary it crosses next.
struct Track {
  int axis;
  double a, b, margin; // exact coordinate a + b x, and the rounding bound
  double floor;        // of the coordinate at the current voxel
  int next;            // the first voxel after it with another floor; last + 1: none
  const Step* step;    // the coordinate's steps when found once for all rows
};

namespace {

// The first voxel after x (up to `last`, or last + 1) whose coordinate
// has passed `edge`: reached it when rising, gone below it when falling,
// as the coordinate's cell or run of cells is left. The coordinate moves
// monotonically, so that is a binary search. The exact coordinate narrows
// it down: the voxels where it lies short of the edge by more than the
// margin have not passed, those beyond it by more than the margin have,
// and only the voxels in between (seldom more than one, but a whole row
// for a coordinate that hardly moves) are located.
int next_past(const Track& t, double edge, int x, int last, const VoxelToGrid& map,
              const VoxelToGrid::Row& r) {
  const bool rising = t.b > 0.0;
  const double inner = rising ? edge - t.margin : edge + t.margin;
  const double outer = rising ? edge + t.margin : edge - t.margin;
  const auto exact = [&](long long v) { return t.a + t.b * static_cast<double>(v); };
  const auto surely_in = [&](long long v) {
    return rising ? exact(v) <= inner : exact(v) >= inner;
  };
  const auto surely_out = [&](long long v) {
    return rising ? exact(v) >= outer : exact(v) <= outer;
  };
  const auto has_left = [&](long long v) {
    float g[3];
    map.at(r, static_cast<int>(v), g);
    return rising ? g[t.axis] >= edge : g[t.axis] < edge;
  };
  if (surely_in(last))
    return last + 1;
  long long lo = x, hi = last + 1LL; // not left at lo; left at hi, or hi past the row
  // Dividing by a negative slope turns the inequalities round as well.
  const double in_end = std::floor((inner - t.a) / t.b);
  if (in_end > lo && in_end < hi) {
    auto v = static_cast<long long>(in_end);
    if (!surely_in(v))
      --v;
    if (v > lo && surely_in(v))
      lo = v;
  }
  const double out_start = std::ceil((outer - t.a) / t.b);
  if (out_start > lo && out_start < hi) {
    auto v = static_cast<long long>(out_start);
    if (!surely_out(v))
      ++v;
    if (v > lo && v < hi && surely_out(v))
      hi = v;
  }
  while (hi - lo > 1) {
    const long long mid = lo + (hi - lo) / 2;
    (has_left(mid) ? hi : lo) = mid;
  }
  return static_cast<int>(hi);
}

// The first voxel after x whose coordinate has left the cell of x.
int next_step(const Track& t, int x, int last, const VoxelToGrid& map, const VoxelToGrid::Row& r) {
  return next_past(t, t.b > 0.0 ? t.floor + 1.0 : t.floor, x, last, map, r);
}

double floor_at(const VoxelToGrid& map, const VoxelToGrid::Row& r, int x, int axis) {
  float g[3];
  map.at(r, x, g);
  return std::floor(static_cast<double>(g[axis]));
}

} // namespace

// A coordinate that depends on the voxel x index alone is the same in
// every row (bit for bit but for the sign of a zero), and so are its steps:
// they are found once, over the stretch where it can reach the grid, which
// holds the stretch of every row.
void Locator::find_steps() {
  bool ignore[3];
  bool any = false;
  for (int c = 0; c < 3; ++c) {
    const bool x_only = monotone_ && bounds_.bounded() && !fixed_[c] && !map_.depends_on(c, 1) &&
                        !map_.depends_on(c, 2);
    ignore[c] = !x_only;
    any = any || x_only;
  }
  if (!any)
    return;
  const auto [first, last] = bounds_.span(0, 0, ignore);
  if (first > last)
    return;
  const VoxelToGrid::Row r = map_.row(0, 0);
  for (int c = 0; c < 3; ++c) {
    if (ignore[c])
      continue;
    Track t{c,
            bounds_.start(c, 0, 0),
            bounds_.slope(c),
            bounds_.margin(c),
            floor_at(map_, r, first, c),
            0,
            nullptr};
    std::vector<Step>& steps = steps_[c];
    steps.push_back({first, t.floor});
    for (int x = first; (x = next_step(t, x, last, map_, r)) <= last;) {
      t.floor = floor_at(map_, r, x, c);
      steps.push_back({x, t.floor});
    }
    steps.push_back({last + 1, 0.0}); // the end
  }
}

// Sets up the track of moving coordinate c along row r from its first voxel.
void Locator::start_track(Track& t, int c, const VoxelToGrid::Row& r, int y, int z, int first,
                          int last) const {
  t = {c, bounds_.start(c, y, z), bounds_.slope(c), bounds_.margin(c), 0.0, 0, nullptr};
  const std::vector<Step>& steps = steps_[c];
  if (!steps.empty() && steps.front().x <= first && last < steps.back().x) {
    const auto after = std::upper_bound(steps.begin(), steps.end() - 1, first,
                                        [](int x, const Step& s) { return x < s.x; });
    t.step = &*(after - 1);
    t.floor = t.step->floor;
    t.next = std::min(after->x, last + 1);
    return;
  }
  t.floor = floor_at(map_, r, first, c);
  t.next = next_step(t, first, last, map_, r);
}

// Moves a track to voxel x, where it steps.
void Locator::step_track(Track& t, const VoxelToGrid::Row& r, int x, int last) const {
  if (t.step) {
    ++t.step;
    t.floor = t.step->floor;
    t.next = std::min(t.step[1].x, last + 1);
    return;
  }
  t.floor = floor_at(map_, r, x, t.axis);
  t.next = next_step(t, x, last, map_, r);
}

// Where the jump coordinate leaves the run of cells that its cell `floor`
// starts on the line of the other two cells, and whether that run is used.
// Off the grid the run is the stretch before the grid, or the rest of the
// row after it (an infinite edge, never passed).
double Locator::run_edge(const int cell[3], bool inside, double floor, bool* used) const {
  constexpr double kNever = std::numeric_limits<double>::infinity();
  const int a = jump_axis_;
  const int cells = cells_.size(a);
  *used = false;
  if (!inside)
    return jump_rising_ ? kNever : -kNever;
  if (floor < 0.0)
    return jump_rising_ ? 0.0 : -kNever;
  if (floor >= cells)
    return jump_rising_ ? kNever : static_cast<double>(cells);
  int at[3] = {cell[0], cell[1], cell[2]};
  at[a] = static_cast<int>(floor);
  *used = cells_.used(at[0], at[1], at[2]);
  const int run = cells_.run(at[0], at[1], at[2]);
  return jump_rising_ ? floor + run : floor - (run - 1);
}

// When the voxel x axis lies along one of the MRI's own axes, a single
// coordinate of the first map moves along a row, and every grid coordinate
// is a chain of monotone single-precision operations on it: each moves
// monotonically (or not at all), so a row is cut into runs of one cell at
// the steps of its coordinates. A coordinate that barely moves (as the
// small off-diagonal terms of an inverted grid transformation make it)
// costs a binary search, not a location per voxel. The jump coordinate,
// when there is one, is followed from one change of use along its line of
// cells to the next rather than cell by cell: the cells between two events
// (a step of another coordinate, or the end of a run) are all used or all
// unused. Its cell is located afresh at each event, since it may have
// moved within its run.
long long Locator::count_steps(const VoxelToGrid::Row& r, int y, int z, int first, int last) const {
  int cell[3] = {};
  if (!fixed_cells(r, first, cell))
    return 0;
  Track tracks[3];
  int ntracks = 0;
  for (int c = 0; c < 3; ++c)
    if (!fixed_[c] && c != jump_axis_)
      start_track(tracks[ntracks++], c, r, y, z, first, last);
  Track jump{};
  if (jump_axis_ >= 0)
    jump = {jump_axis_,
            bounds_.start(jump_axis_, y, z),
            bounds_.slope(jump_axis_),
            bounds_.margin(jump_axis_),
            0.0,
            0,
            nullptr};
  long long n = 0;
  for (int x = first;;) {
    int next = last + 1;
    bool inside = true;
    for (int i = 0; i < ntracks; ++i) {
      const Track& t = tracks[i];
      next = std::min(next, t.next);
      inside = inside && t.floor >= 0.0 && t.floor < last_[t.axis];
      cell[t.axis] = inside ? static_cast<int>(t.floor) : 0;
    }
    bool used = false;
    if (jump_axis_ < 0) {
      used = inside && cells_.used(cell[0], cell[1], cell[2]);
    } else {
      jump.floor = floor_at(map_, r, x, jump_axis_);
      const double edge = run_edge(cell, inside, jump.floor, &used);
      if (std::isfinite(edge))
        next = std::min(next, next_past(jump, edge, x, last, map_, r));
    }
    if (used)
      n += next - x;
    if (next > last)
      return n;
    x = next;
    for (int i = 0; i < ntracks; ++i)
      if (tracks[i].next == x)
        step_track(tracks[i], r, x, last);
  }
}

} // namespace kiv_interp
