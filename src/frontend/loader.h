// The ROM loader: an iNES image (one or two 16 KiB PRG banks, one 8 KiB CHR bank) becomes the
// machine's starting state.
#pragma once

#include <cstdint>

struct CartridgeState {
    int32_t NmiVector = 0; // plain addresses, read once at loading
    int32_t BrkVector = 0;
    int MirroringFlag = 0;             // shown only
    uint8_t MasterPalette[64][3] = {}; // red, green, blue 0..63 per NES colour number
};

struct Machine;

void LoadCartridge(Machine& machine);
