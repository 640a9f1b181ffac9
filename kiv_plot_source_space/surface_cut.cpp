// Plane cuts of a surface, triangle by triangle.
#include "kiv_plot_source_space/surface_cut.h"

namespace {

// Where edge p-q meets the plane; dp and dq are the signed heights of p and
// q above it and have different signs.
std::array<float, 3> crossing(const float* p, const float* q, double dp, double dq) {
  const double t = dp / (dp - dq);
  std::array<float, 3> r;
  for (int c = 0; c < 3; ++c)
    r[c] = static_cast<float>(p[c] + t * (static_cast<double>(q[c]) - p[c]));
  return r;
}

} // namespace

std::vector<CutSegment> cut_surface(const kivSurface& s, int axis, double pos) {
  std::vector<CutSegment> out;
  if (!s.itris || !s.rr)
    return out;
  for (int t = 0; t < s.ntri; ++t) {
    const float* r[3];
    double d[3];
    bool above[3];
    for (int k = 0; k < 3; ++k) {
      r[k] = s.rr[s.itris[t][k]];
      d[k] = r[k][axis] - pos;
      above[k] = d[k] >= 0;
    }
    std::array<float, 3> ends[2];
    int n = 0;
    for (int k = 0; k < 3; ++k) {
      const int j = (k + 1) % 3;
      if (above[k] != above[j])
        ends[n++] = crossing(r[k], r[j], d[k], d[j]);
    }
    if (n == 2)
      out.push_back({ends[0], ends[1]});
  }
  return out;
}
