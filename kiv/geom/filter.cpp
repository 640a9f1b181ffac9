// Inside-surface test for source points: the solid angles that a closed,
// outward-oriented triangulation subtends at a point add up to 4 pi when the
// point is inside and to 0 when it is outside.
#include "kiv/geom/filter.h"

#include <cmath>
#include <cstdio>

#include "err/errors.h"
#include "kiv/num/transforms.h"

namespace {

constexpr double kFourPi = 12.566370614359172;
constexpr double kSolidTolerance = 1e-5;
// Points farther than this from every vertex are taken to be this far away.
constexpr float kFarAway = 1.0f;

// Solid angle of one triangle seen from the point whose vectors to the corners
// are ra, rb, rc. The vectors are formed in single precision by the caller;
// everything here is double.
double solid_angle(const float ra[3], const float rb[3], const float rc[3]) {
  const double a[3] = {ra[0], ra[1], ra[2]};
  const double b[3] = {rb[0], rb[1], rb[2]};
  const double c[3] = {rc[0], rc[1], rc[2]};
  const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
  const double lc = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  const double cross[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                           a[0] * b[1] - a[1] * b[0]};
  const double triple = cross[0] * c[0] + cross[1] * c[1] + cross[2] * c[2];
  const double ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const double ac = a[0] * c[0] + a[1] * c[1] + a[2] * c[2];
  const double bc = b[0] * c[0] + b[1] * c[1] + b[2] * c[2];
  const double s = la * lb * lc + ab * lc + ac * lb + bc * la;
  return 2.0 * std::atan2(triple, s);
}

double sum_solids(const float r[3], const kivSurface* surf) {
  double sum = 0.0;
  if (!surf->tris)
    return sum;
  for (int k = 0; k < surf->ntri; ++k) {
    const kivTriangle& t = surf->tris[k];
    float ra[3], rb[3], rc[3];
    for (int j = 0; j < 3; ++j) {
      ra[j] = t.r1[j] - r[j];
      rb[j] = t.r2[j] - r[j];
      rc[j] = t.r3[j] - r[j];
    }
    sum += solid_angle(ra, rb, rc);
  }
  return sum;
}

// Distance to the nearest vertex, single precision, at most kFarAway.
float vertex_distance(const float r[3], const kivSurface* surf) {
  float mindist = kFarAway;
  for (int k = 0; k < surf->np; ++k) {
    const float d[3] = {surf->rr[k][0] - r[0], surf->rr[k][1] - r[1], surf->rr[k][2] - r[2]};
    const float dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (dist < mindist)
      mindist = dist;
  }
  return mindist;
}

// Every space in head coordinates needs the transformation, not only the
// first: refuse before anything is printed or changed.
bool frames_usable(kivSourceSpace* const* spaces, int nspace, const veskCoordTrans* mri_head_t) {
  if (mri_head_t)
    return true;
  for (int s = 0; s < nspace; ++s)
    if (spaces[s] && spaces[s]->coord_frame == VESKV_COORD_HEAD)
      return false;
  return true;
}

void print_intro(int frame, float limit) {
  std::fprintf(stderr, "Source spaces are in ");
  if (frame == VESKV_COORD_HEAD)
    std::fprintf(stderr, "head coordinates.\n");
  else if (frame == VESKV_COORD_MRI)
    std::fprintf(stderr, "MRI coordinates.\n");
  else
    std::fprintf(stderr, "unknown (%d) coordinates.\n", frame);
  std::fprintf(stderr, "Checking that the sources are inside the bounding surface ");
  if (limit > 0)
    std::fprintf(stderr, "and at least %6.1f mm away", 1000 * limit);
  std::fprintf(stderr, " (will take a few...)\n");
}

struct Omitted {
  int outside = 0;
  int too_close = 0;
};

void remove_point(kivSourceSpace* s, int k, const float r[3], std::FILE* filtered) {
  s->inuse[k] = 0;
  s->nuse--;
  if (filtered)
    std::fprintf(filtered, "%10.3f %10.3f %10.3f\n", 1000 * r[0], 1000 * r[1], 1000 * r[2]);
}

void filter_one(const kivSurface* surf, float limit, const veskCoordTrans* mri_head_t,
                kivSourceSpace* s, std::FILE* filtered, Omitted& omitted) {
  if (!s->inuse || !s->rr)
    return;
  for (int k = 0; k < s->np; ++k) {
    if (!s->inuse[k])
      continue;
    float r[3] = {s->rr[k][0], s->rr[k][1], s->rr[k][2]};
    if (s->coord_frame == VESKV_COORD_HEAD)
      vesk_coord_trans_inv(r, mri_head_t, 1);
    if (std::fabs(sum_solids(r, surf) / kFourPi - 1.0) > kSolidTolerance) {
      omitted.outside++;
      remove_point(s, k, r, filtered);
    } else if (limit > 0 && limit > vertex_distance(r, surf)) {
      omitted.too_close++;
      remove_point(s, k, r, filtered);
    }
  }
}

} // namespace

int kiv_filter_source_spaces(kivSurface* surf, float limit, const veskCoordTrans* mri_head_t,
                             kivSourceSpace** spaces, int nspace, std::FILE* filtered) {
  if (!surf || !spaces || nspace <= 0)
    return 0;
  if (!frames_usable(spaces, nspace, mri_head_t)) {
    err_set_error("Source spaces are in head coordinates and no coordinate transform was "
                  "provided!");
    return -1;
  }
  print_intro(spaces[0] ? spaces[0]->coord_frame : VESKV_COORD_MRI, limit);
  Omitted omitted;
  for (int s = 0; s < nspace; ++s)
    if (spaces[s])
      filter_one(surf, limit, mri_head_t, spaces[s], filtered, omitted);
  if (omitted.outside > 0)
    std::fprintf(stderr,
                 "%d source space points omitted because they are outside the inner skull "
                 "surface.\n",
                 omitted.outside);
  if (omitted.too_close > 0)
    std::fprintf(stderr, "%d source space points omitted because of the %6.1f-mm distance limit.\n",
                 omitted.too_close, 1000 * limit);
  std::fprintf(stderr, "Thank you for waiting.\n");
  return 0;
}
