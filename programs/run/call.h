// --call: a routine run as a unit. The runner sets the registers and bytes asked, pushes a return
// address that no code uses, jumps to the routine and stops once it has returned there with the
// stack where it stood; a bound of instructions ends a routine that never returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plan.h"
#include "session.h"
#include "watch.h"

// The default bound of a call's instructions (--instructions sets another).
constexpr int64_t CallInstructionBound = 1000000;
// Where the call returns to: the NMI vector's bytes, which no program runs as code. RTS goes to
// the pushed address plus one.
constexpr int CallReturnAddress = 0xFFFA;

struct CallRun {
    std::string routine; // as given
    int entry = 0;
    int stackLevel = 0; // sp before the return address was pushed
    int64_t startTurns = 0;
    double startCycles = 0;
    bool returned = false;
    int64_t turns = 0;  // the call's instructions
    int64_t cycles = 0; // the cycles it took
    // What the call starts from, read before the machine runs.
    std::string memory; // the --memory file's bytes ("" for none)
    std::vector<std::pair<int, std::vector<uint8_t>>> pokes;
};

// Reads the --memory file and resolves the routine and the --poke addresses, before anything runs.
// A file that cannot be read ends the program (status 1); one of another size, a bad address, a
// poke past $FFFF are usage errors.
void ReadCallInputs(const RunPlan& plan, const PlanInputs& inputs, CallRun& call);

// Puts the machine in the state asked (--memory, --set, --poke, --no-nmi) and enters the routine;
// the watch ends the run at its return.
void EnterRoutine(const RunPlan& plan, Session& session, CallRun& call, RunWatch& watch);
// The call's end: its instructions and cycles.
void FinishRoutine(Session& session, CallRun& call);

// The value of a register or flag of --set and --expect-register.
int RegisterValue(const CpuRegisters& cpu, const std::string& name);
