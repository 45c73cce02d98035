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
#include <filesystem>
#include <new>
#include <optional>
#include <utility>

#include "checks.h"
#include "ci_run.h"
#include "cpu/trace.h"
#include "outputs.h"
#include "plan.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/png.h"
#include "platform/signals.h"
#include "session.h"
#include "suite.h"
#include "verdict.h"

namespace {

// The plan run to its end through one session of the machine: the memory files closed, the trace
// complete. Gives why the run ended (q and the error exit leave their status in the session). The
// key script moves into the session: a long one is held once. keyFrames: the last frame of a
// frame-timed key script that bounds the run (see main); ran: whether the machine ran at all.
StopReason RunToEnd(const RunPlan& plan, PlanInputs& inputs, Session& session, TraceFile& trace,
                    std::optional<int64_t> keyFrames, bool& ran, CiRun& ci) {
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
    ran = session.Results().end == StopReason::None;
    if (inputs.until) AddStopAddress(session, *inputs.until);
    RunRequest request;
    request.turns = plan.instructions ? plan.instructions : plan.frameInstructions;
    request.untilFrame = plan.frames;
    if (trace.file != nullptr)
        request.beforeTurn = [&](Session& running) { trace.Write(TraceLine(*running.machine, inputs)); };
    StopReason why;
    if (keyFrames && !Watching(ci)) {
        // The last keys' frame must come within the instructions it brings; then the run goes on.
        RunRequest untilKeys = request;
        untilKeys.untilFrame = *keyFrames;
        untilKeys.turns =
            InstructionsPerFrame * (std::min(*keyFrames, INT64_MAX / InstructionsPerFrame - 1) + 1);
        why = RunSession(session, untilKeys);
        if (why == StopReason::FrameLimit) why = RunSession(session, request);
    } else {
        why = RunCi(plan, inputs, session, request, ci);
    }
    CloseSession(session);
    return why;
}

// The image the loader refused says why on the text screen only: when the report given as -
// holds that screen, its first line goes to standard error too, so that a log shows why.
void SayRefusal(const RunPlan& plan, const Session& session) {
    const SessionResults& results = session.Results();
    const Machine& machine = *session.machine;
    if (plan.report != "-" || results.end != StopReason::ErrorExit || !results.errorLine.empty()) return;
    if (machine.platform.display.mode != DisplayMode::Text || !machine.startup.errorExitArmed) return;
    std::string screen = TextScreenTranscript(machine.platform.display);
    std::string line = screen.substr(0, screen.find('\n'));
    if (!line.empty()) std::fprintf(stderr, "virlop-run: %s\n", line.c_str());
}

} // namespace

int RunTheRunner(int argc, char** argv) {
    FailureProgram = "virlop-run";
    // An interrupt, terminate, hang-up, quit, user signal or broken pipe ends the run after the
    // turn it comes in, with the report written and one line; nothing is cut off half-written.
    CatchEndSignals({SIGQUIT, SIGUSR1, SIGPIPE});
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
    // A key script whose last keys wait for a frame ({frame 60}q), in a run that no limit bounds,
    // is bound as --frames is until that frame: on a clock that stands still it never comes.
    std::optional<int64_t> keyFrames;
    if (!plan.frames && !plan.instructions && !inputs.keys.empty() && inputs.keys.back().frame > 0)
        keyFrames = inputs.keys.back().frame;
    TraceFile trace;
    OpenTrace(plan, trace);

    Session session;
    RunEnd end;
    end.why = RunToEnd(plan, inputs, session, trace, keyFrames, end.ran, ci);
    const SessionResults& results = session.Results();
    RunVerdict verdict;
    verdict.errorExit = end.why == StopReason::ErrorExit;
    int signal = end.why == StopReason::Signal ? results.signal : 0;
    SayUndecodedCounts(session);
    // What is left to write after a signal gets half a second: no FIFO or pipe nobody reads holds
    // the end.
    bool endedBySignal = signal != 0 || EndSignal != 0 || results.signal != 0;
    if (endedBySignal) ArmEndDeadline(EndSignal != 0 ? static_cast<int>(EndSignal) : results.signal);
    std::string traceFailure = trace.Finish(endedBySignal);
    // A run that never began leaves no trace file of its own making.
    if (!end.ran && trace.created) RemoveFile(trace.path);
    if (!traceFailure.empty()) {
        std::fprintf(stderr, "virlop-run: %s\n", traceFailure.c_str());
        verdict.fileFailed = true;
    }

    // The frames asked did not come within the instructions they bring.
    end.clockStood = end.why == StopReason::InstructionLimit &&
                     (plan.frameInstructions.has_value() || keyFrames) && !ci.callBounded;
    verdict.clockStood = end.clockStood;
    if (end.clockStood)
        std::fprintf(stderr,
                     "virlop-run: the clock stood still: %lld of %lld frames came in %lld instructions\n",
                     static_cast<long long>(results.verticalBlanks),
                     static_cast<long long>(plan.frames ? *plan.frames : *keyFrames),
                     static_cast<long long>(results.turns));
    if (signal == 0) verdict.resultFailed = JudgeResult(plan, session, end.why) != 0;
    const Display& display = session.machine->platform.display;
    // A run that did not run has no memory, picture or expectations of its own to show: the
    // memory files may be another program's, live.
    if (end.ran) {
        end.memory = ReadMemoryFile(plan.directory);
        for (const PeekAt& peek : inputs.peeks) {
            auto from = end.memory.begin() + peek.address;
            end.peeked.push_back({peek.address, peek.label, std::vector<uint8_t>(from, from + peek.length)});
        }
        end.hash = PictureHash(display, plan.nesScreen);
        try {
            WritePictures(plan, display);
            if (end.why != StopReason::ErrorExit && signal == 0)
                end.expectationsFailed = !CheckExpectations(plan, inputs, display, end);
            if (end.why != StopReason::ErrorExit && signal == 0 && !FinishCi(plan, inputs, session, ci, end))
                end.expectationsFailed = true;
        } catch (const RunFileError& failure) {
            if (EndSignal == 0) std::fprintf(stderr, "virlop-run: %s\n", failure.line.c_str());
            verdict.fileFailed = true;
        } catch (const ProgramEnd&) {
            // A picture into a FIFO nobody reads, after a signal: left unwritten; the signal's
            // line says how the run ended.
        }
    }
    verdict.expectationsFailed = end.expectationsFailed;

    // A signal while the end was being written: the run ends by it all the same, and the report
    // says so.
    if (signal == 0 && (EndSignal != 0 || results.signal != 0)) {
        signal = EndSignal != 0 ? static_cast<int>(EndSignal) : results.signal;
        end.why = StopReason::Signal;
    }
    end.signal = signal;
    verdict.signal = signal;
    if (signal != 0)
        std::fprintf(stderr, "virlop-run: ended by %s at $%s after %lld instructions and %lld frames\n",
                     SignalName(signal).c_str(), MachineAddressText(NextInstructionAddress(session)).c_str(),
                     static_cast<long long>(results.turns), static_cast<long long>(results.verticalBlanks));

    PrintResults(plan, session, end);
    SayRefusal(plan, session);
    int status = ExitStatusOf(verdict);
    // The report holds the status so far; one that cannot be written gives 1 instead.
    if (WriteReport(plan, session, end, status,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()) !=
        status)
        verdict.fileFailed = true;
    // What went to standard output (the hash, the peeks, a report given as -) must have arrived
    // whole, or a script reading it would take a cut-off result for the run's. A trace there has
    // said so already.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        if (traceFailure.empty() && signal == 0)
            std::fprintf(stderr, "virlop-run: standard output: %s\n",
                         errno != 0 ? std::strerror(errno) : "a write failed");
        verdict.fileFailed = true;
    }
    if (verdict.signal == 0 && EndSignal != 0) verdict.signal = EndSignal;
    return ExitStatusOf(verdict);
}

// Faults no input should cause but the system may: memory that runs out (ulimit -v), a working
// directory removed under the runner. One line and status 1, never an abort.
int main(int argc, char** argv) {
    try {
        return RunTheRunner(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("virlop-run: out of memory\n", stderr);
    } catch (const std::filesystem::filesystem_error& error) {
        std::fprintf(stderr, "virlop-run: %s\n", error.code().message().c_str());
    }
    return 1;
}
