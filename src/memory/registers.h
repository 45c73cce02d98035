// The memory-mapped registers in front of MEMORY.VRL: the PPU ports $2000-$2007, the sprite DMA
// port $4014 and the joypad port $4016. They are latches only; the renderer and the scanline clock
// act on what they hold later.
#pragma once

#include <cstdint>

struct PpuRegisters {
    int PpuControl = 0;
    int PpuMask = 0;
    int PpuStatus = 0;  // only bit 7 (vertical blank) and bit 6 (sprite-0 hit) are ever set
    int OamAddress = 0;
    int32_t VramAddress = 0;  // not limited to 14 bits
    int VramAddressFresh = 0;
    int ScrollLatch = 0;
    int ScrollX = 0;
    int ScrollY = 0;
    int JoypadShiftMask = 0;
    int JoypadStrobe = 0;
    float JoypadState = 0;  // bit 0 A, B, Select, Start, Up, Down, Left, bit 7 Right; set = held
};

constexpr int32_t PpuStatusPort = 0x2002;

// A read of the PPU status port: the status as it is, and the vertical-blank flag falls.
inline uint8_t ReadPpuStatus(PpuRegisters& ppu) {
    uint8_t status = static_cast<uint8_t>(ppu.PpuStatus);
    ppu.PpuStatus &= ~0x80;
    return status;
}

struct Machine;

// The register halves of ReadByte and WriteByte (byte_access.h), for the addresses they take over.
uint8_t ReadRegister(Machine& machine, int32_t address);
void WriteRegister(Machine& machine, int32_t address, int value);
