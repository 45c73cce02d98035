// The memory-mapped registers in front of MEMORY.VRL: the PPU ports $2000-$2007, the sprite DMA
// port $4014 and the joypad port $4016. They are latches only; the renderer and the scanline clock
// act on what they hold later.
#pragma once

#include <cstdint>

struct PpuRegisters {
    int PpuControl = 0;
    int PpuMask = 0;
    int PpuStatus = 0; // only bit 7 (vertical blank) and bit 6 (sprite-0 hit) are ever set
    int OamAddress = 0;
    int32_t VramAddress = 0; // not limited to 14 bits
    int VramAddressFresh = 0;
    int ScrollLatch = 0;
    int ScrollX = 0;
    int ScrollY = 0;
    int JoypadShiftMask = 0;
    int JoypadStrobe = 0;
    float JoypadState = 0; // bit 0 A, B, Select, Start, Up, Down, Left, bit 7 Right; set = held
};

constexpr int32_t PpuStatusPort = 0x2002;

// A read of the PPU status port: the status as it is, and the vertical-blank flag falls.
inline uint8_t ReadPpuStatus(PpuRegisters& ppu) {
    uint8_t status = static_cast<uint8_t>(ppu.PpuStatus);
    ppu.PpuStatus &= ~0x80;
    return status;
}

// The joypad port, the only one that reports a byte of its own. Its read and its strobe are here,
// beside the status port's read, so that the mapped turn makes them in line.
constexpr int32_t JoypadPort = 0x4016;

// JoypadState is a float holding the buttons as a whole number 0..255.
inline int HeldButtons(const PpuRegisters& ppu) {
    if (!(ppu.JoypadState >= 0 && ppu.JoypadState < 256)) return 0;
    return static_cast<int>(ppu.JoypadState);
}

inline uint8_t ReadJoypad(PpuRegisters& ppu, uint8_t fileByte) {
    int mask = ppu.JoypadShiftMask;
    ppu.JoypadShiftMask = mask * 2;
    uint8_t result = (HeldButtons(ppu) & mask) == mask ? 1 : fileByte;
    // After the eighth read the mask rests at 256, a bit no button has, so further reads give the
    // file byte (0) until the strobe falls again.
    if (ppu.JoypadShiftMask > 256) ppu.JoypadShiftMask = 256;
    return result;
}

// Only the falling edge of the strobe restarts the report sequence.
inline void WriteJoypadStrobe(PpuRegisters& ppu, int value) {
    if ((value & 1) != 0) {
        ppu.JoypadStrobe = 1;
    } else if (ppu.JoypadStrobe == 1) {
        ppu.JoypadStrobe = 0;
        ppu.JoypadShiftMask = 1;
    }
}

struct Machine;

// The register halves of ReadByte and WriteByte (byte_access.h), for the addresses they take over.
uint8_t ReadRegister(Machine& machine, int32_t address);
void WriteRegister(Machine& machine, int32_t address, int value);
