// Orientation predicates with static error bounds: the sign of a
// determinant in double arithmetic on exactly representable inputs, or 0
// when rounding could have changed it.
#pragma once

#include <cmath>

namespace kiv_inside {

namespace orient_bounds {
constexpr double kEps = 0x1p-53;
constexpr double k2 = (3.0 + 16.0 * kEps) * kEps;
constexpr double k3 = (7.0 + 56.0 * kEps) * kEps;
} // namespace orient_bounds

/// Sign of (a - p) x (b - p) in the plane; 0 when uncertain.
inline int orient2(double ax, double ay, double bx, double by, double px, double py) {
  const double l = (ax - px) * (by - py);
  const double r = (ay - py) * (bx - px);
  const double det = l - r;
  const double bound = orient_bounds::k2 * (std::fabs(l) + std::fabs(r));
  if (det > bound)
    return 1;
  if (-det > bound)
    return -1;
  return 0;
}

/// Sign of ((a - p) x (b - p)) . (c - p); 0 when uncertain.
inline int orient3(const float* a, const float* b, const float* c, const double* p) {
  const double adx = double{a[0]} - p[0], ady = double{a[1]} - p[1], adz = double{a[2]} - p[2];
  const double bdx = double{b[0]} - p[0], bdy = double{b[1]} - p[1], bdz = double{b[2]} - p[2];
  const double cdx = double{c[0]} - p[0], cdy = double{c[1]} - p[1], cdz = double{c[2]} - p[2];
  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  const double cdxady = cdx * ady, adxcdy = adx * cdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  const double det = adz * (bdxcdy - cdxbdy) + bdz * (cdxady - adxcdy) + cdz * (adxbdy - bdxady);
  const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * std::fabs(adz) +
                           (std::fabs(cdxady) + std::fabs(adxcdy)) * std::fabs(bdz) +
                           (std::fabs(adxbdy) + std::fabs(bdxady)) * std::fabs(cdz);
  const double bound = orient_bounds::k3 * permanent;
  if (det > bound)
    return 1;
  if (-det > bound)
    return -1;
  return 0;
}

} // namespace kiv_inside
