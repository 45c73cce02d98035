// What the benchmarks share: a machine loaded as the program loads it, a busy picture for the
// renderer, and the medians of instructions and frames per second.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/loop.h"
#include "core/machine.h"
#include "memory/byte_access.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs measure() the given number of times and gives the median of what it returns.
template <typename Measure> double MedianOf(int repeats, Measure measure) {
    std::vector<double> values;
    for (int i = 0; i < repeats; ++i)
        values.push_back(measure());
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One row of the benchmark table, printed at once so that a long run shows its progress.
inline void Row(const std::string& what, const std::string& figure, const std::string& target = "") {
    std::printf("| %s | %s | %s |\n", what.c_str(), figure.c_str(), target.c_str());
    std::fflush(stdout);
}

// A program run to its end with its output discarded: the seconds from fork to exit, its exit
// status (128 + n after signal n; -1 when no child could be made) and its peak resident memory.
struct ChildRun {
    double seconds = 0;
    int status = -1;
    long peakKilobytes = 0;
};
inline ChildRun RunQuietChild(const std::vector<std::string>& arguments) {
    Clock::time_point start = Clock::now();
    pid_t child = fork();
    if (child < 0) return {};
    if (child == 0) {
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        dup2(quiet, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    ChildRun run;
    run.seconds = SecondsSince(start);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peakKilobytes = usage.ru_maxrss;
    return run;
}

inline std::string CartPath(const std::string& name) {
    return std::string(VIRLOP_CARTS_DIR) + "/" + name + ".nes";
}
inline std::string RomPath(const std::string& name) {
    return std::string(VIRLOP_SHARED_DIR) + "/roms/" + name;
}

// A fresh directory under the temporary directory that is the current one while it lives.
struct ScratchDirectory {
    std::filesystem::path path;
    explicit ScratchDirectory(const std::string& name) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("virlop-bench-" + name + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::filesystem::filesystem_error("mkdtemp", pattern,
                                                    std::error_code(errno, std::generic_category()));
        path = pattern;
        std::filesystem::current_path(path);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
        std::filesystem::remove_all(path, ignored);
    }
};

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

// Instructions per second of a batch of turns (RunTurns or RunBareTurns), after one untimed batch
// in which the host's predictors and caches settle; the median of several batches.
template <typename Turns>
double InstructionsPerSecond(Machine& machine, Turns turns, long instructions, int repeats) {
    turns(machine, instructions / 2);
    return MedianOf(repeats, [&] {
        Clock::time_point start = Clock::now();
        turns(machine, instructions);
        return static_cast<double>(instructions) / SecondsSince(start);
    });
}

// Every tile in use and 64 sprites on the picture, scrolled, so that RenderFrame does its most work.
inline void MakePictureBusy(Machine& machine) {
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

struct FrameRate {
    double framesPerSecond;
    double nanosecondsPerTurn;
};

// Emulated frames per second of whole turns, run in batches as the instruction loop runs them,
// counted by the host's vertical-blank hook after 60 frames of warm-up.
inline FrameRate MeasureFrames(Machine& machine, long frames) {
    long counted = 0;
    machine.platform.host.context = &counted;
    machine.platform.host.verticalBlank = [](void* context) { ++*static_cast<long*>(context); };
    constexpr long Batch = 256;
    while (counted < 60)
        RunTurns(machine, Batch);
    counted = 0;
    long turns = 0;
    Clock::time_point start = Clock::now();
    while (counted < frames) {
        RunTurns(machine, Batch);
        turns += Batch;
    }
    double seconds = SecondsSince(start);
    machine.platform.host = HostHooks{};
    return {static_cast<double>(counted) / seconds, seconds * 1e9 / static_cast<double>(turns)};
}

} // namespace bench
