#include "memory/memory_files.h"

#include "core/machine.h"

// The byte of address a is at file position a + 1.
void ReadVideoBlock(Machine& machine, int32_t address, uint8_t* buffer, int count) {
    ReadBytes(machine.platform.files, VideoMemoryFileNumber, address + 1, buffer, static_cast<size_t>(count));
}

void ReadCpuBlock(Machine& machine, int32_t address, uint8_t* buffer, int count) {
    ReadBytes(machine.platform.files, MemoryFileNumber, address + 1, buffer, static_cast<size_t>(count));
}
