// The template grid's layout: its index range from the MNI box, and the
// affine that carries its indices into the subject's surface RAS. The
// build itself is the subject grid's (make_volume_source_space.cpp).
#include "kiv/build/template_grid.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/roads.h"
#include "kiv/misc.h"

namespace {

// A bound given in metres lands on a multiple of the spacing only up to
// single-precision rounding (-0.09 / 0.005 is not exactly -18): such a
// near-whole quotient counts as whole, so that the box's own edges are
// grid planes and the grid takes no extra plane beyond them.
double whole_if_near(double q) {
  const double r = std::round(q);
  return std::fabs(q - r) <= 1e-5 * std::max(1.0, std::fabs(q)) ? r : q;
}

// The map MNI -> surface RAS as a matrix and translation in double
// precision, from a transformation in either direction.
bool mni_to_surface(const veskCoordTrans* t, double m[3][3], double v[3]) {
  if (t->from == VESKV_COORD_MNI_TAL && t->to == VESKV_COORD_MRI) {
    for (int j = 0; j < 3; ++j) {
      for (int c = 0; c < 3; ++c)
        m[j][c] = t->rot[j][c];
      v[j] = t->move[j];
    }
    return true;
  }
  // The inverse of the forward map by its adjugate, in double precision:
  // the stored inverse half holds only single-precision figures.
  const double a[3][3] = {{t->rot[0][0], t->rot[0][1], t->rot[0][2]},
                          {t->rot[1][0], t->rot[1][1], t->rot[1][2]},
                          {t->rot[2][0], t->rot[2][1], t->rot[2][2]}};
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  if (!std::isfinite(det) || std::fabs(det) < 1e-12)
    return false;
  for (int j = 0; j < 3; ++j)
    for (int c = 0; c < 3; ++c) {
      const int j1 = (c + 1) % 3, j2 = (c + 2) % 3, c1 = (j + 1) % 3, c2 = (j + 2) % 3;
      m[j][c] = (a[j1][c1] * a[j2][c2] - a[j1][c2] * a[j2][c1]) / det;
    }
  for (int j = 0; j < 3; ++j)
    v[j] = -(m[j][0] * t->move[0] + m[j][1] * t->move[1] + m[j][2] * t->move[2]);
  return true;
}

bool usable_frames(const veskCoordTrans* t) {
  return (t->from == VESKV_COORD_MRI && t->to == VESKV_COORD_MNI_TAL) ||
         (t->from == VESKV_COORD_MNI_TAL && t->to == VESKV_COORD_MRI);
}

} // namespace

double kiv_grid_placement_det(const kivGridPlacement& p) {
  const double(*a)[3] = p.rot;
  return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
         a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
         a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

int kiv_template_placement(const veskCoordTrans* surf_mni_t, const float box[6], float grid,
                           kivGridPlacement* out) {
  if (check_grid_spacing(grid) != 0)
    return -1;
  if (!surf_mni_t || !usable_frames(surf_mni_t)) {
    err_set_error("A template grid needs the transformation from surface RAS to MNI Talairach "
                  "coordinates.");
    return -1;
  }
  double first[3], last[3], total = 1;
  for (int c = 0; c < 3; ++c) {
    const float lo = box[2 * c], hi = box[2 * c + 1];
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) {
      err_printf_set_error("Bad template box : %g ... %g mm along %c", kMmPerM * lo, kMmPerM * hi,
                           "xyz"[c]);
      return -1;
    }
    first[c] = std::floor(whole_if_near(double{lo} / grid));
    last[c] = std::ceil(whole_if_near(double{hi} / grid));
    total *= last[c] - first[c] + 1;
  }
  if (!(total <= INT_MAX) || !(std::min({first[0], first[1], first[2]}) >= -INT_MAX &&
                               std::max({last[0], last[1], last[2]}) <= INT_MAX)) {
    err_printf_set_error("A template grid of %.0f points (spacing %g mm) is too large for a "
                         "source space; use a larger grid spacing.",
                         total, static_cast<double>(kMmPerM) * grid);
    return -1;
  }
  int minn[3], maxn[3];
  for (int c = 0; c < 3; ++c) {
    minn[c] = static_cast<int>(first[c]);
    maxn[c] = static_cast<int>(last[c]);
  }
  double m[3][3], v[3];
  if (!mni_to_surface(surf_mni_t, m, v)) {
    err_set_error("The transformation from surface RAS to MNI Talairach coordinates is singular.");
    return -1;
  }
  kivGridPlacement p;
  p.step = grid;
  const double g = grid;
  for (int j = 0; j < 3; ++j) {
    p.dims[j] = maxn[j] - minn[j] + 1;
    p.move[j] = v[j];
    for (int c = 0; c < 3; ++c) {
      p.rot[j][c] = m[j][c] * g;
      p.move[j] += m[j][c] * (minn[c] * g);
    }
  }
  err_report(ERR_INFO,
             "Template grid in MNI space, %d x %d x %d points:\n\tx = %6.1f ... %6.1f mm\n"
             "\ty = %6.1f ... %6.1f mm\n\tz = %6.1f ... %6.1f mm\n",
             p.dims[0], p.dims[1], p.dims[2], kMmPerM * g * minn[0], kMmPerM * g * maxn[0],
             kMmPerM * g * minn[1], kMmPerM * g * maxn[1], kMmPerM * g * minn[2],
             kMmPerM * g * maxn[2]);
  *out = p;
  return 0;
}

kivSourceSpace* make_template_source_space(kivSurface* surf, const veskCoordTrans* surf_mni_t,
                                           const float box[6], float grid, float exclude,
                                           float mindist, int mindist_to) {
  kivGridPlacement p;
  if (kiv_template_placement(surf_mni_t, box, grid, &p) != 0)
    return nullptr;
  return make_placed_volume_source_space(surf, &p, exclude, mindist, mindist_to);
}

int kiv_template_box_from_mm(const float mm[6], const char* text, float metres[6]) {
  for (int c = 0; c < 6; ++c)
    if (!std::isfinite(mm[c])) {
      err_printf_set_error("Incomprehensible template box : %s", text);
      return -1;
    }
  for (int c = 0; c < 3; ++c)
    if (!(mm[2 * c] < mm[2 * c + 1])) {
      err_printf_set_error("The template box must have each lower bound below its upper one : %s",
                           text);
      return -1;
    }
  for (int c = 0; c < 6; ++c)
    metres[c] = mm[c] / kMmPerM;
  return 0;
}
