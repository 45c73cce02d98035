// The instruction loop: one 6502 instruction per turn, read from MEMORY.VRL and dispatched
// through the opcode table.
#pragma once

#include <cstdint>

struct LoopState {
    float StepMode = 0;   // 1: stop in the debugger panel after every instruction
    float Breakpoint = 0; // a 6502 address compared with pc after every instruction
    int CurrentOpcode = 0;
    const char* InstructionNote = ""; // "NOP" or "Unimplemented :(", shown by the debugger panel

    // For a host that runs the loop in batches and watches its stops (the headless runner's
    // session). A batch of RunTurns ends early, after the turn, once EndBatch is set: by a host hook
    // during the turn, or by the loop when pc reaches an address of StopAddresses before the
    // instruction there runs. StopAddresses is the host's bitmap of the 64 KiB space (address a at
    // bit a & 7 of byte a >> 3, 8 KiB), nullptr for none; a pc that is no whole address of that
    // space is in no set. The host clears EndBatch before a batch.
    const uint8_t* StopAddresses = nullptr;
    bool EndBatch = false;
    // A host that counts the instructions run at each address (a coverage run): 64 Ki counters,
    // address a at a, each incremented as a turn's opcode at a is read (64 bits: a loop of two
    // instructions passes 2^32 in minutes). nullptr for none; counting runs in the bodies that look
    // at StopAddresses, so the turns of a host that counts nothing pay nothing for it.
    uint64_t* TurnCounts = nullptr;
    // What switched step mode on, for the host's look at a debugger stop: the address of the last
    // undecoded opcode run (-1 once the host has taken it), and whether pc met the breakpoint.
    int32_t UndecodedAddress = -1;
    bool BreakpointReached = false;
    // Called at every debugger stop with the platform host's context: with waiting true before
    // the panel is shown and waits for a key, with false once the key has come. A host that
    // answers the stop itself puts its key in the queue and returns true from the first call:
    // then no panel is shown (the host draws it later if anyone is to see it).
    bool (*DebuggerStop)(void* context, bool waiting) = nullptr;
    // For a host whose waits put the stack of the loop aside (the page; its build sets it for every
    // batch): each turn whose finish may wait (step mode, a key waiting, the key poll's tick) is
    // handed back before its FinishTurn, and RunTurns finishes it between two bodies, so that no
    // body reaches a wait of the loop's own. Such a host's vertical-blank hook, still called inside
    // the body, must never wait. The results are those of the turns as ever.
    bool FinishOutsideBatch = false;
};

struct Machine;

// One whole turn, taken the checked way: opcode, dispatch, scanline clock, debugger stop while
// stepping, key poll, breakpoint test, pc + 1. Nothing while LoopState::EndBatch is set.
void RunTurn(Machine& machine);
// The given number of whole turns, with the same results as as many calls of RunTurn, or fewer when
// LoopState::EndBatch is set during one. Gives the number of turns run.
long RunTurns(Machine& machine, long turns);
// The same turn without the clock, panel, key and breakpoint steps (tests and benchmarks).
void RunBareTurn(Machine& machine);
void RunBareTurns(Machine& machine, long turns);
// Repeats the turn until the program ends (by ProgramEnd or the error exit).
[[noreturn]] void RunInstructionLoop(Machine& machine);
