// Source-space files: every source-space block read back.
#include "fuzz/fuzz_input.h"
#include "kiv/space/source_space.h"
#include "kiv/space/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_support::InputFile in(data, size, ".vsk");
  kivSourceSpace** spaces = nullptr;
  int n = 0;
  if (kiv_read_source_spaces(in.name(), &spaces, &n) == 0)
    kiv_free_source_spaces(spaces, n);
  return 0;
}
