// The pixel font: 53 glyphs of up to five columns, seven pixels high, read from vrl.dat.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/file_names.h"

constexpr int GlyphCount = 53;
constexpr int GlyphEntries = 6;

struct PixelFont {
    uint8_t GlyphTable[GlyphCount][GlyphEntries] = {}; // bit n of an entry: row n of that column
};

struct Machine;

void LoadPixelFont(Machine& machine);
// Draws text with its top-left pixel at (x, y) in the current foreground colour; x ends just right
// of the text.
void DrawFontText(Machine& machine, int& x, int y, std::string_view text);
