// File numbers <-> host numbers. Most of our files are big-endian (be::);
// NIfTI volumes may be either (le:: for the little-endian ones). Every
// multi-byte number that crosses a file boundary goes through here; nothing
// else swaps bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace be {

template <class T> constexpr T byteswap(T v) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (sizeof(T) == 1) {
    return v;
  } else {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
      const unsigned char t = b[i];
      b[i] = b[sizeof(T) - 1 - i];
      b[sizeof(T) - 1 - i] = t;
    }
    T out;
    std::memcpy(&out, b, sizeof(T));
    return out;
  }
}

inline constexpr bool host_is_big = std::endian::native == std::endian::big;

/// Value of type T stored big-endian at p (any alignment).
template <class T> T load(const void* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return host_is_big ? v : byteswap(v);
}

/// Stores v big-endian at p (any alignment).
template <class T> void store(T v, void* p) noexcept {
  if (!host_is_big)
    v = byteswap(v);
  std::memcpy(p, &v, sizeof(T));
}

/// Unsigned 24-bit big-endian number: 0 .. 2^24-1, never negative.
inline std::uint32_t load_u24(const void* p) noexcept {
  const auto* b = static_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | std::uint32_t{b[2]};
}

namespace detail {

inline std::uint16_t reversed(std::uint16_t v) noexcept { return __builtin_bswap16(v); }
inline std::uint32_t reversed(std::uint32_t v) noexcept { return __builtin_bswap32(v); }
inline std::uint64_t reversed(std::uint64_t v) noexcept { return __builtin_bswap64(v); }

// 16 bytes at a time in vector registers, with shifts that every x86-64 (and
// any other target) has: large arrays are converted at the speed of memory,
// where a loop of single values is not vectorised at our optimisation level.
using V16 = std::uint16_t __attribute__((vector_size(16)));
using V32 = std::uint32_t __attribute__((vector_size(16)));
using V64 = std::uint64_t __attribute__((vector_size(16)));

inline V16 reversed(V16 v) noexcept { return (v << 8) | (v >> 8); }
inline V32 reversed(V32 v) noexcept {
  return (v << 24) | ((v & 0xff00) << 8) | ((v >> 8) & 0xff00) | (v >> 24);
}
inline V64 reversed(V64 v) noexcept {
  V32 w;
  std::memcpy(&w, &v, sizeof w);
  w = reversed(w);
  std::memcpy(&v, &w, sizeof v);
  return (v << 32) | (v >> 32);
}

// Words of type U (any alignment) reversed in place, with vectors of type V.
template <class U, class V> void reverse_words(unsigned char* b, std::size_t count) noexcept {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(U);
  std::size_t u = 0;
  for (; u + kLanes <= count; u += kLanes) {
    V v;
    std::memcpy(&v, b + u * sizeof(U), sizeof v);
    v = reversed(v);
    std::memcpy(b + u * sizeof(U), &v, sizeof v);
  }
  for (; u < count; ++u) {
    U v;
    std::memcpy(&v, b + u * sizeof(U), sizeof v);
    v = reversed(v);
    std::memcpy(b + u * sizeof(U), &v, sizeof v);
  }
}

} // namespace detail

/// Reverses `width` bytes of each of `count` units starting at p, in place,
/// on a little-endian host (files are big-endian); a no-op on big-endian hosts.
inline void swap_units(void* p, std::size_t width, std::size_t count) noexcept {
  if (host_is_big || width < 2)
    return;
  auto* b = static_cast<unsigned char*>(p);
  switch (width) {
  case 2:
    return detail::reverse_words<std::uint16_t, detail::V16>(b, count);
  case 4:
    return detail::reverse_words<std::uint32_t, detail::V32>(b, count);
  case 8:
    return detail::reverse_words<std::uint64_t, detail::V64>(b, count);
  default:
    break;
  }
  for (std::size_t u = 0; u < count; ++u, b += width)
    for (std::size_t i = 0; i < width / 2; ++i) {
      const unsigned char t = b[i];
      b[i] = b[width - 1 - i];
      b[width - 1 - i] = t;
    }
}

/// File order -> host order (or back: the operation is its own inverse).
template <class T> void to_host(std::span<T> v) noexcept {
  swap_units(v.data(), sizeof(T), v.size());
}
template <class T> void to_file(std::span<T> v) noexcept { to_host(v); }

/// Host-order values -> their file bytes at `out` (v.size_bytes() bytes,
/// any alignment), leaving the values alone.
template <class T> void copy_to_file(std::span<const T> v, void* out) noexcept {
  auto* b = static_cast<unsigned char*>(out);
  for (const T& x : v) {
    store<T>(x, b);
    b += sizeof(T);
  }
}

} // namespace be

namespace le {

inline constexpr bool host_is_little = std::endian::native == std::endian::little;

/// Value of type T stored little-endian at p (any alignment).
template <class T> T load(const void* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return host_is_little ? v : be::byteswap(v);
}

/// Stores v little-endian at p (any alignment).
template <class T> void store(T v, void* p) noexcept {
  if (!host_is_little)
    v = be::byteswap(v);
  std::memcpy(p, &v, sizeof(T));
}

/// File order -> host order for little-endian files, in place; a no-op on
/// little-endian hosts.
template <class T> void to_host(std::span<T> v) noexcept {
  if (host_is_little)
    return;
  for (T& x : v)
    x = be::byteswap(x);
}

} // namespace le
