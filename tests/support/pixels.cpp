/*
 * Reads single pixels back from cairo image surfaces and checks them against expected colours.
 * pixel_rgb reads one 32-bit pixel and keeps its colour bits, pixel_at splits that into channels,
 * and near_colour compares them within a tolerance.
 */
#include "tests/support/pixels.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace testing_support {

std::uint32_t pixel_rgb(cairo_surface_t* image, int x, int y) {
  cairo_surface_flush(image);
  // Rows lie stride bytes apart, which can exceed 4 * width; the flush above makes pending drawing
  // reach the data before it is read.
  const unsigned char* row = cairo_image_surface_get_data(image) +
                             static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(image);
  std::uint32_t p;
  std::memcpy(&p, row + 4 * x, 4);
  return p & 0xFFFFFFu;
}

Pixel pixel_at(cairo_surface_t* image, int x, int y) {
  const std::uint32_t p = pixel_rgb(image, x, y);
  return {static_cast<int>(p >> 16 & 255), static_cast<int>(p >> 8 & 255),
          static_cast<int>(p & 255)};
}

::testing::AssertionResult near_colour(Rgb want, Pixel got, int tolerance) {
  if (std::abs(want.r - got.r) <= tolerance && std::abs(want.g - got.g) <= tolerance &&
      std::abs(want.b - got.b) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got (" << got.r << ", " << got.g << ", " << got.b << "), want (" << int(want.r) << ", "
         << int(want.g) << ", " << int(want.b) << ")";
}

} // namespace testing_support
