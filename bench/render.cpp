// The cost of drawing: microseconds per RenderFrame on a busy picture, and emulated frames per
// second of whole turns (clock, key poll and all) on cartridges with FrameSkip 1 and 2. Headless:
// the screen is the display model, the keyboard a script with no keys.
//
//   bench_render [fixture cartridge]   (default: the sprites fixture of the build)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/loop.h"
#include "core/machine.h"
#include "core/startup.h"
#include "memory/byte_access.h"
#include "video/renderer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct FrameCounter {
    long frames = 0;
};

// A machine with the cartridge loaded as start-up loads it, in a directory of its own.
static std::unique_ptr<Machine> LoadMachine(const std::string& cartridge, const fs::path& directory) {
    fs::create_directories(directory);
    fs::current_path(directory);
    auto machine = std::make_unique<Machine>();
    InitDisplay(machine->platform.display);
    machine->platform.keyboard.scripted = true;
    PrepareEmulatorState(*machine);
    machine->startup.CartridgePath = cartridge;
    StartGraphicsAndLoad(*machine);
    return machine;
}

// Every sprite on the picture and every tile in use, so that RenderFrame does its most work.
static void MakePictureBusy(Machine& machine) {
    for (int k = 0; k < 4; ++k) {
        for (int i = 0; i < 960; ++i)
            PokeVideo(machine, 0x2000 + 1024 * k + i, static_cast<uint8_t>(i * 7 + k));
        for (int i = 0; i < 64; ++i)
            PokeVideo(machine, 0x23C0 + 1024 * k + i, static_cast<uint8_t>(i * 37));
    }
    for (int n = 0; n < 64; ++n) {
        uint8_t* sprite = machine.memory.SpriteTable + 4 * n;
        sprite[0] = static_cast<uint8_t>((n * 29) % 232);
        sprite[1] = static_cast<uint8_t>(n * 3);
        sprite[2] = static_cast<uint8_t>(n * 0x45);
        sprite[3] = static_cast<uint8_t>((n * 53) % 248);
    }
    machine.ppu.ScrollX = 93;
    machine.ppu.ScrollY = 45;
    machine.ppu.PpuControl = 1;
}

static void BenchRenderFrame(Machine& machine) {
    MakePictureBusy(machine);
    for (int i = 0; i < 200; ++i)
        RenderFrame(machine);
    const int calls = 20000;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; ++i)
        RenderFrame(machine);
    double seconds = SecondsSince(start);
    std::printf("RenderFrame, 64 sprites shown:   %8.2f us per frame\n", seconds * 1e6 / calls);
    machine.ppu.PpuControl = 0x21; // 8x16 sprites
    start = Clock::now();
    for (int i = 0; i < calls; ++i)
        RenderFrame(machine);
    seconds = SecondsSince(start);
    std::printf("RenderFrame, 64 tall sprites:    %8.2f us per frame\n", seconds * 1e6 / calls);
}

static void BenchFrames(const std::string& label, const std::string& cartridge, const fs::path& directory,
                        int frameSkip) {
    std::unique_ptr<Machine> machine = LoadMachine(cartridge, directory);
    machine->clock.FrameSkip = static_cast<float>(frameSkip);
    FrameCounter counter;
    machine->platform.host.context = &counter;
    machine->platform.host.verticalBlank = [](void* context) {
        ++static_cast<FrameCounter*>(context)->frames;
    };
    // Turns in batches, as the instruction loop runs them; a frame is far more than one batch.
    constexpr long Batch = 256;
    while (counter.frames < 60)
        RunTurns(*machine, Batch);
    counter.frames = 0;
    long turns = 0;
    Clock::time_point start = Clock::now();
    while (counter.frames < 3000) {
        RunTurns(*machine, Batch);
        turns += Batch;
    }
    double seconds = SecondsSince(start);
    std::printf("%-16s FrameSkip %d: %8.0f frames/s  (%5.1f ns per turn)\n", label.c_str(), frameSkip,
                counter.frames / seconds, seconds * 1e9 / static_cast<double>(turns));
    CloseAllFiles(machine->platform.files);
}

int main(int argc, char** argv) {
    std::string fixture = argc > 1 ? argv[1] : std::string(VIRLOP_CARTS_DIR) + "/sprites.nes";
    fs::path work = fs::temp_directory_path() / ("virlop-bench-render-" + std::to_string(::getpid()));
    fs::path previous = fs::current_path();
    try {
        if (!fs::exists(fixture)) {
            std::fprintf(stderr, "no cartridge %s (build the carts target)\n", fixture.c_str());
            return 1;
        }
        {
            std::unique_ptr<Machine> machine = LoadMachine(fixture, work / "render");
            BenchRenderFrame(*machine);
            CloseAllFiles(machine->platform.files);
        }
        std::string spritecans = std::string(VIRLOP_SHARED_DIR) + "/roms/spritecans.nes";
        for (int frameSkip : {2, 1}) {
            BenchFrames(fs::path(fixture).stem().string(), fixture, work / "fixture", frameSkip);
            if (fs::exists(spritecans)) BenchFrames("spritecans", spritecans, work / "spritecans", frameSkip);
        }
        if (!fs::exists(spritecans))
            std::printf("spritecans.nes not found in %s/roms: skipped\n", VIRLOP_SHARED_DIR);
    } catch (const ServiceFailure& failure) {
        std::fprintf(stderr, "%s\n", FailureLine(failure).c_str());
        return 1;
    }
    fs::current_path(previous);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
