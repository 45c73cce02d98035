// The processor running arbitrary memory contents and registers for a bounded number of turns,
// with the whole turn: clock, vertical blank and rendering, debugger stops, key commands.
#include <cstring>
#include <vector>

#include "core/loop.h"
#include "fuzz_support.h"
#include "memory/byte_access.h"
#include "video/pattern_view.h"

namespace {

constexpr int Turns = 4000;

// A stop in the debugger waits for a key: give it one that no command uses.
void PressUnusedKey(void* context) { PushKey(static_cast<Machine*>(context)->platform.keyboard, 'w'); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    auto machine = FuzzMachine();
    Machine& m = *machine;
    m.platform.host.context = &m;
    m.platform.host.idle = PressUnusedKey;
    CpuRegisters& cpu = m.cpu;
    cpu.a = data[0];
    cpu.x = data[1];
    cpu.y = data[2];
    cpu.p = data[3];
    cpu.sp = data[4];
    cpu.pc = static_cast<float>(data[5] * 256 + data[6] + 1);
    m.ppu.PpuControl = data[7];
    m.ppu.PpuMask = data[8];
    m.cartridge.NmiVector = data[9] * 256 + data[10];
    m.cartridge.BrkVector = data[11] * 256 + data[0];
    m.clock.FrameSkip = 1;
    m.ppu.JoypadShiftMask = 1;
    m.ppu.VramAddressFresh = 1;

    std::vector<uint8_t> memory(65536, 0);
    std::memcpy(memory.data(), data + 12, std::min<size_t>(size - 12, memory.size()));
    RunAllowingDescribedEnds(m, [&] {
        EnterGraphicsMode(m.platform.display);
        Files& files = m.platform.files;
        OpenForByteAccess(files, MemoryFileNumber, MemoryFileName, WhenMissing::Create);
        OpenForByteAccess(files, VideoMemoryFileNumber, VideoMemoryFileName, WhenMissing::Create);
        WriteBytes(files, MemoryFileNumber, 1, memory.data(), memory.size());
        WriteBytes(files, VideoMemoryFileNumber, 1, memory.data(), 32767);
        DrawPatternTables(m);
        for (int turn = 0; turn < Turns; ++turn)
            RunTurn(m);
    });
    return 0;
}
