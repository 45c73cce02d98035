#include "frontend/font.h"

#include "core/machine.h"

namespace {

// A column byte of 0 ends a glyph; 255 ends the file in place of the last glyph's 0.
constexpr uint8_t GlyphEnd = 0;
constexpr uint8_t FileEnd = 255;
constexpr int MaxGlyphColumns = GlyphEntries - 1; // the last entry is always the ending 0
constexpr int GlyphRows = 7;
constexpr int SpaceAdvance = 2;
constexpr int NoGlyph = -1;

// The glyph of a character (code page 437), or NoGlyph for the space and everything outside the font.
int GlyphNumber(unsigned char character) {
    if (character >= 'a' && character <= 'z') return character - 'a';
    if (character >= '1' && character <= '9') return character - 20;
    switch (character) {
    case 134: return 26; // å
    case 132: return 27; // ä
    case 148: return 28; // ö
    case '0': return 38;
    case '(': return 39;
    case ')': return 40;
    case '$': return 41;
    case ',': return 42;
    case '+': return 43;
    case '-': return 44;
    case '*': return 45;
    case '/': return 46;
    case '=': return 47;
    case ':': return 48;
    case '.': return 49;
    case '!': return 50;
    case '?': return 51;
    case '#': return 52;
    default: return NoGlyph;
    }
}

} // namespace

// Reads vrl.dat from its first byte into GlyphTable: each glyph's columns left to right, then a 0.
// Whatever the file holds, the table keeps its shape. Reading stops at the 255 that ends the font,
// at the end of the file, or once all 53 glyphs are complete, whichever comes first; a file that
// stops early (or is empty) leaves the glyphs it lacks all 0. A glyph of more than five columns
// keeps its first five: the rest up to its 0 are skipped, so the glyphs after it stay in step with
// the file, and the sixth entry always stays the ending 0.
void LoadPixelFont(Machine& machine) {
    Files& files = machine.platform.files;
    OpenForByteAccess(files, FontFileNumber, FontFileName, WhenMissing::Fail);
    OpenFile& file = files.files[FontFileNumber];
    auto& table = machine.font.GlyphTable;
    for (auto& entries : table)
        for (uint8_t& entry : entries)
            entry = 0;
    int glyph = 0;
    int column = 0;
    for (int64_t position = 1; position <= file.size && glyph < GlyphCount; ++position) {
        uint8_t value = ReadFileByte(file, position);
        if (value == FileEnd) break;
        if (value == GlyphEnd) {
            ++glyph;
            column = 0;
            continue;
        }
        if (column < MaxGlyphColumns) table[glyph][column] = value;
        ++column;
    }
    CloseFile(files, FontFileNumber);
}

// Each drawn column sets the pixels of its set bits (rows 0..6, bit 7 is never drawn) and leaves
// the others alone; a glyph then advances the pen by its columns plus one blank column. A character
// the font does not have (capital letters, for one) draws nothing and advances the pen like a
// space, so the words around it stay apart.
void DrawFontText(Machine& machine, int& x, int y, std::string_view text) {
    Display& display = machine.platform.display;
    const auto& table = machine.font.GlyphTable;
    for (char character : text) {
        int glyph = GlyphNumber(static_cast<unsigned char>(character));
        if (glyph == NoGlyph) {
            x += SpaceAdvance;
            continue;
        }
        for (int column = 0; column < GlyphEntries; ++column) {
            uint8_t bits = table[glyph][column];
            if (bits == 0) {
                ++x;
                break;
            }
            for (int row = 0; row < GlyphRows; ++row)
                if ((bits >> row) & 1) SetPixel(display, x, y + row);
            ++x;
        }
    }
}
