// virlop-run: the emulator without a window. It loads a cartridge into memory files of their own,
// runs what the program runs from graphics mode on with the display model and a scripted keyboard,
// and stops after a number of instructions or frames, at an address, when a test cartridge reports
// its result, on q, on a signal, or through the error exit. Then it compares the screen and memory
// with what is expected and reports. For tests of cartridges, for debugging them, and for
// measuring the loop.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "checks.h"
#include "ci_run.h"
#include "cpu/trace.h"
#include "outputs.h"
#include "plan.h"
#include "platform/png.h"
#include "platform/signals.h"
#include "session.h"
#include "suite.h"

namespace {

// The plan run to its end through one session of the machine: the memory files closed, the trace
// complete. Gives why the run ended (q and the error exit leave their status in the session). The
// key script moves into the session: a long one is held once.
StopReason RunToEnd(const RunPlan& plan, PlanInputs& inputs, Session& session, TraceFile& trace, CiRun& ci) {
    SessionSettings& settings = session.settings;
    settings.font = plan.font;
    settings.directory = plan.directory;
    settings.cartridge = plan.cartridge;
    settings.pc = plan.pc;
    settings.p = plan.p;
    settings.sp = plan.sp;
    settings.keys = std::move(inputs.keys);
    settings.testRom = plan.testRom;
    settings.stopOnUndecoded = plan.failOnUnimplemented;
    settings.say = [](const std::string& line) { std::fprintf(stderr, "virlop-run: %s\n", line.c_str()); };
    try {
        OpenSession(session);
    } catch (const SessionFailure& failure) {
        FileFailure(failure.line);
    }
    if (inputs.until) AddStopAddress(session, *inputs.until);
    RunRequest request;
    request.turns = plan.instructions ? plan.instructions : plan.frameInstructions;
    request.untilFrame = plan.frames;
    if (trace.file != nullptr)
        request.beforeTurn = [&](Session& running) { trace.Write(TraceLine(*running.machine, inputs)); };
    StopReason why = RunCi(plan, inputs, session, request, ci);
    CloseSession(session);
    return why;
}

} // namespace

int main(int argc, char** argv) {
    FailureProgram = "virlop-run";
    // An interrupt, terminate or hang-up ends the run after the turn it comes in, with the report
    // written and one line; nothing is cut off half-written.
    CatchEndSignals();
    // A write past a file-size limit (ulimit -f) then fails with EFBIG, met as a full disk is: the
    // error exit or status 1, the files the run made removed.
    std::signal(SIGXFSZ, SIG_IGN);
    if (IsSuiteCommand(argc, argv)) return RunSuite(argc, argv);

    RunPlan plan = ParsePlan(argc, argv);
    auto started = std::chrono::steady_clock::now();
    PlanInputs inputs = ReadPlanInputs(plan);
    CiRun ci;
    ReadCiInputs(plan, inputs, ci);
    EndIfSignalledBeforeTheRun();
    TraceFile trace;
    OpenTrace(plan, trace);

    Session session;
    RunEnd end;
    end.why = RunToEnd(plan, inputs, session, trace, ci);
    int status = session.exitStatus;
    SayUndecodedCounts(session);
    std::string traceFailure = trace.Finish();
    if (!traceFailure.empty()) std::fprintf(stderr, "virlop-run: %s\n", traceFailure.c_str());

    // The frames asked did not come within the instructions they bring.
    end.clockStood =
        end.why == StopReason::InstructionLimit && plan.frameInstructions.has_value() && !ci.callBounded;
    if (end.clockStood) {
        std::fprintf(stderr, "virlop-run: the clock stood still: %lld of %lld frames came in %lld instructions\n",
                     static_cast<long long>(session.verticalBlanks), static_cast<long long>(*plan.frames),
                     static_cast<long long>(session.turns));
        status = 4;
    }
    bool signalled = end.why == StopReason::Signal;
    if (!signalled)
        if (int verdict = JudgeResult(plan, session, end.why); verdict != 0 && status == 0) status = verdict;
    const Display& display = session.machine->platform.display;
    end.memory = ReadMemoryFile(plan.directory);
    for (const PeekAt& peek : inputs.peeks) {
        auto from = end.memory.begin() + peek.address;
        end.peeked.push_back({peek.address, peek.label, std::vector<uint8_t>(from, from + peek.length)});
    }
    end.hash = PictureHash(display, plan.nesScreen);
    try {
        WritePictures(plan, display);
        if (end.why != StopReason::ErrorExit && !signalled)
            end.expectationsFailed = !CheckExpectations(plan, inputs, display, end);
        if (end.why != StopReason::ErrorExit && !signalled && !FinishCi(plan, inputs, session, ci, end))
            end.expectationsFailed = true;
    } catch (const RunFileError& failure) {
        std::fprintf(stderr, "virlop-run: %s\n", failure.line.c_str());
        status = 1;
    }
    if (!traceFailure.empty()) status = 1;
    if (end.expectationsFailed && status == 0) status = 3;

    // A signal while the end was being written: the run ends by it all the same, and the report
    // says so.
    if (!signalled && (EndSignal != 0 || session.signal != 0)) {
        session.signal = EndSignal != 0 ? static_cast<int>(EndSignal) : session.signal;
        end.why = StopReason::Signal;
        signalled = true;
    }
    if (signalled) {
        status = 128 + session.signal;
        std::fprintf(stderr, "virlop-run: ended by %s at $%s after %lld instructions and %lld frames\n",
                     SignalName(session.signal).c_str(), MachineAddressText(NextInstructionAddress(session)).c_str(),
                     static_cast<long long>(session.turns), static_cast<long long>(session.verticalBlanks));
    }

    PrintResults(plan, session, end);
    status = WriteReport(plan, session, end, status,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    // What went to standard output (the hash, the peeks, a report given as -) must have arrived
    // whole, or a script reading it would take a cut-off result for the run's. A trace there has
    // said so already.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        if (traceFailure.empty())
            std::fprintf(stderr, "virlop-run: standard output: %s\n", errno != 0 ? std::strerror(errno) : "a write failed");
        status = 1;
    }
    if (signalled) return 128 + session.signal;
    if (EndSignal != 0) return 128 + EndSignal;
    return status;
}
