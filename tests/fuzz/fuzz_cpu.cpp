// The whole machine on an arbitrary cartridge and key script: the image goes through the loader
// (so the program, its vectors and its character banks reach the memory files as a cartridge puts
// them there), a few registers come from the input, and the turns run long enough to pass many
// frames: vertical blank and the register accesses, rendering and the sprites, the DMA, the
// breakpoint and the debugger, the joypad and the dump, with a key from the script at every tick.
// The turns are most of an input's time: they run in batches (RunTurns, as the program's own loop
// does), since a turn run alone pays for loading and giving back the loop's held state each time.
//
// Input: a, x, y, p, PpuControl, PpuMask, the number of keys k (0..31), k keys (a byte below 128 is
// that character, one above is the extended key of its low seven bits), then the cartridge image.
#include <chrono>
#include <deque>
#include <vector>

#include "core/loop.h"
#include "core/startup.h"
#include "fuzz_support.h"

namespace {

constexpr long Turns = 100'000; // a dozen frames of ordinary code
constexpr long TurnsBetweenChecks = 4096;
constexpr double SecondsPerInput = 0.5; // a slow input gives up its remaining turns
// Single-stepping shows the debugger panel and waits for a key at every turn, a hundred times the
// cost of a turn: a run that has waited this often has seen the panel enough and ends.
constexpr int MostKeyWaits = 200;
constexpr size_t HeaderBytes = 7;

struct Host {
    Machine* machine = nullptr;
    std::deque<KeyCode> keys;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    int idles = 0;
    int waits = 0;
};

// An input that has had its time ends as a closed window ends the program, wherever it is waiting.
void EndWhenTimeIsUp(const Host& host) {
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - host.start;
    if (spent.count() > SecondsPerInput) throw ProgramEnd{0};
}

// A key of the script at every tick.
void PushScriptKey(void* context) {
    auto& host = *static_cast<Host*>(context);
    EndWhenTimeIsUp(host);
    if (host.keys.empty()) return;
    PushKey(host.machine->platform.keyboard, host.keys.front());
    host.keys.pop_front();
}

// A stop in the debugger waits for a key: the script's next one, or then mostly one that no
// command uses, and now and then Enter, which ends the breakpoint's entry.
void PressAKey(void* context) {
    auto& host = *static_cast<Host*>(context);
    if (++host.waits > MostKeyWaits) throw ProgramEnd{0};
    size_t before = host.keys.size();
    PushScriptKey(context);
    if (host.keys.size() == before)
        PushKey(host.machine->platform.keyboard, ++host.idles % 8 == 0 ? KeyEnter : 'w');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < HeaderBytes) return 0;
    size_t keyCount = data[6] % 32;
    if (size < HeaderBytes + keyCount) return 0;
    auto machine = FuzzMachine();
    Machine& m = *machine;
    Host host{&m, {}};
    for (size_t i = 0; i < keyCount; ++i) {
        uint8_t key = data[HeaderBytes + i];
        host.keys.push_back(key < 0x80 ? KeyCode{key} : ExtendedKey(static_cast<char>(key & 0x7F)));
    }
    m.platform.keyboard.scripted = false;
    m.platform.host.context = &host;
    m.platform.host.tick = PushScriptKey;
    m.platform.host.idle = PressAKey;
    size_t imageStart = HeaderBytes + keyCount;
    WriteBytesTo("fuzz.nes", data + imageStart, size - imageStart);

    RunAllowingDescribedEnds(m, [&] {
        PrepareEmulatorState(m);
        m.clock.FrameSkip = 1;
        m.startup.CartridgePath = "fuzz.nes";
        StartGraphicsAndLoad(m);
        m.cpu.a = data[0];
        m.cpu.x = data[1];
        m.cpu.y = data[2];
        m.cpu.p = data[3];
        m.ppu.PpuControl = data[4];
        m.ppu.PpuMask = data[5];
        for (long done = 0; done < Turns; done += TurnsBetweenChecks) {
            RunTurns(m, TurnsBetweenChecks);
            EndWhenTimeIsUp(host);
        }
    });
    return 0;
}
