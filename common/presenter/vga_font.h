// The 8x16 VGA text font in code page 437, generated at build time from the system's console font.
#pragma once

#include <cstdint>

constexpr int VgaGlyphWidth = 8;
constexpr int VgaGlyphHeight = 16;

// Row by row, the leftmost pixel in bit 7.
extern const uint8_t VgaFont[256][VgaGlyphHeight];
