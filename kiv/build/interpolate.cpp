// The road's interpolator: the MRI volume's geometry attached to the source
// space, and the grid-to-MRI matrix either attached whole or planned, to be
// made while the output file is written (kiv/geom/interpolator.h).
//
// The size of the matrix's tag is known from the volume's header and the
// grid alone, so a volume whose interpolator cannot be stored is refused
// before its voxels are read.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/roads.h"
#include "kiv/geom/interpolator.h"
#include "kiv/io/mri_io.h"
#include "kiv/misc.h"
#include "kiv/num/sparse.h"
#include "kiv/num/transforms.h"
#include "vesk/vesk.h"

namespace {

using Plan = Owned<kivInterpolatorPlan, kiv_free_interpolator_plan>;
using Mri = Owned<kivMRIdata, kiv_mri_free>;

// Every corner of every cell must name a grid point of the source space.
int check_grid(const kivSourceSpace* s) {
  if (!s->voxel_surf_RAS_t) {
    err_set_error("The source space has no grid transformation");
    return -1;
  }
  return check_grid_dims(s);
}

// The volume's header alone (no frame), read without a word on the console.
// Null when it cannot be read; the pending error is then cleared, since the
// whole read that follows says why with its own messages.
kivMRIdata* read_header(const char* name) {
  kivMRIdata* mri = kiv_mri_read_header(name);
  if (!mri)
    err_clear_error();
  return mri;
}

// What the interpolator's tag takes whatever its entries: one row pointer
// per voxel and one more, and the trailer. Known from the header alone.
long long least_tag_bytes(const kivMRIdata* mri) {
  const long long nvox = static_cast<long long>(mri->width) * mri->height * mri->depth;
  return vesk_sparse_matrix_tag_size(VESKT_CODING_RCS, nvox, 0, 0);
}

int refuse_from_header(const char* mriname, const kivMRIdata* mri) {
  const long long least = least_tag_bytes(mri);
  if (least <= INT32_MAX)
    return 0;
  err_printf_set_error("The interpolator of the MRI volume %s (%d x %d x %d voxels) needs at least "
                       "%lld bytes, more than the %d bytes that one tag of the output file can "
                       "hold. Use a volume with coarser voxels.",
                       mriname, mri->width, mri->height, mri->depth, least, INT32_MAX);
  return -1;
}

int refuse_output(const kivSourceSpace* s, const char* mriname, const kivMRIdata* mri,
                  const OutputPlan& out, long long tag_bytes) {
  // The record as it will be written: what it keeps of the MRI is attached
  // only after the voxels are read. A view, owning nothing.
  kivSourceSpace written = *s;
  written.MRI_volume = const_cast<char*>(mriname);
  written.MRI_voxel_surf_RAS_t = mri->voxel_surf_RAS_t;
  written.MRI_surf_RAS_RAS_t = mri->surf_RAS_RAS_t;
  written.MRI_vol_dims[0] = mri->width;
  written.MRI_vol_dims[1] = mri->height;
  written.MRI_vol_dims[2] = mri->depth;
  kivSourceSpace* spaces[1] = {&written};
  const long long bytes = output_file_bytes(spaces, 1, out, &tag_bytes);
  if (bytes <= INT32_MAX)
    return 0;
  err_printf_set_error("The output file %s would take %lld bytes with the interpolator of the MRI "
                       "volume %s (%d x %d x %d voxels), more than the %d bytes that the 32-bit "
                       "positions of a source-space file can address. Use a volume with coarser "
                       "voxels, or a coarser grid (--grid).",
                       out.srcname, bytes, mriname, mri->width, mri->height, mri->depth, INT32_MAX);
  return -1;
}

// The interpolator counted from the header, refused when its tag, or the
// output file that holds it, cannot be stored. A header that cannot be read,
// or gives no voxel transformation, leaves *plan null: the whole read then
// reports the volume's fault.
int plan_from_header(const kivSourceSpace* s, const char* mriname, const OutputPlan* out,
                     Plan* plan) {
  const Mri head{read_header(mriname)};
  if (!head || !head->voxel_surf_RAS_t)
    return 0;
  // Nothing is counted for a volume that no grid could make storable.
  if (refuse_from_header(mriname, head.get()) != 0)
    return -1;
  plan->reset(kiv_plan_interpolator(kiv_interpolator_geometry(s, head.get())));
  if (!*plan)
    return -1;
  const long long bytes = kiv_interpolator_tag_bytes(plan->get());
  if (bytes > INT32_MAX) {
    err_printf_set_error("The interpolator of the MRI volume %s (%d x %d x %d voxels) needs %lld "
                         "bytes, more than the %d bytes that one tag of the output file can hold. "
                         "Use a volume with coarser voxels, or a coarser grid (--grid).",
                         mriname, head->width, head->height, head->depth, bytes, INT32_MAX);
    return -1;
  }
  return out ? refuse_output(s, mriname, head.get(), *out, bytes) : 0;
}

void replace_transform(veskCoordTrans** field, const veskCoordTrans* t) {
  std::free(*field);
  *field = vesk_dup_transform(t);
}

// Copies what the source space keeps of the MRI, printing it on the way.
void attach_mri_geometry(kivSourceSpace* s, const kivMRIdata* mri) {
  if (mri->voxel_surf_RAS_t) {
    kiv_report_coord_transform("MRI volume : ", mri->voxel_surf_RAS_t);
    replace_transform(&s->MRI_voxel_surf_RAS_t, mri->voxel_surf_RAS_t);
    s->MRI_vol_dims[0] = mri->width;
    s->MRI_vol_dims[1] = mri->height;
    s->MRI_vol_dims[2] = mri->depth;
  }
  if (mri->surf_RAS_RAS_t) {
    kiv_report_coord_transform("MRI volume : ", mri->surf_RAS_RAS_t);
    replace_transform(&s->MRI_surf_RAS_RAS_t, mri->surf_RAS_RAS_t);
  }
}

// The steps both ways share, up to "Setting up interpolation...": the size
// check, the whole read (its frame is read through and checked but never
// held, so memory does not grow with the volume), the printed
// transformations. *plan gets the counted interpolator.
int read_and_plan(kivSourceSpace* s, const char* mriname, const OutputPlan* out, Plan* plan) {
  if (check_grid(s) != 0 || plan_from_header(s, mriname, out, plan) != 0)
    return -1;
  const Mri mri{kiv_mri_read_dropping_voxels(mriname, 0, 0)};
  if (!mri)
    return -1;
  kiv_report_coord_transform("Source space : ", s->voxel_surf_RAS_t);
  attach_mri_geometry(s, mri.get());
  if (!mri->voxel_surf_RAS_t) {
    err_printf_set_error("The MRI volume %s has no voxel to surface RAS transformation", mriname);
    return -1;
  }
  err_report_text(ERR_INFO, "Setting up interpolation...");
  if (!*plan)
    plan->reset(kiv_plan_interpolator(kiv_interpolator_geometry(s, mri.get())));
  return *plan ? 0 : -1;
}

void finish(kivSourceSpace* s, const char* mriname, long long nuse, long long nvox) {
  std::free(s->MRI_volume);
  s->MRI_volume = kiv_strdup(mriname);
  err_report(ERR_INFO, " %lld/%lld nonzero values [done]\n", nuse, nvox);
}

} // namespace

int add_interpolator(kivSourceSpace* s, const char* mriname) {
  if (!s || !mriname)
    return 0;
  Plan plan;
  if (read_and_plan(s, mriname, nullptr, &plan) != 0)
    return -1;
  int nuse = 0;
  kivSparseMatrix* mat = kiv_interpolator_matrix(plan.get(), &nuse);
  if (!mat)
    return -1;
  kiv_free_sparse(s->interpolator);
  s->interpolator = mat;
  finish(s, mriname, nuse, mat->m);
  return 0;
}

int check_mri_size(const char* mriname) {
  const Mri head{read_header(mriname)};
  return head ? refuse_from_header(mriname, head.get()) : 0;
}

int plan_interpolator(kivSourceSpace* s, const char* mriname, kivInterpolatorPlan** planned,
                      const OutputPlan* output) {
  *planned = nullptr;
  if (!s || !mriname)
    return 0;
  Plan plan;
  if (read_and_plan(s, mriname, output, &plan) != 0)
    return -1;
  const long long nuse = kiv_interpolator_rows_used(plan.get());
  if (nuse <= 0) {
    err_set_error("No nonzero elements specified.");
    return -1;
  }
  finish(s, mriname, nuse,
         static_cast<long long>(s->MRI_vol_dims[0]) * s->MRI_vol_dims[1] * s->MRI_vol_dims[2]);
  *planned = plan.release();
  return 0;
}

InterpolatorGeometry kiv_interpolator_geometry(const kivSourceSpace* s, const kivMRIdata* mri) {
  return {{s->vol_dims[0], s->vol_dims[1], s->vol_dims[2]},
          s->inuse,
          s->voxel_surf_RAS_t,
          {mri->width, mri->height, mri->depth},
          mri->voxel_surf_RAS_t};
}
