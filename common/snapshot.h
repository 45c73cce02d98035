// The machine's state at one point as plain data, put back later as it was: the bytes of the two
// memory files and every part of the Machine a turn reads or writes. The opened files themselves,
// the font and the host's hooks stay as they are (they do not change while a program runs); the
// memory files keep their mappings and get their bytes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/machine.h"

struct MachineSnapshot {
    CpuRegisters cpu;
    LoopState loop;
    ClockState clock;
    MemoryState memory;
    PpuRegisters ppu;
    RenderState render;
    CartridgeState cartridge;
    StartupState startup;
    Display display;
    Keyboard keyboard;
    // The memory files' bytes from position 1 on, and the byte-access position of each.
    std::vector<uint8_t> memoryFile, videoFile;
    int64_t memoryPosition = 1, videoPosition = 1;
};

// The state now into snapshot (its storage reused from one save to the next).
void SaveMachine(Machine& machine, MachineSnapshot& snapshot);
// The state of the snapshot back into the machine. The pointers the host set (the stop set, the
// debugger-stop hook) are the machine's own and stay.
void RestoreMachine(Machine& machine, const MachineSnapshot& snapshot);
// What the snapshot holds in memory, in bytes.
size_t SnapshotBytes(const MachineSnapshot& snapshot);
