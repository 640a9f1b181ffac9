// The subject's surface RAS -> MNI Talairach transformation of a build
// (declared in build.h with the request it serves).
#include "kiv/build/build.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/mni_xfm.h"
#include "kiv/io/mri_io.h"
#include "kiv/io/vxm_tags.h"
#include "kiv/misc.h"
#include "kiv/num/transforms.h"

namespace {

using OwnedMri = Owned<kivMRIdata, kiv_mri_free>;
using OwnedTrans = Malloced<veskCoordTrans>;

// The id that names a transform file with an 8-byte length field; its
// sibling with a 4-byte one is VXM_TAG_XFORM_NAME_LEN32.
constexpr int kXformNameTag = 31;

bool discrete(const kivBuildRequest& r) { return r.posname || r.positions; }

bool ends_with(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool vxm_name(const char* name) {
  const std::string s(name);
  return ends_with(s, ".vxm") || ends_with(s, ".vxz");
}

// The first transform file name among the volume's trailing tags; the
// writers pad such names with NULs or end them with a line break.
std::string named_transform(const void* group) {
  const auto* g = static_cast<const kivVXMtagGroup*>(group);
  for (int k = 0; g && k < g->ntags; ++k) {
    const kivVXMtag* t = g->tags[k];
    if ((t->tag != VXM_TAG_XFORM_NAME_LEN32 && t->tag != kXformNameTag) || !t->data || t->len <= 0)
      continue;
    std::string name(static_cast<const char*>(t->data),
                     strnlen(static_cast<const char*>(t->data), static_cast<std::size_t>(t->len)));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ' ||
                             name.back() == '\t'))
      name.pop_back();
    if (!name.empty())
      return name;
  }
  return {};
}

std::string folder_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? std::string(path, static_cast<std::size_t>(slash - path + 1)) : std::string();
}

char* auto_file_name(const char* mriname) {
  if (!mriname || !vxm_name(mriname)) {
    err_set_error("--mni-xfm auto takes the transform file that a .vxm or .vxz volume names: "
                  "give such a volume with --mri, or name the transform file.");
    return nullptr;
  }
  const OwnedMri mri{kiv_mri_read(mriname, -2, 0)};
  if (!mri)
    return nullptr;
  const std::string name = named_transform(mri->tags);
  if (name.empty()) {
    err_printf_set_error("--mni-xfm auto: the MRI volume %s names no transform file; name the "
                         "transform file instead.",
                         mriname);
    return nullptr;
  }
  const std::string path = name.front() == '/' ? name : folder_of(mriname) + name;
  return kiv_strdup(path.c_str());
}

// The surface RAS -> scanner RAS step of a volume geometry: the identity
// moved by the centre's RAS position, as the volume readers make it.
veskCoordTrans* step_of_geometry(const kivVolGeom& g) {
  const float id[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  return vesk_make_transform2(VESKV_COORD_MRI, VESKV_COORD_RAS, id, g.c_ras);
}

const char* road_without_step(const kivBuildRequest& r) {
  if (discrete(r))
    return "a discrete source space takes no MRI volume";
  if (r.bemname)
    return "a BEM surface carries no volume geometry; give the MRI volume with --mri";
  if (!r.surfname && r.segname)
    return "a grid over segmentation labels has no bounding surface; give the MRI volume with "
           "--mri";
  if (!r.surfname)
    return "the sphere carries no volume geometry; give the MRI volume with --mri";
  return nullptr;
}

int refuse_without_step(const char* why) {
  err_printf_set_error("--mni-xfm needs the subject's surface RAS -> scanner RAS step: %s.", why);
  return -1;
}

// The MRI volume's header; null with no error when the request names none.
const kivMRIdata* mri_header(const kivBuildRequest& r, OwnedMri& read) {
  if (r.mriname && !discrete(r))
    read.reset(kiv_mri_read_header(r.mriname));
  return read.get();
}

} // namespace

char* kiv_mni_xfm_file_name(const char* mni_xfm, const char* mriname) {
  if (!mni_xfm) {
    err_set_error("No MNI transform file was named.");
    return nullptr;
  }
  if (std::strcmp(mni_xfm, KIV_MNI_XFM_AUTO) == 0)
    return auto_file_name(mriname);
  return kiv_strdup(mni_xfm);
}

int kiv_check_mni_transform(const kivBuildRequest* req) {
  if (!req->mni_xfm)
    return 0;
  if (!req->mriname || discrete(*req))
    if (const char* why = road_without_step(*req))
      return refuse_without_step(why);
  // "auto" reads the volume's tags; the build reads them again and
  // reports it then, so the reading is not reported twice.
  const errReceiver before = err_set_receiver({nullptr, nullptr});
  const Malloced<char> file{kiv_mni_xfm_file_name(req->mni_xfm, req->mriname)};
  err_set_receiver(before);
  if (!file)
    return -1;
  const OwnedTrans t{kiv_read_mni_xfm(file.get())};
  return t ? 0 : -1;
}

int kiv_build_mni_transform(const kivBuildRequest* req, const kivSurface* surf,
                            veskCoordTrans** out) {
  *out = nullptr;
  if (!req->mni_xfm)
    return 0;
  if (!req->mriname || discrete(*req))
    if (const char* why = road_without_step(*req))
      return refuse_without_step(why);
  const Malloced<char> file{kiv_mni_xfm_file_name(req->mni_xfm, req->mriname)};
  if (!file)
    return -1;
  const OwnedTrans ras_mni{kiv_read_mni_xfm(file.get())};
  if (!ras_mni)
    return -1;

  OwnedMri read;
  const kivMRIdata* m = mri_header(*req, read);
  if (req->mriname && !discrete(*req) && !m)
    return -1;
  OwnedTrans step;
  if (m && m->ras_good && m->surf_RAS_RAS_t) {
    step.reset(vesk_dup_transform(m->surf_RAS_RAS_t));
    err_report(ERR_INFO, "MNI transform %s, after the scanner RAS of %s\n", file.get(),
               req->mriname);
  } else if (surf && surf->vol_geom && surf->vol_geom->valid) {
    step.reset(step_of_geometry(*surf->vol_geom));
    err_report(ERR_INFO, "MNI transform %s, after the volume geometry of %s\n", file.get(),
               req->surfname ? req->surfname : "the bounding surface");
  } else if (m) {
    return refuse_without_step(
        "the MRI volume has no RAS geometry and the bounding surface carries no volume geometry");
  } else {
    return refuse_without_step(
        "the bounding surface carries no volume geometry; give the MRI volume with --mri");
  }
  if (!step)
    return -1;
  veskCoordTrans* t = kiv_surf_RAS_MNI_tal(step.get(), ras_mni.get());
  if (!t)
    return -1;
  kiv_report_coord_transform("MRI -> MNI : ", t);
  *out = t;
  return 0;
}
