// The byte operations on the memory files, and the CPU's data path in front of them.
//
// PeekCpu / PokeCpu / PeekVideo / PokeVideo are plain: one byte of the file, no side effect. ReadByte
// and WriteByte are what instructions use for their operands: the same, except at the register
// addresses, where the registers take over. A single-byte access moves exactly one byte: the
// value read or written is the whole transfer, so no buffer of the access outlives it.
#pragma once

#include "core/machine.h"

// How an instruction reaches its bytes. Checked: each access is tested against the registers and
// the ends of the mapping, and the slow halves are called where it is not a plain byte. Mapped:
// the caller has made sure first that the access is a byte of MEMORY.VRL's mapping, a read of
// the PPU status port or the joypad port's read or strobe (made in line): each is a load or a store, with no
// call. The instruction loop takes a turn the mapped way when the whole CPU space is mapped (CpuSpaceMapped)
// and it has looked at the turn's addresses before the instruction changes anything (see ExecuteOpcode).
enum class Access : uint8_t { Checked, Mapped };

// A byte of the mapping as the mapped access loads and stores it: a type of its own rather than a
// character type. A store through a character type may reach any object, so after each such store
// the compiler would load every field of the machine the turn goes on using (the registers, the
// mapping's address, the clock) again; a store of this type can reach only the mapping's bytes.
// The other paths to the same bytes (the checked access, the files' reads and writes) go through
// uint8_t, which may reach a byte of any type, so they see every store made here and this sees
// theirs.
enum class MappedByte : uint8_t {};

// Whether MEMORY.VRL is mapped for reading and writing over the whole CPU space $0000-$FFFF.
inline bool CpuSpaceMapped(const Machine& machine) {
    const OpenFile& file = machine.platform.files.files[MemoryFileNumber];
    return file.mappedForReading >= MemoryFileBytes && file.mappedForWriting >= MemoryFileBytes;
}

template <Access A = Access::Checked>
[[gnu::always_inline]] inline uint8_t PeekCpu(Machine& machine, int32_t address) {
    OpenFile& file = machine.platform.files.files[MemoryFileNumber];
    if constexpr (A == Access::Mapped)
        return static_cast<uint8_t>(reinterpret_cast<const MappedByte*>(file.map)[address]);
    else
        return ReadFileByte(file, address + 1);
}

template <Access A = Access::Checked>
[[gnu::always_inline]] inline void PokeCpu(Machine& machine, int32_t address, uint8_t value) {
    OpenFile& file = machine.platform.files.files[MemoryFileNumber];
    if constexpr (A == Access::Mapped)
        reinterpret_cast<MappedByte*>(file.map)[address] = static_cast<MappedByte>(value);
    else
        WriteFileByte(file, address + 1, value);
}

[[gnu::always_inline]] inline uint8_t PeekVideo(Machine& machine, int32_t address) {
    return ReadFileByte(machine.platform.files.files[VideoMemoryFileNumber], address + 1);
}

[[gnu::always_inline]] inline void PokeVideo(Machine& machine, int32_t address, uint8_t value) {
    WriteFileByte(machine.platform.files.files[VideoMemoryFileNumber], address + 1, value);
}

// Reads with a side effect happen only at $2002, $2004, $2007 and $4016; every other address,
// the other registers included, yields the file byte.
inline bool IsReadRegister(int32_t address) {
    return (address & ~7) == 0x2000 || address == 0x4016;
}

// Writes to $2000-$2007 and $4000-$4017 never reach the file.
inline bool IsWriteRegister(int32_t address) {
    return (address & ~7) == 0x2000 || static_cast<uint32_t>(address - 0x4000) < 0x18;
}

// Whether an operation on the byte at address needs the checked access: it reaches a register
// other than those the mapped access takes in line (a read of the PPU status port, the joypad
// port's read and strobe).
inline bool NeedsCheckedAccess(bool writes, int32_t address) {
    if (writes) return IsWriteRegister(address) && address != JoypadPort;
    return IsReadRegister(address) && address != PpuStatusPort && address != JoypadPort;
}

template <Access A = Access::Checked>
[[gnu::always_inline]] inline uint8_t ReadByte(Machine& machine, int32_t address) {
    if constexpr (A == Access::Mapped) {
        if (address == PpuStatusPort) [[unlikely]]
            return ReadPpuStatus(machine.ppu);
        if (address == JoypadPort) [[unlikely]]
            return ReadJoypad(machine.ppu, PeekCpu<A>(machine, address));
    } else if (IsReadRegister(address)) [[unlikely]] {
        return ReadRegister(machine, address);
    }
    return PeekCpu<A>(machine, address);
}

template <Access A = Access::Checked>
[[gnu::always_inline]] inline void WriteByte(Machine& machine, int32_t address, int value) {
    if constexpr (A == Access::Checked) {
        if (IsWriteRegister(address)) [[unlikely]] {
            WriteRegister(machine, address, value);
            return;
        }
    } else if (address == JoypadPort) [[unlikely]] {
        WriteJoypadStrobe(machine.ppu, value);
        return;
    }
    PokeCpu<A>(machine, address, static_cast<uint8_t>(value));
}
