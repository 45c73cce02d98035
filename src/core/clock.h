// The scanline clock: instruction cycles become scanlines, with the sprite-0 flag and vertical blank.
#pragma once

// 113.85 in single precision (the float whose bits are $42E3B333).
constexpr float CyclesPerLine = 113.85f;
constexpr int VerticalBlankLine = 224;
constexpr int LastLine = 262;
constexpr float InterruptCycles = 7;

struct ClockState {
    float Scanline = 0;
    float VblankActive = 0;
    float FrameCount = 0;
    float FrameSkip = 0;
};

struct Machine;

void ClockScanline(Machine& machine);
void VerticalBlank(Machine& machine);
