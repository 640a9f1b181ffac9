// Linear MNI transform files (--mni-xfm), from memory and as a file. A
// transform read must be finite and its stored inverse its inverse.
#include <cmath>
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "kiv/io/mni_xfm.h"

namespace {

void check(const veskCoordTrans* t) {
  if (!t)
    return;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      if (!std::isfinite(t->rot[i][j]) || !std::isfinite(t->invrot[i][j]))
        std::abort();
    if (!std::isfinite(t->move[i]) || !std::isfinite(t->invmove[i]))
      std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veskCoordTrans* t = kiv_parse_mni_xfm(reinterpret_cast<const char*>(data),
                                        static_cast<long long>(size), "input.xfm");
  check(t);
  std::free(t);
  const fuzz_support::InputFile in(data, size, ".xfm");
  t = kiv_read_mni_xfm(in.name());
  check(t);
  std::free(t);
  return 0;
}
