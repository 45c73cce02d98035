#include "core/loop.h"

#include "core/clock.h"
#include "core/keys.h"
#include "core/machine.h"
#include "cpu/dispatch.h"
#include "frontend/debugger.h"

// Steps 1 and 2 of a turn, with pc in a local: the opcode at pc - 1, read with the plain byte read
// (the instruction stream never touches a register), then the instruction, which leaves pc at the
// next instruction's address. A failure inside the instruction ends the program, so pc is only
// written back once the instruction is done.
[[gnu::always_inline]] inline void RunInstruction(Machine& machine) {
    float pc = machine.cpu.pc;
    int opcode = PeekCpu(machine, WholeAddress(pc - 1));
    machine.loop.CurrentOpcode = opcode;
    ExecuteInstruction(machine, opcode, pc);
    machine.cpu.pc = pc;
}

// The order of the steps after the instruction is fixed: an NMI taken by the clock and a key that
// moves pc both count for the breakpoint test, and pc + 1 applies to whatever pc they left.
[[gnu::flatten]] void RunTurn(Machine& machine) {
    RunInstruction(machine);
    ClockScanline(machine);
    if (machine.loop.StepMode == 1) [[unlikely]]
        ShowDebuggerPanel(machine);
    DispatchKey(machine);
    if (machine.cpu.pc == machine.loop.Breakpoint) [[unlikely]]
        machine.loop.StepMode = 1;
    machine.cpu.pc = machine.cpu.pc + 1;
}

[[gnu::flatten]] void RunBareTurn(Machine& machine) {
    RunInstruction(machine);
    machine.cpu.pc = machine.cpu.pc + 1;
}

void RunInstructionLoop(Machine& machine) {
    for (;;)
        RunTurn(machine);
}
