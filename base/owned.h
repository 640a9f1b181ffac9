// Owners for records released by the interface's C-style free functions.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

template <auto Release> struct Releaser {
  void operator()(auto* p) const noexcept { Release(p); }
};

/// unique_ptr whose deleter is one of our free functions.
template <class T, auto Release> using Owned = std::unique_ptr<T, Releaser<Release>>;

inline void close_file(std::FILE* f) noexcept {
  if (f)
    std::fclose(f);
}
using OwnedFile = Owned<std::FILE, close_file>;

inline void free_mem(void* p) noexcept { std::free(p); }
/// Owner for malloc'ed C memory (strings, plain arrays).
template <class T> using Malloced = Owned<T, free_mem>;
