#include "kiv/build/template_road.h"

#include <cstdlib>
#include <cstring>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/roads.h"
#include "kiv/build/template_grid.h"
#include "kiv/io/mni_xfm.h"
#include "kiv/io/mri_io.h"

namespace {

using Trans = Malloced<veskCoordTrans>;
using Mri = Owned<kivMRIdata, kiv_mri_free>;

} // namespace

veskCoordTrans* kiv_request_surf_mni(const kivBuildRequest* req) {
  if (!req->mni_xfm)
    return nullptr;
  if (!req->mriname) {
    err_set_error("--mni-xfm needs --mri, whose header gives the step from surface RAS to "
                  "scanner RAS.");
    return nullptr;
  }
  const Mri head{kiv_mri_read_header(req->mriname)};
  if (!head)
    return nullptr;
  if (!head->surf_RAS_RAS_t) {
    err_printf_set_error("%s has no transformation from surface RAS to scanner RAS.", req->mriname);
    return nullptr;
  }
  const Trans ras_mni{kiv_read_mni_xfm(req->mni_xfm)};
  if (!ras_mni)
    return nullptr;
  return kiv_surf_RAS_MNI_tal(head->surf_RAS_RAS_t, ras_mni.get());
}

int kiv_check_template_grid(const kivBuildRequest* req) {
  if (!req->template_grid || req->mni_xfm || req->posname || req->positions)
    return 0;
  err_set_error("--template-grid needs --mni-xfm.");
  return -1;
}

kivSourceSpace* make_grid_road(const kivBuildRequest* req, kivSurface* surf,
                               const veskCoordTrans* surf_mni_t) {
  if (!req->template_grid)
    return make_volume_source_space(surf, req->grid, req->exclude, req->mindist);
  if (kiv_check_template_grid(req) != 0)
    return nullptr;
  return make_template_source_space(surf, surf_mni_t, req->template_box, req->grid, req->exclude,
                                    req->mindist);
}
