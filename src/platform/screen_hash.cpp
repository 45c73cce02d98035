/*
 * Folds the pixels row by row, then the palette, into one 64-bit FNV-1a value; the display mode is
 * not mixed in.
 */
#include "platform/display.h"
#include "platform/png.h"

uint64_t ScreenHash(const Display& display) {
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](uint8_t byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (const auto& row : display.pixels)
        for (uint8_t pixel : row)
            mix(pixel);
    // Shifts take each colour's low byte first, so the hash is the same on hosts of either byte
    // order.
    for (uint32_t colour : display.palette)
        for (int shift = 0; shift < 32; shift += 8)
            mix(static_cast<uint8_t>(colour >> shift));
    return hash;
}
