// The runner's plan: its command line parsed into plain data (getopt_long), then made concrete
// once the label file, the key script and the addresses it names have been read and resolved.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "debug_info.h"
#include "labels.h"
#include "run_files.h"
#include "timed_keys.h"

// The frame limit of a --test-rom run without --frames: 30 emulated seconds.
constexpr int64_t TestRomFrames = 1800;

// The options as given, with paths made absolute (from where the runner was started).
struct RunPlan {
    struct Peek {
        std::string address; // as given (a number or a label)
        int length = 1;
    };

    std::string cartridge;
    std::string directory = "virlop-run.d";
    std::string font; // the pixel font (the program's own when empty before ParsePlan ends)
    std::optional<int64_t> instructions;
    std::optional<int64_t> frames;
    // The bound of instructions --frames brings without --instructions: InstructionsPerFrame for
    // each frame asked and one more. Reaching it is the clock standing still (status 4).
    std::optional<int64_t> frameInstructions;
    std::optional<int> pc, p, sp;
    std::string keys;
    std::string keysFile;
    std::string trace;
    std::string screenshot;
    std::string labels;
    std::string until;
    std::string report;
    std::string expectScreenshot;
    std::string diff;
    std::optional<uint64_t> expectHash;
    std::vector<Peek> peeks;
    std::vector<std::pair<std::string, std::string>> expectMemory; // address, bytes as given
    bool nesScreen = false; // --screen nes: the 256x240 NES picture instead of the whole screen
    bool hash = false;
    bool testRom = false;
    bool failOnUnimplemented = false;
    // Coverage, profile, budgets and routine calls (ci_run.h).
    std::string coverage;                                      // the lcov tracefile to write
    std::string profile;                                       // the folded stacks to write
    std::vector<std::pair<std::string, int64_t>> expectCycles; // routine (a label or nmi), most cycles
    std::string call;                                          // the routine to call
    std::vector<std::pair<std::string, int>> sets;             // --set: register or flag, value
    std::vector<std::pair<std::string, std::string>> pokes;    // address, bytes as given
    std::string memory;                                        // a MEMORY.VRL whose RAM the call starts from
    std::vector<std::pair<std::string, int>> expectRegisters;  // register or flag, value
    bool noNmi = false;
};

// A frame is 262 lines of 113.85 cycles, and every instruction but BRK, RTI and an undecoded
// opcode takes 2 cycles or more: no program that gets on needs more turns than this for a frame.
constexpr int64_t InstructionsPerFrame = 20000;

// Bytes expected at an address (--expect-memory), resolved.
struct MemoryExpectation {
    std::string text; // as given, for messages
    int address = 0;
    std::string label; // the label given, or the label of the address given ("" for none)
    std::vector<uint8_t> bytes;
};

// Bytes to show at the end (--peek), resolved.
struct PeekAt {
    int address = 0;
    int length = 1;
    std::string label; // as for MemoryExpectation
};

// What the plan names, read and resolved: the labels, the keys, the addresses.
struct PlanInputs {
    std::unique_ptr<LabelTable> labels;   // null without --labels
    std::unique_ptr<DebugInfo> debugInfo; // null without --labels or when they are a VICE label file
    std::vector<TimedKeys> keys;
    std::optional<int> until;
    std::vector<PeekAt> peeks;
    std::vector<MemoryExpectation> expectations;
    RgbPicture expectedPicture; // --expect-screenshot, read before the run
};

// The command line as a plan. --help and --version are answered here (status 0, 1 when they cannot
// be written); a usage error ends the program with its line and status 2: an empty value, an
// output that is the same file as an input, a cartridge that is one of the files the run writes.
RunPlan ParsePlan(int argc, char** argv);

// An address by the tools' one rule (a label wins, $BEEF and 0xBEEF are always the number); a bad
// one is a usage error naming the option.
int ResolvePlanAddress(const std::string& option, const std::string& text, const LabelTable* labels);
// Hexadecimal byte pairs; a bad one is a usage error naming the option.
std::vector<uint8_t> ParsePlanBytes(const std::string& option, const std::string& text);

// Reads the label file and the key script and resolves the addresses. A file that cannot be read
// ends the program with status 1, a bad value with status 2.
PlanInputs ReadPlanInputs(const RunPlan& plan);

// A usage error: its line, the hint line, status 2.
[[noreturn]] void UsageError(const std::string& message);
// A file the options name that cannot be read or written: one line and status 1.
[[noreturn]] void FileFailure(const std::string& message);

// The name of a signal that ends a run ("SIGTERM").
std::string SignalName(int signal);
// A signal that came before the machine ran (while the files the options name were read) ends the
// program here: its line, and status 128 + n.
void EndIfSignalledBeforeTheRun();
