// The pieces of virlop-mem that need no terminal: the memory files opened and mapped beside a
// running VIRLOP (the ranges and views of their bytes are in memory_view.h).
//
// MEMORY.VRL holds the CPU address space and VRAM.VRL the PPU address space; the byte of address
// a is at file position a + 1, which is offset a in the mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "memory_view.h"

// One memory file, opened without following a symbolic link, never created and never grown, and
// mapped shared. It keeps no lock: VIRLOP holds an exclusive flock on the file while it runs, and
// this program has to work beside it.
struct MappedMemory {
    Space space = Space::Cpu;
    std::string path; // for messages
    int descriptor = -1;
    uint8_t* map = nullptr;
    size_t mapLength = 0;
    bool writable = false;
    int64_t size = 0; // the file's size when last checked
};

// Opens DIR/MEMORY.VRL or DIR/VRAM.VRL. A missing file, a link, anything but a regular file, or a
// file of the wrong size (MEMORY.VRL 65536 bytes; VRAM.VRL 32768, or 32767 when the run never wrote
// PPU $7FFF) throws MemToolError (status 1).
MappedMemory OpenMemory(const std::string& directory, Space space, bool writable);
void CloseMemory(MappedMemory& memory);

// Whether a VIRLOP runs on the file now: it holds an exclusive flock on its memory files while it
// runs. Asked by a shared lock that is not waited for and, when granted, given back at once (the
// lock is held for the two calls alone and never while VIRLOP holds its own). Unknown when the
// system cannot say (no locks on that file system).
enum class LockState { Held, Free, Unknown };
LockState MemoryLockState(const MappedMemory& memory);

// Checks the file's size again (another program may have shrunk it); throws MemToolError (status
// 1) when it is no longer one of the sizes above.
void CheckMemorySize(MappedMemory& memory);

// The bytes of range now; a byte past the end of the file reads as 0, as VIRLOP reads it.
std::vector<uint8_t> ReadRange(const MappedMemory& memory, const MemRange& range);

// Stores bytes from target.start; the caller has checked them with CheckWritable. A write at the
// one byte a 32767-byte VRAM.VRL lacks is refused (MemToolError, status 1): it would grow the file.
void WriteRange(MappedMemory& memory, const MemRange& target, const std::vector<uint8_t>& bytes);
