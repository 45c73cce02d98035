// virlop-run: the emulator without a window. It loads a cartridge into memory files of their own,
// runs what the program runs from graphics mode on with the display model and a scripted keyboard,
// and stops after a number of instructions or frames, at an address, when a test cartridge reports
// its result, on q, or through the error exit. Then it compares the screen and memory with what is
// expected and reports. For tests of cartridges, for debugging them, and for measuring the loop.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/loop.h"
#include "core/machine.h"
#include "cpu/fetch.h"
#include "cpu/trace.h"
#include "input_files.h"
#include "labels.h"
#include "memory/byte_access.h"
#include "platform/places.h"
#include "platform/png.h"
#include "run_files.h"
#include "timed_keys.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* Usage = R"(Usage: virlop-run [OPTION]... CARTRIDGE
Run an NES cartridge headless with timed keys, and check its screen and memory.

Loads the iNES image CARTRIDGE into MEMORY.VRL and VRAM.VRL and runs it as the emulator does from
graphics mode on (captions, loader, pattern tables, the instruction loop), with the screen kept in
memory and the keys taken from a script. No window is opened.

Running:
  --dir DIR             where the memory files live (made when missing; default: virlop-run.d in
                        the current directory); the pixel font is copied there as vrl.dat
  --font PATH           the pixel font (default: vrl.dat in the program's data folder)
  --instructions N      stop after N instructions
  --frames N            stop after N vertical blanks have been entered
  --until ADDR|LABEL    stop when pc reaches the address (hexadecimal, $ optional) or label, before
                        the instruction there runs
  --test-rom            follow the test-result protocol: once $6001-$6003 hold DE B0 61, stop when
                        the status byte at $6000 drops below $80, print the text from $6004, and
                        end with status 0 for a result of 0, 3 for any other
  --fail-on-unimplemented
                        end with status 3 when an undecoded opcode is met
  --pc HEX              start at this address instead of the reset vector (0 to FFFF)
  --p HEX, --sp HEX     the status byte and the stack pointer after loading (0 to FF)

  Without a limit a run lasts until q, --until, the test result or the error exit.

Keys:
  --keys TEXT           keys pressed in order (see "Key notation" below); q ends the run
  --keys-file FILE      the same notation from a file; line ends are ignored and # starts a
                        comment that runs to the end of its line

Output:
  --trace FILE          one line per instruction before it runs (- for standard output): address,
                        instruction bytes, disassembly, A: X: Y: P: SP:, then CYC: (the cycle
                        counter) and SL: (the scanline); operands at the video and sound registers
                        show no value
  --labels FILE         an ld65 debug-info file (ld65 --dbgfile) or VICE label file (ld65 -Ln): the
                        trace names labelled addresses ("Label:" lines before their instructions,
                        "JSR ReadJoypad", "LDA Buttons = 00"), and --until and --peek take labels
  --screenshot FILE     at the end, write the 640x480 screen through the current palette as PNG
  --hash                at the end, print the hash of the screen
  --peek ADDR[:LEN]     at the end, print LEN bytes (default 1) from ADDR as "ADDR: XX XX ..."
                        (repeatable)
  --report FILE         at the end, write a JSON object about the run (- for standard output): how
                        it ended, frames, instructions, registers, pc, cycles, the screen hash, the
                        peeked bytes, the undecoded opcodes met, the wall time

Expectations (a mismatch ends with status 3 and a line on standard error):
  --expect-hash HEX     the screen's hash
  --expect-screenshot FILE
                        the screen, pixel for pixel, against a PNG picture
  --diff FILE           on a picture mismatch, write the screen with the differing pixels marked
                        in magenta and the others dimmed
  --expect-memory ADDR=HEXBYTES
                        the bytes from ADDR (repeatable), for instance 6000=00DEB061

  --help                show this text and exit
  --version             show the version and exit

Key notation:
  Plain characters stand for themselves; {enter}, {esc}, {bs}, {tab}, {up}, {down}, {left},
  {right}, {pgup}, {pgdn}, {home}, {end}, {ins}, {del}, {f1}..{f10} name keys, and {{ is a brace.
  The joypad is z (A), x (B), c (Select), v (Start) and the arrows; each press flips a button
  between held and released. {frame N} holds the keys after it until N vertical blanks have been
  entered, {wait N} until N more have: "{frame 60}v{wait 1}v" presses Start at frame 60 and lets it
  go a frame later. Keys without timing come one per instruction from the start.

Debugger stops:
  An undecoded opcode or the breakpoint (which starts at $0000) switches step mode on, and the
  debugger then stops after every instruction. Keys in the script answer a stop first. A stop that
  finds the script empty is answered as a person would answer it to carry on: the runner leaves
  step mode as the o key does, and says once per address on standard error what stopped it, for
  instance "virlop-run: unimplemented opcode $41 at $D07C; left step mode". Other waits for a key
  (the breakpoint entry) get Esc, so a run never waits forever.

Exit status:
  0  the run ended by its limit, q, --until or a passing test result, and every expectation holds
  1  the error exit (the text screen is then printed on standard output), or a file the options
     name (labels, key script, picture, trace, report, the --dir) that cannot be read or written
  2  a usage error
  3  an expectation failed, the test result was not 0 (or never came), or --fail-on-unimplemented
     met an undecoded opcode
)";

struct MemoryExpectation {
    std::string text;  // as given, for messages
    int address = 0;
    std::vector<uint8_t> bytes;
};

struct Peek {
    std::string address;  // as given (a number or a label), resolved once the labels are read
    int length = 1;
};

struct RunOptions {
    std::string cartridge;
    std::string directory = "virlop-run.d";
    std::string font;
    std::optional<int64_t> instructions;
    std::optional<int64_t> frames;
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
    std::vector<std::pair<std::string, std::string>> expectMemory;  // address, bytes as given
    bool hash = false;
    bool testRom = false;
    bool failOnUnimplemented = false;
};

[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "virlop-run: %s\n(virlop-run --help explains the options)\n", message.c_str());
    std::exit(2);
}

// A file the options name that cannot be read or written (the labels, the key script, the trace,
// the memory directory): one line and status 1, as for the pictures and the report.
[[noreturn]] void FileFailure(const std::string& message) {
    std::fprintf(stderr, "virlop-run: %s\n", message.c_str());
    std::exit(1);
}

int64_t ParseNumber(const std::string& option, const std::string& text, int base, int64_t highest) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, base);
    if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > highest || text[0] == '-' ||
        text[0] == '+' || text[0] == ' ') {
        char limit[24];
        std::snprintf(limit, sizeof limit, base == 16 ? "$%" PRIX64 : "%" PRId64, highest);
        UsageError(option + " takes a number from 0 to " + limit + ", not \"" + text + "\"");
    }
    return value;
}

std::optional<int> ParseHexAddress(std::string text) {
    if (!text.empty() && text[0] == '$') text.erase(0, 1);
    if (text.empty() || text.size() > 4) return std::nullopt;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 16));
}

std::vector<uint8_t> ParseHexBytes(const std::string& option, const std::string& text) {
    std::vector<uint8_t> bytes;
    if (text.empty() || text.size() % 2 != 0) UsageError(option + " takes pairs of hexadecimal digits, not \"" + text + "\"");
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            UsageError(option + " takes pairs of hexadecimal digits, not \"" + text + "\"");
        bytes.push_back(static_cast<uint8_t>(std::strtol(text.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

enum OptionCode {
    OptDir = 256, OptFont, OptInstructions, OptFrames, OptPc, OptP, OptSp, OptKeys, OptKeysFile, OptTrace,
    OptScreenshot, OptHash, OptLabels, OptUntil, OptTestRom, OptFailUnimplemented, OptPeek, OptReport,
    OptExpectHash, OptExpectScreenshot, OptDiff, OptExpectMemory, OptVersion,
};

RunOptions ParseOptions(int argc, char** argv) {
    static const option Options[] = {
        {"dir", required_argument, nullptr, OptDir},
        {"font", required_argument, nullptr, OptFont},
        {"instructions", required_argument, nullptr, OptInstructions},
        {"frames", required_argument, nullptr, OptFrames},
        {"pc", required_argument, nullptr, OptPc},
        {"p", required_argument, nullptr, OptP},
        {"sp", required_argument, nullptr, OptSp},
        {"keys", required_argument, nullptr, OptKeys},
        {"keys-file", required_argument, nullptr, OptKeysFile},
        {"trace", required_argument, nullptr, OptTrace},
        {"screenshot", required_argument, nullptr, OptScreenshot},
        {"hash", no_argument, nullptr, OptHash},
        {"labels", required_argument, nullptr, OptLabels},
        {"until", required_argument, nullptr, OptUntil},
        {"test-rom", no_argument, nullptr, OptTestRom},
        {"fail-on-unimplemented", no_argument, nullptr, OptFailUnimplemented},
        {"peek", required_argument, nullptr, OptPeek},
        {"report", required_argument, nullptr, OptReport},
        {"expect-hash", required_argument, nullptr, OptExpectHash},
        {"expect-screenshot", required_argument, nullptr, OptExpectScreenshot},
        {"diff", required_argument, nullptr, OptDiff},
        {"expect-memory", required_argument, nullptr, OptExpectMemory},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OptVersion},
        {nullptr, 0, nullptr, 0},
    };
    RunOptions options;
    opterr = 0;  // the messages below say it in one line
    for (;;) {
        int index = -1;
        int code = getopt_long(argc, argv, ":h", Options, &index);
        if (code == -1) break;
        std::string name = index >= 0 ? std::string("--") + Options[index].name : std::string();
        std::string value = optarg != nullptr ? optarg : "";
        switch (code) {
        case 'h': std::fputs(Usage, stdout); std::exit(0);
        case OptVersion: std::printf("%s\n", ProgramTitle); std::exit(0);
        case OptDir: options.directory = value; break;
        case OptFont: options.font = value; break;
        case OptInstructions: options.instructions = ParseNumber(name, value, 10, INT64_MAX); break;
        case OptFrames: options.frames = ParseNumber(name, value, 10, INT64_MAX); break;
        case OptPc: options.pc = static_cast<int>(ParseNumber(name, value, 16, 0xFFFF)); break;
        case OptP: options.p = static_cast<int>(ParseNumber(name, value, 16, 0xFF)); break;
        case OptSp: options.sp = static_cast<int>(ParseNumber(name, value, 16, 0xFF)); break;
        case OptKeys: options.keys += value; break;
        case OptKeysFile: options.keysFile = value; break;
        case OptTrace: options.trace = value; break;
        case OptScreenshot: options.screenshot = value; break;
        case OptHash: options.hash = true; break;
        case OptLabels: options.labels = value; break;
        case OptUntil: options.until = value; break;
        case OptTestRom: options.testRom = true; break;
        case OptFailUnimplemented: options.failOnUnimplemented = true; break;
        case OptReport: options.report = value; break;
        case OptExpectScreenshot: options.expectScreenshot = value; break;
        case OptDiff: options.diff = value; break;
        case OptPeek: {
            Peek peek;
            size_t colon = value.find(':');
            peek.address = value.substr(0, colon);
            if (colon != std::string::npos)
                peek.length = static_cast<int>(ParseNumber(name + " length", value.substr(colon + 1), 10, 0x10000));
            if (peek.address.empty() || peek.length == 0) UsageError(name + " takes ADDR[:LEN], not \"" + value + "\"");
            options.peeks.push_back(peek);
            break;
        }
        case OptExpectHash: {
            if (value.empty() || value.size() > 16 || value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                UsageError(name + " takes the hexadecimal hash --hash prints, not \"" + value + "\"");
            options.expectHash = std::strtoull(value.c_str(), nullptr, 16);
            break;
        }
        case OptExpectMemory: {
            size_t equals = value.find('=');
            if (equals == std::string::npos) UsageError(name + " takes ADDR=HEXBYTES, not \"" + value + "\"");
            ParseHexBytes(name, value.substr(equals + 1));
            options.expectMemory.emplace_back(value.substr(0, equals), value.substr(equals + 1));
            break;
        }
        case ':': UsageError(std::string(argv[optind - 1]) + " needs a value");
        default: UsageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind >= argc) UsageError("no cartridge given");
    options.cartridge = argv[optind];
    if (optind + 1 < argc) UsageError("one cartridge only");
    if (!options.diff.empty() && options.expectScreenshot.empty()) UsageError("--diff needs --expect-screenshot");
    return options;
}

// The program's own font: share/virlop beside the program, installed or in the build tree.
fs::path DefaultFontPath(const char* argv0) {
    fs::path data = ProgramDataDirectory(RunningProgramPath(argv0));
    return data.empty() ? fs::absolute(FontFileName) : data / FontFileName;
}

// How a run ended.
enum class RunEnd { Running, Limit, Quit, Until, TestRom, Error, Unimplemented };

const char* RunEndName(RunEnd end) {
    switch (end) {
    case RunEnd::Running: return "running";
    case RunEnd::Limit: return "limit";
    case RunEnd::Quit: return "q";
    case RunEnd::Until: return "until";
    case RunEnd::TestRom: return "test-rom";
    case RunEnd::Error: return "error";
    case RunEnd::Unimplemented: return "unimplemented";
    }
    return "";
}

struct UndecodedMeeting {
    int address;
    int opcode;
    int64_t count;
};

// What the runner does for the platform and the loop: counts vertical blanks, lets timed keys go,
// watches the frame limit and the test protocol, and answers debugger stops.
struct RunnerHost {
    Machine* machine = nullptr;
    const RunOptions* options = nullptr;
    int64_t verticalBlanks = 0;
    std::vector<TimedKeys> keys;
    size_t nextKeys = 0;
    RunEnd end = RunEnd::Running;
    // The debugger stop being answered: its line for standard error, and whether it was said.
    bool inStop = false;
    std::string stopLine;
    std::set<std::string> linesSaid;
    std::vector<UndecodedMeeting> undecoded;
    int testResult = -1;
    std::string testText;
    bool countKnown = true;  // false: the run ended inside a batch, whose turns were not counted
};

RunnerHost& HostOf(void* context) {
    return *static_cast<RunnerHost*>(context);
}

// The keys whose time has come go into the script; the batch ends so that the runner takes the
// turns that use them one at a time.
void LetKeysGo(RunnerHost& host) {
    Keyboard& keyboard = host.machine->platform.keyboard;
    while (host.nextKeys < host.keys.size() && host.keys[host.nextKeys].frame <= host.verticalBlanks) {
        for (KeyCode key : host.keys[host.nextKeys].keys)
            keyboard.script.push_back(key);
        ++host.nextKeys;
        host.machine->loop.EndBatch = true;
    }
}

// The test protocol's result: the status byte below $80 once the signature is there.
bool TestResultCame(RunnerHost& host) {
    Machine& machine = *host.machine;
    if (PeekCpu(machine, 0x6001) != 0xDE || PeekCpu(machine, 0x6002) != 0xB0 || PeekCpu(machine, 0x6003) != 0x61)
        return false;
    int status = PeekCpu(machine, 0x6000);
    if (status >= 0x80) return false;
    host.testResult = status;
    host.testText.clear();
    for (int address = 0x6004; address < 0x8000; ++address) {
        int c = PeekCpu(machine, address);
        if (c == 0) break;
        host.testText += static_cast<char>(c);
    }
    return true;
}

void EndRun(RunnerHost& host, RunEnd end) {
    if (host.end == RunEnd::Running) host.end = end;
    host.machine->loop.EndBatch = true;
}

void OnVerticalBlank(void* context) {
    RunnerHost& host = HostOf(context);
    ++host.verticalBlanks;
    LetKeysGo(host);
    if (host.options->testRom && TestResultCame(host)) EndRun(host, RunEnd::TestRom);
    if (host.options->frames && host.verticalBlanks >= *host.options->frames) EndRun(host, RunEnd::Limit);
}

std::string Hex4(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

std::string Hex2(int value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

// A debugger stop, before the panel: what caused it, for the answer the idle hook gives. Once the
// stop has its key, later waits are no longer the stop's.
void OnDebuggerStop(void* context, bool waiting) {
    RunnerHost& host = HostOf(context);
    if (!waiting) {
        host.inStop = false;
        return;
    }
    Machine& machine = *host.machine;
    LoopState& loop = machine.loop;
    if (loop.UndecodedAddress >= 0) {
        int address = loop.UndecodedAddress;
        int opcode = PeekCpu(machine, address);
        loop.UndecodedAddress = -1;
        bool known = false;
        for (UndecodedMeeting& meeting : host.undecoded)
            if (meeting.address == address && meeting.opcode == opcode) {
                ++meeting.count;
                known = true;
            }
        if (!known) host.undecoded.push_back({address, opcode, 1});
        host.stopLine = "unimplemented opcode $" + Hex2(opcode) + " at $" + Hex4(address);
        if (host.options->failOnUnimplemented) {
            std::fprintf(stderr, "virlop-run: %s\n", host.stopLine.c_str());
            EndRun(host, RunEnd::Unimplemented);
            host.inStop = false;
            return;
        }
    } else if (loop.BreakpointReached) {
        host.stopLine = "breakpoint $" + Hex4(static_cast<int>(loop.Breakpoint)) + " reached";
    } else {
        host.stopLine = "step mode switched on by a key at $" + Hex4(WholeAddress(machine.cpu.pc));
    }
    loop.BreakpointReached = false;
    host.inStop = host.end == RunEnd::Running;
}

// A wait found the script empty. In a debugger stop the runner leaves step mode (the o key) and
// says why once; any other wait gets Esc, which no command uses and which leaves the breakpoint
// entry alone.
void OnIdle(void* context) {
    RunnerHost& host = HostOf(context);
    Keyboard& keyboard = host.machine->platform.keyboard;
    if (host.inStop) {
        host.inStop = false;
        if (host.linesSaid.insert(host.stopLine).second)
            std::fprintf(stderr, "virlop-run: %s; left step mode\n", host.stopLine.c_str());
        PushKey(keyboard, 'o');
        return;
    }
    PushKey(keyboard, KeyEscape);
}

// The font bytes into the run directory under the name the program looks for.
void PlaceFont(const fs::path& font, const fs::path& directory) {
    fs::path target = directory / FontFileName;
    std::error_code error;
    if (fs::equivalent(font, target, error)) return;
    std::ifstream in(font, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (!in) FailService(font.string(), "cannot read the pixel font");
    try {
        WriteWholeFile(target.string(), bytes.str());
    } catch (const RunFileError& failure) {
        FailService(target.string(), failure.line.substr(target.string().size() + 2));
    }
}

// The trace's stream. The first failed write (a full disk) is kept for the end of the run, when
// a trace that this run created and could not write whole is removed again.
struct TraceFile {
    std::FILE* file = nullptr;
    bool owned = false;
    bool created = false;
    std::string path;
    int error = 0;

    void Write(const std::string& text) {
        if (error == 0 && std::fputs(text.c_str(), file) == EOF) error = errno != 0 ? errno : EIO;
    }
    // Flushes and closes it; the line for standard error when it could not be written whole.
    std::string Finish() {
        if (file == nullptr) return "";
        if (std::fflush(file) != 0 && error == 0) error = errno;
        if (owned && std::fclose(file) != 0 && error == 0) error = errno;
        file = nullptr;
        if (error == 0) return "";
        if (created) unlink(path.c_str());
        return (path == "-" ? std::string("standard output") : path) + ": " + std::strerror(error);
    }
    ~TraceFile() {
        if (owned && file != nullptr) std::fclose(file);
    }
};

// Runs until the run ends. Without a trace the turns go in batches as long as no key is waiting:
// a batch ends at the instruction limit, and the hooks end it at a frame limit, a timed key, the
// test result or the --until address. While keys wait, and with a trace, turns go one at a time.
// The ProgramEnd of q or of the error exit passes through to the caller.
void RunLoop(Machine& machine, RunnerHost& host, TraceFile* trace, const TraceLabels& labels,
             const LabelTable* labelTable, int64_t& turns) {
    const RunOptions& options = *host.options;
    const Keyboard& keyboard = machine.platform.keyboard;
    LoopState& loop = machine.loop;
    if (options.frames && *options.frames == 0) EndRun(host, RunEnd::Limit);
    for (;;) {
        if (host.end != RunEnd::Running) return;
        if (!std::isnan(loop.UntilPc) && WholeAddress(machine.cpu.pc - 1) == static_cast<int>(loop.UntilPc)) {
            EndRun(host, RunEnd::Until);
            return;
        }
        if (options.instructions && turns >= *options.instructions) {
            EndRun(host, RunEnd::Limit);
            return;
        }
        long batch = 1L << 30;
        if (options.instructions) batch = static_cast<long>(std::min<int64_t>(batch, *options.instructions - turns));
        if (trace != nullptr || keyboard.count > 0 || !keyboard.script.empty()) batch = 1;
        if (trace != nullptr) {
            int32_t address = WholeAddress(machine.cpu.pc - 1);
            std::string line;
            if (labelTable != nullptr) {
                if (const std::string* label = LabelOfAddress(*labelTable, address)) line = *label + ":\n";
            }
            line += FormatTraceLine(machine, labels);
            line += '\n';
            trace->Write(line);
        }
        loop.EndBatch = false;
        try {
            turns += RunTurns(machine, batch);
        } catch (const ServiceFailure&) {
            // The error exit inside a batch: how many of its turns ran is not known.
            if (batch > 1) host.countKnown = false;
            throw;
        }
    }
}

// The screen's red, green and blue, each palette level 0..63 scaled to 0..255.
RgbPicture ScreenPicture(const Display& display) {
    RgbPicture picture{ScreenWidth, ScreenHeight, {}};
    picture.rgb.resize(static_cast<size_t>(ScreenWidth) * ScreenHeight * 3);
    uint8_t* out = picture.rgb.data();
    for (int y = 0; y < ScreenHeight; ++y)
        for (int x = 0; x < ScreenWidth; ++x) {
            uint32_t colour = display.palette[display.pixels[y][x] & 15];
            for (int shift : {0, 8, 16})
                *out++ = static_cast<uint8_t>((colour >> shift & 63) * 255 / 63);
        }
    return picture;
}

// The bytes of the CPU address space as the run left them, read back from MEMORY.VRL (the run
// closes its files at the end, q included).
std::string ReadMemoryFile(const fs::path& directory) {
    std::ifstream in(directory / MemoryFileName, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string memory = bytes.str();
    memory.resize(0x10000, '\0');
    return memory;
}

int ResolveAddress(const std::string& option, const std::string& text, const LabelTable* labels) {
    if (labels != nullptr) {
        try {
            if (std::optional<int> address = AddressOfLabel(*labels, text)) return *address;
        } catch (const std::invalid_argument& ambiguous) {
            UsageError(option + ": " + ambiguous.what());
        }
    }
    if (std::optional<int> address = ParseHexAddress(text)) return *address;
    UsageError(option + " takes a hexadecimal address from 0 to $FFFF" +
               std::string(labels != nullptr ? " or a label" : " (a label needs --labels)") + ", not \"" + text +
               "\"");
}

struct PeekResult {
    int address;
    std::vector<uint8_t> bytes;
};

std::string HexBytes(const std::vector<uint8_t>& bytes, const char* between) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i)
        text += (i == 0 ? "" : between) + Hex2(bytes[i]);
    return text;
}

// The picture expectation: the number of differing pixels (-1 for another size), with the diff
// picture written on a mismatch.
int CompareScreen(const RunOptions& options, const RgbPicture& screen) {
    RgbPicture expected = ReadPngFile(options.expectScreenshot);
    if (expected.width != screen.width || expected.height != screen.height) {
        std::fprintf(stderr, "virlop-run: %s is %dx%d, the screen %dx%d\n", options.expectScreenshot.c_str(),
                     expected.width, expected.height, screen.width, screen.height);
        return -1;
    }
    int differing = 0;
    RgbPicture diff = screen;
    for (size_t i = 0; i < screen.rgb.size(); i += 3) {
        bool same = screen.rgb[i] == expected.rgb[i] && screen.rgb[i + 1] == expected.rgb[i + 1] &&
                    screen.rgb[i + 2] == expected.rgb[i + 2];
        differing += same ? 0 : 1;
        for (int c = 0; c < 3; ++c)
            diff.rgb[i + c] = same ? static_cast<uint8_t>(screen.rgb[i + c] / 3) : (c == 1 ? 0 : 255);
    }
    if (differing > 0) {
        std::fprintf(stderr, "virlop-run: the screen differs from %s in %d pixels\n", options.expectScreenshot.c_str(),
                     differing);
        if (!options.diff.empty()) WritePngFile(options.diff, diff);
    }
    return differing;
}

int Run(Machine& machine, const RunOptions& options, const fs::path& font) {
    auto started = std::chrono::steady_clock::now();
    Platform& platform = machine.platform;
    RunnerHost host;
    host.machine = &machine;
    host.options = &options;
    platform.host.context = &host;
    platform.host.verticalBlank = OnVerticalBlank;
    platform.host.idle = OnIdle;
    platform.keyboard.scripted = true;
    machine.loop.DebuggerStop = OnDebuggerStop;

    std::unique_ptr<LabelTable> labelTable;
    if (!options.labels.empty()) {
        try {
            labelTable = std::make_unique<LabelTable>(ReadLabelFile(options.labels));
        } catch (const LabelFileError& error) {
            FileFailure(std::string("--labels: ") + error.what());
        }
    }
    TraceLabels labels;
    if (labelTable) labels = [&table = *labelTable](int address) { return LabelOfAddress(table, address); };
    std::optional<int> until;
    if (!options.until.empty()) until = ResolveAddress("--until", options.until, labelTable.get());
    std::vector<std::pair<int, int>> peeks;
    for (const Peek& peek : options.peeks) {
        int address = ResolveAddress("--peek", peek.address, labelTable.get());
        if (address + peek.length > 0x10000) UsageError("--peek " + peek.address + " runs past $FFFF");
        peeks.emplace_back(address, peek.length);
    }
    std::vector<MemoryExpectation> expectations;
    for (const auto& [address, bytes] : options.expectMemory) {
        MemoryExpectation expectation{address + "=" + bytes, ResolveAddress("--expect-memory", address, labelTable.get()),
                                      ParseHexBytes("--expect-memory", bytes)};
        if (expectation.address + static_cast<int>(expectation.bytes.size()) > 0x10000)
            UsageError("--expect-memory " + expectation.text + " runs past $FFFF");
        expectations.push_back(expectation);
    }
    try {
        AddTimedKeys(host.keys, options.keys, KeyText::Option);
    } catch (const ServiceFailure& failure) {
        UsageError("--keys: " + failure.reason);
    }
    if (!options.keysFile.empty()) {
        std::string text;
        try {
            text = ReadBoundedFile(options.keysFile, KeyFileLimit, "a key file");
        } catch (const InputFileError& error) {
            FileFailure("--keys-file: cannot read " + error.line);
        }
        try {
            AddTimedKeys(host.keys, text, KeyText::File);
        } catch (const ServiceFailure& failure) {
            UsageError("--keys-file: " + options.keysFile + ": " + failure.reason);
        }
    }

    TraceFile trace;
    trace.path = options.trace;
    try {
        if (options.trace == "-") {
            trace.file = stdout;
        } else if (!options.trace.empty()) {
            trace.file = OpenStreamFile(options.trace, trace.created);
            trace.owned = true;
        }
    } catch (const RunFileError& failure) {
        FileFailure("cannot write the trace: " + failure.line);
    }

    int status = 0;
    int64_t turns = 0;
    std::string errorLine;
    fs::path directory = fs::absolute(options.directory);
    try {
        fs::path cartridge = fs::absolute(options.cartridge);
        std::error_code error;
        fs::create_directories(directory, error);
        if (error) FileFailure("cannot make the directory " + directory.string() + ": " + error.message());
        fs::current_path(directory);

        // As the program does: the font first, before the error exit is armed.
        try {
            PlaceFont(font, directory);
            LoadPixelFont(machine);
        } catch (const ServiceFailure& failure) {
            errorLine = FailureLine(failure);
            std::fprintf(stderr, "%s\n", errorLine.c_str());
            host.end = RunEnd::Error;
            throw ProgramEnd{1};
        }
        machine.startup.errorExitArmed = true;
        try {
            PrepareEmulatorState(machine);
            machine.startup.CartridgePath = cartridge.string();
            StartGraphicsAndLoad(machine);
            CpuRegisters& cpu = machine.cpu;
            if (options.pc) cpu.pc = static_cast<float>(*options.pc + 1);
            if (options.p) cpu.p = static_cast<int16_t>(*options.p);
            if (options.sp) cpu.sp = static_cast<int16_t>(*options.sp);
            if (until) machine.loop.UntilPc = static_cast<float>(*until);
            LetKeysGo(host);
            RunLoop(machine, host, trace.file != nullptr ? &trace : nullptr, labels, labelTable.get(), turns);
        } catch (const ServiceFailure& failure) {
            errorLine = FailureLine(failure);
            host.end = RunEnd::Error;
            ErrorExit(machine, failure);
        }
    } catch (const ProgramEnd& end) {
        status = end.status;
        if (host.end == RunEnd::Running) host.end = status == 0 ? RunEnd::Quit : RunEnd::Error;
    }
    CloseAllFiles(platform.files);
    std::string traceFailure = trace.Finish();
    if (!traceFailure.empty()) std::fprintf(stderr, "virlop-run: %s\n", traceFailure.c_str());

    if (host.end == RunEnd::TestRom) {
        std::printf("%s\n", host.testText.c_str());
        if (host.testResult != 0) status = 3;
    } else if (options.testRom && host.end != RunEnd::Error) {
        std::fprintf(stderr, "virlop-run: the test gave no result before the run ended\n");
        status = 3;
    }
    if (host.end == RunEnd::Unimplemented) status = 3;

    Display& display = platform.display;
    bool failed = false;
    std::string memory = ReadMemoryFile(directory);
    std::vector<PeekResult> peeked;
    for (auto [address, length] : peeks)
        peeked.push_back({address, std::vector<uint8_t>(memory.begin() + address, memory.begin() + address + length)});
    uint64_t hash = ScreenHash(display);
    try {
        if (!options.screenshot.empty()) WritePngFile(options.screenshot, ScreenPicture(display));
        if (host.end != RunEnd::Error) {
            if (options.expectHash && *options.expectHash != hash) {
                std::fprintf(stderr, "virlop-run: the screen hash is %016" PRIx64 ", not %016" PRIx64 "\n", hash,
                             *options.expectHash);
                failed = true;
            }
            if (!options.expectScreenshot.empty() && CompareScreen(options, ScreenPicture(display)) != 0) failed = true;
            for (const MemoryExpectation& expectation : expectations) {
                std::vector<uint8_t> found(memory.begin() + expectation.address,
                                           memory.begin() + expectation.address + static_cast<long>(expectation.bytes.size()));
                if (found != expectation.bytes) {
                    std::fprintf(stderr, "virlop-run: memory at $%s holds %s, not %s\n", Hex4(expectation.address).c_str(),
                                 HexBytes(found, "").c_str(), HexBytes(expectation.bytes, "").c_str());
                    failed = true;
                }
            }
        }
    } catch (const RunFileError& failure) {
        std::fprintf(stderr, "virlop-run: %s\n", failure.line.c_str());
        status = 1;
    }
    if (!traceFailure.empty()) status = 1;
    if (failed && status == 0) status = 3;

    if (options.hash) std::printf("%016" PRIx64 "\n", hash);
    for (const PeekResult& peek : peeked)
        std::printf("%s: %s\n", Hex4(peek.address).c_str(), HexBytes(peek.bytes, " ").c_str());
    if (display.mode == DisplayMode::Text && machine.startup.errorExitArmed)
        std::fputs(TextScreenTranscript(display).c_str(), stdout);

    if (!options.report.empty()) {
        const CpuRegisters& cpu = machine.cpu;
        // After q and the error exit the turn did not reach its pc + 1: pc is the next instruction's.
        bool midTurn = host.end == RunEnd::Quit || host.end == RunEnd::Error;
        nlohmann::ordered_json report;
        report["end"] = RunEndName(host.end);
        report["status"] = status;
        if (!errorLine.empty()) report["error"] = errorLine;
        if (host.end == RunEnd::TestRom) report["test_rom"] = {{"result", host.testResult}, {"text", host.testText}};
        report["frames"] = host.verticalBlanks;
        if (!host.countKnown)
            report["instructions"] = nullptr;
        else
            report["instructions"] = turns;
        report["registers"] = {{"a", cpu.a}, {"x", cpu.x}, {"y", cpu.y}, {"p", cpu.p}, {"sp", cpu.sp}};
        report["pc"] = WholeAddress(midTurn ? cpu.pc : cpu.pc - 1) & 0xFFFF;
        report["cycles"] = cpu.cycles;
        report["step_mode"] = machine.loop.StepMode == 1;
        char hashText[20];
        std::snprintf(hashText, sizeof hashText, "%016" PRIx64, hash);
        report["screen_hash"] = hashText;
        nlohmann::ordered_json peekList = nlohmann::ordered_json::array();
        for (const PeekResult& peek : peeked)
            peekList.push_back({{"address", peek.address}, {"bytes", HexBytes(peek.bytes, "")}});
        report["peek"] = peekList;
        nlohmann::ordered_json undecodedList = nlohmann::ordered_json::array();
        for (const UndecodedMeeting& meeting : host.undecoded)
            undecodedList.push_back({{"address", meeting.address}, {"opcode", meeting.opcode}, {"count", meeting.count}});
        report["undecoded"] = undecodedList;
        report["expectations_failed"] = failed;
        report["wall_seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::string text = report.dump(2) + "\n";
        if (options.report == "-") {
            std::fputs(text.c_str(), stdout);
        } else {
            try {
                WriteWholeFile(options.report, text);
            } catch (const RunFileError& failure) {
                std::fprintf(stderr, "virlop-run: %s\n", failure.line.c_str());
                status = 1;
            }
        }
    }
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

} // namespace

int main(int argc, char** argv) {
    RunOptions options = ParseOptions(argc, argv);
    // Paths given on the command line count from where the runner was started, not from --dir.
    fs::path font = options.font.empty() ? DefaultFontPath(argv[0]) : fs::absolute(options.font);
    for (std::string* path : {&options.screenshot, &options.trace, &options.report, &options.expectScreenshot,
                              &options.diff, &options.labels, &options.keysFile})
        if (!path->empty() && *path != "-") *path = fs::absolute(*path).string();

    auto machine = std::make_unique<Machine>();
    InitDisplay(machine->platform.display);
    return Run(*machine, options, font);
}
