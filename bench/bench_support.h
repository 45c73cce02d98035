// What the benchmarks share: a machine loaded as the program loads it, a frame counter on the
// vertical-blank hook, and the median of repeated measurements.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/loop.h"
#include "core/machine.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs measure() the given number of times and gives the median of what it returns.
template <typename Measure> double MedianOf(int repeats, Measure measure) {
    std::vector<double> values;
    for (int i = 0; i < repeats; ++i)
        values.push_back(measure());
    return Median(values);
}

// The cartridge loaded into memory files in the current directory, headless, with a key script
// that stays empty: graphics mode, captions, loader, pattern tables, as start-up leaves them.
inline std::unique_ptr<Machine> LoadMachine(const std::string& cartridge, bool positionedIo = false) {
    auto machine = std::make_unique<Machine>();
    InitDisplay(machine->platform.display);
    machine->platform.keyboard.scripted = true;
    machine->platform.files.positionedIoOnly = positionedIo;
    PrepareEmulatorState(*machine);
    machine->startup.CartridgePath = cartridge;
    StartGraphicsAndLoad(*machine);
    return machine;
}

// Counts the vertical blanks a machine enters, through the host's hook.
struct FrameCounter {
    long frames = 0;
    void Attach(Machine& machine) {
        machine.platform.host.context = this;
        machine.platform.host.verticalBlank = [](void* context) { ++static_cast<FrameCounter*>(context)->frames; };
    }
};

// Emulated frames per second: whole turns until the given number of vertical blanks.
inline double FramesPerSecond(Machine& machine, long frames) {
    FrameCounter counter;
    counter.Attach(machine);
    Clock::time_point start = Clock::now();
    while (counter.frames < frames)
        RunTurns(machine, 4096);
    double seconds = SecondsSince(start);
    machine.platform.host = HostHooks{};
    return static_cast<double>(counter.frames) / seconds;
}

// A fresh directory of its own under the temporary directory, removed again at the end.
struct ScratchDirectory {
    std::filesystem::path path;
    explicit ScratchDirectory(const std::string& name)
        : path(std::filesystem::temp_directory_path() / ("virlop-bench-" + name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
        std::filesystem::remove_all(path, ignored);
    }
};

} // namespace bench
