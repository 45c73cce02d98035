#include "frontend/chooser.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine.h"
#include "frontend/config.h"

namespace {

constexpr const char* CartridgePattern = "*.nes";

// The listing is printed onto this spare page, black on black, and read back from it.
constexpr int ListingPage = 3;
constexpr int ShownPage = 0;
constexpr int FirstNameRow = 2;
constexpr int FieldsPerRow = 4;
constexpr int FieldWidth = 18;
constexpr int NameCells = 12;
constexpr int NameEntries = 255;

constexpr int WindowRows = 18;
constexpr int FrameColumn = 12;
constexpr int FillColumn = 13;
constexpr int NameColumn = 14;
constexpr int MenuColumn = 46;
constexpr uint8_t DarkShade = 178;
constexpr uint8_t MediumShade = 177;

struct Colours {
    int foreground;
    int background;
};
constexpr Colours FrameColours = {4, 7};
constexpr Colours HighlightedColours = {15, 15};
constexpr Colours RowColours = {1, 15};
constexpr Colours TitleColours = {15, 0};
constexpr Colours MenuColours = {4, 0};
constexpr Colours LitMenuColours = {12, 0};

// Shade characters alternating, starting (and, at an odd length, ending) with the first.
std::string Shades(uint8_t first, uint8_t second, int length) {
    std::string line;
    for (int i = 0; i < length; ++i)
        line += static_cast<char>(i % 2 == 0 ? first : second);
    return line;
}

struct Chooser {
    std::string directory;
    // Entries 1..255; the first empty one marks the end of the list.
    std::vector<std::string> names = std::vector<std::string>(NameEntries + 1);
    int highlightedRow = 1;
    int viewOffset = 0;
    bool quitPressed = false;
    bool loadPressed = false;
    bool menuDrawn = false;
    bool clearedOnce = false;
};

std::string_view Entry(const Chooser& chooser, int number) {
    if (number < 1 || number > NameEntries) return {};
    return chooser.names[number];
}

void PrintAt(Display& display, int row, int column, Colours colours, const std::string& text) {
    PlaceCursor(display, row, column);
    SetTextColours(display, colours.foreground, colours.background);
    PrintText(display, text);
}

// Reads the names back off the listing page: from row 2, four fields to a row, each name within the
// first 12 cells of its 18-column field, blanks dropped. The first field that starts with a blank
// ends the list (the listing's last line, the free space, always starts with one), and so does the
// end of the page: the listing is printed within it, so the list holds its first 96 names. Gives
// the number of names captured.
int CaptureNames(Display& display, Chooser& chooser) {
    int number = 1;
    for (int row = FirstNameRow; row <= TextRows; ++row) {
        for (int field = 0; field < FieldsPerRow; ++field, ++number) {
            int firstColumn = FieldWidth * field + 1;
            if (number > NameEntries || ReadCell(display, row, firstColumn) == ' ') return number - 1;
            std::string& name = chooser.names[number];
            for (int column = firstColumn; column < firstColumn + NameCells; ++column) {
                int character = ReadCell(display, row, column);
                if (character != ' ') name += static_cast<char>(character);
            }
        }
    }
    return number - 1;
}

// Drawn on page 3 and then copied to page 0 in one piece, so page 0 never shows a half-drawn frame.
void DrawChooser(Display& display, Chooser& chooser) {
    CopyPage(display, ShownPage, ListingPage);
    SetOutputPage(display, ListingPage);
    SetTextColours(display, 7, 0);
    if (!chooser.clearedOnce) {
        ClearOutputPage(display);
        chooser.clearedOnce = true;
    }

    const std::string border = Shades(DarkShade, MediumShade, 31);
    const std::string side =
        static_cast<char>(DarkShade) + std::string(29, ' ') + static_cast<char>(DarkShade);
    PrintAt(display, 2, FrameColumn, FrameColours, border);
    for (int row = 3; row <= 21; ++row)
        PrintAt(display, row, FrameColumn, FrameColours, side);
    PrintAt(display, 21, FrameColumn, FrameColours, border);
    PrintAt(display, 22, FrameColumn, FrameColours, side);
    PrintAt(display, 22, NameColumn, FrameColours, CartridgePattern);
    PrintAt(display, 23, FrameColumn, FrameColours, border);

    const std::string fill = Shades(MediumShade, DarkShade, 29);
    for (int row = 1; row <= WindowRows; ++row) {
        Colours colours = row == chooser.highlightedRow ? HighlightedColours : RowColours;
        PrintAt(display, row + 2, FillColumn, colours, fill);
        std::string name(Entry(chooser, row + chooser.viewOffset));
        if (!name.empty()) PrintAt(display, row + 2, NameColumn, colours, name);
    }

    if (!chooser.menuDrawn) {
        chooser.menuDrawn = true;
        PrintAt(display, 2, MenuColumn, TitleColours, ProgramTitle);
        PrintAt(display, 4, MenuColumn, chooser.quitPressed ? LitMenuColours : MenuColours,
                "(Q)uit                        (ESC)");
        PrintAt(display, 5, MenuColumn, chooser.loadPressed ? LitMenuColours : MenuColours,
                "(L)oad ROM                  (Enter)");
    }

    SetOutputPage(display, ShownPage);
    CopyPage(display, ListingPage, ShownPage);
}

} // namespace

// Lists the ROM directory's cartridges in a framed window of 18 rows and lets the user pick one.
// The names come from the platform's directory listing printed invisibly onto a spare text page,
// so the list holds what that page holds: the first 96 of the listing.
std::string ChooseCartridge(Machine& machine) {
    Files& files = machine.platform.files;
    OpenForReadingLines(files, ConfigFileNumber, ConfigFileName);
    std::string directory = ReadLine(files, ConfigFileNumber);
    CloseFile(files, ConfigFileNumber);
    return ChooseCartridgeFrom(machine, directory, [&](Display& display) {
        return PrintDirectoryListing(display, directory + CartridgePattern, ListingLength::WithinPage);
    });
}

std::string ChooseCartridgeFrom(Machine& machine, const std::string& directory,
                                const std::function<size_t(Display&)>& printListing, bool tellLeftOut) {
    Platform& platform = machine.platform;
    Display& display = platform.display;
    Chooser chooser;
    chooser.directory = directory;

    SetOutputPage(display, ShownPage);
    ClearOutputPage(display);

    SetOutputPage(display, ListingPage);
    SetTextColours(display, 0, 0);
    ClearOutputPage(display);
    size_t listed = printListing(display);
    SetTextColours(display, 7, 0);

    size_t captured = static_cast<size_t>(CaptureNames(display, chooser));
    // A directory of more cartridges than the page holds says so once, where the user started it.
    if (tellLeftOut && listed > captured)
        std::fprintf(
            stderr,
            "virlop: chooser: %zu of the %zu cartridges in %s are left out (it shows the first %zu); "
            "a sub-directory or a second ROM directory serves them\n",
            listed - captured, listed, directory.c_str(), captured);

    SetOutputPage(display, ListingPage);
    ClearOutputPage(display);
    DrawChooser(display, chooser);

    for (;;) {
        WaitForKey(platform, 0);
        KeyCode key = PollKey(platform);
        int highlighted = chooser.highlightedRow + chooser.viewOffset;
        switch (key) {
        case KeyUp:
            if (chooser.highlightedRow == 1 && chooser.viewOffset == 0) break;
            if (--chooser.highlightedRow == 0) {
                chooser.highlightedRow = 1;
                --chooser.viewOffset;
            }
            DrawChooser(display, chooser);
            break;
        case KeyDown:
            if (Entry(chooser, highlighted + 1).empty()) break;
            if (++chooser.highlightedRow == WindowRows + 1) {
                chooser.highlightedRow = WindowRows;
                ++chooser.viewOffset;
            }
            DrawChooser(display, chooser);
            break;
        case KeyPageDown:
            if (Entry(chooser, highlighted + WindowRows).empty()) break;
            chooser.viewOffset += WindowRows;
            DrawChooser(display, chooser);
            break;
        case KeyPageUp: {
            // A whole page up, but never past the first entry: with fewer than 18 entries above the
            // window it stops at the top.
            int offset = std::max(0, chooser.viewOffset - WindowRows);
            if (offset == chooser.viewOffset) break;
            chooser.viewOffset = offset;
            DrawChooser(display, chooser);
            break;
        }
        case KeyEscape:
            chooser.quitPressed = true;
            chooser.menuDrawn = false;
            DrawChooser(display, chooser);
            return "";
        case KeyEnter:
            chooser.loadPressed = true;
            chooser.menuDrawn = false;
            DrawChooser(display, chooser);
            return chooser.directory + std::string(Entry(chooser, highlighted));
        default: break;
        }
    }
}
