// virlop-run: the emulator without a window. It loads a cartridge into memory files of their own,
// runs what the program runs from graphics mode on with the display model and a scripted keyboard,
// and stops after a number of instructions or frames, at an address, when a test cartridge reports
// its result, on q, or through the error exit. Then it compares the screen and memory with what is
// expected and reports. For tests of cartridges, for debugging them, and for measuring the loop.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "checks.h"
#include "outputs.h"
#include "plan.h"
#include "platform/png.h"
#include "session.h"

namespace {

// The plan run to its end through one session of the machine: the memory files closed, the trace
// complete. Gives why the run ended (q and the error exit leave their status in the session).
StopReason RunToEnd(const RunPlan& plan, const PlanInputs& inputs, Session& session, TraceFile& trace) {
    SessionSettings& settings = session.settings;
    settings.font = plan.font;
    settings.directory = plan.directory;
    settings.cartridge = std::filesystem::absolute(plan.cartridge);
    settings.pc = plan.pc;
    settings.p = plan.p;
    settings.sp = plan.sp;
    settings.keys = inputs.keys;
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
    request.turns = plan.instructions;
    request.untilFrame = plan.frames;
    if (trace.file != nullptr)
        request.beforeTurn = [&](Session& running) { trace.Write(TraceLine(*running.machine, inputs)); };
    StopReason why = RunSession(session, request);
    CloseSession(session);
    return why;
}

} // namespace

int main(int argc, char** argv) {
    RunPlan plan = ParsePlan(argc, argv);
    auto started = std::chrono::steady_clock::now();
    PlanInputs inputs = ReadPlanInputs(plan);
    TraceFile trace;
    OpenTrace(plan, trace);

    Session session;
    RunEnd end;
    end.why = RunToEnd(plan, inputs, session, trace);
    int status = session.exitStatus;
    std::string traceFailure = trace.Finish();
    if (!traceFailure.empty()) std::fprintf(stderr, "virlop-run: %s\n", traceFailure.c_str());

    if (int verdict = JudgeResult(plan, session, end.why); verdict != 0) status = verdict;
    const Display& display = session.machine->platform.display;
    end.memory = ReadMemoryFile(plan.directory);
    for (auto [address, length] : inputs.peeks)
        end.peeked.push_back({address, std::vector<uint8_t>(end.memory.begin() + address,
                                                            end.memory.begin() + address + length)});
    end.hash = ScreenHash(display);
    try {
        WritePictures(plan, display);
        if (end.why != StopReason::ErrorExit) end.expectationsFailed = !CheckExpectations(plan, inputs, display, end);
    } catch (const RunFileError& failure) {
        std::fprintf(stderr, "virlop-run: %s\n", failure.line.c_str());
        status = 1;
    }
    if (!traceFailure.empty()) status = 1;
    if (end.expectationsFailed && status == 0) status = 3;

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
    return status;
}
