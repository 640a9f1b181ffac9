// Pixels of a picture read back with cairo, for the tests of the drawing.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "kiv/plot/colours.h"

namespace testing_support {

struct Pixel {
  int r, g, b;
};

/// The colour of pixel (x, y) of a 32-bit cairo image surface as 0xRRGGBB.
std::uint32_t pixel_rgb(cairo_surface_t* image, int x, int y);

/// The same, channel by channel.
Pixel pixel_at(cairo_surface_t* image, int x, int y);

/// Success when every channel of `got` is within `tolerance` of `want`
/// (antialiasing and PNG round trips move a colour a little).
::testing::AssertionResult near_colour(Rgb want, Pixel got, int tolerance = 3);

} // namespace testing_support
