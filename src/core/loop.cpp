#include "core/loop.h"

#include "core/clock.h"
#include "core/keys.h"
#include "core/machine.h"
#include "cpu/dispatch.h"
#include "frontend/debugger.h"

namespace {

// The turns with pc in a local across them, so that the pc of one turn does not go through memory
// to reach the next. CpuRegisters::pc is still what everything outside the instruction sees: it is
// written at the start of each turn (a failure inside the instruction leaves the pc of its opcode
// there), and written back before, and read again after, every step that may look at it or move it
// (a completed scanline with its NMI, the debugger panel, a key, the host's tick).
//
// The order of the steps after the instruction is fixed: an NMI taken by the clock and a key that
// moves pc both count for the breakpoint test, and pc + 1 applies to whatever pc they left.
template <bool WholeTurn> [[gnu::always_inline]] inline void Turns(Machine& machine, long turns) {
    CpuRegisters& cpu = machine.cpu;
    LoopState& loop = machine.loop;
    Keyboard& keyboard = machine.platform.keyboard;
    float pc = cpu.pc;
    for (long turn = 0; turn < turns; ++turn) {
        cpu.pc = pc;
        // The opcode at pc - 1 is read with the plain byte read: the instruction stream never
        // touches a register.
        int opcode = PeekCpu(machine, WholeAddress(pc - 1));
        loop.CurrentOpcode = opcode;
        ExecuteInstruction(machine, opcode, pc);
        if constexpr (WholeTurn) {
            if (cpu.cycles > CyclesPerLine) [[unlikely]] {
                cpu.pc = pc;
                CompleteScanline(machine);
                pc = cpu.pc;
            }
            if (loop.StepMode == 1) [[unlikely]] {
                cpu.pc = pc;
                ShowDebuggerPanel(machine);
                pc = cpu.pc;
            }
            if (!KeyPollIsIdle(keyboard)) [[unlikely]] {
                cpu.pc = pc;
                DispatchKey(machine);
                pc = cpu.pc;
            } else {
                SkipIdleKeyPoll(keyboard);
            }
            if (pc == loop.Breakpoint) [[unlikely]]
                loop.StepMode = 1;
        }
        pc = pc + 1;
    }
    cpu.pc = pc;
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
