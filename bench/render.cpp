// The cost of drawing: microseconds per RenderFrame on a busy picture (8x8 and 8x16 sprites), and
// emulated frames per second of whole turns on a fixture cartridge and spritecans.nes with
// FrameSkip 1 and 2. Headless: the screen is the display model, the keyboard a script with no keys.
//
//   bench_render [fixture cartridge]   (default: the sprites fixture of the build)
#include <cstdio>

#include "bench_support.h"
#include "video/renderer.h"

namespace {

double MicrosecondsPerFrame(Machine& machine) {
    const int calls = 20000;
    for (int i = 0; i < 200; ++i)
        RenderFrame(machine);
    return bench::MedianOf(3, [&] {
        bench::Clock::time_point start = bench::Clock::now();
        for (int i = 0; i < calls; ++i)
            RenderFrame(machine);
        return bench::SecondsSince(start) * 1e6 / calls;
    });
}

void PrintFrames(const std::string& label, const std::string& cartridge, int frameSkip) {
    bench::ScratchDirectory directory("frames");
    auto machine = bench::LoadMachine(cartridge);
    machine->clock.FrameSkip = static_cast<float>(frameSkip);
    bench::FrameRate rate = bench::MeasureFrames(*machine, 3000);
    std::printf("%-16s FrameSkip %d: %8.0f frames/s  (%5.1f ns per turn)\n", label.c_str(), frameSkip,
                rate.framesPerSecond, rate.nanosecondsPerTurn);
    CloseAllFiles(machine->platform.files);
}

} // namespace

int main(int argc, char** argv) {
    std::string fixture = argc > 1 ? argv[1] : bench::CartPath("sprites");
    std::string spritecans = bench::RomPath("spritecans.nes");
    try {
        if (!std::filesystem::exists(fixture)) {
            std::fprintf(stderr, "no cartridge %s (build the carts target)\n", fixture.c_str());
            return 1;
        }
        {
            bench::ScratchDirectory directory("render");
            auto machine = bench::LoadMachine(fixture);
            bench::MakePictureBusy(*machine);
            std::printf("RenderFrame, 64 sprites shown:   %8.2f us per frame\n",
                        MicrosecondsPerFrame(*machine));
            machine->ppu.PpuControl = 0x21; // 8x16 sprites
            std::printf("RenderFrame, 64 tall sprites:    %8.2f us per frame\n",
                        MicrosecondsPerFrame(*machine));
            CloseAllFiles(machine->platform.files);
        }
        for (int frameSkip : {2, 1}) {
            PrintFrames(std::filesystem::path(fixture).stem().string(), fixture, frameSkip);
            if (std::filesystem::exists(spritecans)) PrintFrames("spritecans", spritecans, frameSkip);
        }
        if (!std::filesystem::exists(spritecans))
            std::printf("spritecans.nes not found in %s/roms: skipped\n", VIRLOP_SHARED_DIR);
    } catch (const ServiceFailure& failure) {
        std::fprintf(stderr, "%s\n", FailureLine(failure).c_str());
        return 1;
    }
    return 0;
}
