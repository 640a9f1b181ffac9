// What a release function hands back to free(), for the plain build, where no
// leak checker runs. Only in test executables linked with -Wl,--wrap=free
// (listed in CMakeLists.txt): their calls of free() pass through a recorder.
#pragma once

#include <cstddef>

namespace testing_support {

/// While it exists, every non-null pointer freed by the executable's own code
/// (the libraries linked into it statically included) is recorded.
class FreedPointers {
public:
  FreedPointers();
  ~FreedPointers();
  FreedPointers(const FreedPointers&) = delete;
  FreedPointers& operator=(const FreedPointers&) = delete;

  /// How often `p` was freed so far.
  int times(const void* p) const;
  /// All frees so far.
  std::size_t count() const;
};

} // namespace testing_support
