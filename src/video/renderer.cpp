#include "video/renderer.h"

#include <cstdint>
#include <cstring>

#include "core/machine.h"
#include "memory/byte_access.h"
#include "video/pattern_view.h"

// The four name tables side by side without mirroring (64 columns by 60 rows), and one palette
// number per 16x16 block (32 by 32). TileMap is kept row by row, TileMap[row][column], so that each
// name-table row is one copy; AttributeMap is indexed [column][row].
struct FrameMaps {
    uint8_t TileMap[60][64];
    uint8_t AttributeMap[32][32];
};

// The colour-index rule of the whole picture: a background pixel shows 4 x palette + pattern value,
// so the display entry of a background colour is its own offset from $3F00. A sprite colour is
// shown as whichever background entry holds the same NES colour (the highest such entry), or as
// entry 0 when none does. Only the low four bits of a colour number count.
static void BuildColourTables(Machine& machine) {
    RenderState& render = machine.render;
    Display& display = machine.platform.display;
    for (int& entry : render.BackgroundIndexOf)
        entry = 0;
    for (int i = 0; i < 16; ++i) {
        int m = PeekVideo(machine, 0x3F00 + i) & 15;
        render.BackgroundIndexOf[m] = i;
        if (render.PaletteSwitch == 1) {
            const uint8_t* rgb = machine.cartridge.MasterPalette[m];
            SetPaletteEntry(display, i, 65536u * rgb[2] + 256u * rgb[1] + rgb[0]);
        }
    }
    for (int i = 0; i < 16; ++i)
        render.SpriteColourMap[i] = render.BackgroundIndexOf[PeekVideo(machine, 0x3F10 + i) & 15];
}

static void ReadMaps(Machine& machine, FrameMaps& maps) {
    for (int k = 0; k < 4; ++k) {
        uint8_t names[960];
        ReadVideoBlock(machine, 0x2000 + 1024 * k, names, 960);
        for (int j = 0; j < 30; ++j)
            std::memcpy(&maps.TileMap[j + 30 * (k / 2)][32 * (k & 1)], &names[32 * j], 32);
    }
    // In the order 0, 1, 2, 3: block row 15 gets the uncovered lower half of the last attribute
    // row of tables 0 and 1 first, and then the first row of tables 2 and 3 over it.
    for (int k = 0; k < 4; ++k) {
        uint8_t attributes[64];
        ReadVideoBlock(machine, 0x23C0 + 1024 * k, attributes, 64);
        for (int j = 0; j < 8; ++j) {
            for (int i = 0; i < 8; ++i) {
                int byte = attributes[8 * j + i];
                int x = 2 * i + 16 * (k & 1);
                int y = k < 2 ? 2 * j : 15 + 2 * j;
                maps.AttributeMap[x][y] = static_cast<uint8_t>(byte & 3);
                maps.AttributeMap[x + 1][y] = static_cast<uint8_t>((byte >> 2) & 3);
                maps.AttributeMap[x][y + 1] = static_cast<uint8_t>((byte >> 4) & 3);
                maps.AttributeMap[x + 1][y + 1] = static_cast<uint8_t>((byte >> 6) & 3);
            }
        }
    }
}

// The first tile, the first block and the fine offsets, from the scroll and the base name table.
struct ScrollPlace {
    int tc, tr;   // first tile column and row in TileMap
    int bc, br;   // first block column and row in AttributeMap
    int fbx, fby; // block offsets 0..15
    int ftx, fty; // tile offsets 0..7
};

static ScrollPlace PlaceScroll(const PpuRegisters& ppu) {
    // The latches hold bytes; keeping them so keeps every map index in range.
    int sx = ppu.ScrollX & 255;
    int sy = ppu.ScrollY & 255;
    ScrollPlace place{sx / 8, sy / 8, sx / 16, sy / 16, sx & 15, sy & 15, sx & 7, sy & 7};
    int base = ppu.PpuControl & 3;
    if (base == 1 || base == 3) {
        place.tc += 32;
        place.bc += 16;
    }
    if (base == 2 || base == 3) {
        place.tr += 30;
        place.br += 15;
    }
    return place;
}

// 16x16 blocks of 4 x palette under the tiles. With bit 3 of the scroll set they start 8 pixels left
// of the tiles, so the rightmost tile column lies over whatever that strip held before.
static void DrawAttributeBlocks(Display& display, const FrameMaps& maps, const ScrollPlace& place) {
    for (int f = 0; f < 16; ++f) {
        int w = place.br + f;
        if (w > 29) w -= 30;
        int y1 = (PictureY - place.fby) + 16 * f;
        for (int g = 0; g < 16; ++g) {
            int q = place.bc + g;
            if (q > 31) q -= 32;
            int x1 = (PictureX - place.fbx) + 16 * g;
            FillRect(display, x1, y1, x1 + 15, y1 + 15, 4 * maps.AttributeMap[q][w]);
        }
    }
}

// Every tile is an 8x8 copy out of the pattern-table view, ORed onto its block: the view's values
// 0..3 fill the low two bits the block left clear.
static void DrawBackgroundTiles(Machine& machine, const FrameMaps& maps, const ScrollPlace& place) {
    Display& display = machine.platform.display;
    PixelBlock& tile = machine.render.tileBlock;
    int half = (machine.ppu.PpuControl & 0x10) != 0 ? 128 : 0;
    int dx = PictureX;
    int dy = PictureY;
    for (int row = place.tr; row < place.tr + 30; ++row) {
        int r = row > 59 ? row - 60 : row;
        for (int column = place.tc; column < place.tc + 32; ++column) {
            int u = column > 63 ? column - 64 : column;
            int t = maps.TileMap[r][u];
            int sx0 = PatternViewX + (t & 15) * 8 + half;
            int sy0 = PatternViewY + (t & 0xF0) / 2;
            CopyTileOr(display, sx0, sy0, dx - place.ftx, dy - place.fty, tile);
            dx += 8;
            if (dx == PictureX + 256) {
                dy += 8;
                dx = PictureX;
            }
        }
    }
}

// Every sprite piece lies wholly on the screen, both where it is read and where it is drawn: the
// view squares are those of the pattern-table view and, for the upper half of a tall sprite, the row
// above it; a sprite is drawn only for Y below 240, so its lowest piece ends at row
// PictureY + 239 + 1 + 8 + 7 and its rightmost at column PictureX + 255 + 7. So no pixel needs a test
// of its own.
static_assert(PatternViewX >= 0 && PatternViewX + 128 + 127 < ScreenWidth);
static_assert(PatternViewY - 8 >= 0 && PatternViewY + 127 < ScreenHeight);
static_assert(PictureX >= 0 && PictureX + 255 + 7 < ScreenWidth);
static_assert(PictureY + 1 >= 0 && PictureY + 239 + 1 + 8 + 7 < ScreenHeight);

// One 8x8 piece of a sprite from the view square at (sx0, sy0) to the screen at (px, top). In front
// it paints where its pattern is not 0; behind it paints where the screen holds 0, its own 0s too.
// colours maps v OR palette base to the display index (SpriteColourMap, or the index itself).
// Sprites are the only per-pixel work of a frame, so the pixels are read and set on the display
// model directly.
static void DrawSpritePiece(Display& display, int sx0, int sy0, int px, int top, bool verticalFlip,
                            bool horizontalFlip, bool behind, int base, const int* colours) {
    // Whether a pixel is painted depends on the pattern's data, which the host cannot predict: the
    // choice is a mask, with no branch per pixel.
    const int first = horizontalFlip ? 7 : 0;
    const int step = horizontalFlip ? -1 : 1;
    for (int l = 0; l < 8; ++l) {
        const uint8_t* source = &display.pixels[sy0 + (verticalFlip ? 7 - l : l)][sx0 + first];
        uint8_t* target = &display.pixels[top + l][px];
        for (int k = 0; k < 8; ++k) {
            int v = source[step * k];
            int old = target[k];
            int paint = behind ? static_cast<int>(old == 0) : static_cast<int>(v > 0);
            int mask = -paint;
            target[k] = static_cast<uint8_t>((colours[v | base] & mask) | (old & ~mask));
        }
    }
}

static constexpr int IdentityColours[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Sprites 0 to 63, each over the ones before. Nothing is clipped to the picture: a sprite at Y 239
// lands on rows 255-262, below it.
static void DrawSprites(Machine& machine) {
    Display& display = machine.platform.display;
    const uint8_t* sprites = machine.memory.SpriteTable;
    int control = machine.ppu.PpuControl;
    int half = (control & 0x08) != 0 ? 128 : 0;
    bool tall = (control & 0x20) != 0;
    for (int n = 0; n < 64; ++n) {
        int y = sprites[4 * n];
        int tile = sprites[4 * n + 1];
        int attributes = sprites[4 * n + 2];
        int x = sprites[4 * n + 3];
        if (y >= 240) continue;
        int px = x + PictureX;
        int py = y + PictureY;
        int sx0 = PatternViewX + (tile & 15) * 8 + half;
        int sy0 = PatternViewY + (tile & 0xF0) / 2;
        int base = (attributes & 3) * 4;
        bool behind = (attributes & 0x20) != 0;
        bool verticalFlip = (attributes & 0x80) != 0;
        bool horizontalFlip = (attributes & 0x40) != 0;
        if (!tall) {
            DrawSpritePiece(display, sx0, sy0, px, py + 1, verticalFlip, horizontalFlip, behind, base,
                            machine.render.SpriteColourMap);
            continue;
        }
        // A tall sprite cannot be mirrored sideways: it is not drawn at all. Its lower half is the
        // tile itself, its upper half the tile before it in the view, which for the first tile of
        // a view row is the last tile of the row above, in the same pattern half.
        if (horizontalFlip) continue;
        DrawSpritePiece(display, sx0, sy0, px, py + 1 + 8, verticalFlip, false, behind, base,
                        IdentityColours);
        int upperX = sx0 - 8;
        int upperY = sy0;
        if (upperX == PatternViewX + 120 || upperX == PatternViewX - 8) {
            upperX += 128;
            upperY -= 8;
        }
        DrawSpritePiece(display, upperX, upperY, px, py + 1, verticalFlip, false, behind, base,
                        IdentityColours);
    }
}

// The whole picture from the state of this moment: colours, maps, blocks, tiles, sprites. Nothing of
// the machine changes; only the picture region of the screen, the colour tables and (with the
// palette switch on) the display palette.
void RenderFrame(Machine& machine) {
    BuildColourTables(machine);
    FrameMaps maps{};
    ReadMaps(machine, maps);
    ScrollPlace place = PlaceScroll(machine.ppu);
    DrawAttributeBlocks(machine.platform.display, maps, place);
    DrawBackgroundTiles(machine, maps, place);
    DrawSprites(machine);
}
