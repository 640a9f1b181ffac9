// The recorder behind FreedPointers. free() must not allocate or free while it
// records, so the pointers go into fixed storage.
#include "tests/support/freed.h"

#include <stdexcept>

extern "C" void __real_free(void* p);

namespace {

constexpr std::size_t kRoom = 4096;
const void* g_freed[kRoom];
std::size_t g_count = 0;
bool g_recording = false;

} // namespace

extern "C" void __wrap_free(void* p) {
  if (g_recording && p && g_count < kRoom)
    g_freed[g_count++] = p;
  __real_free(p);
}

namespace testing_support {

FreedPointers::FreedPointers() {
  if (g_recording)
    throw std::logic_error("one FreedPointers at a time");
  g_count = 0;
  g_recording = true;
}

FreedPointers::~FreedPointers() { g_recording = false; }

int FreedPointers::times(const void* p) const {
  int n = 0;
  for (std::size_t k = 0; k < g_count; ++k)
    n += g_freed[k] == p ? 1 : 0;
  return n;
}

std::size_t FreedPointers::count() const { return g_count; }

} // namespace testing_support
