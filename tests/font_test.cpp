// The pixel font: loading vrl.dat into the glyph table within its limits, drawing text with it,
// and the vrl.dat that the build generates from the glyph art.
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "test_support.h"

namespace {

using Glyphs = std::vector<std::vector<uint8_t>>;

// A font file in the vrl.dat form: the glyphs' columns, a 0 after each, 255 in place of the last 0.
std::vector<uint8_t> FontFile(const Glyphs& glyphs) {
    std::vector<uint8_t> bytes;
    for (const auto& columns : glyphs) {
        bytes.insert(bytes.end(), columns.begin(), columns.end());
        bytes.push_back(0);
    }
    if (!bytes.empty()) bytes.back() = 255;
    return bytes;
}

// The table a file of these glyphs must give: every glyph not listed all 0.
PixelFont ExpectedTable(const Glyphs& glyphs) {
    PixelFont font;
    for (size_t g = 0; g < glyphs.size(); ++g)
        for (size_t k = 0; k < glyphs[g].size(); ++k)
            font.GlyphTable[g][k] = glyphs[g][k];
    return font;
}

void ExpectTable(const PixelFont& actual, const PixelFont& expected) {
    for (int g = 0; g < GlyphCount; ++g)
        for (int k = 0; k < GlyphEntries; ++k)
            EXPECT_EQ(actual.GlyphTable[g][k], expected.GlyphTable[g][k]) << "glyph " << g << " entry " << k;
}

class FontTest : public testing::Test {
  protected:
    FontTest() { EnterGraphicsMode(machine->platform.display); }

    void LoadFont(const std::vector<uint8_t>& bytes) {
        WriteFile(directory / FontFileName, bytes);
        LoadPixelFont(*machine);
    }

    // The drawn rows of screen column x as bits (bit n = row y + n), in any colour but 0.
    int ColumnBits(int x, int y) {
        int bits = 0;
        for (int n = 0; n < 8; ++n)
            if (GetPixel(machine->platform.display, x, y + n) != 0) bits |= 1 << n;
        return bits;
    }

    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();
};

} // namespace

TEST_F(FontTest, LoadingKeepsTheTableLimitsWhateverTheFileHolds) {
    Glyphs sixtyGlyphs;
    for (int g = 0; g < 60; ++g)
        sixtyGlyphs.push_back({static_cast<uint8_t>(g + 1)});
    Glyphs fiftyThree(sixtyGlyphs.begin(), sixtyGlyphs.begin() + GlyphCount);

    struct LoadCase {
        const char* name;
        std::vector<uint8_t> file;
        Glyphs expected;
    };
    const LoadCase cases[] = {
        {"an empty file", {}, {}},
        {"a complete small font",
         FontFile({{0x7F, 0x41}, {0x01, 0x02, 0x04}}),
         {{0x7F, 0x41}, {0x01, 0x02, 0x04}}},
        {"no 255 at the end", {0x7F, 0x00, 0x3F}, {{0x7F}, {0x3F}}},
        {"255 ends the font in the middle of a glyph", {0x11, 0x22, 0xFF, 0x33, 0x00, 0x44}, {{0x11, 0x22}}},
        {"more than 53 glyphs", FontFile(sixtyGlyphs), fiftyThree},
        {"a glyph of eight columns keeps five, the next stays in step",
         {1, 2, 3, 4, 5, 6, 7, 8, 0, 0x55, 255},
         {{1, 2, 3, 4, 5}, {0x55}}},
        {"only zeros", std::vector<uint8_t>(1000, 0), {}},
        {"a long run of columns without any end", std::vector<uint8_t>(100000, 0x01), {{1, 1, 1, 1, 1}}},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        machine->font = PixelFont{};
        LoadFont(c.file);
        ExpectTable(machine->font, ExpectedTable(c.expected));
        EXPECT_EQ(machine->platform.files.files[FontFileNumber].mode, FileMode::Closed);
    }
}

TEST_F(FontTest, MissingFontFileFailsAndIsNotCreated) {
    EXPECT_THROW(LoadPixelFont(*machine), ServiceFailure);
    EXPECT_FALSE(std::filesystem::exists(directory / FontFileName));
}

// Glyph a is two columns wide, b three, c one, the digits 1 and 0 (glyphs 29 and 38) one and two;
// the file leaves the others empty (lone zeros) or out. Each case lists the column bits expected from the
// pen's start to its end.
TEST_F(FontTest, PenAdvancesByColumnsPlusOneAndSpacesByTwo) {
    Glyphs glyphs(39);
    glyphs[0] = {0x7F, 0x41};
    glyphs[1] = {0x01, 0x02, 0x04};
    glyphs[29] = {0x08};
    glyphs[38] = {0x1C, 0x22};
    glyphs[2] = {0xC1}; // bit 7 is never drawn (255 would end the file)
    LoadFont(FontFile(glyphs));

    struct PenCase {
        const char* text;
        std::vector<int> columns;
    };
    const PenCase cases[] = {
        {"", {}},
        {"a b", {0x7F, 0x41, 0, 0, 0, 0x01, 0x02, 0x04, 0}},
        {"ab", {0x7F, 0x41, 0, 0x01, 0x02, 0x04, 0}},
        {"10", {0x08, 0, 0x1C, 0x22, 0}},
        {"c", {0x41, 0}},
        {"d", {0}}, // a glyph the file did not supply
        {"  ", {0, 0, 0, 0}},
        {"A", {0, 0}},               // outside the font: advances like a space
        {"\x86\x84\x94", {0, 0, 0}}, // å ä ö are glyphs (not supplied here), not blanks
    };
    int y = 100;
    for (const PenCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
        EnterGraphicsMode(machine->platform.display);
        SetForeground(machine->platform.display, 9);
        int start = 200;
        int x = start;
        DrawFontText(*machine, x, y, c.text);
        EXPECT_EQ(x, start + static_cast<int>(c.columns.size()));
        for (size_t k = 0; k < c.columns.size(); ++k)
            EXPECT_EQ(ColumnBits(start + static_cast<int>(k), y), c.columns[k]) << "column " << k;
        for (int other = 0; other < ScreenWidth; ++other)
            if (other < start || other >= x) {
                ASSERT_EQ(ColumnBits(other, y - 1), 0) << "column " << other;
            }
        EXPECT_EQ(ColumnBits(start, y - 8), 0);
    }
}

// Pixels are set in the foreground colour and clear bits leave what is there; a glyph drawn at
// the top touches only its seven rows.
TEST_F(FontTest, TextHasNoBackgroundAndStaysInItsRows) {
    LoadFont(FontFile({{0x7F, 0x41}}));
    Display& display = machine->platform.display;
    FillRect(display, 0, 0, 20, 20, 3);
    SetForeground(display, 13);
    int x = 5;
    DrawFontText(*machine, x, 1, "a");
    EXPECT_EQ(GetPixel(display, 5, 1), 13);
    EXPECT_EQ(GetPixel(display, 5, 7), 13);
    EXPECT_EQ(GetPixel(display, 6, 1), 13);
    EXPECT_EQ(GetPixel(display, 6, 2), 3);
    EXPECT_EQ(GetPixel(display, 7, 3), 3);
    EXPECT_EQ(GetPixel(display, 5, 0), 3);
    EXPECT_EQ(GetPixel(display, 5, 8), 3);

    // Off the screen nothing is drawn and nothing fails; the pen still advances.
    x = ScreenWidth - 1;
    DrawFontText(*machine, x, ScreenHeight - 3, "aa");
    EXPECT_EQ(x, ScreenWidth - 1 + 6);
    EXPECT_EQ(GetPixel(display, ScreenWidth - 1, ScreenHeight - 1), 13);
}

// The vrl.dat that the build generates from the glyph art: all 53 glyphs, each one to five
// columns, and nothing in the file that the table does not hold.
TEST_F(FontTest, GeneratedFontHoldsAll53Glyphs) {
    std::vector<uint8_t> file = ReadFileBytes(BuildPath("share/virlop/vrl.dat"));
    ASSERT_FALSE(file.empty()) << "the build makes share/virlop/vrl.dat";
    LoadFont(file);
    size_t columns = 0;
    for (int g = 0; g < GlyphCount; ++g) {
        int width = 0;
        while (width < GlyphEntries && machine->font.GlyphTable[g][width] != 0)
            ++width;
        EXPECT_GE(width, 1) << "glyph " << g;
        EXPECT_LE(width, 5) << "glyph " << g;
        for (int k = 0; k < width; ++k)
            EXPECT_EQ(machine->font.GlyphTable[g][k] & 0x80, 0) << "glyph " << g;
        columns += static_cast<size_t>(width);
    }
    EXPECT_EQ(file.size(), columns + GlyphCount);
    EXPECT_EQ(file.back(), 255);
}

// The generator refuses art that would not make a sound vrl.dat, and then writes no file.
TEST(FontGenerator, RejectsBrokenArt) {
    TempDirectory directory;
    const std::string row5 = ".....\n";
    std::string good = "glyph a\n" + row5 + row5 + "#####\n" + row5 + row5 + row5 + row5;
    struct ArtCase {
        const char* name;
        std::string art;
    };
    const ArtCase cases[] = {
        {"glyphs missing", good},
        {"an empty column", "glyph a\n#..\n#..\n#..\n#..\n#..\n#..\n#..\n"},
        {"six columns", "glyph a\n######\n......\n......\n......\n......\n......\n......\n"},
        {"rows of different widths", "glyph a\n##\n#\n#\n#\n#\n#\n#\n"},
        {"too few rows", "glyph a\n#\n#\n"},
        {"a character the font does not have", "glyph A\n#\n#\n#\n#\n#\n#\n#\n"},
        {"a glyph drawn twice", good + good},
        {"a stray line", "a\n"},
    };
    for (const ArtCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTextFile(directory / "art.txt", c.art);
        std::string command = BuildPath("make_vrl_dat") + " art.txt out.dat 2>/dev/null";
        EXPECT_NE(std::system(command.c_str()), 0);
        EXPECT_FALSE(std::filesystem::exists(directory / "out.dat"));
    }
}
