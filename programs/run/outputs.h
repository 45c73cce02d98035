// What the runner writes about a run's end: the trace while it runs, then the pictures, the hash
// and the peeked bytes on standard output, the text screen of the error exit, and the JSON report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "plan.h"
#include "platform/display.h"
#include "run_files.h"
#include "session.h"

// The trace's stream. The first failed write (a full disk) is kept for the end of the run, when
// a trace that this run created and could not write whole is removed again.
struct TraceFile {
    std::FILE* file = nullptr;
    bool owned = false;
    bool created = false;
    std::string path;
    int error = 0;

    void Write(const std::string& text);
    // Flushes and closes it; the line for standard error when it could not be written whole. After
    // a signal (signalled) a trace into a pipe or device gets its last lines out if the reader
    // takes them before the end's deadline (ArmEndDeadline); otherwise what is still buffered is
    // dropped: a reader that stopped reading cannot hold the end, nor does a write it cut off
    // count as a failure.
    std::string Finish(bool signalled = false);
    ~TraceFile();
};

// Opens --trace (standard output for -); a file that cannot be made ends the program (status 1).
// A trace this opening made is removed again when the run fails at its start.
void OpenTrace(const RunPlan& plan, TraceFile& trace);
// The trace line of the instruction about to run, with its label line before it.
std::string TraceLine(Machine& machine, const PlanInputs& inputs);

// The end of a run as the outputs and the checks see it.
struct RunEnd {
    StopReason why = StopReason::None;
    int signal = 0; // the signal that ended the run (why is then Signal)
    // The machine ran: false when the session ended at its start (a directory in use, a cartridge
    // that cannot be loaded, a signal before it began). Nothing of a run is then written or
    // printed (no hash, peek or picture), and the report says how it ended and no more.
    bool ran = true;
    std::string memory; // the 64 KiB of MEMORY.VRL as the run left them
    uint64_t hash = 0;  // the screen's
    struct Peeked {
        int address;
        std::string label;
        std::vector<uint8_t> bytes;
    };
    std::vector<Peeked> peeked;
    bool expectationsFailed = false;
    // The frames asked did not come within the bound they bring: the report's end is
    // "clock-stopped" (the stop itself is the instruction limit).
    bool clockStood = false;
    // More of the report (ci_run.h): field name and its JSON text, in order.
    std::vector<std::pair<std::string, std::string>> extraFields;
};

// The bytes of the CPU address space as the run left them, read back from MEMORY.VRL in the
// directory (the session has closed its files).
std::string ReadMemoryFile(const std::string& directory);

std::string Hex2(int value);
std::string Hex4(int value);
std::string HexBytes(const std::vector<uint8_t>& bytes, const char* between);

// --screenshot. Throws RunFileError.
void WritePictures(const RunPlan& plan, const Display& display);
// What goes to standard output at the end: the hash, the peeks, the text screen of the error exit.
void PrintResults(const RunPlan& plan, const Session& session, const RunEnd& end);
// How often each undecoded opcode met more than once was met, and at how many addresses: one line
// each on standard error.
void SayUndecodedCounts(const Session& session);

// The report lists the first distinct (opcode, address) pairs met, with their counts, up to this
// many; its totals count them all.
constexpr size_t ReportedUndecodedPairs = 256;

// The JSON report (--report); gives status 1 when it cannot be written, status otherwise.
int WriteReport(const RunPlan& plan, const Session& session, const RunEnd& end, int status,
                double wallSeconds);
