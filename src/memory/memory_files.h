// The emulated machine's memory: two files on disk and the sprite table.
//
// MEMORY.VRL (file 2) holds the 64 KiB CPU address space and VRAM.VRL (file 4) the PPU address
// space $0000-$7FFF; the byte of address a is at file position a + 1, nothing is mirrored and nothing
// is write-protected. The operating system's file cache is the only copy. Only the sprite attribute
// memory lives in program memory, as SpriteTable.
#pragma once

#include <cstdint>

// File numbers, as the system knows its files.
constexpr int CartridgeFileNumber = 1;
constexpr int MemoryFileNumber = 2;
constexpr int VideoMemoryFileNumber = 4;
constexpr int FontFileNumber = 7;
constexpr int ConfigFileNumber = 10;
constexpr int DumpFileNumber = 14;

constexpr const char* MemoryFileName = "MEMORY.VRL";
constexpr const char* VideoMemoryFileName = "VRAM.VRL";
// The bytes loading clears in each (CPU $0000-$FFFF, PPU $0000-$7FFE); a store above extends the file.
constexpr int64_t MemoryFileBytes = 65536;
constexpr int64_t VideoMemoryFileBytes = 32767;

struct MemoryState {
    uint8_t SpriteTable[256] = {}; // sprite n at bytes 4n..4n+3: Y, tile, attributes, X
};

struct Machine;

// Block transfers between a memory file and a buffer (1-based positions).
void ReadVideoBlock(Machine& machine, int32_t address, uint8_t* buffer, int count);
void ReadCpuBlock(Machine& machine, int32_t address, uint8_t* buffer, int count);
