#include "video/pattern_view.h"

#include <cstdint>

#include "core/machine.h"

// One block read of both pattern tables, then every pixel of the view set to its pattern value:
// value 0 included, so the view holds exactly the tiles and nothing that was on the screen before.
void DrawPatternTables(Machine& machine) {
    uint8_t patterns[8192];
    ReadVideoBlock(machine, 0x0000, patterns, 8192);
    Display& display = machine.platform.display;

    for (int t = 0; t < 2; ++t) {
        for (int tileRow = 0; tileRow < 16; ++tileRow) {
            for (int tileColumn = 0; tileColumn < 16; ++tileColumn) {
                const uint8_t* tile = patterns + 4096 * t + 16 * (16 * tileRow + tileColumn);
                for (int y = 0; y < 8; ++y) {
                    int low = tile[y];
                    int high = tile[y + 8];
                    for (int x = 0; x < 8; ++x) {
                        int value = ((low >> (7 - x)) & 1) + 2 * ((high >> (7 - x)) & 1);
                        SetPixel(display, PatternViewX + 128 * t + 8 * tileColumn + x,
                                 PatternViewY + 8 * tileRow + y, value);
                    }
                }
            }
        }
    }
}
