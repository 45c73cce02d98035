// The byte operations on the memory files, and the CPU's data path in front of them.
//
// PeekCpu / PokeCpu / PeekVideo / PokeVideo are plain: one byte of the file, no side effect. ReadByte
// and WriteByte are what instructions use for their operands: the same, except at the register
// addresses, where the registers take over. A single-byte access moves exactly one byte: the
// value read or written is the whole transfer, so no buffer of the access outlives it.
#pragma once

#include "core/machine.h"

[[gnu::always_inline]] inline uint8_t PeekCpu(Machine& machine, int32_t address) {
    return ReadFileByte(machine.platform.files.files[MemoryFileNumber], address + 1);
}

[[gnu::always_inline]] inline void PokeCpu(Machine& machine, int32_t address, uint8_t value) {
    WriteFileByte(machine.platform.files.files[MemoryFileNumber], address + 1, value);
}

[[gnu::always_inline]] inline uint8_t PeekVideo(Machine& machine, int32_t address) {
    return ReadFileByte(machine.platform.files.files[VideoMemoryFileNumber], address + 1);
}

[[gnu::always_inline]] inline void PokeVideo(Machine& machine, int32_t address, uint8_t value) {
    WriteFileByte(machine.platform.files.files[VideoMemoryFileNumber], address + 1, value);
}

// Reads with a side effect happen only at $2002, $2004, $2007 and $4016; every other address,
// the other registers included, yields the file byte.
inline bool IsReadRegister(int32_t address) { return (address & ~7) == 0x2000 || address == 0x4016; }

// Writes to $2000-$2007 and $4000-$4017 never reach the file.
inline bool IsWriteRegister(int32_t address) {
    return (address & ~7) == 0x2000 || static_cast<uint32_t>(address - 0x4000) < 0x18;
}

[[gnu::always_inline]] inline uint8_t ReadByte(Machine& machine, int32_t address) {
    if (IsReadRegister(address)) [[unlikely]]
        return ReadRegister(machine, address);
    return PeekCpu(machine, address);
}

[[gnu::always_inline]] inline void WriteByte(Machine& machine, int32_t address, int value) {
    if (IsWriteRegister(address)) [[unlikely]] {
        WriteRegister(machine, address, value);
        return;
    }
    PokeCpu(machine, address, static_cast<uint8_t>(value));
}
