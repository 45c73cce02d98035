#include <gtest/gtest.h>

#include "test_support.h"
#include "video/pattern_view.h"

struct PatternViewTest : GraphicsMachineTest {
    // The colour indices of the 8x8 square with its top-left corner at (x, y), row by row.
    std::vector<int> Square(int x, int y) {
        std::vector<int> values;
        for (int row = 0; row < 8; ++row)
            for (int column = 0; column < 8; ++column)
                values.push_back(GetPixel(display, x + column, y + row));
        return values;
    }
};

TEST_F(PatternViewTest, TopLeftPixelOfBothPlanesIsThreeAndTheRestOfTheSquareZero) {
    PokeTile(0, 0, {0x80, 0, 0, 0, 0, 0, 0, 0, 0x80});
    DrawPatternTables(*machine);
    std::vector<int> expected(64, 0);
    expected[0] = 3;
    EXPECT_EQ(Square(0, 300), expected);
}

// Each plane bit lands in its column: low plane adds 1, high plane 2, bit 7 leftmost.
TEST_F(PatternViewTest, PlanesCombineIntoValuesPerColumn) {
    PokeTile(0, 0x21, {0xF0, 0, 0, 0, 0, 0, 0, 0x01, 0xCC, 0, 0, 0, 0, 0, 0, 0x81});
    DrawPatternTables(*machine);
    std::vector<int> square = Square(8 * 1, 300 + 8 * 2);
    EXPECT_EQ(std::vector<int>(square.begin(), square.begin() + 8),
              (std::vector<int>{3, 3, 1, 1, 2, 2, 0, 0}));
    EXPECT_EQ(std::vector<int>(square.begin() + 56, square.end()),
              (std::vector<int>{2, 0, 0, 0, 0, 0, 0, 3}));
}

TEST_F(PatternViewTest, TilesLandOnTheirSquares) {
    struct Case {
        int table, tile, x, y;
    };
    const Case cases[] = {{1, 0x01, 136, 300}, {0, 0xFF, 120, 420}, {1, 0xFF, 248, 420}, {0, 0x10, 0, 308}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "table " << c.table << " tile " << c.tile);
        std::vector<uint8_t> solidTwo(16, 0);
        std::fill(solidTwo.begin() + 8, solidTwo.end(), 0xFF);
        PokeTile(c.table, c.tile, solidTwo);
        DrawPatternTables(*machine);
        EXPECT_EQ(Square(c.x, c.y), std::vector<int>(64, 2));
        // The tile 16 numbers on sits one square lower in the same table, blank.
        EXPECT_EQ(Square(c.x, c.y == 420 ? 300 : c.y + 8), std::vector<int>(64, 0));
        PokeTile(c.table, c.tile, std::vector<uint8_t>(16, 0));
    }
}

// Blank CHR: the whole view is colour 0, even over whatever the screen held there before.
TEST_F(PatternViewTest, BlankPatternsClearTheWholeView) {
    FillRect(display, 0, 290, 300, 440, 7);
    DrawPatternTables(*machine);
    for (int y = 300; y <= 427; ++y)
        for (int x = 0; x <= 255; ++x)
            ASSERT_EQ(GetPixel(display, x, y), 0) << x << "," << y;
    EXPECT_EQ(GetPixel(display, 256, 300), 7);
    EXPECT_EQ(GetPixel(display, 0, 299), 7);
    EXPECT_EQ(GetPixel(display, 0, 428), 7);
}
