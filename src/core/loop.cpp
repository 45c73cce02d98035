#include "core/loop.h"

#include "core/clock.h"
#include "core/keys.h"
#include "core/machine.h"
#include "cpu/dispatch.h"
#include "frontend/debugger.h"

// The opcode is read with the plain byte read: the instruction stream never touches a register.
static int ReadOpcode(Machine& machine) {
    int opcode = PeekCpu(machine, WholeAddress(machine.cpu.pc - 1));
    machine.loop.CurrentOpcode = opcode;
    return opcode;
}

// The order of the steps after the instruction is fixed: an NMI taken by the clock and a key that
// moves pc both count for the breakpoint test, and pc + 1 applies to whatever pc they left.
void RunTurn(Machine& machine) {
    ExecuteInstruction(machine, ReadOpcode(machine));
    ClockScanline(machine);
    if (machine.loop.StepMode == 1) [[unlikely]]
        ShowDebuggerPanel(machine);
    DispatchKey(machine);
    if (machine.cpu.pc == machine.loop.Breakpoint) [[unlikely]]
        machine.loop.StepMode = 1;
    machine.cpu.pc = machine.cpu.pc + 1;
}

void RunBareTurn(Machine& machine) {
    ExecuteInstruction(machine, ReadOpcode(machine));
    machine.cpu.pc = machine.cpu.pc + 1;
}

void RunInstructionLoop(Machine& machine) {
    for (;;)
        RunTurn(machine);
}
