/*
 * Turns the state a finished run leaves behind into its trace, printed results and JSON report.
 * OpenTrace fills a TraceFile, TraceLine makes the text of one instruction, Write sends it out,
 * and Finish closes the stream and hands back the error line, if there is one. PrintResults and
 * WriteReport share the RunEnd and the Session, and "-" as the report's path moves the printed
 * results into the JSON so that standard output holds one object. Byte and address text goes
 * through Hex2, Hex4 and HexBytes in both places.
 */
#include "outputs.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cpu/fetch.h"
#include "cpu/trace.h"
#include "memory/memory_files.h"
#include "platform/hex.h"
#include "platform/png.h"

namespace fs = std::filesystem;

// The first error sticks: later calls do nothing, so the reason Finish gives is that of the first
// failed write. The stream goes straight to fputs, so OpenTrace must have set file before a call.
// EIO stands in when the failure left errno at 0, because 0 here means no error.
void TraceFile::Write(const std::string& text) {
    if (error == 0 && std::fputs(text.c_str(), file) == EOF) error = errno != 0 ? errno : EIO;
}

std::string TraceFile::Finish(bool signalled) {
    if (file == nullptr) return "";
    struct stat status {};
    // A stream that fstat cannot judge counts as not regular, so after a signal it takes the
    // branch that may drop its buffer.
    bool regular = fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
    if (signalled && !regular) {
        // The last lines go out if the reader takes them before the end's deadline; what a
        // reader that stopped reading leaves in the buffer is dropped.
        if (error != 0 || std::fflush(file) != 0) __fpurge(file);
        // The buffer is empty or purged by now, so closing has no text left to wait on. Standard
        // output is not owned and stays open for the rest of the program.
        if (owned) std::fclose(file);
        file = nullptr;
        error = 0;
        return "";
    }
    if (std::fflush(file) != 0 && error == 0) error = errno;
    // The fclose stands before the test of error, so an owned stream is closed even after an
    // earlier failure, while the first error is still the one kept.
    if (owned && std::fclose(file) != 0 && error == 0) error = errno;
    file = nullptr;
    if (error == 0) return "";
    // A trace that was there before the run is left in place, even when it is incomplete; created
    // is true just for a file this run made.
    if (created) unlink(path.c_str());
    return (path == "-" ? std::string("standard output") : path) + ": " + std::strerror(error);
}

// Closes an owned stream when Finish was not reached, for instance while an exception unwinds.
// Finish sets file to null, so the stream is not closed twice.
TraceFile::~TraceFile() {
    if (owned && file != nullptr) std::fclose(file);
}

// With no --trace, file stays null, and Finish then returns an empty line. Standard output is
// borrowed: owned stays false, so neither Finish nor the destructor closes it.
void OpenTrace(const RunPlan& plan, TraceFile& trace) {
    trace.path = plan.trace;
    try {
        if (plan.trace == "-") {
            trace.file = stdout;
        } else if (!plan.trace.empty()) {
            trace.file = OpenStreamFile(plan.trace, trace.created);
            trace.owned = true;
        }
    } catch (const RunFileError& failure) {
        FileFailure("cannot write the trace: " + failure.line);
    }
}

std::string TraceLine(Machine& machine, const PlanInputs& inputs) {
    std::string line;
    TraceLabels labels;
    if (const LabelTable* table = inputs.labels.get()) {
        // The label is looked up at pc - 1, since the machine's pc stands one past the instruction
        // about to run. WholeAddress is applied before the lookup in the table.
        if (const std::string* label = LabelOfAddress(*table, WholeAddress(machine.cpu.pc - 1)))
            line = *label + ":\n";
        // The lambda holds a bare pointer to the table, which inputs owns; labels must not outlive
        // this call's inputs. Without a table it stays empty, and the line is formatted without
        // names.
        labels = [table](int address) { return LabelOfAddress(*table, address); };
    }
    line += FormatTraceLine(machine, labels);
    line += '\n';
    return line;
}

std::string ReadMemoryFile(const std::string& directory) {
    std::ifstream in(fs::path(directory) / MemoryFileName, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string memory = bytes.str();
    // The result has exactly 65536 bytes whatever the file held, so callers can index it by any
    // CPU address. A file that is short or cannot be opened reads as zeros from its end on.
    memory.resize(0x10000, '\0');
    return memory;
}

std::string Hex4(int value) {
    return HexDigits(value & 0xFFFF, 4);
}

std::string Hex2(int value) {
    return HexDigits(value & 0xFF, 2);
}

// The separator goes between bytes and not at the ends: DE B0 61 gives "DE B0 61" with a space and
// "DEB061" with an empty one.
std::string HexBytes(const std::vector<uint8_t>& bytes, const char* between) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i)
        text += (i == 0 ? "" : between) + Hex2(bytes[i]);
    return text;
}

void WritePictures(const RunPlan& plan, const Display& display) {
    if (!plan.screenshot.empty()) WritePngFile(plan.screenshot, ScreenPicture(display, plan.nesScreen));
}

void PrintResults(const RunPlan& plan, const Session& session, const RunEnd& end) {
    if (plan.report == "-") return; // the report's fields hold them
    const Machine& machine = *session.machine;
    // The text screen belongs to the output just when the display is in text mode and the error
    // exit was armed. A run that did not begin must also have ended by the error exit, since
    // nothing else of it is printed.
    bool errorScreen = machine.platform.display.mode == DisplayMode::Text && machine.startup.errorExitArmed &&
                       end.why == StopReason::ErrorExit;
    if (!end.ran) {
        if (errorScreen) std::fputs(TextScreenTranscript(machine.platform.display).c_str(), stdout);
        return;
    }
    if (plan.hash) std::printf("%016" PRIx64 "\n", end.hash);
    for (const RunEnd::Peeked& peek : end.peeked)
        std::printf("%s%s%s: %s\n", Hex4(peek.address).c_str(), peek.label.empty() ? "" : " ",
                    peek.label.c_str(), HexBytes(peek.bytes, " ").c_str());
    if (machine.platform.display.mode == DisplayMode::Text && machine.startup.errorExitArmed)
        std::fputs(TextScreenTranscript(machine.platform.display).c_str(), stdout);
}

// A byte taken as a Latin-1 letter, in UTF-8.
void AppendLatin1(std::string& text, unsigned char byte) {
    if (byte < 0x80) {
        text += static_cast<char>(byte);
    } else {
        // The two high bits go into the lead byte and the six low ones into the second. $E9 gives
        // 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. The shift binds tighter than the or.
        text += static_cast<char>(0xC0 | byte >> 6);
        text += static_cast<char>(0x80 | (byte & 0x3F));
    }
}

namespace {

// Returns the exit status the program should end with: the one given, or 1 in its place when the
// file cannot be written, even if an expectation had already made it 3.
int WriteReportText(const RunPlan& plan, const nlohmann::ordered_json& report, int status) {
    // A path or text that is no UTF-8 (a file name's bytes) must not stop the report.
    std::string text = report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (plan.report == "-") {
        std::fputs(text.c_str(), stdout);
        return status;
    }
    try {
        WriteWholeFile(plan.report, text);
    } catch (const RunFileError& failure) {
        std::fprintf(stderr, "virlop-run: %s\n", failure.line.c_str());
        return 1;
    } catch (const ProgramEnd&) {
        // A FIFO nobody reads, after a signal: the report cannot be written, and the signal's
        // line has said how the run ended.
    }
    return status;
}

} // namespace

// Fields appear in the order they are assigned here, because ordered_json keeps insertion order. A
// run that did not begin leaves early with its end, status, signal, error and perhaps the text
// screen, so nothing below that return may be needed to explain such a run.
int WriteReport(const RunPlan& plan, const Session& session, const RunEnd& end, int status,
                double wallSeconds) {
    if (plan.report.empty()) return status;
    const Machine& machine = *session.machine;
    const CpuRegisters& cpu = machine.cpu;
    nlohmann::ordered_json report;
    report["end"] = end.clockStood ? "clock-stopped" : StopReasonName(end.why);
    report["status"] = status;
    if (end.why == StopReason::Signal) report["signal"] = SignalName(end.signal);
    if (!session.Results().errorLine.empty()) report["error"] = session.Results().errorLine;
    if (!end.ran) {
        if (plan.report == "-" && machine.platform.display.mode == DisplayMode::Text &&
            machine.startup.errorExitArmed && end.why == StopReason::ErrorExit)
            report["text_screen"] = TextScreenTranscript(machine.platform.display);
        return WriteReportText(plan, report, status);
    }
    if (plan.testRom) {
        const TestReport& test = session.Results().test;
        // Both start as JSON null. A run that reaches its frame limit with the signature in memory
        // and a status byte of $80 reports "result": null and "status": 128, which tells an
        // unfinished test from one that gave a result.
        nlohmann::ordered_json result = nullptr, statusByte = nullptr;
        if (end.why == StopReason::TestResult) result = test.status;
        if (test.signature) statusByte = test.status;
        // The text as bytes are taken for Latin-1 letters, so that any text makes valid JSON.
        std::string text;
        for (char c : test.text)
            AppendLatin1(text, static_cast<unsigned char>(c));
        report["test_rom"] = {
            {"result", result}, {"status", statusByte}, {"text", text}, {"resets", test.resets}};
    }
    report["frames"] = session.Results().verticalBlanks;
    // An unknown count is written as null, so that a reader does not take a wrong number for the
    // real one.
    if (!session.Results().countKnown)
        report["instructions"] = nullptr;
    else
        report["instructions"] = session.Results().turns;
    report["registers"] = {{"a", cpu.a}, {"x", cpu.x}, {"y", cpu.y}, {"p", cpu.p}, {"sp", cpu.sp}};
    report["pc"] = NextInstructionAddress(session);
    report["cycles"] = CyclesSinceStart(session);
    report["scanline_cycles"] = cpu.cycles;
    report["step_mode"] = machine.loop.StepMode == 1;
    char hashText[20];
    std::snprintf(hashText, sizeof hashText, "%016" PRIx64, end.hash);
    report["screen_hash"] = hashText;
    report["screen"] = plan.nesScreen ? "nes" : "whole";
    nlohmann::ordered_json peekList = nlohmann::ordered_json::array();
    for (const RunEnd::Peeked& peek : end.peeked) {
        nlohmann::ordered_json entry = {{"address", peek.address}};
        if (!peek.label.empty()) entry["label"] = peek.label;
        entry["bytes"] = HexBytes(peek.bytes, "");
        peekList.push_back(entry);
    }
    report["peek"] = peekList;
    nlohmann::ordered_json undecodedList = nlohmann::ordered_json::array();
    // The list stops at 256 entries, but undecoded_pairs below takes the full size: with 300 pairs
    // kept, 256 are listed and the total says 300.
    for (size_t i = 0; i < session.Results().undecoded.size() && i < ReportedUndecodedPairs; ++i) {
        const UndecodedMeeting& meeting = session.Results().undecoded[i];
        undecodedList.push_back(
            {{"address", meeting.address}, {"opcode", meeting.opcode}, {"count", meeting.count}});
    }
    report["undecoded"] = undecodedList;
    report["undecoded_pairs"] = session.Results().undecoded.size();
    report["undecoded_meetings"] = session.Results().undecodedMeetings;
    report["expectations_failed"] = end.expectationsFailed;
    if (plan.report == "-" && machine.platform.display.mode == DisplayMode::Text &&
        machine.startup.errorExitArmed)
        report["text_screen"] = TextScreenTranscript(machine.platform.display);
    // Each value must be valid JSON text, since parse throws otherwise. A name used above would
    // replace that field, as this is a plain assignment by key.
    for (const auto& [name, json] : end.extraFields)
        report[name] = nlohmann::ordered_json::parse(json);
    report["wall_seconds"] = wallSeconds;
    return WriteReportText(plan, report, status);
}

void SayUndecodedCounts(const Session& session) {
    for (size_t opcode = 0; opcode < 256; ++opcode) {
        int64_t meetings = session.Results().meetingsOfOpcode[opcode];
        // An opcode met once gets no line here; the counts are for those that came back.
        if (meetings < 2) continue;
        int64_t addresses = session.Results().addressesOfOpcode[opcode];
        // Once the list of pairs has reached its limit, further addresses may have gone
        // unrecorded, so the address count is given as a lower bound.
        bool full = session.Results().undecoded.size() >= UndecodedPairsKept;
        std::fprintf(
            stderr, "virlop-run: unimplemented opcode $%s met %" PRId64 " times at %s%" PRId64 " address%s\n",
            Hex2(static_cast<int>(opcode)).c_str(), meetings, full ? "at least " : "", addresses,
            addresses == 1 ? "" : "es");
    }
}
