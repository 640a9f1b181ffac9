// Small double-precision vectors and the distances between points,
// segments and triangles that the inside test measures with them.
#pragma once

#include <cmath>

namespace kiv_inside {

struct V3 {
  double x, y, z;
};
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator*(double s, V3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double norm(V3 a) { return std::sqrt(dot(a, a)); }
inline V3 v3(const float* r) { return {r[0], r[1], r[2]}; }
inline V3 v3(const double* r) { return {r[0], r[1], r[2]}; }

/// Distance from p to the segment a-b.
double point_segment_distance(V3 p, V3 a, V3 b);
/// Distance between the segments p1-q1 and p2-q2.
double segment_distance(V3 p1, V3 q1, V3 p2, V3 q2);
/// Distance from q to the triangle a, b, c; unreliable for slivers.
double triangle_distance(V3 q, V3 a, V3 b, V3 c);

} // namespace kiv_inside
