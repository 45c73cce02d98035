// The instruction loop: one 6502 instruction per turn, read from MEMORY.VRL and dispatched
// through the opcode table.
#pragma once

struct LoopState {
    float StepMode = 0;    // 1: stop in the debugger panel after every instruction
    float Breakpoint = 0;  // a 6502 address compared with pc after every instruction
    int CurrentOpcode = 0;
    const char* InstructionNote = "";  // "NOP" or "Unimplemented :(", shown by the debugger panel
};

struct Machine;

// One whole turn: opcode, dispatch, scanline clock, debugger stop while stepping, key poll,
// breakpoint test, pc + 1.
void RunTurn(Machine& machine);
// The given number of whole turns, with the same results as as many calls of RunTurn.
void RunTurns(Machine& machine, long turns);
// The same turn without the clock, panel, key and breakpoint steps (tests and benchmarks).
void RunBareTurn(Machine& machine);
void RunBareTurns(Machine& machine, long turns);
// Repeats the turn until the program ends (by ProgramEnd or the error exit).
[[noreturn]] void RunInstructionLoop(Machine& machine);
