// The trailing tag block and the volume-geometry text, from memory.
#include <cstdio>

#include "fuzz/fuzz_input.h"
#include "kiv/io/vxm_tags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // fmemopen takes a non-const buffer, but mode "rb" only reads from it.
  std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (!in)
    return 0;
  // The group stays null unless the tag read stores one, and the read's result is ignored, so the
  // geometry lookup and the frees also run on a null group.
  void* group = nullptr;
  (void)kiv_read_vxm_tags(in, &group);
  kivVolGeom* g = kiv_get_volume_geom_from_tag(group);
  kiv_print_volume_geom(fuzz_support::null_stream(), g);
  kiv_free_vol_geom(g);
  kiv_free_vxm_tag_group(group);
  std::fclose(in);
  return 0;
}
