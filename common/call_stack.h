// The exact call stack of a running machine, kept from the instructions and the interrupt that
// change it: JSR and BRK enter a call, the NMI taken as vertical blank begins enters one, and a call
// has returned once the stack pointer is back at or above where it stood before the call (RTS, RTI,
// or a program that drops the return address). The host runs the instructions that change calls
// one at a time (CallInstructions gives their addresses for a stop set, the NMI's entry with them)
// and the others in batches, and tells the tracker around each single turn and at each stop at the
// NMI's entry.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/opcode_table.h"
#include "session.h"

struct DebugInfo;

// One call: the JSR, interrupt or BRK that entered a routine.
struct TrackedCall {
    bool interrupt = false;
    int site = 0;             // the JSR's address, or the address the interrupt returns to
    int entry = 0;            // where the call went
    int stackLevel = 0;       // sp before the call: once sp is back there (or above) the call has returned
    double cyclesAtEntry = 0; // CyclesSinceStart when it was entered
    int64_t frame = 0;        // the vertical blanks counted when it was entered
};

struct CallStack {
    std::vector<TrackedCall> calls; // outermost first
    int64_t lastNmiFrame = -1;      // the vertical blank whose NMI was last entered
    bool lastTurnCalled = false;    // the last single turn was a JSR (its target is no NMI entry)
};

// What the turn about to run will do to the calls, read before it runs.
struct TurnAhead {
    Mnemonic mnemonic = Mnemonic::Unimplemented;
    int address = 0;
    int sp = 0;
    int target = 0; // a JSR's operand
    int64_t frames = 0;
    double cycles = 0;
};
TurnAhead LookAhead(Session& session);

// Whether the NMI was taken at the end of the single turn that `ahead` described: a vertical blank
// entered in it with NMIs enabled, and pc at the NMI's vector.
bool NmiTakenAfter(const TurnAhead& ahead, Session& session);

// The call of the NMI just taken (pc at its vector): its three bytes lie above sp, the return
// address in the upper two.
TrackedCall NmiCallAt(Session& session);

// After the single turn that `ahead` described: the calls that returned are moved to `returned`
// (innermost first) and a call the turn entered (JSR, BRK, an NMI taken at its end) is pushed.
// Gives whether a call was entered.
bool AfterTurn(CallStack& stack, const TurnAhead& ahead, Session& session,
               std::vector<TrackedCall>& returned);

// At a stop at the NMI vector after a batch: whether the NMI has just been taken there (a vertical
// blank entered since the last NMI, NMIs enabled, the last turn no JSR that went there), and then
// the calls the interrupt's pushes show returned and the NMI's call pushed.
bool NoteNmiEntry(CallStack& stack, Session& session, std::vector<TrackedCall>& returned);

// The addresses of JSR, RTS, RTI and BRK in the code the debug info knows (instructions decoded
// from the start of each code span of the program ROM), each once.
std::vector<int> CallInstructions(const DebugInfo& info, Machine& machine);

// The calls as the stack page shows them, for a host that ran without watching them: the three
// bytes of an interrupt in `interrupts` (known to have been taken) where they still hold its return
// address, and each pair of bytes that is the return address of a JSR (the byte before it a JSR
// opcode). Replaces the calls; what was entered when is not known (cyclesAtEntry and frame 0).
void RebuildFromStackPage(CallStack& stack, Session& session, const std::vector<TrackedCall>& interrupts);
