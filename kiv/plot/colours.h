// The colours of the picture, shared by the drawing and the label legend.
#pragma once

struct Rgb {
  unsigned char r, g, b;
};
inline constexpr Rgb kBackgroundColour{0, 0, 0};
inline constexpr Rgb kInUseColour{255, 64, 38};
inline constexpr Rgb kUnusedColour{77, 128, 255};
inline constexpr Rgb kOutlineColour{51, 255, 51};
inline constexpr Rgb kNormalColour{255, 217, 26};
inline constexpr Rgb kTextColour{230, 230, 230};
