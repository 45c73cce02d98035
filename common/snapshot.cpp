/*
 * Copies a machine's parts into a snapshot and back by plain assignment, and the contents of the
 * two memory files through the file layer's byte reads and writes. Save and restore must name the
 * same members, or a restored machine would mix two points in time. Both directions move the
 * keyboard's wait record aside, and the restore also carries the host's pointers past the copy.
 */
#include "snapshot.h"

#include "memory/memory_files.h"
#include "platform/files.h"

namespace {

// A memory file's bytes into bytes (as many as it holds), its position kept.
void SaveFileBytes(Files& files, int number, std::vector<uint8_t>& bytes, int64_t& position) {
    OpenFile& file = files.files[number];
    position = file.position;
    // Outside byte mode the vector becomes empty, which RestoreFileBytes takes as nothing to
    // write. Shrinking keeps the storage for the next save.
    bytes.resize(file.mode == FileMode::Bytes ? static_cast<size_t>(file.size) : 0);
    if (!bytes.empty()) ReadBytes(files, number, 1, bytes.data(), bytes.size());
    file.position = position;
}

void RestoreFileBytes(Files& files, int number, const std::vector<uint8_t>& bytes, int64_t position) {
    OpenFile& file = files.files[number];
    if (file.mode == FileMode::Bytes && !bytes.empty())
        WriteBytes(files, number, 1, bytes.data(), bytes.size());
    // Set after the write, so the saved position holds whatever the write did to it.
    file.position = position;
}

} // namespace

void SaveMachine(Machine& machine, MachineSnapshot& snapshot) {
    snapshot.cpu = machine.cpu;
    snapshot.loop = machine.loop;
    snapshot.clock = machine.clock;
    snapshot.memory = machine.memory;
    snapshot.ppu = machine.ppu;
    snapshot.render = machine.render;
    snapshot.cartridge = machine.cartridge;
    snapshot.startup = machine.startup;
    snapshot.display = machine.platform.display;
    // The waits seen are a record for the one who looks on, written and never read by a turn:
    // they stay out of the snapshot, which they would only make grow.
    Keyboard& keyboard = machine.platform.keyboard;
    std::vector<double> waits;
    // Swapping copies nothing; without the second swap the live record would be lost.
    waits.swap(keyboard.waitsSeen);
    snapshot.keyboard = keyboard;
    waits.swap(keyboard.waitsSeen);
    Files& files = machine.platform.files;
    SaveFileBytes(files, MemoryFileNumber, snapshot.memoryFile, snapshot.memoryPosition);
    SaveFileBytes(files, VideoMemoryFileNumber, snapshot.videoFile, snapshot.videoPosition);
}

void RestoreMachine(Machine& machine, const MachineSnapshot& snapshot) {
    LoopState& loop = machine.loop;
    // Read before loop is assigned as a whole, which would bring back the pointers of the time of
    // the save.
    const uint8_t* stopAddresses = loop.StopAddresses;
    auto debuggerStop = loop.DebuggerStop;
    machine.cpu = snapshot.cpu;
    loop = snapshot.loop;
    loop.StopAddresses = stopAddresses;
    loop.DebuggerStop = debuggerStop;
    machine.clock = snapshot.clock;
    machine.memory = snapshot.memory;
    machine.ppu = snapshot.ppu;
    machine.render = snapshot.render;
    machine.cartridge = snapshot.cartridge;
    machine.startup = snapshot.startup;
    machine.platform.display = snapshot.display;
    Keyboard& keyboard = machine.platform.keyboard;
    std::vector<double> waits;
    waits.swap(keyboard.waitsSeen);
    keyboard = snapshot.keyboard;
    waits.swap(keyboard.waitsSeen);
    Files& files = machine.platform.files;
    RestoreFileBytes(files, MemoryFileNumber, snapshot.memoryFile, snapshot.memoryPosition);
    RestoreFileBytes(files, VideoMemoryFileNumber, snapshot.videoFile, snapshot.videoPosition);
}

size_t SnapshotBytes(const MachineSnapshot& snapshot) {
    // The file vectors count by capacity, the storage they really hold, which after a shrinking
    // save can exceed their size.
    return sizeof snapshot + snapshot.memoryFile.capacity() + snapshot.videoFile.capacity() +
           snapshot.keyboard.script.size() * sizeof(KeyCode) + snapshot.render.tileBlock.pixels.capacity() +
           snapshot.startup.CartridgePath.capacity();
}
