// BEM surfaces: the inner skull (id 1) with the light geometry the tool
// asks for, and the first surface with the full geometry.
#include "fuzz/fuzz_input.h"
#include "kiv/io/bem_io.h"
#include "kiv/space/source_space.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_support::InputFile in(data, size, ".vsk");
  kiv_free_source_space(kiv_read_bem_surface(in.name(), 1, 0, nullptr));
  float sigma = 0.0f;
  kiv_free_source_space(kiv_read_bem_surface(in.name(), -1, 1, &sigma, 1));
  return 0;
}
