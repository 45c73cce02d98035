// The runs a CI job asks beyond a cartridge's end: coverage (--coverage), the profile and the
// cycle budgets (--profile, --expect-cycles) and a routine run as a unit (--call with --set,
// --poke, --memory, --no-nmi, judged by --expect-register). Without them the run is the session's
// plain one: nothing is counted or watched.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "call.h"
#include "coverage.h"
#include "outputs.h"
#include "plan.h"
#include "profile.h"
#include "session.h"
#include "watch.h"

struct CiRun {
    bool coverageOn = false, profileOn = false, calling = false;
    RunWatch watch;
    Coverage coverage;
    Profile profile;
    CallRun call;
    std::vector<std::pair<std::string, int>> budgets; // --expect-cycles: as given, resolved entry
    bool callBounded = false;                         // the call met its bound of instructions
};

// Whether the run counts, profiles or calls anything (otherwise it is the session's plain one).
bool Watching(const CiRun& ci);

// Resolves what the options name, before anything runs.
void ReadCiInputs(const RunPlan& plan, const PlanInputs& inputs, CiRun& ci);

// The session run as the request asks, with what the plan adds: with --call, first the request's
// frames (when --frames is given), then the routine within its bound of instructions.
StopReason RunCi(const RunPlan& plan, const PlanInputs& inputs, Session& session, const RunRequest& request,
                 CiRun& ci);

// After the run: writes the coverage and the profile (with its table on standard error), judges
// the budgets, the call's return and its registers (one line on standard error for each miss),
// and puts what the report holds into end. Gives whether all hold. Throws RunFileError.
bool FinishCi(const RunPlan& plan, const PlanInputs& inputs, Session& session, CiRun& ci, RunEnd& end);
