// The records of a trailing tag block (of .vxm volumes and Brellix surfaces)
// and of the volume geometry that its id-20 item carries: their making,
// copying and release. Reading and printing them is kiv/io/vxm_tags.h.
#pragma once

#include <cstdint>

/// The id of the item that holds a volume geometry.
inline constexpr int VXM_TAG_VOL_GEOM = 20;

/// Geometry of the MRI volume a surface was made on. Lengths in metres.
struct kivVolGeom {
  int valid;
  int width, height, depth;
  float xsize, ysize, zsize;
  float x_ras[3];
  float y_ras[3];
  float z_ras[3];
  float c_ras[3];
  char* filename; // owned, may be null
};

struct kivVXMtag {
  std::int32_t tag;
  std::int64_t len;
  void* data; // owned; L + 1 bytes (NUL-ended) or a kivVolGeom for id 20
};

struct kivVXMtagGroup {
  std::int32_t ntags;
  kivVXMtag** tags; // owned items in file order
};

/// Empty geometry (valid 0, no name, zeros); null when memory runs out.
kivVolGeom* kiv_new_vol_geom(void);
/// Copy with its own file name; null for null.
kivVolGeom* kiv_dup_vol_geom(const kivVolGeom* g);
/// Frees the name and the record; null is ignored.
void kiv_free_vol_geom(kivVolGeom* g);
/// Frees the items (a geometry with its name), the array and the group
/// (a kivVXMtagGroup); null is ignored.
void kiv_free_vxm_tag_group(void* group);
