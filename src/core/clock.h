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
