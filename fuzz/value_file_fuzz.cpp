// Value files of the NIfTI exporter (--values): numbers separated by white
// space, comments from # or % to the end of the line. Read whole, and read
// no further than a number of values that the first byte chooses, as the
// exporter reads them once it knows the points in use.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "kiv/io/nifti_export.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz_support::InputFile in(data, size, ".txt");
  float* values = nullptr;
  int n = 0, more = 0;
  if (kiv_read_value_file(in.name(), &values, &n) == 0 && n > 0 && !values)
    std::abort();
  std::free(values);
  values = nullptr;
  const int keep = size > 0 ? 1 + data[0] % 16 : 1;
  if (kiv_read_value_file_at_most(in.name(), keep, &values, &n, &more) == 0 && n > keep)
    std::abort();
  std::free(values);
  return 0;
}
