/*
 * Holds the screen of the machine in memory, as colour numbers in a pixel array, character cells
 * in text pages and a 16-entry palette; nothing here sends them to a window. The drawing and
 * printing routines do not look at the mode, so pixels and text pages can be changed in either
 * one. Drawing clips coordinates to the screen, while a bad colour, page, cell or cursor place
 * ends in FailService. Rectangles are clipped once, and the row helpers below then run without
 * bounds checks. Printing shares one cursor and one pair of text colours among the pages.
 */
#include "platform/display.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/failure.h"

namespace {

// The 16 EGA/VGA default colours as red, green, blue levels 0..63.
constexpr uint8_t StandardColours[16][3] = {
    {0, 0, 0},    {0, 0, 42},   {0, 42, 0},   {0, 42, 42},  {42, 0, 0},   {42, 0, 42},
    {42, 21, 0},  {42, 42, 42}, {21, 21, 21}, {21, 21, 63}, {21, 63, 21}, {21, 63, 63},
    {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63},
};

// Callers check before they clip, so a bad colour fails even when nothing would have been drawn.
void CheckColour(int colour) {
    if (colour < 0 || colour > 15)
        FailService("display", "colour " + std::to_string(colour) + " is outside 0..15");
}

void CheckPage(int page) {
    if (page < 0 || page >= TextPageCount)
        FailService("display", "text page " + std::to_string(page) + " is outside 0..3");
}

bool OnScreen(int x, int y) {
    // A negative coordinate turns into a huge unsigned number (-1 becomes 4294967295), so one
    // comparison covers both ends of the range.
    return static_cast<unsigned>(x) < static_cast<unsigned>(ScreenWidth) &&
           static_cast<unsigned>(y) < static_cast<unsigned>(ScreenHeight);
}

void BlankPage(TextPage& page, uint8_t foreground, uint8_t background) {
    for (auto& row : page.cells)
        for (TextCell& cell : row)
            cell = TextCell{' ', foreground, background};
}

// Row operations in 8-byte words: the renderer moves its tiles as rows of 8 pixels, where a call to
// the library per row would cost more than the row itself.
inline void CopyRow(uint8_t* target, const uint8_t* source, size_t count) {
    if (count >= 64) {
        std::memcpy(target, source, count);
        return;
    }
    // A fixed 8-byte memcpy works at any alignment, which matters because a row can start at any
    // pixel. A count of 13 takes one word here and five single bytes below.
    for (; count >= 8; count -= 8, target += 8, source += 8)
        std::memcpy(target, source, 8);
    for (; count > 0; --count)
        *target++ = *source++;
}

inline void OrRow(uint8_t* target, const uint8_t* source, size_t count) {
    for (; count >= 8; count -= 8, target += 8, source += 8) {
        // The words go through locals because neither pointer need be aligned. OR carries nothing
        // between bytes, so eight pixels combine independently.
        uint64_t a, b;
        std::memcpy(&a, target, 8);
        std::memcpy(&b, source, 8);
        a |= b;
        std::memcpy(target, &a, 8);
    }
    for (; count > 0; --count)
        *target++ |= *source++;
}

inline void FillRow(uint8_t* target, uint8_t colour, size_t count) {
    if (count >= 64) {
        std::memset(target, colour, count);
        return;
    }
    // The multiplication repeats the colour in all eight bytes: 12 gives 0x0C0C0C0C0C0C0C0C.
    uint64_t word = 0x0101010101010101ull * colour;
    for (; count >= 8; count -= 8, target += 8)
        std::memcpy(target, &word, 8);
    for (; count > 0; --count)
        *target++ = colour;
}

TextPage& OutputPage(Display& display) {
    return display.pages[display.outputPage];
}

// Moves every row of the output page up by one and blanks the last in the current colours.
void ScrollOutputPage(Display& display) {
    TextPage& page = OutputPage(display);
    // Source and target overlap by all but one row, so this must be memmove and not memcpy.
    std::memmove(&page.cells[0], &page.cells[1], sizeof(page.cells[0]) * (TextRows - 1));
    for (TextCell& cell : page.cells[TextRows - 1])
        cell = TextCell{' ', display.textForeground, display.textBackground};
}

// A cursor one past the last row or column is a pending move: the page scrolls or the line wraps
// only when the next character arrives, so a line that ends in column 80 or on row 25 disturbs
// nothing below or above it.
void SettleCursor(Display& display) {
    // The column goes first because wrapping can push the row past the end: row 25, column 81
    // becomes row 26, column 1, and the next test scrolls and returns to row 25.
    if (display.cursorColumn > TextColumns) {
        display.cursorColumn = 1;
        ++display.cursorRow;
    }
    if (display.cursorRow > TextRows) {
        ScrollOutputPage(display);
        display.cursorRow = TextRows;
    }
}

} // namespace

// Clears the pixels and drops palette changes; the text pages and the cursor keep what they held.
void EnterGraphicsMode(Display& display) {
    display.mode = DisplayMode::Graphics;
    std::memset(display.pixels, 0, sizeof(display.pixels));
    display.foreground = 15;
    ResetPalette(display);
}

// Blanks every page, not just the output page, but leaves the pixels alone, which is why
// InitDisplay clears those itself.
void EnterTextMode(Display& display) {
    display.mode = DisplayMode::Text;
    for (TextPage& page : display.pages)
        BlankPage(page, 7, 0);
    display.outputPage = 0;
    display.cursorRow = 1;
    display.cursorColumn = 1;
    display.textForeground = 7;
    display.textBackground = 0;
    ResetPalette(display);
}

void InitDisplay(Display& display) {
    std::memset(display.pixels, 0, sizeof(display.pixels));
    display.foreground = 15;
    EnterTextMode(display);
}

void SetForeground(Display& display, int colour) {
    CheckColour(colour);
    display.foreground = static_cast<uint8_t>(colour);
}

// Halves round away from zero (-0.5 is off the screen, 639.5 too); NaN is off the screen.
void SetPixel(Display& display, double x, double y, int colour) {
    CheckColour(colour);
    // The test is a negated "inside" so that NaN, which fails every comparison, also returns. The
    // bounds keep the rounded values valid as array indexes.
    if (!(x > -0.5 && x < ScreenWidth - 0.5 && y > -0.5 && y < ScreenHeight - 0.5)) return;
    display.pixels[std::lround(y)][std::lround(x)] = static_cast<uint8_t>(colour);
}

void SetPixel(Display& display, double x, double y) {
    SetPixel(display, x, y, display.foreground);
}

int GetPixel(const Display& display, int x, int y) {
    return OnScreen(x, y) ? display.pixels[y][x] : 0;
}

void DrawLine(Display& display, int x1, int y1, int x2, int y2, int colour, uint16_t pattern) {
    CheckColour(colour);
    // Bresenham over the longer axis; pixel k of the line takes bit 15 - (k mod 16) of the pattern,
    // and pixels off the screen still use up their bit.
    int64_t dx = std::abs(static_cast<int64_t>(x2) - x1);
    // dy is kept negative so that one error term serves both axes. From (0,0) to (3,1), dx is 3,
    // dy is -1 and error starts at 2; the loop visits (0,0), (1,0), (2,1) and (3,1).
    int64_t dy = -std::abs(static_cast<int64_t>(y2) - y1);
    int stepX = x1 < x2 ? 1 : -1;
    int stepY = y1 < y2 ? 1 : -1;
    int64_t error = dx + dy;
    int64_t x = x1;
    int64_t y = y1;
    for (unsigned k = 0;; ++k) {
        // Pattern 0xF0F0 draws four pixels and skips four, starting with a drawn one. If k wraps
        // the phase still holds, since 2^32 is a multiple of 16.
        if ((pattern >> (15 - (k & 15))) & 1) {
            if (x >= 0 && x < ScreenWidth && y >= 0 && y < ScreenHeight)
                display.pixels[y][x] = static_cast<uint8_t>(colour);
        }
        // Testing after the pixel includes the end point, and a line whose ends coincide still
        // gets its one pixel.
        if (x == x2 && y == y2) break;
        int64_t twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x += stepX;
        }
        if (twice <= dx) {
            error += dx;
            y += stepY;
        }
    }
}

// The corners may come in either order and both belong to the rectangle.
void FillRectAnyShape(Display& display, int x1, int y1, int x2, int y2, int colour) {
    CheckColour(colour);
    int left = std::max(std::min(x1, x2), 0);
    int right = std::min(std::max(x1, x2), ScreenWidth - 1);
    int top = std::max(std::min(y1, y2), 0);
    int bottom = std::min(std::max(y1, y2), ScreenHeight - 1);
    // A rectangle wholly off the screen clips to a reversed range: columns 700 to 720 give left
    // 700 and right 639.
    if (left > right || top > bottom) return;
    for (int y = top; y <= bottom; ++y)
        FillRow(&display.pixels[y][left], static_cast<uint8_t>(colour),
                static_cast<size_t>(right - left + 1));
}

// The block keeps the whole rectangle asked for; the part outside the screen reads as 0.
void CopyRectAnyShape(const Display& display, int x1, int y1, int x2, int y2, PixelBlock& block) {
    int left = std::min(x1, x2);
    int top = std::min(y1, y2);
    int64_t width = static_cast<int64_t>(std::max(x1, x2)) - left + 1;
    int64_t height = static_cast<int64_t>(std::max(y1, y2)) - top + 1;
    // The limit is four screens' worth of pixels, so a rectangle that hangs over the edges can
    // still be copied.
    if (width * height > int64_t{ScreenWidth} * ScreenHeight * 4)
        FailService("display", "the rectangle to copy is larger than the screen");
    block.width = static_cast<int>(width);
    block.height = static_cast<int>(height);
    block.pixels.resize(static_cast<size_t>(width * height));

    int visibleLeft = std::max(left, 0);
    int visibleRight = static_cast<int>(std::min<int64_t>(left + width - 1, ScreenWidth - 1));
    int visibleTop = std::max(top, 0);
    int visibleBottom = static_cast<int>(std::min<int64_t>(top + height - 1, ScreenHeight - 1));
    bool whole = visibleLeft == left && visibleTop == top && visibleRight - left + 1 == width &&
                 visibleBottom - top + 1 == height;
    // A reused block may hold old pixels after the resize, so the outside part needs zeroing. A
    // rectangle fully on the screen skips this because the row copies overwrite every byte. It
    // must precede the return below, so that a wholly hidden rectangle yields zeros.
    if (!whole) std::fill(block.pixels.begin(), block.pixels.end(), 0);
    if (visibleLeft > visibleRight || visibleTop > visibleBottom) return;
    size_t rowBytes = static_cast<size_t>(visibleRight - visibleLeft + 1);
    for (int y = visibleTop; y <= visibleBottom; ++y)
        CopyRow(&block.pixels[static_cast<size_t>((y - top) * width + (visibleLeft - left))],
                &display.pixels[y][visibleLeft], rowBytes);
}

void PutRectAnyShape(Display& display, const PixelBlock& block, int x, int y, PutMode mode) {
    int left = std::max(x, 0);
    int top = std::max(y, 0);
    int right = static_cast<int>(std::min<int64_t>(int64_t{x} + block.width - 1, ScreenWidth - 1));
    int bottom = static_cast<int>(std::min<int64_t>(int64_t{y} + block.height - 1, ScreenHeight - 1));
    if (left > right || top > bottom) return;
    size_t rowBytes = static_cast<size_t>(right - left + 1);
    // Skips the clipped rows and columns of the block. With a block 8 wide at x = -3, y = -2, the
    // first visible byte is 2 * 8 + 3 = 19. The loop then advances by the full block width, not by
    // rowBytes, to stay in the same column.
    const uint8_t* source = block.pixels.data() + static_cast<size_t>(top - y) * block.width + (left - x);
    for (int row = top; row <= bottom; ++row, source += block.width) {
        uint8_t* target = &display.pixels[row][left];
        // Any other mode ORs the colour numbers, not their levels: 1 over 2 gives 3, and 0 in the
        // block leaves the screen pixel as it was.
        if (mode == PutMode::Replace)
            CopyRow(target, source, rowBytes);
        else
            OrRow(target, source, rowBytes);
    }
}

// Like the VGA's DAC, each level keeps its low six bits.
void SetPaletteEntry(Display& display, int index, uint32_t colour) {
    if (index < 0 || index > 15)
        FailService("display", "palette entry " + std::to_string(index) + " is outside 0..15");
    display.palette[index] = colour & 0x3F3F3F;
}

uint32_t StandardPaletteEntry(int index) {
    const uint8_t* colour = StandardColours[index & 15];
    // Red is in the low byte, then green, then blue, the layout SetPaletteEntry masks. Entry 6 is
    // 21 * 256 + 42 = 5418.
    return 65536u * colour[2] + 256u * colour[1] + colour[0];
}

void ResetPalette(Display& display) {
    for (int i = 0; i < 16; ++i)
        display.palette[i] = StandardPaletteEntry(i);
}

// Only the target of printing changes; the cursor stays where it was on the previous page.
void SetOutputPage(Display& display, int page) {
    CheckPage(page);
    display.outputPage = page;
}

void CopyPage(Display& display, int from, int to) {
    CheckPage(from);
    CheckPage(to);
    display.pages[to] = display.pages[from];
}

void ClearOutputPage(Display& display) {
    BlankPage(OutputPage(display), display.textForeground, display.textBackground);
    display.cursorRow = 1;
    display.cursorColumn = 1;
}

// The pending places one past the last row or column cannot be requested here; only printing
// leaves the cursor there.
void PlaceCursor(Display& display, int row, int column) {
    if (row < 1 || row > TextRows || column < 1 || column > TextColumns)
        FailService("display", "cursor place (" + std::to_string(row) + ", " + std::to_string(column) +
                                   ") is outside the page");
    display.cursorRow = row;
    display.cursorColumn = column;
}

void SetTextColours(Display& display, int foreground, int background) {
    CheckColour(foreground);
    CheckColour(background);
    display.textForeground = static_cast<uint8_t>(foreground);
    display.textBackground = static_cast<uint8_t>(background);
}

// No character is interpreted: a line feed or tab fills a cell with its code like any other.
void PrintText(Display& display, std::string_view text) {
    for (char character : text) {
        SettleCursor(display);
        OutputPage(display).cells[display.cursorRow - 1][display.cursorColumn - 1] =
            TextCell{static_cast<uint8_t>(character), display.textForeground, display.textBackground};
        ++display.cursorColumn;
    }
}

void PrintLine(Display& display, std::string_view text) {
    PrintText(display, text);
    // Empty text has not settled a pending row, so it is done here. From row 26 an empty line
    // scrolls, returns to row 25 and ends at 26 again; without this the row would climb to 27.
    if (display.cursorRow > TextRows) SettleCursor(display);
    // Resetting the column also cancels a pending wrap, so a line of exactly 80 characters moves
    // down one row, not two.
    display.cursorColumn = 1;
    ++display.cursorRow;
}

// Reads the current output page and returns the character code without its colours.
int ReadCell(const Display& display, int row, int column) {
    if (row < 1 || row > TextRows || column < 1 || column > TextColumns)
        FailService("display",
                    "cell (" + std::to_string(row) + ", " + std::to_string(column) + ") is outside the page");
    return display.pages[display.outputPage].cells[row - 1][column - 1].character;
}

namespace {

// Code page 437 above 127 as UTF-8, so that the transcript reads right in today's terminals.
constexpr const char* UpperCodePage437[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å", "É", "æ", "Æ",
    "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ", "á", "í", "ó", "ú", "ñ", "Ñ",
    "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»", "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕",
    "╣", "║", "╗", "╝", "╜", "╛", "┐", "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦",
    "╠", "═", "╬", "╧", "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐",
    "▀", "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩", "≡", "±",
    "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", " ",
};

bool IsBlank(uint8_t character) {
    return character == ' ' || character == 0;
}

} // namespace

// Takes page 0 whatever the output page is. Blank rows after the last used one are dropped, those
// in between become empty lines, and an empty page gives an empty string.
std::string TextScreenTranscript(const Display& display) {
    const TextPage& page = display.pages[0];
    int lastRow = -1;
    for (int row = 0; row < TextRows; ++row)
        for (const TextCell& cell : page.cells[row])
            if (!IsBlank(cell.character)) lastRow = row;
    std::string transcript;
    for (int row = 0; row <= lastRow; ++row) {
        int end = TextColumns;
        while (end > 0 && IsBlank(page.cells[row][end - 1].character))
            --end;
        for (int column = 0; column < end; ++column) {
            uint8_t character = page.cells[row][column].character;
            // Each cell yields one character, with a space for codes below 32, so columns stay
            // aligned. Upper codes take several bytes in UTF-8, so a line's byte length is not its
            // column count.
            if (character >= 128)
                transcript += UpperCodePage437[character - 128];
            else if (character < 32)
                transcript += ' ';
            else
                transcript += static_cast<char>(character);
        }
        transcript += '\n';
    }
    return transcript;
}
