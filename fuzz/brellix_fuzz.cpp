// Brellix files: the same bytes as a triangle or quadrilateral surface
// (with its trailing tags and the full geometry) and as a curvature file.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "kiv/io/surface_io.h"
#include "kiv/space/source_space.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_support::InputFile in(data, size, "");
  kiv_free_source_space(kiv_load_surface(in.name(), nullptr, 1));
  float* curv = nullptr;
  int ncurv = 0;
  if (kiv_read_curvature_file(in.name(), &curv, &ncurv) == 0)
    std::free(curv);
  return 0;
}
