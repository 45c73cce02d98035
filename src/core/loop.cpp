#include "core/loop.h"

#include "core/clock.h"
#include "core/keys.h"
#include "core/machine.h"
#include "cpu/dispatch.h"
#include "frontend/debugger.h"

namespace {

// The turns with pc, cycles and the key poll's countdown in locals across them, so that none of
// them goes through memory from one turn to the next. The fields in the machine are still what
// everything outside the instruction sees: they are written at the start of each turn (a failure
// inside the instruction leaves the turn's pc and cycles there), and written back before, and read
// again after, every step that may look at them or change them (a completed scanline with its NMI,
// the debugger panel, a key, the host's tick).
//
// The order of the steps after the instruction is fixed: an NMI taken by the clock and a key that
// moves pc both count for the breakpoint test, and pc + 1 applies to whatever pc they left.
template <bool WholeTurn> [[gnu::always_inline]] inline void Turns(Machine& machine, long turns) {
    CpuRegisters& cpu = machine.cpu;
    LoopState& loop = machine.loop;
    Keyboard& keyboard = machine.platform.keyboard;
    float pc = cpu.pc;
    float cycles = cpu.cycles;
    int polls = keyboard.pollsUntilTick;
    auto outOfLine = [&](auto step) {
        cpu.pc = pc;
        cpu.cycles = cycles;
        keyboard.pollsUntilTick = polls;
        step(machine);
        pc = cpu.pc;
        cycles = cpu.cycles;
        polls = keyboard.pollsUntilTick;
    };
    for (long turn = 0; turn < turns; ++turn) {
        cpu.pc = pc;
        cpu.cycles = cycles;
        keyboard.pollsUntilTick = polls;
        // The opcode at pc - 1 is read with the plain byte read: the instruction stream never
        // touches a register.
        int opcode = PeekCpu(machine, WholeAddress(pc - 1));
        loop.CurrentOpcode = opcode;
        ExecuteInstruction(machine, opcode, pc, cycles);
        if constexpr (WholeTurn) {
            if (cycles > CyclesPerLine) [[unlikely]]
                outOfLine(CompleteScanline);
            if (loop.StepMode == 1) [[unlikely]]
                outOfLine(ShowDebuggerPanel);
            // A poll that finds no key and does not reach the host's tick only counts down.
            if (polls > 1 && keyboard.count == 0 && keyboard.script.empty()) [[likely]]
                --polls;
            else
                outOfLine(DispatchKey);
            if (pc == loop.Breakpoint) [[unlikely]]
                loop.StepMode = 1;
        }
        pc = pc + 1;
    }
    cpu.pc = pc;
    cpu.cycles = cycles;
    keyboard.pollsUntilTick = polls;
}

} // namespace

[[gnu::flatten]] void RunTurns(Machine& machine, long turns) {
    Turns<true>(machine, turns);
}

[[gnu::flatten]] void RunBareTurns(Machine& machine, long turns) {
    Turns<false>(machine, turns);
}

void RunTurn(Machine& machine) {
    RunTurns(machine, 1);
}

void RunBareTurn(Machine& machine) {
    RunBareTurns(machine, 1);
}

void RunInstructionLoop(Machine& machine) {
    for (;;)
        RunTurns(machine, 1L << 30);
}
