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
// Each opcode's handler ends with its own copy of the turn's remaining steps and of the next
// opcode's jump (labels as values), so that the host predicts every jump from the opcode that comes
// before it instead of from one jump shared by all of them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
template <bool WholeTurn> [[gnu::flatten, gnu::noinline]] void Turns(Machine& machine, long turns) {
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
    // The opcode at pc - 1 is read with the plain byte read: the instruction stream never touches
    // a register.
    auto nextOpcode = [&]() {
        cpu.pc = pc;
        cpu.cycles = cycles;
        keyboard.pollsUntilTick = polls;
        int opcode = PeekCpu(machine, WholeAddress(pc - 1));
        loop.CurrentOpcode = opcode;
        return opcode;
    };
    auto finishTurn = [&]() {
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
    };

    // clang-format off
#define VIRLOP_OPCODE_LABEL(opcode) &&opcode_##opcode,
#define VIRLOP_OPCODE_HANDLER(opcode)                                                                  \
    opcode_##opcode:                                                                                  \
        ExecuteOpcode<opcode>(machine, pc, cycles);                                                    \
        finishTurn();                                                                                  \
        if (--turns == 0) goto done;                                                                   \
        goto* handlers[nextOpcode()];

    static const void* const handlers[256] = {VIRLOP_FOR_EACH_OPCODE(VIRLOP_OPCODE_LABEL)};
    if (turns <= 0) return;
    goto* handlers[nextOpcode()];
    VIRLOP_FOR_EACH_OPCODE(VIRLOP_OPCODE_HANDLER)
    // clang-format on

#undef VIRLOP_OPCODE_HANDLER
#undef VIRLOP_OPCODE_LABEL
done:
    cpu.pc = pc;
    cpu.cycles = cycles;
    keyboard.pollsUntilTick = polls;
}
#pragma GCC diagnostic pop

} // namespace

void RunTurns(Machine& machine, long turns) {
    Turns<true>(machine, turns);
}

void RunBareTurns(Machine& machine, long turns) {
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
