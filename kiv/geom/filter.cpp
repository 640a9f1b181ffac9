// Inside-surface test for source points: the solid angles that a closed,
// outward-oriented triangulation subtends at a point add up to 4 pi when the
// point is inside and to 0 when it is outside.
#include "kiv/geom/filter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "err/errors.h"
#include "kiv/geom/inside.h"
#include "kiv/geom/surface_distance.h"
#include "kiv/misc.h"
#include "kiv/num/transforms.h"

namespace {

// The walk over every point of a fine grid (tens of millions) looks at the
// cancel flag once per this many points.
constexpr int kPointsPerCheck = 1 << 16;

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

void print_intro(int frame, float limit, int mindist_to) {
  err_report(ERR_INFO, "Source spaces are in ");
  if (frame == VESKV_COORD_HEAD)
    err_report(ERR_INFO, "head coordinates.\n");
  else if (frame == VESKV_COORD_MRI)
    err_report(ERR_INFO, "MRI coordinates.\n");
  else
    err_report(ERR_INFO, "unknown (%d) coordinates.\n", frame);
  err_report(ERR_INFO, "Checking that the sources are inside the bounding surface ");
  if (limit > 0)
    err_report(ERR_INFO, "and at least %6.1f mm away%s", kMmPerM * limit,
               mindist_to == KIV_MINDIST_TO_SURFACE ? " from its triangles" : "");
  err_report(ERR_INFO, " (will take a few...)\n");
}

struct Omitted {
  int outside = 0;
  int too_close = 0;
};

void remove_point(kivSourceSpace* s, int k, const float r[3], std::FILE* filtered) {
  s->inuse[k] = 0;
  s->nuse--;
  if (filtered)
    std::fprintf(filtered, "%10.3f %10.3f %10.3f\n", kMmPerM * r[0], kMmPerM * r[1],
                 kMmPerM * r[2]);
}

// A grid whose axes are not those of its coordinates (a template grid):
// its placement, so that the inside test can sweep along its rows.
bool turned_grid(const kivSourceSpace* s) {
  const veskCoordTrans* t = s->voxel_surf_RAS_t;
  if (!t || s->coord_frame != VESKV_COORD_MRI ||
      static_cast<long long>(s->vol_dims[0]) * s->vol_dims[1] * s->vol_dims[2] != s->np)
    return false;
  for (int j = 0; j < 3; ++j)
    for (int c = 0; c < 3; ++c)
      if (j != c && t->rot[j][c] != 0.0f)
        return true;
  return false;
}

kiv_inside::GridFrame grid_frame(const kivSourceSpace* s, std::span<const int> tested,
                                 std::vector<kiv_inside::Point>& index) {
  kiv_inside::GridFrame f{};
  const veskCoordTrans* t = s->voxel_surf_RAS_t;
  for (int j = 0; j < 3; ++j) {
    f.move[j] = t->move[j];
    for (int c = 0; c < 3; ++c)
      f.rot[j][c] = t->rot[j][c];
  }
  const int nrow = s->vol_dims[0], ncol = s->vol_dims[1];
  index.reserve(tested.size());
  for (int k : tested)
    index.push_back({static_cast<float>(k % nrow), static_cast<float>(k / nrow % ncol),
                     static_cast<float>(k / nrow / ncol)});
  f.index = index;
  return f;
}

// 0, or -1 when cancelled (the space is then left as it was). With the
// limit measured to the triangles, the inside test runs without a limit and
// the points it keeps are measured afterwards.
int filter_one(const kivSurface* surf, float limit, const kiv_inside::TriangleBins* triangles,
               const veskCoordTrans* mri_head_t, kivSourceSpace* s, std::FILE* filtered,
               Omitted& omitted) {
  if (!s->inuse || !s->rr)
    return 0;
  // Decide every tested point first, then remove in point order, so that the
  // counts and the log come out as from a point-by-point walk.
  std::vector<int> tested;
  std::vector<kiv_inside::Point> pts;
  // Sized once: growing by doubling would hold up to three times the lists
  // at the moment of a copy, on grids of hundreds of millions of points.
  const auto candidates = static_cast<std::size_t>(std::max(s->nuse, 0));
  tested.reserve(candidates);
  pts.reserve(candidates);
  for (int k = 0; k < s->np; ++k) {
    if (k % kPointsPerCheck == 0 && err_check_cancel() != 0)
      return -1;
    if (!s->inuse[k])
      continue;
    float r[3] = {s->rr[k][0], s->rr[k][1], s->rr[k][2]};
    if (s->coord_frame == VESKV_COORD_HEAD)
      vesk_coord_trans_inv(r, mri_head_t, 1);
    tested.push_back(k);
    pts.push_back({r[0], r[1], r[2]});
  }
  std::vector<kiv_inside::Outcome> outcome(pts.size());
  std::vector<kiv_inside::Point> index;
  std::optional<kiv_inside::GridFrame> grid;
  if (turned_grid(s))
    grid = grid_frame(s, tested, index);
  kiv_inside::decide(surf, triangles ? 0.0f : limit, pts, outcome, grid ? &*grid : nullptr);
  if (err_check_cancel() != 0)
    return -1;
  if (triangles)
    for (std::size_t i = 0; i < pts.size(); ++i)
      if (outcome[i] == kiv_inside::Outcome::kInUse && triangles->closer_than_limit(pts[i].data()))
        outcome[i] = kiv_inside::Outcome::kTooClose;
  // A space that loses only some of its points here is dropped by the
  // caller, as on any failure.
  for (std::size_t i = 0; i < tested.size(); ++i) {
    if (i % kPointsPerCheck == 0 && err_check_cancel() != 0)
      return -1;
    if (outcome[i] == kiv_inside::Outcome::kOutside)
      omitted.outside++;
    else if (outcome[i] == kiv_inside::Outcome::kTooClose)
      omitted.too_close++;
    else
      continue;
    remove_point(s, tested[i], pts[i].data(), filtered);
  }
  return 0;
}

} // namespace

int kiv_mindist_to_from_word(const char* word, int* mindist_to) {
  if (word && std::strcmp(word, "vertices") == 0) {
    *mindist_to = KIV_MINDIST_TO_VERTICES;
    return 0;
  }
  if (word && std::strcmp(word, "surface") == 0) {
    *mindist_to = KIV_MINDIST_TO_SURFACE;
    return 0;
  }
  err_printf_set_error("The distance limit is measured to vertices or surface, not %s",
                       word ? word : "(null)");
  return -1;
}

int kiv_filter_source_spaces(kivSurface* surf, float limit, const veskCoordTrans* mri_head_t,
                             kivSourceSpace** spaces, int nspace, std::FILE* filtered) {
  return kiv_filter_source_spaces_to(surf, limit, KIV_MINDIST_TO_VERTICES, mri_head_t, spaces,
                                     nspace, filtered);
}

int kiv_filter_source_spaces_to(kivSurface* surf, float limit, int mindist_to,
                                const veskCoordTrans* mri_head_t, kivSourceSpace** spaces,
                                int nspace, std::FILE* filtered) {
  if (mindist_to != KIV_MINDIST_TO_VERTICES && mindist_to != KIV_MINDIST_TO_SURFACE) {
    err_printf_set_error("Unknown measure %d of the distance limit.", mindist_to);
    return -1;
  }
  if (!surf || !spaces || nspace <= 0)
    return 0;
  if (!frames_usable(spaces, nspace, mri_head_t)) {
    err_set_error("Source spaces are in head coordinates and no coordinate transform was "
                  "provided!");
    return -1;
  }
  print_intro(spaces[0] ? spaces[0]->coord_frame : VESKV_COORD_MRI, limit, mindist_to);
  Omitted omitted;
  try {
    std::optional<kiv_inside::TriangleBins> triangles;
    if (mindist_to == KIV_MINDIST_TO_SURFACE && limit > 0)
      triangles.emplace().build(surf, limit);
    for (int s = 0; s < nspace; ++s)
      if (spaces[s] && filter_one(surf, limit, triangles ? &*triangles : nullptr, mri_head_t,
                                  spaces[s], filtered, omitted) != 0)
        return -1;
  } catch (const std::bad_alloc&) {
    // A space may have lost some points already: the caller drops them all.
    err_set_memory_error("Cannot allocate the work space of the inside test.");
    return -1;
  }
  if (omitted.outside > 0)
    err_report(ERR_INFO,
               "%d source space points omitted because they are outside the inner skull "
               "surface.\n",
               omitted.outside);
  if (omitted.too_close > 0)
    err_report(ERR_INFO, "%d source space points omitted because of the %6.1f-mm distance limit.\n",
               omitted.too_close, kMmPerM * limit);
  err_report(ERR_INFO, "Thank you for waiting.\n");
  return 0;
}
