// Position files of the discrete road, in millimetres and MRI coordinates.
#include "fuzz/fuzz_input.h"
#include "kiv/build/roads.h"
#include "kiv/space/source_space.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_support::InputFile in(data, size, ".pos");
  kiv_free_source_space(make_discrete_source_space(in.name(), 1, 0));
  return 0;
}
