/*
 * Runs a session with the coverage, profile and routine call that the plan asks for, then judges
 * the outcome. ReadCiInputs sets the switches, RunCi hooks the chosen parts into one shared
 * RunWatch and runs the machine, and FinishCi writes the files and adds JSON fields to the run's
 * end. They must be called in that order on the same CiRun, whose budgets stay in step with
 * plan.expectCycles by index.
 */
#include "ci_run.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "memory/byte_access.h"
#include "platform/hex.h"

namespace fs = std::filesystem;

bool Watching(const CiRun& ci) {
    return ci.coverageOn || ci.profileOn || ci.calling;
}

namespace {

// Both halves of a --call run come through here, so the same watch serves the frames before the
// call and the routine itself.
StopReason RunPart(Session& session, const RunRequest& request, CiRun& ci) {
    return Watching(ci) ? RunWatched(session, request, ci.watch) : RunSession(session, request);
}

} // namespace

void ReadCiInputs(const RunPlan& plan, const PlanInputs& inputs, CiRun& ci) {
    ci.coverageOn = !plan.coverage.empty();
    // With an error code, a current directory that cannot be found gives an empty path instead of
    // an exception.
    std::error_code error;
    ci.coverage.startDirectory = fs::current_path(error);
    // Budgets are judged from the profile's counts, so --expect-cycles turns profiling on even
    // when no profile file is to be written.
    ci.profileOn = !plan.profile.empty() || !plan.expectCycles.empty();
    ci.calling = !plan.call.empty();
    if (ci.calling) ReadCallInputs(plan, inputs, ci.call);
    for (const auto& [routine, most] : plan.expectCycles) {
        int entry = -1; // the NMI handler, known once the cartridge is loaded
        if (routine != "nmi") entry = ResolvePlanAddress("--expect-cycles", routine, inputs.labels.get());
        // One entry is added for each budget in the plan's order; the cycle limit stays in the
        // plan, where FinishCi finds it by the same index.
        ci.budgets.emplace_back(routine, entry);
    }
}

StopReason RunCi(const RunPlan& plan, const PlanInputs& inputs, Session& session, const RunRequest& request,
                 CiRun& ci) {
    // Nothing is hooked up for a session that has already ended, so coverage.info stays null and
    // FinishCi writes no tracefile.
    if (session.Results().end != StopReason::None) return RunSession(session, request);
    if (ci.coverageOn)
        StartCoverage(ci.coverage, *inputs.debugInfo, session, ci.watch, NextInstructionAddress(session));
    if (ci.profileOn) StartProfile(ci.profile, *inputs.debugInfo, session, ci.watch);
    StopReason why;
    if (ci.calling) {
        // FrameLimit stands for "the frames are done", so without --frames the routine is entered
        // at once. If the first part stops for another reason, the routine is not entered and that
        // reason is returned.
        why = StopReason::FrameLimit;
        if (plan.frames) why = RunPart(session, request, ci);
        if (why == StopReason::FrameLimit) {
            // This must come before EnterCall, because it sets the stackLevel passed there.
            EnterRoutine(plan, session, ci.call, ci.watch);
            if (ci.profileOn)
                EnterCall(ci.profile, session, CallReturnAddress, ci.call.entry, ci.call.stackLevel);
            RunRequest call = request;
            // The frame bound belonged to the first part. The copied request drops it and bounds
            // the routine by instructions instead, 1000000 unless --instructions gives a number.
            call.untilFrame.reset();
            call.turns = plan.instructions.value_or(CallInstructionBound);
            why = RunPart(session, call, ci);
            FinishRoutine(session, ci.call);
            // A routine that returned is not counted as bounded, even if the run's reason is the
            // instruction limit.
            ci.callBounded = why == StopReason::InstructionLimit && !ci.call.returned;
        }
    } else {
        why = RunPart(session, request, ci);
    }
    if (ci.coverageOn) StopCoverage(ci.coverage, session);
    if (ci.profileOn) FinishProfile(ci.profile, session);
    return why;
}

bool FinishCi(const RunPlan& plan, const PlanInputs& inputs, Session& session, CiRun& ci, RunEnd& end) {
    bool holds = true;
    if (!session.machine || !Watching(ci)) return true;
    // The tracefile's test name is the cartridge's file name without folder and last extension:
    // "dir/demo.bin" gives "demo".
    if (ci.coverageOn && ci.coverage.info != nullptr)
        WriteCoverage(ci.coverage, plan.coverage, fs::path(plan.cartridge).stem().string());
    if (ci.profileOn && ci.profile.info != nullptr) {
        if (!plan.profile.empty()) {
            WriteFolded(ci.profile, plan.profile);
            std::fputs(ProfileTable(ci.profile, session).c_str(), stderr);
        }
        nlohmann::ordered_json budgets = nlohmann::ordered_json::array();
        int nmi = session.machine->cartridge.NmiVector;
        for (size_t i = 0; i < ci.budgets.size(); ++i) {
            const auto& [routine, given] = ci.budgets[i];
            int64_t most = plan.expectCycles[i].second;
            // The -1 that ReadCiInputs stored for "nmi" is replaced by the loaded cartridge's
            // vector.
            int entry = given < 0 ? nmi : given;
            auto found = ci.profile.byEntry.find(entry);
            const RoutineCalls* calls = found == ci.profile.byEntry.end() ? nullptr : &found->second;
            bool called = calls != nullptr && calls->calls > 0;
            // The worst single call is judged, not the sum, and the limit itself passes: with a
            // limit of 2000, 2000 cycles pass and 2001 fail. A routine that was never called fails
            // too.
            bool ok = called && calls->most <= most;
            nlohmann::ordered_json entryJson = {
                {"routine", routine}, {"most", most}, {"passed", ok}, {"calls", called ? calls->calls : 0}};
            std::string text = "--expect-cycles " + routine + "<=" + std::to_string(most);
            if (!called) {
                std::fprintf(stderr, "virlop-run: %s: %s was never called\n", text.c_str(), routine.c_str());
            } else {
                // The return address pushed by EnterRoutine belongs to no caller in the program,
                // so that site is shown as "--call" and not looked up as a routine.
                std::string caller =
                    ci.calling && calls->mostSite == CallReturnAddress && !calls->mostInterrupt
                        ? "--call"
                        : RoutineName(*ci.profile.info, calls->mostSite);
                entryJson["worst"] = {{"cycles", calls->most},
                                      {"frame", calls->mostFrame},
                                      {"caller", caller},
                                      {"site", calls->mostSite}};
                if (!ok)
                    std::fprintf(stderr,
                                 "virlop-run: %s: the call in frame %lld took %lld cycles (%s %s at $%s)\n",
                                 text.c_str(), static_cast<long long>(calls->mostFrame),
                                 static_cast<long long>(calls->most),
                                 calls->mostInterrupt ? "interrupting" : "called from", caller.c_str(),
                                 HexDigits<int>(calls->mostSite, 4).c_str());
            }
            // Accumulated without leaving the loop, so each budget gets its line and its JSON
            // entry.
            holds = holds && ok;
            budgets.push_back(entryJson);
        }
        if (!ci.budgets.empty()) end.extraFields.emplace_back("cycle_budgets", budgets.dump());
    }
    if (ci.calling) {
        const CpuRegisters& cpu = session.machine->cpu;
        nlohmann::ordered_json call = {
            {"routine", ci.call.routine},
            {"entry", ci.call.entry},
            {"returned", ci.call.returned},
            {"instructions", ci.call.turns},
            {"cycles", ci.call.cycles},
            {"registers", {{"a", cpu.a}, {"x", cpu.x}, {"y", cpu.y}, {"p", cpu.p}, {"sp", cpu.sp}}}};
        if (ci.callBounded) {
            std::fprintf(stderr, "virlop-run: --call %s did not return within %lld instructions\n",
                         ci.call.routine.c_str(), static_cast<long long>(ci.call.turns));
            holds = false;
        }
        nlohmann::ordered_json expectations = nlohmann::ordered_json::array();
        // Registers are compared once the routine has returned; those of a routine stopped midway
        // are not its results.
        if (ci.call.returned) {
            for (const auto& [name, value] : plan.expectRegisters) {
                int now = RegisterValue(cpu, name);
                // Flags are printed as 0 or 1 and registers as two hex digits. "C" is a flag here,
                // while "SP" fails the length test and "A" is not in the list.
                bool flag = name.size() == 1 && std::string("CZIDVN").find(name[0]) != std::string::npos;
                bool ok = now == value;
                if (!ok)
                    std::fprintf(stderr, "virlop-run: --expect-register %s=%s: %s is %s\n", name.c_str(),
                                 flag ? std::to_string(value).c_str() : HexDigits<int>(value, 2).c_str(),
                                 name.c_str(),
                                 flag ? std::to_string(now).c_str() : HexDigits<int>(now, 2).c_str());
                expectations.push_back(
                    {{"register", name}, {"expected", value}, {"found", now}, {"passed", ok}});
                holds = holds && ok;
            }
            // Memory results are listed for the report but leave holds alone; CheckExpectations
            // compares the same bytes and prints the misses.
            for (const MemoryExpectation& expectation : inputs.expectations) {
                std::vector<uint8_t> found(end.memory.begin() + expectation.address,
                                           end.memory.begin() + expectation.address +
                                               static_cast<long>(expectation.bytes.size()));
                expectations.push_back(
                    {{"memory", expectation.text}, {"passed", found == expectation.bytes}});
            }
        } else if (!plan.expectRegisters.empty()) {
            // Covers a routine that stopped for a reason other than its bound: expected registers
            // that could not be compared count as a failure.
            holds = false;
        }
        call["expectations"] = expectations;
        end.extraFields.emplace_back("call", call.dump());
    }
    return holds;
}
