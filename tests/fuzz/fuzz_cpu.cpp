// The whole machine on an arbitrary cartridge and key script: the image goes through the loader
// (so the program, its vectors and its character banks reach the memory files as a cartridge puts
// them there), a few registers come from the input, and the turns run long enough to pass
// frames: vertical blank and the register accesses, rendering and the sprites, the DMA, the
// breakpoint and the debugger, the joypad and the dump, with a key from the script at every tick.
// The turns are most of an input's time (instrumented, a turn costs a microsecond and more), so an
// input gets two frames' worth: enough to reach vertical blank and a drawn frame, and fast enough
// for a minute of fuzzing to try a few thousand inputs.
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

constexpr long Turns = 20'000;          // two frames of ordinary code
constexpr long TurnsBetweenChecks = 4096;
constexpr double SecondsPerInput = 0.5; // a slow input gives up its remaining turns
constexpr size_t HeaderBytes = 7;

struct Host {
    Machine* machine = nullptr;
    std::deque<KeyCode> keys;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    int idles = 0;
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
            for (long turn = 0; turn < TurnsBetweenChecks; ++turn)
                RunTurn(m);
            EndWhenTimeIsUp(host);
        }
    });
    return 0;
}
