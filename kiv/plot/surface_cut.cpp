// Plane cuts of a surface, triangle by triangle.
#include "kiv/plot/surface_cut.h"

namespace {

// Where edge p-q meets the plane; dp and dq are the signed heights of p and
// q above it and have different signs.
std::array<float, 3> crossing(const float* p, const float* q, double dp, double dq) {
  // A vertex on the plane is the crossing itself, bit for bit, whichever of
  // its edges found it.
  if (dp == 0 || dq == 0) {
    const float* on = dp == 0 ? p : q;
    return {on[0], on[1], on[2]};
  }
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
    const int* v = s.itris[t];
    double d[3];
    for (int k = 0; k < 3; ++k)
      d[k] = s.rr[v[k]][axis] - pos;
    std::array<float, 3> ends[2];
    int n = 0;
    for (int k = 0; k < 3; ++k) {
      // Each edge is taken from its lower-numbered vertex, so that the two
      // triangles sharing it find the very same point and the outline has
      // no gaps.
      const int a = v[k] < v[(k + 1) % 3] ? k : (k + 1) % 3;
      const int b = a == k ? (k + 1) % 3 : k;
      if ((d[a] >= 0) != (d[b] >= 0))
        ends[n++] = crossing(s.rr[v[a]], s.rr[v[b]], d[a], d[b]);
    }
    // A triangle that only touches the plane at a vertex gives a point,
    // which draws nothing and would break the pairing of ends.
    if (n == 2 && ends[0] != ends[1])
      out.push_back({ends[0], ends[1]});
  }
  return out;
}
