// Views of row-pointer matrices (row k of an nr x nc matrix is m[k]).
#pragma once

#include <cstddef>
#include <span>

/// Row k of a row-pointer matrix with nc columns.
template <class T> std::span<T> row(T** m, int k, int nc) noexcept {
  return std::span<T>(m[k], static_cast<std::size_t>(nc));
}

/// The whole contiguous block of an nr x nc row-pointer matrix.
template <class T> std::span<T> block(T** m, int nr, int nc) noexcept {
  if (!m || nr <= 0 || nc <= 0)
    return {};
  return std::span<T>(m[0], static_cast<std::size_t>(nr) * static_cast<std::size_t>(nc));
}
