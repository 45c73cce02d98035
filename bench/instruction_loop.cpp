// Emulated instructions per second of the instruction loop on a CPU-bound cartridge: the full turn
// (clock, panel test, key poll, breakpoint test included), the bare turn (opcode, dispatch, pc + 1)
// and the full turn with the memory files on positioned I/O instead of a mapping. Each figure is
// the median of several timed batches.
//
//   bench_instruction_loop [instructions per batch]
#include <cstdio>

#include "bench_support.h"

int main(int argc, char** argv) {
    constexpr int Repeats = 5;
    std::string cartridge = bench::CartPath("cpu_bound");
    long instructions = argc > 1 ? std::stol(argv[1]) : 100'000'000;
    if (!std::filesystem::exists(cartridge)) {
        std::fprintf(stderr, "bench_instruction_loop: %s is missing (build the carts target)\n",
                     cartridge.c_str());
        return 1;
    }
    double full = 0, bare = 0, positioned = 0;
    try {
        {
            bench::ScratchDirectory directory("loop");
            auto machine = bench::LoadMachine(cartridge);
            full = bench::InstructionsPerSecond(*machine, RunTurns, instructions, Repeats);
            bare = bench::InstructionsPerSecond(*machine, RunBareTurns, instructions, Repeats);
            CloseAllFiles(machine->platform.files);
        }
        bench::ScratchDirectory directory("loop-positioned");
        auto slow = bench::LoadMachine(cartridge, true);
        positioned = bench::InstructionsPerSecond(*slow, RunTurns, instructions / 50, Repeats);
        CloseAllFiles(slow->platform.files);
    } catch (const ServiceFailure& failure) {
        std::fprintf(stderr, "%s\n", FailureLine(failure).c_str());
        return 1;
    }
    std::printf("instruction loop on cpu_bound.nes, median of %d runs\n", Repeats);
    std::printf("  full turn:                  %7.1f million instructions/s\n", full / 1e6);
    std::printf("  bare turn:                  %7.1f million instructions/s\n", bare / 1e6);
    std::printf("  full turn, positioned I/O:  %7.1f million instructions/s\n", positioned / 1e6);
    std::printf("  full / bare:                %7.1f %%\n", 100 * full / bare);
    std::printf("  full / positioned I/O:      %7.1f x\n", full / positioned);
    return 0;
}
