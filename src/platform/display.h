// The display adapter: a VGA-class screen held as a model in memory.
//
// Graphics mode is 640x480 pixels of colour index 0..15 with a 16-entry palette of 18-bit colours;
// text mode is four pages of 80x25 cells. Every drawing operation of the system works on this model
// only, so the emulator and its tests need no window; a window (programs/window) merely shows it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

constexpr int ScreenWidth = 640;
constexpr int ScreenHeight = 480;
constexpr int TextColumns = 80;
constexpr int TextRows = 25;
constexpr int TextPageCount = 4;

enum class DisplayMode { Text, Graphics };

struct TextCell {
    uint8_t character = ' '; // code page 437
    uint8_t foreground = 7;  // 0..15
    uint8_t background = 0;  // 0..15
};

struct TextPage {
    TextCell cells[TextRows][TextColumns];
};

struct Display {
    DisplayMode mode = DisplayMode::Text;
    uint8_t pixels[ScreenHeight][ScreenWidth] = {}; // colour index of each pixel, [y][x]
    uint32_t palette[16] = {};                      // 65536 x blue + 256 x green + red, each 0..63
    uint8_t foreground = 15;                        // the current graphics drawing colour

    TextPage pages[TextPageCount];
    int outputPage = 0; // the page that receives text output
    // 1-based. After output that ends in column 80 or a line end on row 25 the cursor stands one
    // past the last column (81) or row (26): the wrap or the scroll happens with the next character.
    int cursorRow = 1;
    int cursorColumn = 1;
    uint8_t textForeground = 7;
    uint8_t textBackground = 0;
};

// A rectangle of pixels lifted off the screen. Its storage is reused from copy to copy, so a caller
// that keeps one block allocates only once.
struct PixelBlock {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels; // row by row
};

enum class PutMode { Replace, Or };

// Modes: entering one clears the screen (all pixels 0, or every text page blank in colours 7 on 0
// with the cursor at 1,1 on output page 0) and restores the standard VGA palette.
void EnterGraphicsMode(Display& display);
void EnterTextMode(Display& display);
void InitDisplay(Display& display); // the display as the PC starts: text mode, standard palette

// Graphics operations. Fractional coordinates round to the nearest pixel; pixels off the screen are ignored.
void SetForeground(Display& display, int colour);
void SetPixel(Display& display, double x, double y, int colour);
void SetPixel(Display& display, double x, double y); // in the current foreground colour
int GetPixel(const Display& display, int x, int y);  // 0 off the screen
// A line whose pixel k is drawn when bit (15 - k mod 16) of the pattern is 1: bit 15 governs the first.
void DrawLine(Display& display, int x1, int y1, int x2, int y2, int colour, uint16_t pattern);
// Fills, copies and puts of any shape, clipped to the screen (FillRect, CopyRect and PutRect below
// take the frame renderer's squares on a shorter way and hand every other rectangle to these).
void FillRectAnyShape(Display& display, int x1, int y1, int x2, int y2, int colour); // corners inclusive
void CopyRectAnyShape(const Display& display, int x1, int y1, int x2, int y2, PixelBlock& block);
void PutRectAnyShape(Display& display, const PixelBlock& block, int x, int y, PutMode mode);
void SetPaletteEntry(Display& display, int index, uint32_t colour); // 65536 x blue + 256 x green + red
void ResetPalette(Display& display);
uint32_t StandardPaletteEntry(int index);

// Text operations (text mode). Rows and columns are 1-based.
void SetOutputPage(Display& display, int page);
void CopyPage(Display& display, int from, int to);
void ClearOutputPage(Display& display);
void PlaceCursor(Display& display, int row, int column);
void SetTextColours(Display& display, int foreground, int background);
// Prints at the cursor in the current colours, wrapping at column 80, then moves to the start of
// the next line; below row 25 the output page scrolls up by one row.
void PrintLine(Display& display, std::string_view text);
// Prints without the move to the next line (the cursor stays behind the text).
void PrintText(Display& display, std::string_view text);
// The character code shown in cell (row, column) of the output page; a cell outside the page is a
// service failure.
int ReadCell(const Display& display, int row, int column);

// The lines of text page 0 down to the last one that is not blank, trailing blanks removed, each
// ending in a line feed, with code page 437 above 127 turned into UTF-8: what stays readable in the
// terminal when the program ends in text mode.
std::string TextScreenTranscript(const Display& display);

// The frame renderer fills 256 blocks of 16x16 pixels and moves 960 tiles of 8x8 pixels a frame:
// a square that lies wholly on the screen is rows of 16 or 8 bytes, with no clipping to work out.
inline bool IsWholeSquareOnScreen(int x, int y, int size) {
    return x >= 0 && y >= 0 && x + size - 1 < ScreenWidth && y + size - 1 < ScreenHeight;
}
inline bool IsWholeTileOnScreen(int x, int y) {
    return IsWholeSquareOnScreen(x, y, 8);
}

// Corners inclusive; a colour outside 0..15 is a service failure.
inline void FillRect(Display& display, int x1, int y1, int x2, int y2, int colour) {
    if (x2 - x1 == 15 && y2 - y1 == 15 && static_cast<unsigned>(colour) < 16 &&
        IsWholeSquareOnScreen(x1, y1, 16)) [[likely]] {
        uint64_t word = 0x0101010101010101ull * static_cast<uint8_t>(colour);
        for (int row = 0; row < 16; ++row) {
            std::memcpy(&display.pixels[y1 + row][x1], &word, 8);
            std::memcpy(&display.pixels[y1 + row][x1 + 8], &word, 8);
        }
        return;
    }
    FillRectAnyShape(display, x1, y1, x2, y2, colour);
}

inline void CopyRect(const Display& display, int x1, int y1, int x2, int y2, PixelBlock& block) {
    if (x2 - x1 == 7 && y2 - y1 == 7 && IsWholeTileOnScreen(x1, y1)) [[likely]] {
        block.width = 8;
        block.height = 8;
        if (block.pixels.size() != 64) block.pixels.resize(64);
        uint8_t* out = block.pixels.data();
        for (int row = 0; row < 8; ++row)
            std::memcpy(out + 8 * row, &display.pixels[y1 + row][x1], 8);
        return;
    }
    CopyRectAnyShape(display, x1, y1, x2, y2, block);
}

inline void PutRect(Display& display, const PixelBlock& block, int x, int y, PutMode mode) {
    if (block.width == 8 && block.height == 8 && IsWholeTileOnScreen(x, y)) [[likely]] {
        const uint8_t* in = block.pixels.data();
        for (int row = 0; row < 8; ++row) {
            uint8_t* target = &display.pixels[y + row][x];
            uint64_t value;
            std::memcpy(&value, in + 8 * row, 8);
            if (mode == PutMode::Or) {
                uint64_t old;
                std::memcpy(&old, target, 8);
                value |= old;
            }
            std::memcpy(target, &value, 8);
        }
        return;
    }
    PutRectAnyShape(display, block, x, y, mode);
}

// The 8x8 square at (sx, sy) copied and put at (x, y) with OR: CopyRect into the block and PutRect
// of it, in one go. Where both squares lie wholly on the screen, the square is held in host
// registers on the way instead of in the block (read whole before the target is touched, as the
// copy does); the block then keeps what it held.
inline void CopyTileOr(Display& display, int sx, int sy, int x, int y, PixelBlock& block) {
    if (IsWholeTileOnScreen(sx, sy) && IsWholeTileOnScreen(x, y)) [[likely]] {
        uint64_t rows[8];
        for (int row = 0; row < 8; ++row)
            std::memcpy(&rows[row], &display.pixels[sy + row][sx], 8);
        for (int row = 0; row < 8; ++row) {
            uint64_t value;
            std::memcpy(&value, &display.pixels[y + row][x], 8);
            value |= rows[row];
            std::memcpy(&display.pixels[y + row][x], &value, 8);
        }
        return;
    }
    CopyRect(display, sx, sy, sx + 7, sy + 7, block);
    PutRect(display, block, x, y, PutMode::Or);
}
