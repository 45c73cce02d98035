#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <utility>

#include "memory/byte_access.h"
#include "test_support.h"
#include "video/pattern_view.h"
#include "video/renderer.h"

// Tiles of the fixture CHR (pattern table 0; table 1 holds the same tiles shifted by one number).
constexpr int SolidOne = 1;
constexpr int SolidTwo = 2;
constexpr int SolidThree = 3;
constexpr int Marker = 4;   // only its top-left pixel set, value 3
constexpr int LeftHalf = 5; // columns 0-3 value 1, columns 4-7 value 0

struct RendererTest : GraphicsMachineTest {
    RendererTest() {
        for (int table = 0; table < 2; ++table) {
            int shift = table; // table 1: tile n + 1 holds what tile n holds in table 0
            PokeTile(table, SolidOne + shift, std::vector<uint8_t>(8, 0xFF));
            PokeTile(table, SolidTwo + shift,
                     {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
            PokeTile(table, SolidThree + shift, std::vector<uint8_t>(16, 0xFF));
            PokeTile(table, Marker + shift, {0x80, 0, 0, 0, 0, 0, 0, 0, 0x80});
            PokeTile(table, LeftHalf + shift, std::vector<uint8_t>(8, 0xF0));
        }
        DrawPatternTables(*machine);
        // Background palette entry i holds NES colour i: each display index stands for itself.
        for (int i = 0; i < 16; ++i)
            PokeVideo(*machine, 0x3F00 + i, static_cast<uint8_t>(i));
        HideAllSprites();
    }

    void PokeName(int table, int column, int row, int tile) {
        PokeVideo(*machine, 0x2000 + 1024 * table + 32 * row + column, static_cast<uint8_t>(tile));
    }
    // The palette of block (bx, by) of a name table, 0..15 each way (block row 15 is the uncovered
    // lower half of attribute row 7).
    void PokeBlockPalette(int table, int bx, int by, int palette) {
        int address = 0x23C0 + 1024 * table + 8 * (by / 2) + bx / 2;
        int shift = 2 * (bx & 1) + 4 * (by & 1);
        int byte = PeekVideo(*machine, address);
        PokeVideo(*machine, address, static_cast<uint8_t>((byte & ~(3 << shift)) | (palette << shift)));
    }
    void HideAllSprites() {
        for (int i = 0; i < 256; ++i)
            machine->memory.SpriteTable[i] = i % 4 == 0 ? 240 : 0;
    }
    void PlaceSprite(int n, int y, int tile, int attributes, int x) {
        uint8_t* sprite = machine->memory.SpriteTable + 4 * n;
        sprite[0] = static_cast<uint8_t>(y);
        sprite[1] = static_cast<uint8_t>(tile);
        sprite[2] = static_cast<uint8_t>(attributes);
        sprite[3] = static_cast<uint8_t>(x);
    }

    // The places of the picture area holding the colour, and their bounding box.
    std::vector<std::pair<int, int>> PixelsOf(int colour) {
        std::vector<std::pair<int, int>> found;
        for (int y = 0; y < 290; ++y)
            for (int x = 0; x < 290; ++x)
                if (GetPixel(display, x, y) == colour) found.emplace_back(x, y);
        return found;
    }
};

// Where the single marker pixel of one name-table entry lands for each scroll and base name table.
TEST_F(RendererTest, TilesLandByScrollAndBaseNameTable) {
    struct Case {
        int base, scrollX, scrollY, table, column, row;
        std::optional<std::pair<int, int>> at;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 5, 7, {{55, 71}}},
        {0, 8, 0, 0, 1, 0, {{15, 15}}},   // the first tile drawn is column 1
        {0, 3, 0, 0, 0, 0, {{12, 15}}},   // fine scroll shifts the tiles left by 3
        {0, 0, 5, 0, 0, 1, {{15, 18}}},   // and up
        {0, 0, 0, 1, 0, 0, std::nullopt}, // name table 1 is to the right of the picture
        {1, 0, 0, 1, 0, 0, {{15, 15}}},
        {1, 0, 0, 0, 0, 0, std::nullopt},
        {1, 8, 0, 0, 0, 0, {{263, 15}}}, // the rightmost column comes from name table 0
        {2, 0, 0, 2, 3, 0, {{39, 15}}},
        {2, 8 * 0, 8, 0, 0, 0, {{15, 247}}}, // below name table 2 comes name table 0 again
        {3, 0, 0, 3, 4, 2, {{47, 31}}},
        {3, 0, 0, 0, 4, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "base " << c.base << " scroll " << c.scrollX << "," << c.scrollY
                                        << " table " << c.table << " tile " << c.column << "," << c.row);
        EnterGraphicsMode(display);
        DrawPatternTables(*machine);
        PokeName(c.table, c.column, c.row, Marker);
        machine->ppu.PpuControl = c.base;
        machine->ppu.ScrollX = c.scrollX;
        machine->ppu.ScrollY = c.scrollY;
        RenderFrame(*machine);
        std::vector<std::pair<int, int>> expected;
        if (c.at) expected.push_back(*c.at);
        EXPECT_EQ(PixelsOf(3), expected);
        PokeName(c.table, c.column, c.row, 0);
    }
}

// Where the one block of palette 2 (colour 8) lands; the tiles are all blank.
TEST_F(RendererTest, AttributeBlocksLandByScrollAndBaseNameTable) {
    struct Case {
        int base, scrollX, scrollY, table, bx, by, x, y;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 2, 3, 47, 63},     {0, 8, 0, 0, 0, 0, 7, 15},  {0, 3, 0, 0, 0, 0, 12, 15},
        {0, 0, 20, 0, 0, 1, 15, 11},    {1, 0, 0, 1, 1, 0, 31, 15}, {3, 0, 0, 3, 0, 0, 15, 15},
        {2, 0, 0, 2, 15, 14, 255, 239},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "base " << c.base << " scroll " << c.scrollX << "," << c.scrollY
                                        << " table " << c.table << " block " << c.bx << "," << c.by);
        EnterGraphicsMode(display);
        DrawPatternTables(*machine);
        PokeBlockPalette(c.table, c.bx, c.by, 2);
        machine->ppu.PpuControl = c.base;
        machine->ppu.ScrollX = c.scrollX;
        machine->ppu.ScrollY = c.scrollY;
        RenderFrame(*machine);
        std::vector<std::pair<int, int>> pixels = PixelsOf(8);
        ASSERT_EQ(pixels.size(), 256u);
        EXPECT_EQ(pixels.front(), std::make_pair(c.x, c.y));
        EXPECT_EQ(pixels.back(), std::make_pair(c.x + 15, c.y + 15));
        PokeBlockPalette(c.table, c.bx, c.by, 0);
    }
}

// Block row 15 is written by the lower half of name table 0's last attribute row, then by the
// first row of name table 2, which wins.
TEST_F(RendererTest, BlockRowFifteenTakesNameTableTwo) {
    machine->ppu.PpuControl = 2;
    PokeBlockPalette(0, 0, 15, 3);
    RenderFrame(*machine);
    EXPECT_EQ(GetPixel(display, 15, 15), 0);
    PokeBlockPalette(2, 0, 0, 1);
    RenderFrame(*machine);
    EXPECT_EQ(GetPixel(display, 15, 15), 4);
}

// A background pixel shows 4 x palette + pattern value; pattern value 0 shows 4 x palette.
TEST_F(RendererTest, BackgroundColourIndexIsFourTimesPalettePlusValue) {
    PokeBlockPalette(0, 0, 0, 3);
    PokeName(0, 0, 0, SolidTwo);
    PokeName(0, 0, 1, LeftHalf);
    RenderFrame(*machine);
    EXPECT_EQ(GetPixel(display, 15, 15), 14);
    EXPECT_EQ(GetPixel(display, 23, 15), 12); // tile 0 in the same block
    EXPECT_EQ(GetPixel(display, 15, 23), 13);
    EXPECT_EQ(GetPixel(display, 19, 23), 12);
    // Bit 4 of PpuControl takes the tiles from the right half of the view.
    machine->ppu.PpuControl = 0x10;
    RenderFrame(*machine);
    EXPECT_EQ(GetPixel(display, 15, 15), 13); // tile 2 of table 1 is solid one
}

TEST_F(RendererTest, ColourTablesAndThePaletteSwitch) {
    for (int i = 0; i < 64; ++i)
        for (int c = 0; c < 3; ++c)
            machine->cartridge.MasterPalette[i][c] = static_cast<uint8_t>((i + 7 * c) % 64);
    const uint8_t background[] = {0x0F, 0x16, 0x27, 0x18, 0x30, 0x36, 0x06, 0x0F,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    for (int i = 0; i < 16; ++i)
        PokeVideo(*machine, 0x3F00 + i, background[i]);
    PokeVideo(*machine, 0x3F11, 0x26); // colour 6 is held by entries 1, 5 (as $36) and 6: 6 wins
    PokeVideo(*machine, 0x3F12, 0x2F); // colour 15 by entries 0 and 7: 7 wins
    PokeVideo(*machine, 0x3F13, 0x1C); // colour 12 by none: display colour 0
    uint32_t standard[16];
    std::copy(std::begin(display.palette), std::end(display.palette), standard);

    RenderFrame(*machine);
    EXPECT_EQ(machine->render.BackgroundIndexOf[6], 6);
    EXPECT_EQ(machine->render.BackgroundIndexOf[0], 14);
    EXPECT_EQ(machine->render.BackgroundIndexOf[12], 0);
    EXPECT_EQ(machine->render.SpriteColourMap[1], 6);
    EXPECT_EQ(machine->render.SpriteColourMap[2], 7);
    EXPECT_EQ(machine->render.SpriteColourMap[3], 0);
    EXPECT_TRUE(std::equal(std::begin(standard), std::end(standard), display.palette));

    machine->render.PaletteSwitch = 1;
    RenderFrame(*machine);
    auto entry = [&](int nes) {
        const uint8_t* rgb = machine->cartridge.MasterPalette[nes];
        return 65536u * rgb[2] + 256u * rgb[1] + rgb[0];
    };
    const int expected[16] = {15, 6, 7, 8, 0, 6, 6, 15, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(display.palette[i], entry(expected[i])) << "entry " << i;
}

TEST_F(RendererTest, SpriteRowsFlipsAndTheHiddenLine) {
    PokeVideo(*machine, 0x3F17, 9); // sprite palette 1, value 3: display colour 9
    struct Case {
        int y, attributes, dx, dy; // the marker pixel relative to (X + 15, Y + 16)
    };
    const Case cases[] = {{50, 0x01, 0, 0}, {50, 0x41, 7, 0},  {50, 0x81, 0, 7},
                          {50, 0xC1, 7, 7}, {239, 0x01, 0, 0}, {0, 0x01, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Y " << c.y << " attributes " << c.attributes);
        EnterGraphicsMode(display);
        DrawPatternTables(*machine);
        PlaceSprite(5, c.y, Marker, c.attributes, 100);
        RenderFrame(*machine);
        EXPECT_EQ(PixelsOf(9), (std::vector<std::pair<int, int>>{{115 + c.dx, c.y + 16 + c.dy}}));
    }
    EnterGraphicsMode(display);
    DrawPatternTables(*machine);
    PlaceSprite(5, 240, SolidThree, 0x01, 100);
    RenderFrame(*machine);
    EXPECT_TRUE(PixelsOf(9).empty());
}

TEST_F(RendererTest, HigherSpriteNumberEndsOnTop) {
    PokeVideo(*machine, 0x3F13, 9);
    PokeVideo(*machine, 0x3F17, 10);
    PlaceSprite(3, 60, SolidThree, 0x00, 60);
    PlaceSprite(4, 60, SolidThree, 0x01, 64);
    PlaceSprite(6, 60, SolidThree, 0x00, 68);
    RenderFrame(*machine);
    EXPECT_EQ(GetPixel(display, 75, 76), 9);
    EXPECT_EQ(GetPixel(display, 79, 76), 10); // 4 over 3
    EXPECT_EQ(GetPixel(display, 83, 76), 9);  // 6 over 4
}

// Behind the background a sprite paints only screen pixels of index 0, its own 0s included; in
// front it paints only where its pattern is not 0.
TEST_F(RendererTest, BehindBackgroundPaintsOnlyIndexZero) {
    PokeVideo(*machine, 0x3F10, 11);
    PokeVideo(*machine, 0x3F12, 12);
    PokeName(0, 0, 0, LeftHalf); // background: columns 0-3 index 1, 4-7 index 0
    PlaceSprite(0, 0, SolidTwo, 0x20, 0);
    PlaceSprite(1, 8, 0, 0x20, 0);         // a blank tile behind: its 0s paint too
    PlaceSprite(2, 16, LeftHalf, 0x00, 0); // in front: only its set pixels
    PokeVideo(*machine, 0x3F11, 13);
    RenderFrame(*machine);
    EXPECT_EQ(GetPixel(display, 15, 16), 1);
    EXPECT_EQ(GetPixel(display, 19, 16), 12);
    EXPECT_EQ(GetPixel(display, 15, 24), 11);
    EXPECT_EQ(GetPixel(display, 15, 32), 13);
    EXPECT_EQ(GetPixel(display, 19, 32), 0);
}

// Tall sprites: lower half the tile, upper half the tile before it in the view; the colour is
// v OR palette base itself; a horizontal flip hides the sprite.
TEST_F(RendererTest, TallSprites) {
    machine->ppu.PpuControl = 0x20;
    PokeVideo(*machine, 0x3F17, 2);         // would map value 3 of palette 1 to 2, but tall sprites ignore it
    PlaceSprite(0, 40, LeftHalf, 0x01, 40); // upper half: the marker (tile 4), lower half: tile 5
    PlaceSprite(1, 40, LeftHalf, 0x41, 80); // horizontal flip: not drawn
    RenderFrame(*machine);
    EXPECT_EQ(GetPixel(display, 55, 56), 7);
    EXPECT_EQ(GetPixel(display, 56, 56), 0);
    EXPECT_EQ(GetPixel(display, 55, 64), 5);
    EXPECT_EQ(GetPixel(display, 58, 71), 5);
    EXPECT_EQ(GetPixel(display, 59, 71), 0);
    EXPECT_EQ(GetPixel(display, 55, 72), 0);
    EXPECT_EQ(GetPixel(display, 95, 64), 0);

    // Vertical flip works within each half.
    PlaceSprite(0, 40, LeftHalf, 0x81, 40);
    EnterGraphicsMode(display);
    DrawPatternTables(*machine);
    RenderFrame(*machine);
    EXPECT_EQ(GetPixel(display, 55, 63), 7);
    EXPECT_EQ(GetPixel(display, 55, 56), 0);
}

// The first tile of a view row takes its upper half from the end of the row above; tile 0 of the
// left half from (120, 292), above the view.
TEST_F(RendererTest, TallSpriteUpperHalfWrapsToThePreviousViewRow) {
    machine->ppu.PpuControl = 0x20;
    PokeTile(0, 0x0F, {0, 0, 0, 0, 0, 0, 0, 0x01}); // bottom-right pixel value 1
    DrawPatternTables(*machine);
    SetPixel(display, 121, 293, 3);
    PlaceSprite(0, 40, 0x10, 0x00, 40);
    PlaceSprite(1, 80, 0x00, 0x02, 40);
    RenderFrame(*machine);
    EXPECT_EQ(GetPixel(display, 62, 63), 1);
    EXPECT_EQ(GetPixel(display, 56, 97), 11);
    // Sprites with bit 3: the right half wraps the same way, from the end of the row above.
    machine->ppu.PpuControl = 0x28;
    PokeTile(1, 0x0F, {0, 0, 0, 0, 0, 0, 0, 0x01});
    DrawPatternTables(*machine);
    PlaceSprite(1, 240, 0, 0, 0);
    PlaceSprite(0, 40, 0x10, 0x00, 100);
    RenderFrame(*machine);
    EXPECT_EQ(GetPixel(display, 122, 63), 1);
}

// The farthest a sprite reaches: a tall one at X 255, Y 239 from the last tiles of the right half
// lands whole on rows 255-270 and columns 270-277 (under the sanitizers a piece off its place shows).
TEST_F(RendererTest, TallSpriteAtTheFarCornerIsDrawnWhole) {
    machine->ppu.PpuControl = 0x28;
    PokeTile(1, 0xFE, std::vector<uint8_t>(16, 0xFF));
    PokeTile(1, 0xFF, std::vector<uint8_t>(16, 0xFF));
    DrawPatternTables(*machine);
    PlaceSprite(63, 239, 0xFF, 0x00, 255);
    RenderFrame(*machine);
    std::vector<std::pair<int, int>> whole;
    for (int y = 255; y <= 270; ++y)
        for (int x = 270; x <= 277; ++x)
            whole.emplace_back(x, y);
    EXPECT_EQ(PixelsOf(3), whole);
}

// Rendering reads the machine and writes only the screen and the colour tables.
TEST_F(RendererTest, ChangesNoRegisterNorMemoryByte) {
    PokeName(0, 3, 3, SolidThree);
    PlaceSprite(0, 10, SolidOne, 0x03, 10);
    machine->ppu.PpuControl = 0xBD;
    machine->ppu.ScrollX = 77;
    machine->ppu.ScrollY = 201;
    machine->ppu.PpuStatus = 0xC0;
    machine->ppu.VramAddress = 0x2345;
    PpuRegisters before = machine->ppu;
    uint8_t sprites[256];
    std::copy(std::begin(machine->memory.SpriteTable), std::end(machine->memory.SpriteTable), sprites);
    std::vector<uint8_t> cpuBefore = ReadFileBytes(directory / MemoryFileName);
    std::vector<uint8_t> videoBefore = ReadFileBytes(directory / VideoMemoryFileName);
    RenderFrame(*machine);
    EXPECT_EQ(0, std::memcmp(&before, &machine->ppu, sizeof before));
    EXPECT_TRUE(std::equal(std::begin(sprites), std::end(sprites), machine->memory.SpriteTable));
    EXPECT_EQ(ReadFileBytes(directory / MemoryFileName), cpuBefore);
    EXPECT_EQ(ReadFileBytes(directory / VideoMemoryFileName), videoBefore);
}
