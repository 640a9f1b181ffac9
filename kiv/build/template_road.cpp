/*
 * Composes the surface RAS -> MNI transformation from the MRI header's surface RAS -> scanner RAS
 * step, followed by the scanner RAS -> MNI transform read from the file.
 */
#include "kiv/build/template_road.h"

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/mni_xfm.h"
#include "kiv/io/mri_io.h"

namespace {

using Trans = Malloced<veskCoordTrans>;
using Mri = Owned<kivMRIdata, kiv_mri_free>;

} // namespace

veskCoordTrans* kiv_request_surf_mni(const char* mni_xfm, const char* mriname) {
  // The volume is checked before the transform file is read, so a missing --mri or an unusable
  // header fails without opening that file.
  if (!mriname) {
    err_set_error("--mni-xfm needs --mri, whose header gives the step from surface RAS to "
                  "scanner RAS.");
    return nullptr;
  }
  const Mri head{kiv_mri_read_header(mriname)};
  if (!head)
    return nullptr;
  if (!head->surf_RAS_RAS_t) {
    err_printf_set_error("%s has no transformation from surface RAS to scanner RAS.", mriname);
    return nullptr;
  }
  const Trans ras_mni{kiv_read_mni_xfm(mni_xfm)};
  if (!ras_mni)
    return nullptr;
  return kiv_surf_RAS_MNI_tal(head->surf_RAS_RAS_t, ras_mni.get());
}
