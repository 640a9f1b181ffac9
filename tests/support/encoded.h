// Numbers as the bytes a file holds them in, for the test-support writers.
#pragma once

#include <vector>

#include "base/byte_order.h"

namespace testing_support {

template <class T> void put_value(unsigned char* p, T v, bool big_endian) {
  if (big_endian)
    be::store<T>(v, p);
  else
    le::store<T>(v, p);
}

template <class T> std::vector<unsigned char> encoded(const std::vector<T>& v, bool big_endian) {
  std::vector<unsigned char> out(v.size() * sizeof(T));
  for (std::size_t k = 0; k < v.size(); ++k)
    put_value<T>(out.data() + k * sizeof(T), v[k], big_endian);
  return out;
}

} // namespace testing_support
