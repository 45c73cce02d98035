// The 6502's registers as the emulator keeps them.
#pragma once

#include <cstdint>

// a, x, y, p and sp are 16-bit integers that always hold 0..255. pc and cycles are single-precision
// floats: pc holds whole numbers only (every address is exact in single precision) and, at the
// opcode fetch, the opcode's address plus one, which is its 1-based position in MEMORY.VRL. cycles
// keeps the fraction the scanline clock leaves behind, and the frame timing depends on it being
// single precision, bit for bit.
struct CpuRegisters {
    int16_t a = 0;
    int16_t x = 0;
    int16_t y = 0;
    int16_t p = 0;
    float pc = 0;
    int16_t sp = 0;
    float cycles = 0;
};

// Status flag masks.
constexpr int FlagC = 0x01;
constexpr int FlagZ = 0x02;
constexpr int FlagI = 0x04;
constexpr int FlagD = 0x08;
constexpr int FlagB = 0x10;
constexpr int FlagBit5 = 0x20;
constexpr int FlagV = 0x40;
constexpr int FlagN = 0x80;
