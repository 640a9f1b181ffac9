// Source-space files: every source-space block read back, and the
// interpolator of each read a few rows at a time, as the NIfTI export does.
#include "fuzz/fuzz_input.h"
#include "kiv/io/interpolator_rows.h"
#include "kiv/space/source_space.h"
#include "kiv/space/source_space_file.h"

namespace {

void read_rows(const char* name, int number) {
  int missing = 0;
  kivInterpolatorRows* r = kiv_open_interpolator_rows(name, number, &missing);
  kivRowBlock block{};
  while (r && kiv_read_interpolator_rows(r, 3, &block) == 1) {
  }
  kiv_close_interpolator_rows(r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_support::InputFile in(data, size, ".vsk");
  kivSourceSpace** spaces = nullptr;
  int n = 0;
  if (kiv_read_source_spaces(in.name(), &spaces, &n) == 0)
    kiv_free_source_spaces(spaces, n);
  // One past the spaces read as well: a number with no space is refused.
  for (int number = 1; number <= n + 1; ++number)
    read_rows(in.name(), number);
  return 0;
}
