// The order of a run, written once: the checks that can fail before any
// work, the output prepared, the source space of the road (positions or a
// grid inside its bounding surface), the interpolator, then the file with
// its environment record. The tool writes as it goes; the package keeps
// the record and writes it later, or never.
#include "kiv/build/build.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/grid_labels.h"
#include "kiv/build/roads.h"
#include "kiv/build/template_grid.h"
#include "kiv/geom/interpolator.h"
#include "kiv/io/bounding_surface.h"
#include "kiv/io/mri_io.h"
#include "kiv/io/output_file.h"
#include "kiv/misc.h"

namespace {

using OwnedSpace = Owned<kivSourceSpace, kiv_free_source_space>;
using OutputFile = Owned<kivOutputFile, kiv_output_close>;
using InterpolatorPlan = Owned<kivInterpolatorPlan, kiv_free_interpolator_plan>;

bool discrete(const kivBuildRequest& r) { return r.posname || r.positions; }

// Labels choose among the points of a grid, from a segmentation.
int check_label_request(const kivBuildRequest& r) {
  if (!r.segname && (r.labels || r.lutname)) {
    err_set_error("Labels (--labels, --lut) need a segmentation (--seg).");
    return -1;
  }
  if (r.segname && !r.labels) {
    err_set_error("A segmentation (--seg) needs the labels to keep (--labels).");
    return -1;
  }
  if (r.segname && r.template_grid) {
    err_set_error("A template grid cannot be restricted to segmentation labels yet.");
    return -1;
  }
  if (r.segname && discrete(r)) {
    err_set_error("Cannot restrict a discrete source space to segmentation labels");
    return -1;
  }
  return 0;
}

// The one source space of the run. With `out`, the output file is
// prepared into it and `plan` gets the interpolator that is to be made
// while the file is written; without, the interpolator is made whole.
kivSourceSpace* run(const kivBuildRequest& r, OutputFile* out, InterpolatorPlan& plan) {
  if ((!discrete(r) && check_grid_spacing(r.grid) != 0) || check_label_request(r) != 0)
    return nullptr;
  if (!discrete(r) && r.template_grid && !r.mni_xfm) {
    err_set_error("--template-grid needs --mni-xfm.");
    return nullptr;
  }
  // What would fail only at the end is found before the long work: the
  // output is prepared in its directory (a temporary name, removed again
  // on failure or on a terminating signal that the program opted into),
  // and the MRI volume must be one the reader takes and can open.
  if (out) {
    out->reset(kiv_output_open(r.srcname));
    if (!*out)
      return nullptr;
  }
  if (r.mriname && !discrete(r) &&
      (kiv_mri_check_name(r.mriname) != 0 || check_mri_size(r.mriname) != 0))
    return nullptr;
  if (kiv_check_mni_transform(&r) != 0)
    return nullptr;
  OwnedSpace space;
  if (discrete(r)) {
    kivPositionArrays read;
    const float* pos = r.positions;
    const float* ori = r.orientations;
    int n = r.npositions;
    if (!pos) {
      if (kiv_read_position_file(r.posname, r.pos_mm, &read) != 0)
        return nullptr;
      pos = read.positions.data();
      ori = read.orientations.empty() ? nullptr : read.orientations.data();
      n = read.n;
    }
    space.reset(make_discrete_from_arrays(pos, ori, n, r.pos_mm, r.pos_head));
  } else {
    GridLabels labels;
    if (r.segname && read_grid_labels(r.segname, r.labels, r.lutname, &labels) != 0)
      return nullptr;
    // Without a bounding surface the chosen labels' extent is the grid's.
    const bool box = r.segname && !r.bemname && !r.surfname;
    const OwnedSpace surf{box ? nullptr
                              : kiv_load_bounding_surface(r.bemname, r.surfname, r.r0, r.rad)};
    veskCoordTrans* mni = nullptr;
    if ((box || surf) && kiv_build_mni_transform(&r, surf.get(), &mni) == 0) {
      Malloced<veskCoordTrans> owned_mni{mni};
      space.reset(box ? make_label_box_grid(labels, r.grid)
                  : r.template_grid
                      ? make_template_source_space(surf.get(), mni, r.template_box, r.grid,
                                                   r.exclude, r.mindist, r.mindist_to)
                      : make_volume_source_space(surf.get(), r.grid, r.exclude, r.mindist,
                                                 r.segname ? &labels : nullptr, r.mindist_to));
      if (space)
        space->MRI_RAS_MNI_tal_t = owned_mni.release();
    }
  }
  if (!space)
    return nullptr;
  if (!r.mriname)
    return space.release();
  // Refused only now, after the discrete source space was made, so that a
  // bad position file is reported first.
  if (discrete(r)) {
    err_set_error("Cannot make an interpolator for discrete source spaces");
    return nullptr;
  }
  if (out) {
    kivInterpolatorPlan* p = nullptr;
    const OutputPlan output{r.srcname, r.command, kiv_build_writes_all(&r)};
    const int rc = plan_interpolator(space.get(), r.mriname, &p, &output);
    plan.reset(p);
    if (rc != 0)
      return nullptr;
  } else if (add_interpolator(space.get(), r.mriname) != 0) {
    return nullptr;
  }
  return space.release();
}

} // namespace

int kiv_build_writes_all(const kivBuildRequest* req) {
  return req->write_all || discrete(*req) || req->mriname ? 1 : 0;
}

namespace {

int build_and_write(const kivBuildRequest* req) {
  OutputFile out;
  InterpolatorPlan plan;
  const OwnedSpace space{run(*req, &out, plan)};
  if (!space)
    return -1;
  kivSourceSpace* spaces[1] = {space.get()};
  const kivInterpolatorPlan* interpolators[1] = {plan.get()};
  if (write_source_space_file(out.get(), spaces, 1, kiv_build_writes_all(req), req->command,
                              interpolators) != 0)
    return -1;
  err_report(ERR_INFO, "Wrote %s\n", req->srcname);
  return 0;
}

} // namespace

int kiv_build_source_space(const kivBuildRequest* req) {
  // The steps report their own allocation failures; this catches what a
  // container inside them could not get, so that the run still ends with a
  // message, its temporary file removed on the way out.
  try {
    return build_and_write(req);
  } catch (const std::bad_alloc&) {
    err_set_memory_error("Out of memory: the system refused a request for memory.");
    return -1;
  }
}

kivSourceSpace* kiv_make_source_space(const kivBuildRequest* req) {
  InterpolatorPlan none;
  return run(*req, nullptr, none);
}

int kiv_distance_from_mm(float mm, float* metres) {
  if (!std::isfinite(mm)) {
    err_set_error("Could not interpret the distance.");
    return -1;
  }
  *metres = mm <= 0.0f ? 0.0f : mm / kMmPerM;
  return 0;
}

int kiv_radius_from_mm(float mm, const char* text, float* metres) {
  if (!std::isfinite(mm)) {
    err_printf_set_error("Incomprehensible radius : %s", text);
    return -1;
  }
  if (mm <= 0.0f) {
    err_set_error("Radius must be positive");
    return -1;
  }
  *metres = mm / kMmPerM;
  return 0;
}

int kiv_origin_from_mm(const float mm[3], float metres[3]) {
  for (int c = 0; c < 3; ++c)
    if (!std::isfinite(mm[c])) {
      err_set_error("Could not interpret the origin.");
      return -1;
    }
  for (int c = 0; c < 3; ++c)
    metres[c] = mm[c] / kMmPerM;
  return 0;
}
