// Emulated instructions per second of the instruction loop on a CPU-bound cartridge: the full turn
// (clock, panel test, key poll, breakpoint test included), the bare turn (opcode, dispatch, pc + 1)
// and the full turn with the memory files on positioned I/O instead of a mapping. Each figure is
// the median of several timed runs.
#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/loop.h"
#include "core/machine.h"

namespace fs = std::filesystem;

namespace {

constexpr int Repeats = 5;

// A machine loaded as the program loads it, its memory files in the current directory.
std::unique_ptr<Machine> LoadMachine(const std::string& cartridge, bool positionedIo) {
    auto machine = std::make_unique<Machine>();
    InitDisplay(machine->platform.display);
    machine->platform.keyboard.scripted = true;
    machine->platform.files.positionedIoOnly = positionedIo;
    PrepareEmulatorState(*machine);
    machine->startup.CartridgePath = cartridge;
    StartGraphicsAndLoad(*machine);
    return machine;
}

// turns runs the given number of turns in one go, as the instruction loop does.
template <typename Turns> double InstructionsPerSecond(Machine& machine, Turns turns, long instructions) {
    std::vector<double> rates;
    turns(machine, instructions / 2); // untimed: the host's predictors and caches settle first
    for (int repeat = 0; repeat < Repeats; ++repeat) {
        auto start = std::chrono::steady_clock::now();
        turns(machine, instructions);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        rates.push_back(static_cast<double>(instructions) / elapsed.count());
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    std::string cartridge = std::string(VIRLOP_CARTS_DIR) + "/cpu_bound.nes";
    long instructions = argc > 1 ? std::stol(argv[1]) : 100'000'000;
    if (!fs::exists(cartridge)) {
        std::fprintf(stderr, "bench_instruction_loop: %s is missing (build the carts target)\n",
                     cartridge.c_str());
        return 1;
    }
    fs::path directory = fs::temp_directory_path() / ("virlop-bench-" + std::to_string(::getpid()));
    fs::create_directories(directory / "mapped");
    fs::create_directories(directory / "positioned");

    double full = 0, bare = 0, positioned = 0;
    try {
        fs::current_path(directory / "mapped");
        auto machine = LoadMachine(cartridge, false);
        full = InstructionsPerSecond(*machine, RunTurns, instructions);
        bare = InstructionsPerSecond(*machine, RunBareTurns, instructions);
        CloseAllFiles(machine->platform.files);

        fs::current_path(directory / "positioned");
        auto slow = LoadMachine(cartridge, true);
        positioned = InstructionsPerSecond(*slow, RunTurns, instructions / 50);
        CloseAllFiles(slow->platform.files);
    } catch (const ServiceFailure& failure) {
        std::fprintf(stderr, "%s\n", FailureLine(failure).c_str());
        return 1;
    }
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(directory);

    std::printf("instruction loop on cpu_bound.nes, median of %d runs\n", Repeats);
    std::printf("  full turn:                  %7.1f million instructions/s\n", full / 1e6);
    std::printf("  bare turn:                  %7.1f million instructions/s\n", bare / 1e6);
    std::printf("  full turn, positioned I/O:  %7.1f million instructions/s\n", positioned / 1e6);
    std::printf("  full / bare:                %7.1f %%\n", 100 * full / bare);
    std::printf("  full / positioned I/O:      %7.1f x\n", full / positioned);
    return 0;
}
