/*
 * Charges the emulated machine's cycles to routines as a session runs, then renders them as folded
 * stacks and a text table. Hooks on the watch give the cycles since the last flush to the call
 * stack as it stands, so whether a flush comes before or after a stack change decides who pays for
 * them. Calls that have returned are then booked per routine with their inclusive cost.
 * StartProfile must come first, as it sets the debug info, root name and starting clock;
 * FinishProfile charges the remainder before the results are written.
 */
#include "profile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "memory/byte_access.h"
#include "platform/hex.h"
#include "run_files.h"

namespace {

// Rounds the running total rather than the differences, so rounding errors do not add up over many
// flushes.
int64_t CyclesNow(Session& session) {
    return std::llround(CyclesSinceStart(session));
}

const std::string& NameOf(Profile& profile, int entry) {
    auto found = profile.names.find(entry);
    if (found == profile.names.end())
        found = profile.names.emplace(entry, RoutineName(*profile.info, entry)).first;
    return found->second;
}

// Root first, innermost call last: root "reset" with calls Main and Draw gives "reset;Main;Draw".
std::string StackKey(Profile& profile) {
    std::string key = profile.root;
    for (const TrackedCall& call : profile.stack.calls)
        key.append(1, ';').append(NameOf(profile, call.entry));
    return key;
}

// The cycles since the last change go to the stack as it stands.
void Flush(Profile& profile, Session& session) {
    int64_t now = CyclesNow(session);
    int64_t cycles = now - profile.flushed;
    profile.flushed = now;
    if (cycles == 0) return;
    profile.folded[StackKey(profile)] += cycles;
    // With no tracked call, the cycles go to the root in the folded stacks but to no routine's
    // row.
    int top = profile.stack.calls.empty() ? -1 : profile.stack.calls.back().entry;
    if (top >= 0) profile.byEntry[top].exclusive += cycles;
}

// The caller must flush first, because profile.flushed serves as the end time: a call entered at
// cycle 1000 and flushed at 1250 books 250.
void NoteReturned(Profile& profile, Session& session) {
    int nmi = session.machine->cartridge.NmiVector;
    for (const TrackedCall& call : profile.returned) {
        int64_t cycles = profile.flushed - std::llround(call.cyclesAtEntry);
        RoutineCalls& calls = profile.byEntry[call.entry];
        ++calls.calls;
        calls.inclusive += cycles;
        if (cycles > calls.most) {
            calls.most = cycles;
            calls.mostFrame = call.frame;
            calls.mostSite = call.site;
            calls.mostInterrupt = call.interrupt;
        }
        // Added up, so handler calls entered in the same frame count together.
        if (call.interrupt && call.entry == nmi) profile.nmiOfFrame[call.frame] += cycles;
    }
    // Left in place, these calls would be booked again, and the JSR hook's test for an empty list
    // would fail.
    profile.returned.clear();
}

} // namespace

std::string RoutineName(const DebugInfo& info, int address) {
    std::string name = RoutineOfAddress(info, address);
    if (name.empty()) name.append(1, '$').append(HexDigits(address & 0xFFFF, 4));
    return name;
}

// The hooks hold the profile by reference and the profile points to info, so both must outlive the
// run.
void StartProfile(Profile& profile, const DebugInfo& info, Session& session, RunWatch& watch) {
    Machine& machine = *session.machine;
    profile.info = &info;
    // Low byte first: 0x00 and 0xC0 make 0xC000.
    int reset = PeekCpu(machine, 0xFFFC) | PeekCpu(machine, 0xFFFD) << 8;
    profile.root = RoutineOfAddress(info, reset);
    if (profile.root.empty()) profile.root = "reset";
    profile.flushed = CyclesNow(session);
    for (int a : CallInstructions(info, machine))
        watch.watched[static_cast<size_t>(a)] = 1;
    watch.watched[static_cast<size_t>(machine.cartridge.NmiVector & 0xFFFF)] = 1;
    // At the NMI's entry (a stop there), before its first instruction is told.
    watch.before.push_back([&profile](Session& running, const TurnAhead&) {
        // Flushed before the handler can join the stack, so these cycles stay with the interrupted
        // code.
        Flush(profile, running);
        if (NoteNmiEntry(profile.stack, running, profile.returned)) NoteReturned(profile, running);
    });
    watch.after.push_back([&profile](Session& running, const TurnAhead& ahead) {
        // A JSR's cycles are the callee's, as are an RTS's and an RTI's.
        if (ahead.mnemonic == Mnemonic::JSR) {
            size_t depth = profile.stack.calls.size();
            AfterTurn(profile.stack, ahead, running, profile.returned);
            // An NMI taken as the JSR ended: the JSR's cycles and the interrupt's are still the
            // callee's, before the handler's first instruction.
            if (profile.stack.calls.size() == depth + 2 && profile.returned.empty()) {
                // At depth 3 the JSR makes 4 and the interrupt 5; the handler is lifted off so
                // that the flush charges the callee, then put back.
                TrackedCall nmi = profile.stack.calls.back();
                profile.stack.calls.pop_back();
                Flush(profile, running);
                profile.stack.calls.push_back(nmi);
            } else {
                Flush(profile, running);
            }
        } else {
            Flush(profile, running);
            AfterTurn(profile.stack, ahead, running, profile.returned);
        }
        NoteReturned(profile, running);
    });
}

// Flushes before the push, so earlier cycles stay with the old stack.
void EnterCall(Profile& profile, Session& session, int site, int entry, int stackLevel) {
    Flush(profile, session);
    profile.stack.calls.push_back(
        {false, site, entry, stackLevel, CyclesSinceStart(session), session.Results().verticalBlanks});
}

// Calls still open here keep their exclusive cycles but add nothing to the call count or inclusive
// total.
void FinishProfile(Profile& profile, Session& session) {
    if (session.machine) Flush(profile, session);
}

void WriteFolded(const Profile& profile, const std::string& path) {
    std::string text;
    for (const auto& [stack, cycles] : profile.folded)
        text += stack + " " + std::to_string(cycles) + "\n";
    WriteWholeFile(path, text);
}

std::string ProfileTable(const Profile& profile, Session& session) {
    struct Row {
        std::string name;
        const RoutineCalls* calls;
        bool nmi;
    };
    int nmi = session.machine->cartridge.NmiVector;
    std::vector<Row> rows;
    // Rows point into byEntry, which must not change while they are in use.
    for (const auto& [entry, calls] : profile.byEntry)
        rows.push_back({RoutineName(*profile.info, entry), &calls, entry == nmi});
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.calls->inclusive != b.calls->inclusive ? a.calls->inclusive > b.calls->inclusive
                                                        : a.calls->exclusive > b.calls->exclusive;
    });
    constexpr size_t Shown = 20;
    char line[256];
    std::snprintf(line, sizeof line, "%-24s %10s %14s %14s %10s %10s\n", "routine", "calls", "inclusive",
                  "exclusive", "most/call", "most/frame");
    std::string text = line;
    for (size_t i = 0; i < rows.size() && i < Shown; ++i) {
        const Row& row = rows[i];
        std::string frame = "";
        if (row.nmi && !profile.nmiOfFrame.empty()) {
            int64_t most = 0;
            // The costliest frame, not the costliest single call.
            for (const auto& [f, cycles] : profile.nmiOfFrame)
                most = std::max(most, cycles);
            frame = std::to_string(most);
        }
        // Names are cut to 24 characters to keep the columns aligned.
        std::snprintf(line, sizeof line, "%-24s %10lld %14lld %14lld %10lld %10s\n",
                      row.name.substr(0, 24).c_str(), static_cast<long long>(row.calls->calls),
                      static_cast<long long>(row.calls->inclusive),
                      static_cast<long long>(row.calls->exclusive),
                      static_cast<long long>(std::max<int64_t>(row.calls->most, 0)), frame.c_str());
        text += line;
    }
    if (rows.size() > Shown) {
        std::snprintf(line, sizeof line, "(%zu more routines in the folded stacks)\n", rows.size() - Shown);
        text += line;
    }
    return text;
}
