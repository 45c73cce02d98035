// The profile by routine: the call stack kept exactly (call_stack.h), the cycles the machine counts
// between its changes given to the stack of the moment (folded stacks, "Reset;Nmi;ReadJoypad 123"),
// each routine's calls, cycles inclusive and exclusive, its costliest call, and for the NMI handler
// its costliest frame. The budgets of --expect-cycles are judged on the same calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "call_stack.h"
#include "debug_info.h"
#include "session.h"
#include "watch.h"

struct RoutineCalls {
    int64_t calls = 0;
    int64_t inclusive = 0, exclusive = 0;
    int64_t most = -1;     // the cycles of the costliest call, -1 before one has returned
    int64_t mostFrame = 0; // the vertical blanks counted when that call was entered
    int mostSite = 0;      // its JSR, or the address the interrupt returned to
    bool mostInterrupt = false;
};

struct Profile {
    const DebugInfo* info = nullptr;
    CallStack stack;
    std::string root;                      // the name of the code outside every call (the reset routine's)
    int64_t flushed = 0;                   // the cycles given out so far
    std::map<std::string, int64_t> folded; // the stack, outermost first, joined by ';' to its cycles
    std::map<int, RoutineCalls> byEntry;   // by the address a call went to
    std::map<int64_t, int64_t> nmiOfFrame; // the NMI handler's cycles in each frame
    std::vector<TrackedCall> returned;     // scratch
    std::map<int, std::string> names;      // the routine names of the entries met, looked up once
};

// Starts keeping the stack of the loaded cartridge: its call instructions and the NMI's entry
// are watched.
void StartProfile(Profile& profile, const DebugInfo& info, Session& session, RunWatch& watch);
// A call entered by the runner itself (--call): pushed as a JSR from site would be.
void EnterCall(Profile& profile, Session& session, int site, int entry, int stackLevel);
// Gives the cycles run since the last change to the stack as it stands at the end.
void FinishProfile(Profile& profile, Session& session);

// The name of the routine at an address: its scope or label from the debug info, else $HHHH.
std::string RoutineName(const DebugInfo& info, int address);

// The folded stacks, one line each. Throws RunFileError.
void WriteFolded(const Profile& profile, const std::string& path);
// The table for standard error: routine, calls, cycles inclusive and exclusive, the most of one
// call, and for the NMI handler the most of one frame.
std::string ProfileTable(const Profile& profile, Session& session);
