#pragma once
// The colours the frame window (tw_framewindow) cycles through, one per
// period: index (elapsed_ms / period_ms) % 8. Tests decode a captured or
// encoded pixel back to the nearest of them.
#include <array>
#include <cstdint>
#include <limits>

namespace tw::ostest {

struct PaletteColour {
  std::uint8_t r, g, b;
};

inline constexpr std::array<PaletteColour, 8> kFramePalette{{
    {0xff, 0x00, 0x00}, // red
    {0x00, 0xff, 0x00}, // green
    {0x00, 0x00, 0xff}, // blue
    {0xff, 0xff, 0xff}, // white
    {0x00, 0x00, 0x00}, // black
    {0xff, 0xff, 0x00}, // yellow
    {0x00, 0xff, 0xff}, // cyan
    {0xff, 0x00, 0xff}, // magenta
}};

// The frame window's counter (--counter): the tenths of a second since it
// was mapped, as kCounterBits square blocks of kCounterBlock pixels along
// the top edge, white for 1, lowest bit at the left.
inline constexpr int kCounterBits = 12;
inline constexpr int kCounterBlock = 24;

// Squared RGB distance between a pixel and palette entry `index`.
inline int paletteDistance(int index, int r, int g, int b) {
  const auto& c = kFramePalette[static_cast<std::size_t>(index)];
  const int dr = r - c.r, dg = g - c.g, db = b - c.b;
  return dr * dr + dg * dg + db * db;
}

// Index of the palette colour nearest to the pixel; `distance` (optional)
// receives the squared distance to it.
inline int nearestPaletteIndex(int r, int g, int b, int* distance = nullptr) {
  int best = 0, bestDist = std::numeric_limits<int>::max();
  for (int i = 0; i < static_cast<int>(kFramePalette.size()); ++i) {
    const int d = paletteDistance(i, r, g, b);
    if (d < bestDist) {
      bestDist = d;
      best = i;
    }
  }
  if (distance)
    *distance = bestDist;
  return best;
}

// For a BGRA pixel as the window capture delivers it.
inline int nearestPaletteIndexBgra(const std::uint8_t* px, int* distance = nullptr) {
  return nearestPaletteIndex(px[2], px[1], px[0], distance);
}

} // namespace tw::ostest
