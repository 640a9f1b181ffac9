// Printable names of the coordinate frames, for listings and reports.
#include <array>

#include "vesk/vesk.h"

namespace {

struct FrameName {
  int code;
  const char* name;
};

// Search order matters only for the terminator, which names every other code.
constexpr std::array<FrameName, 16> kFrames{{
    {VESKV_COORD_UNKNOWN, "unknown"},
    {VESKV_COORD_DEVICE, "MEG device"},
    {VESKV_COORD_ISOTRAK, "isotrak"},
    {VESKV_COORD_HPI, "hpi"},
    {VESKV_COORD_HEAD, "head"},
    {VESKV_COORD_MRI, "MRI (surface RAS)"},
    {VESKV_COORD_MRI_VOXEL, "MRI voxel"},
    {VESKV_COORD_MRI_SLICE, "MRI slice"},
    {VESKV_COORD_MRI_DISPLAY, "MRI display"},
    {VESKV_COORD_CTF_DEVICE, "CTF MEG device"},
    {VESKV_COORD_CTF_HEAD, "CTF/4D/KIT head"},
    {VESKV_COORD_RAS, "RAS (non-zero origin)"},
    {VESKV_COORD_MNI_TAL, "MNI Talairach"},
    {VESKV_COORD_TAL_GTZ, "Talairach (MNI z > 0)"},
    {VESKV_COORD_TAL_LTZ, "Talairach (MNI z < 0)"},
    {-1, "unknown"},
}};

} // namespace

const char* vesk_coord_frame_name(int frame) {
  for (const FrameName& f : kFrames)
    if (f.code == frame || f.code == -1)
      return f.name;
  return "unknown";
}
