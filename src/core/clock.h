// The scanline clock: instruction cycles become scanlines, with the sprite-0 flag and vertical blank.
#pragma once

#include "memory/memory_files.h"
#include "memory/registers.h"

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

// Steps 2 and 3 of the clock, which every scanline takes: the count goes down by a line and the line
// number up, and the sprite-0 test. cycles is the count, wherever it is held.
inline void PassScanline(ClockState& clock, PpuRegisters& ppu, const MemoryState& memory, float& cycles) {
    cycles = cycles - CyclesPerLine;
    clock.Scanline = clock.Scanline + 1;

    // The sprite-0 hit is only a line number: the line below sprite 0's Y, while sprites are shown.
    if ((ppu.PpuStatus & 0x40) == 0 && (ppu.PpuMask & 0x10) != 0 &&
        clock.Scanline == static_cast<float>(memory.SpriteTable[0]) + 1)
        ppu.PpuStatus |= 0x40;
}

// Whether the scanline that passes next is a plain one: neither the start nor the end of vertical
// blank, so that it takes nothing but PassScanline.
inline bool NextScanlineIsPlain(const ClockState& clock) {
    float next = clock.Scanline + 1;
    return next != VerticalBlankLine && next != LastLine;
}

// Steps 2 to 6 of the clock: one scanline passes (sprite-0 test, vertical blank at 224 and 262).
void CompleteScanline(Machine& machine);
// Enters vertical blank when VblankActive is 0 and leaves it when it is 1.
void VerticalBlank(Machine& machine);

// After every instruction: one scanline passes when cycles is strictly above CyclesPerLine, never
// more than one per turn, so a long instruction (the sprite DMA) spreads its lines over the next
// turns. The test is all a turn costs when no line is complete, so it stays inline; the template
// only lets it be defined here, before Machine is complete.
template <typename MachineType> inline void ClockScanline(MachineType& machine) {
    if (machine.cpu.cycles > CyclesPerLine) [[unlikely]]
        CompleteScanline(machine);
}
