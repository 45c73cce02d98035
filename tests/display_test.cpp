/*
 * Draws or prints on a fresh in-memory display and reads the result back, through GetPixel,
 * ReadCell, counts over the whole screen or the display's own arrays. Two helpers supply the
 * starting state, one in graphics mode and one in text mode, so a test depends on nothing an
 * earlier one left. Pixels hold colour numbers and the palette is separate, which is why the
 * picture and hash tests change both. The picture tests also write PNG files in a temporary
 * directory and decode them again.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <png.h>

#include "platform/png.h"
#include "test_support.h"

namespace {

// The pixel array is part of the Display object, at 640 x 480 bytes more than 300,000, so the
// object lives on the heap and not on the test's stack. Initialisation comes before the mode
// change.
std::unique_ptr<Display> GraphicsDisplay() {
    auto display = std::make_unique<Display>();
    InitDisplay(*display);
    EnterGraphicsMode(*display);
    return display;
}

// Initialisation alone leaves the display ready for printing, on page 0 with the cursor at row 1,
// column 1.
std::unique_ptr<Display> TextDisplay() {
    auto display = std::make_unique<Display>();
    InitDisplay(*display);
    return display;
}

// Colour 0 counts as undrawn. Comparing the total with an expected area also shows that nothing
// landed elsewhere, which single GetPixel checks cannot.
int CountPixels(const Display& display) {
    int count = 0;
    for (const auto& row : display.pixels)
        for (uint8_t pixel : row)
            count += pixel != 0;
    return count;
}

// Rows count from 1 as in the cursor calls, pages from 0. For a row of blanks find_last_not_of
// gives npos, which wraps to 0 when 1 is added, so the result is an empty string.
std::string RowText(const Display& display, int page, int row) {
    std::string text;
    for (const TextCell& cell : display.pages[page].cells[row - 1])
        text += static_cast<char>(cell.character);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

} // namespace

// Both modes are first put in a state unlike the fresh one, so that entering them again has
// something to undo.
TEST(DisplayModes, EnteringAModeClearsAndRestoresTheStandardPalette) {
    auto display = GraphicsDisplay();
    SetPixel(*display, 3, 4, 9);
    SetPaletteEntry(*display, 1, 0x3F0000);
    EnterGraphicsMode(*display);
    EXPECT_EQ(CountPixels(*display), 0);
    // Brown, light blue and white of the VGA defaults: 65536 x blue + 256 x green + red.
    EXPECT_EQ(display->palette[6], 256u * 21 + 42);
    EXPECT_EQ(display->palette[9], 65536u * 63 + 256 * 21 + 21);
    EXPECT_EQ(display->palette[15], 0x3F3F3Fu);
    // Entry 1 was set to blue 63 above; blue 42 here shows that entering the mode brought the
    // default back.
    EXPECT_EQ(display->palette[1], 65536u * 42);

    // ResetPalette has to restore the entry by itself, with no change of mode to help it.
    SetPaletteEntry(*display, 2, 0x010203);
    ResetPalette(*display);
    EXPECT_EQ(display->palette[2], StandardPaletteEntry(2));

    EnterTextMode(*display);
    PrintLine(*display, "x");
    SetOutputPage(*display, 2);
    // Entered while page 2 is the output page and page 0 holds an "x": output must return to page
    // 0, with that page blank, the cursor home and the colour back at 7.
    EnterTextMode(*display);
    EXPECT_EQ(display->outputPage, 0);
    EXPECT_EQ(ReadCell(*display, 1, 1), ' ');
    EXPECT_EQ(display->cursorRow, 1);
    EXPECT_EQ(display->pages[0].cells[0][0].foreground, 7);
}

// Coordinates are doubles, and the edges of the screen lie half a pixel outside the first and last
// pixel centres. Halves go away from zero: 10.5 becomes 11, while -0.5 and 639.5 fall off the
// screen.
TEST(DisplayPixels, RoundToTheNearestPixelAndIgnoreTheOffScreen) {
    struct Case {
        double x, y;
        int expectX, expectY; // -1: nothing drawn
    };
    // NaN and 1e300 have no int value, and converting them is undefined in C++, so these rows need
    // the range to be checked before the conversion.
    const Case cases[] = {
        {10.4, 20.6, 10, 21}, {10.5, 0, 11, 0},     {-0.4, 0, 0, 0},    {639.4, 479.4, 639, 479},
        {-0.5, 0, -1, -1},    {639.5, 0, -1, -1},   {0, 479.5, -1, -1}, {NAN, 0, -1, -1},
        {1e300, 0, -1, -1},   {-1e300, -3, -1, -1},
    };
    for (const Case& c : cases) {
        auto display = GraphicsDisplay();
        SetPixel(*display, c.x, c.y, 5);
        if (c.expectX < 0) {
            EXPECT_EQ(CountPixels(*display), 0) << c.x << "," << c.y;
        } else {
            EXPECT_EQ(CountPixels(*display), 1) << c.x << "," << c.y;
            EXPECT_EQ(GetPixel(*display, c.expectX, c.expectY), 5) << c.x << "," << c.y;
        }
    }
    auto display = GraphicsDisplay();
    SetForeground(*display, 12);
    // Without a colour argument the pixel takes the current foreground, here 12.
    SetPixel(*display, 7, 8);
    EXPECT_EQ(GetPixel(*display, 7, 8), 12);
    // Reading off the screen gives 0 and does not throw, whereas a colour outside 0 to 15 is
    // refused with ServiceFailure.
    EXPECT_EQ(GetPixel(*display, -1, 8), 0);
    EXPECT_EQ(GetPixel(*display, 640, 8), 0);
    EXPECT_THROW(SetPixel(*display, 1, 1, 16), ServiceFailure);
    EXPECT_THROW(SetForeground(*display, -1), ServiceFailure);
}

// Step n along the line uses bit 15 - (n mod 16). The steps count from the start point, whichever
// way the line runs.
TEST(DisplayLines, DashPatternStartsWithBit15AndRepeatsEvery16Pixels) {
    struct Case {
        int x1, y1, x2, y2;
        uint16_t pattern;
        std::vector<int> drawnX; // along row 0
    };
    // With 0x8000 from 39 down to 0, steps 0, 16 and 32 are drawn, at x 39, 23 and 7. With 0x0400,
    // bit 10 belongs to step 5, which from x -5 is x 0. With 0xC001 over ten pixels, bit 0 would
    // be step 15 and is never reached.
    const Case cases[] = {
        {0, 0, 39, 0, 0x8000, {0, 16, 32}}, {0, 0, 9, 0, 0xC001, {0, 1}}, {0, 0, 20, 0, 0x0001, {15}},
        {39, 0, 0, 0, 0x8000, {7, 23, 39}}, // the first pixel is the start point
        {-5, 0, 5, 0, 0x0400, {0}},         // pixels off the screen use up their bits
    };
    for (const Case& c : cases) {
        auto display = GraphicsDisplay();
        DrawLine(*display, c.x1, c.y1, c.x2, c.y2, 3, c.pattern);
        std::vector<int> drawn;
        // The scan runs from left to right, so drawnX is listed in ascending order even for a line
        // drawn leftwards.
        for (int x = 0; x < ScreenWidth; ++x)
            if (GetPixel(*display, x, 0) == 3) drawn.push_back(x);
        EXPECT_EQ(drawn, c.drawnX) << c.x1 << "->" << c.x2 << " pattern " << c.pattern;
        // The scan sees colour 3 on row 0 alone; the total catches a pixel on another row or in
        // another colour.
        EXPECT_EQ(CountPixels(*display), static_cast<int>(c.drawnX.size()));
    }
}

// A line has one pixel for each step of its longer axis, both ends included: 10 rows down give 11
// pixels, 100 columns across give 101. The second line also runs leftwards and upwards.
TEST(DisplayLines, SteepAndShallowLinesVisitEachStepOnce) {
    auto display = GraphicsDisplay();
    DrawLine(*display, 2, 1, 5, 11, 4, 0xFFFF); // steep: one pixel per row
    EXPECT_EQ(CountPixels(*display), 11);
    for (int y = 1; y <= 11; ++y) {
        int inRow = 0;
        for (int x = 0; x < 10; ++x)
            inRow += GetPixel(*display, x, y) == 4;
        EXPECT_EQ(inRow, 1) << y;
    }
    EXPECT_EQ(GetPixel(*display, 2, 1), 4);
    EXPECT_EQ(GetPixel(*display, 5, 11), 4);

    auto shallow = GraphicsDisplay();
    DrawLine(*shallow, 100, 50, 0, 45, 4, 0xFFFF);
    EXPECT_EQ(CountPixels(*shallow), 101);
    EXPECT_EQ(GetPixel(*shallow, 0, 45), 4);
    EXPECT_EQ(GetPixel(*shallow, 100, 50), 4);
}

TEST(DisplayRectangles, FillTakesCornersInAnyOrderAndClips) {
    auto display = GraphicsDisplay();
    // Both corners belong to the rectangle: columns 5 to 10 and rows 6 to 12 make 6 x 7 pixels,
    // and column 11 is the first one outside.
    FillRect(*display, 10, 12, 5, 6, 2);
    EXPECT_EQ(CountPixels(*display), 6 * 7);
    EXPECT_EQ(GetPixel(*display, 5, 6), 2);
    EXPECT_EQ(GetPixel(*display, 10, 12), 2);
    EXPECT_EQ(GetPixel(*display, 11, 12), 0);

    auto clipped = GraphicsDisplay();
    // Clipping leaves columns 0 to 2 of rows 0 and 1 from the first fill, the 2 x 2 corner at
    // (638, 478) from the second, whose corners are also reversed, and nothing from the third.
    FillRect(*clipped, -10, -10, 2, 1, 7);
    FillRect(*clipped, 700, 500, 638, 478, 7);
    FillRect(*clipped, 800, 10, 900, 20, 7);
    EXPECT_EQ(CountPixels(*clipped), 3 * 2 + 2 * 2);
}

TEST(DisplayRectangles, CopiesPutBackReplacingOrCombinedByOr) {
    auto display = GraphicsDisplay();
    FillRect(*display, 0, 0, 7, 7, 5); // 0101
    SetPixel(*display, 3, 3, 0);
    FillRect(*display, 100, 100, 107, 107, 2); // 0010
    PixelBlock block;
    // The corners are given bottom right first, yet the block must still begin with the top left
    // pixel.
    CopyRect(*display, 7, 7, 0, 0, block);
    EXPECT_EQ(block.width, 8);
    EXPECT_EQ(block.height, 8);

    // OR combines the bits, so 5 on 2 gives 7, and the hole at (3, 3), being 0, lets the 2 beneath
    // show through.
    PutRect(*display, block, 100, 100, PutMode::Or);
    EXPECT_EQ(GetPixel(*display, 100, 100), 7);
    EXPECT_EQ(GetPixel(*display, 103, 103), 2);
    PutRect(*display, block, 200, 100, PutMode::Replace);
    EXPECT_EQ(GetPixel(*display, 200, 100), 5);
    EXPECT_EQ(GetPixel(*display, 203, 103), 0);

    // Put partly off the screen: the visible part lands, nothing else changes.
    int before = CountPixels(*display);
    // Of the first block 4 columns and 3 rows are visible, of the second 4 columns and 8 rows. The
    // block's hole falls off the screen both times, so every visible pixel adds to the count.
    PutRect(*display, block, 636, 477, PutMode::Replace);
    PutRect(*display, block, -4, 470, PutMode::Or);
    EXPECT_EQ(CountPixels(*display), before + 4 * 3 + 4 * 8);
    EXPECT_EQ(GetPixel(*display, 639, 479), 5);

    // A copy reaching off the screen reads 0 there, and the storage is reused.
    const uint8_t* storage = block.pixels.data();
    // Index 4 is x 640 in the first row and index 3 * 8 is y 480 in the fourth; both lie just past
    // the edge. The block has the same 8 x 8 size as before, so its storage need not move.
    CopyRect(*display, 636, 477, 643, 484, block);
    EXPECT_EQ(block.pixels.data(), storage);
    EXPECT_EQ(block.pixels[0], 5);
    EXPECT_EQ(block.pixels[4], 0);
    EXPECT_EQ(block.pixels[3 * 8], 0);
}

// The renderer's squares (16x16 fills, 8x8 copies put back with OR) take a shorter way when they lie
// wholly on the screen; wherever they lie, the pixels are those of the general operations.
TEST(DisplayRectangles, SquaresGiveThePixelsOfTheGeneralOperations) {
    struct Place {
        int x, y;
    };
    // The last places that fit are tried beside the first that do not: a fill of 16 ends at 639
    // from x 624 and at 640 from 625, and a copy of 8 does so from 632 and 633.
    const Place places[] = {{100, 200}, {0, 0},     {624, 464}, {625, 300}, {300, 465}, {-1, 40},
                            {40, -1},   {632, 472}, {633, 100}, {-8, -8},   {700, 10}};
    // The screen is filled with varied colours from 0 to 15, so that a pixel shifted, skipped or
    // combined wrongly is likely to show in the comparison.
    auto busy = GraphicsDisplay();
    for (int y = 0; y < ScreenHeight; ++y)
        for (int x = 0; x < ScreenWidth; ++x)
            busy->pixels[y][x] = static_cast<uint8_t>((x * 7 + y * 13 + x * y) % 16);
    for (Place place : places) {
        SCOPED_TRACE(testing::Message() << place.x << "," << place.y);
        auto square = std::make_unique<Display>(*busy);
        auto general = std::make_unique<Display>(*busy);
        FillRect(*square, place.x, place.y, place.x + 15, place.y + 15, 9);
        FillRectAnyShape(*general, place.x, place.y, place.x + 15, place.y + 15, 9);
        EXPECT_EQ(std::memcmp(square->pixels, general->pixels, sizeof square->pixels), 0) << "fill";

        PixelBlock block;
        PixelBlock generalBlock;
        CopyTileOr(*square, 20, 310, place.x, place.y, block);
        // The place is now the source, so clipping is tried on reading as well as on putting back.
        // It reads what the call before has just combined there, so the general operations below
        // must follow in the same order.
        CopyTileOr(*square, place.x, place.y, 300, 300, block);
        CopyRectAnyShape(*general, 20, 310, 27, 317, generalBlock);
        PutRectAnyShape(*general, generalBlock, place.x, place.y, PutMode::Or);
        CopyRectAnyShape(*general, place.x, place.y, place.x + 7, place.y + 7, generalBlock);
        PutRectAnyShape(*general, generalBlock, 300, 300, PutMode::Or);
        EXPECT_EQ(std::memcmp(square->pixels, general->pixels, sizeof square->pixels), 0) << "copy and OR";
    }
    // A fill of exactly 16 x 16 still has to refuse colour 16.
    EXPECT_THROW(FillRect(*busy, 0, 0, 15, 15, 16), ServiceFailure);
}

TEST(DisplayText, PrintWrapsAtColumn80AndScrollsTheOutputPage) {
    auto display = TextDisplay();
    PrintLine(*display, std::string(80, 'a')); // fills the row: the line end adds no empty row
    EXPECT_EQ(display->cursorRow, 2);
    EXPECT_EQ(display->cursorColumn, 1);
    // The 83 characters fill row 2 and put 3 on row 3; the line end then moves the cursor to row
    // 4.
    PrintLine(*display, std::string(83, 'b'));
    EXPECT_EQ(RowText(*display, 0, 2), std::string(80, 'b'));
    EXPECT_EQ(RowText(*display, 0, 3), "bbb");
    EXPECT_EQ(display->cursorRow, 4);

    SetTextColours(*display, 14, 1);
    // From column 79, "x" and "y" fill row 5 and "z" opens row 6, which leaves the cursor in
    // column 2. Cell [4][78] is row 5, column 79, counted from 0.
    PlaceCursor(*display, 5, 79);
    PrintText(*display, "xyz");
    EXPECT_EQ(RowText(*display, 0, 6), "z");
    EXPECT_EQ(display->pages[0].cells[4][78].foreground, 14);
    EXPECT_EQ(display->pages[0].cells[4][78].background, 1);
    EXPECT_EQ(display->cursorColumn, 2);

    auto scrolling = TextDisplay();
    for (int line = 1; line <= 25; ++line)
        PrintLine(*scrolling, "line " + std::to_string(line));
    EXPECT_EQ(RowText(*scrolling, 0, 1), "line 1"); // a line end on row 25 scrolls only when more comes
    PrintLine(*scrolling, "line 26");
    EXPECT_EQ(RowText(*scrolling, 0, 1), "line 2");
    EXPECT_EQ(RowText(*scrolling, 0, 25), "line 26");
    PrintText(*scrolling, "tail");
    EXPECT_EQ(RowText(*scrolling, 0, 25), "tail");
    EXPECT_EQ(RowText(*scrolling, 0, 24), "line 26");
}

TEST(DisplayText, PagesCopyClearAndReadBack) {
    auto display = TextDisplay();
    PrintLine(*display, "page zero");
    SetOutputPage(*display, 3);
    // Black on black cannot be seen, but the characters are stored all the same, and ReadCell
    // finds them on the output page.
    SetTextColours(*display, 0, 0);
    ClearOutputPage(*display);
    PrintLine(*display, "hidden");
    EXPECT_EQ(ReadCell(*display, 1, 1), 'h');
    EXPECT_EQ(display->pages[3].cells[0][0].foreground, 0);
    EXPECT_EQ(RowText(*display, 0, 1), "page zero");

    CopyPage(*display, 3, 0);
    EXPECT_EQ(RowText(*display, 0, 1), "hidden");
    SetOutputPage(*display, 0);
    SetTextColours(*display, 7, 4);
    // Clearing fills the output page with blanks in the current colours, down to the last cell,
    // and leaves page 3 as it was.
    ClearOutputPage(*display);
    EXPECT_EQ(ReadCell(*display, 1, 1), ' ');
    EXPECT_EQ(display->pages[0].cells[24][79].background, 4);
    EXPECT_EQ(RowText(*display, 3, 1), "hidden");

    // Rows run from 1 to 25 and columns from 1 to 80; these are the values just outside each end.
    for (auto [row, column] : {std::pair{0, 1}, {26, 1}, {1, 0}, {1, 81}})
        EXPECT_THROW(ReadCell(*display, row, column), ServiceFailure) << row << "," << column;
    EXPECT_THROW(SetOutputPage(*display, 4), ServiceFailure);
    EXPECT_THROW(PlaceCursor(*display, 26, 1), ServiceFailure);
}

// The transcript is of page 0 even while page 1 takes the output. Trailing blanks go, the empty
// line between texts stays, and character 177 comes out as the Unicode shade U+2592.
TEST(DisplayText, TranscriptEndsAtTheLastLineThatIsNotBlank) {
    auto display = TextDisplay();
    PrintLine(*display, "first   ");
    PrintLine(*display, "");
    PrintLine(*display, std::string("shade ") + static_cast<char>(177));
    PrintLine(*display, "");
    SetOutputPage(*display, 1);
    PrintLine(*display, "not on page 0");
    EXPECT_EQ(TextScreenTranscript(*display), "first\n\nshade \u2592\n");
    EXPECT_EQ(TextScreenTranscript(*TextDisplay()), "");
}

TEST(DisplayPictures, ScreenPngHoldsThePixelsThroughThePalette) {
    TempDirectory directory;
    auto display = GraphicsDisplay();
    SetPixel(*display, 639, 479, 12);
    FillRect(*display, 0, 0, 3, 0, 9);
    // The entry changes after the fill, so the picture must look the colour up when written. Blue
    // 63, green 32 and red 1 become 255, 129 and 4, with fractions cut off.
    SetPaletteEntry(*display, 9, 65536u * 63 + 256 * 32 + 1);
    WriteScreenPng(*display, "screen.png");

    // An indexed-colour picture of 640x480, as libpng reads it.
    png_image header = {};
    header.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&header, "screen.png")) << header.message;
    EXPECT_NE(header.format & PNG_FORMAT_FLAG_COLORMAP, 0u);
    EXPECT_EQ(header.colormap_entries, 16u);
    // Only the header is read, and the read is never finished, so libpng's memory for it has to be
    // released here.
    png_image_free(&header);

    Picture picture = ReadPng(directory / "screen.png");
    ASSERT_EQ(picture.width, 640);
    ASSERT_EQ(picture.height, 480);
    auto pixel = [&](int x, int y) {
        const uint8_t* at = &picture.rgb[(static_cast<size_t>(y) * 640 + x) * 3];
        return std::vector<int>{at[0], at[1], at[2]};
    };
    EXPECT_EQ(pixel(0, 0), (std::vector<int>{4, 129, 255})); // v * 255 / 63
    EXPECT_EQ(pixel(3, 0), (std::vector<int>{4, 129, 255}));
    EXPECT_EQ(pixel(4, 0), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(pixel(639, 479), (std::vector<int>{255, 85, 85})); // colour 12 of the standard palette
}

TEST(DisplayPictures, APictureNeverGoesThroughALinkNorStaysHalfWritten) {
    TempDirectory directory;
    auto display = GraphicsDisplay();
    namespace fs = std::filesystem;

    WriteTextFile(directory / "target", "keep");
    fs::create_symlink("target", directory / "link.png");
    // The exception is caught by hand because its reason is compared, which EXPECT_THROW cannot
    // do.
    try {
        WriteScreenPng(*display, "link.png");
        ADD_FAILURE() << "a picture was written through a link";
    } catch (const ServiceFailure& failure) {
        EXPECT_EQ(failure.reason, "is a symbolic link, not written through");
    }
    EXPECT_EQ(ReadFileBytes(directory / "target"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));

    // A file there is replaced whole, and nothing passing is left beside it.
    WriteTextFile(directory / "old.png", "old");
    WriteScreenPng(*display, "old.png");
    EXPECT_EQ(ReadPng(directory / "old.png").width, 640);

    // A disk that is full: the failure carries the system's reason.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    // Where /dev/full does not exist this part is passed over. Writing to it fails with ENOSPC,
    // and the name given beside the descriptor becomes the failure's operation.
    if (full >= 0) {
        try {
            WriteScreenPng(*display, full, "full.png");
            ADD_FAILURE() << "a picture on a full disk was taken as written";
        } catch (const ServiceFailure& failure) {
            EXPECT_EQ(failure.operation, "full.png");
            EXPECT_EQ(failure.reason, std::strerror(ENOSPC));
        }
    }

    EXPECT_THROW(WriteScreenPng(*display, "missing-directory/screen.png"), ServiceFailure);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory.path()))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted. The exact list shows that
    // neither the failed writes nor the successful one left a further file.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.png", "old.png", "target"}));
}

TEST(DisplayPictures, ScreenHashFollowsPixelsAndPalette) {
    auto first = GraphicsDisplay();
    auto second = GraphicsDisplay();
    EXPECT_EQ(ScreenHash(*first), ScreenHash(*second));
    SetPixel(*second, 320, 240, 1);
    uint64_t changedPixel = ScreenHash(*second);
    EXPECT_NE(ScreenHash(*first), changedPixel);
    // The pixels stay as they are between these two hashes, so the difference can come from the
    // palette alone.
    SetPaletteEntry(*second, 0, 1);
    EXPECT_NE(ScreenHash(*second), changedPixel);
}
