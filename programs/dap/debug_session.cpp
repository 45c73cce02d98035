/*
 * Loads a program into a session, runs it in bounded batches and stops it at breakpoints, steps,
 * pauses or its end; the caller sets a motion with Start and calls Resume again while it gives
 * None. Resume runs turn by turn through Turn, in batches cut at stop addresses, or in quiet
 * batches after which the call stack is rebuilt from the stack page. Breakpoints live in one list,
 * mirrored in tables by address and in the session's stop set, which goes stale when the list
 * changes. To go back, a recorded snapshot is restored and the turns after it are run again with
 * the keys pressed at their old turn counts. Launch must have succeeded before methods that reach
 * into the machine are used.
 */
#include "debug_session.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

#include "core/startup.h"
#include "cpu/fetch.h"
#include "cpu/opcode_table.h"
#include "cpu/operand.h"
#include "cpu/trace.h"
#include "input_files.h"
#include "memory/byte_access.h"
#include "platform/hex.h"
#include "platform/png.h"
#include "run_files.h"

namespace fs = std::filesystem;

namespace {

// Turns a tracked run takes before the caller looks for messages (a pause), and those of a run in
// batches: a few milliseconds either way.
constexpr int TrackedBatch = 200'000;
// A cartridge image (or the linker's output it is compared with) larger than this is none.
constexpr uint64_t LargestImage = uint64_t{16} << 20;

// The whole file within the bound of its kind (ReadBoundedFile), or the reason it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path, uint64_t limit, const std::string& kind,
                                         std::string& why) {
    // A failure to read becomes nullopt with its reason in why; on success why is left untouched,
    // so callers must test the result and not the text.
    try {
        return ReadBoundedFile(path, limit, kind);
    } catch (const InputFileError& error) {
        why = error.reason;
        return std::nullopt;
    }
}

// Why the debug info is not that of this image, or "": its segments must lie within the image
// and hold what the image the linker wrote holds there, when that file is still where the linker
// wrote it.
std::string MisfitOfDebugInfo(const DebugInfo& info, const std::string& image, Machine& machine) {
    // Passed to fs::equivalent below, so that an output file that no longer exists makes the
    // comparison false instead of throwing.
    std::error_code error;
    std::map<std::string, std::optional<std::string>> linked; // the linker's output files, read once
    // Bounds the segments before a byte is compared: the second loop reads image[at] without a
    // check of its own. The end is added up as size_t. Empty segments have no bytes to misplace
    // and are passed over.
    for (const DebugSegment& segment : info.segments) {
        if (!segment.inImage || segment.size == 0) continue;
        size_t end = static_cast<size_t>(segment.imageOffset) + static_cast<size_t>(segment.size);
        if (end > image.size())
            return "segment " + segment.name + " lies past the end of the image (" +
                   std::to_string(image.size()) + " bytes)";
    }
    for (size_t i = 0; i < info.segments.size(); ++i) {
        const DebugSegment& segment = info.segments[i];
        if (!segment.inImage || segment.outputFile.empty()) continue;
        // When the linker's output is the program itself, the bytes would be compared with
        // themselves, so the segment needs no reading.
        if (fs::equivalent(segment.outputFile, machine.startup.CartridgePath, error)) continue;
        // The map keeps failures too: a file that cannot be read stays nullopt, is not tried again
        // for the next segment that names it, and its segments count as fitting, since there is
        // nothing to compare them with.
        auto [place, added] = linked.try_emplace(segment.outputFile);
        std::string why;
        if (added) place->second = ReadWholeFile(segment.outputFile, LargestImage, "a cartridge image", why);
        if (!place->second) continue;
        const std::string& other = *place->second;
        for (int b = 0; b < segment.size; ++b) {
            size_t at = static_cast<size_t>(segment.imageOffset) + b;
            // A linked file that is too short counts as a difference as well. The address named is
            // the segment's start plus the offset: for a segment at $8000 whose sixth byte
            // differs, b is 5 and the message says $8005.
            if (at >= other.size() || other[at] != image[at])
                return "segment " + segment.name + " differs at $" +
                       HexDigits<int>((segment.start + b) & 0xFFFF, 4);
        }
    }
    return "";
}

} // namespace

// Splits a hit condition into an operator and a count. "5" and ">= 5" both give (">=", 5), "=5"
// gives ("==", 5), while "", "-1", "5x" and "%0" give nullopt.
std::optional<std::pair<std::string, int64_t>> ParseHitCondition(std::string text) {
    text.erase(0, text.find_first_not_of(" \t"));
    // For a text of blanks alone the first erase has removed everything; find_last_not_of then
    // gives npos, npos + 1 wraps to 0, and erasing from 0 on an empty string does nothing.
    text.erase(text.find_last_not_of(" \t") + 1);
    std::string op;
    // The two-character operators must be tried first: with ">" ahead of them, ">= 5" would leave
    // "= 5" as the number and be refused.
    for (const char* candidate : {">=", "<=", "==", ">", "<", "%", "="})
        if (text.rfind(candidate, 0) == 0) {
            op = candidate;
            break;
        }
    std::string number = text.substr(op.size());
    number.erase(0, number.find_first_not_of(" \t"));
    // Digits alone are let through, so a sign is refused, and twelve of them at most, so
    // std::stoll below can neither overflow nor meet text it cannot read.
    if (number.empty() || number.size() > 12 || number.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    if (op.empty()) op = ">=";
    if (op == "=") op = "==";
    int64_t value = std::stoll(number);
    if (op == "%" && value == 0) return std::nullopt;
    return std::make_pair(op, value);
}

// An empty op stands for no hit condition and lets each hit through. The count includes the
// present hit, since HitsNow raises it first: "%" with n = 3 holds at hits 3, 6 and 9, and ">"
// with n = 3 from the fourth on.
bool HitConditionHolds(const std::string& op, int64_t n, int64_t hits) {
    if (op.empty()) return true;
    if (op == "==") return hits == n;
    if (op == ">=") return hits >= n;
    if (op == ">") return hits > n;
    if (op == "<") return hits < n;
    if (op == "<=") return hits <= n;
    return n != 0 && hits % n == 0; // "%"
}

std::optional<Register> RegisterOfName(const std::string& name) {
    for (const RegisterName& entry : RegisterNames)
        if (name == entry.name) return entry.which;
    return std::nullopt;
}

int RegisterBits(Register which) {
    return which == Register::PC ? 16 : 8;
}

// Gives expressions their view of the machine through three callbacks. They capture this and look
// up session_ at each call, so they go on working after Restart has put a new Session in its
// place.
DebugSession::DebugSession() {
    view_.variable = [this](int64_t id) -> int64_t {
        // Registers, flags and counters share one number space, made by NameInExpression and
        // tested here from the highest range down. A flag is FlagId plus its letter, so CounterId
        // must lie above the largest of those sums, and FlagId above the register numbers.
        if (id >= CounterId) {
            Counters counters = CountersNow();
            // The order must match the names listed in NameInExpression: cycles, scanline, frame,
            // instructions. A counter added to one list needs its place in the other.
            int64_t values[] = {static_cast<int64_t>(counters.cycles), counters.scanline, counters.frames,
                                counters.instructions};
            return values[id - CounterId];
        }
        if (id >= FlagId) return Flag(static_cast<char>(id - FlagId)) ? 1 : 0;
        return RegisterValue(static_cast<Register>(id));
    };
    // An address outside the space reads as 0, so an expression whose arithmetic runs past $FFFF
    // still gets a value. Peek alone would wrap it round to the start of memory.
    view_.byte = [this](int64_t address) {
        return address >= 0 && address <= 0xFFFF ? Peek(static_cast<int>(address)) : 0;
    };
    view_.videoByte = [this](int64_t address) {
        return address >= 0 && address <= 0x3FFF
                   ? static_cast<int>(PeekVideo(*session_->machine, static_cast<int32_t>(address)))
                   : 0;
    };
}

DebugSession::~DebugSession() {
    if (open_) CloseSession(*session_);
}

// Reads and parses the image, the debug info and the keys before the session is opened, so a
// failure up to there has nothing to close. After OpenSession, each refusal must close the session
// and clear open_ before it throws; otherwise the destructor or Restart would close it a second
// time.
void DebugSession::Launch(const LaunchSettings& settings) {
    settings_ = settings;
    info_.reset(); // nothing of a launch that failed stays
    sourcePaths_.clear();
    labels_ = LabelTable();
    std::string why;
    std::optional<std::string> image =
        ReadWholeFile(settings.program, LargestImage, "a cartridge image", why);
    if (!image) throw SessionError{"cannot read the program " + settings.program + ": " + why};
    if (!settings.debugInfo.empty()) {
        std::optional<std::string> text =
            ReadWholeFile(settings.debugInfo, LabelFileLimit, "a debug-info file", why);
        if (!text) throw SessionError{"cannot read the debugInfo " + settings.debugInfo + ": " + why};
        try {
            info_ = std::make_unique<DebugInfo>(ParseDebugInfo(*text, settings.debugInfo));
        } catch (const LabelFileError& error) {
            throw SessionError{std::string("debugInfo: ") + error.what()};
        }
        labels_ = LabelsOfDebugInfo(*info_);
        // Relative source names (ca65 -g src/main.s) found where the project lies: the source
        // root, else the launch's folder, else the debug info's folder; kept as written when found
        // in none.
        std::vector<fs::path> roots;
        if (!settings.sourceRoot.empty()) roots.push_back(settings.sourceRoot);
        if (!settings.launchFolder.empty()) roots.push_back(settings.launchFolder);
        roots.push_back(fs::absolute(settings.debugInfo).parent_path());
        sourcePaths_.clear();
        for (const std::string& name : info_->files) {
            std::string found = name;
            std::error_code error;
            // An absolute name is only normalised, not looked for on disk; the search through the
            // roots is for relative names, and the first root that has the file wins.
            if (fs::path(name).is_absolute()) {
                found = fs::path(name).lexically_normal().string();
            } else {
                for (const fs::path& root : roots) {
                    fs::path candidate = (fs::absolute(root) / name).lexically_normal();
                    if (fs::is_regular_file(candidate, error)) {
                        found = candidate.string();
                        break;
                    }
                }
            }
            // One entry is added for each name in info_->files, found or not: FileOfClientPath
            // returns an index into this list as the debug info's file number, so the two must
            // stay in step.
            sourcePaths_.push_back(found);
        }
    }
    std::vector<TimedKeys> keys;
    try {
        keys = ParseTimedKeys(settings.keys);
    } catch (const ServiceFailure& failure) {
        throw SessionError{"keys: " + failure.reason};
    }

    SessionSettings& run = session_->settings;
    run.font = settings.font;
    run.directory = fs::absolute(settings.directory);
    run.cartridge = fs::absolute(settings.program);
    run.keys = std::move(keys);
    // Kept in the debug session as well, because Restart makes a new Session and the choice has to
    // be handed over again here.
    run.stopOnUndecoded = stopOnUndecoded_;
    // Lines the session says join the debugger's own messages in output_, in the order they come,
    // until TakeOutput collects them.
    run.say = [this](const std::string& line) { output_.push_back(line); };
    try {
        OpenSession(*session_);
    } catch (const SessionFailure& failure) {
        throw SessionError{failure.line};
    }
    open_ = true;
    Machine& machine = *session_->machine;
    // A session can open and yet have ended at once, when the image was refused. The message below
    // still reads Results() after the close, so session_ must not be replaced before the throw.
    if (session_->Results().end != StopReason::None) {
        CloseSession(*session_);
        open_ = false;
        throw SessionError{"cannot load the program " + settings.program + ": " +
                           (session_->Results().errorLine.empty() ? "the image was refused"
                                                                  : session_->Results().errorLine)};
    }
    // The picture written at each stop must not replace what the session reads or keeps.
    if (!settings.screenshot.empty()) {
        const std::pair<std::string, std::string> inputs[] = {
            {"the program", settings.program},
            {"the debugInfo", settings.debugInfo},
            {MemoryFileName, (fs::path(run.directory) / MemoryFileName).string()},
            {VideoMemoryFileName, (fs::path(run.directory) / VideoMemoryFileName).string()},
            {FontFileName, (fs::path(run.directory) / FontFileName).string()},
        };
        for (const auto& [what, path] : inputs) {
            // The two paths are compared as files and also by their normalised spelling, which
            // matches names such as "out/./a" and "out/a" even when no such file exists yet. The
            // debugInfo path may be empty and then matches nothing.
            bool same = !path.empty() && (IsSameFile(settings.screenshot, path) ||
                                          fs::path(settings.screenshot).lexically_normal() ==
                                              fs::path(path).lexically_normal());
            if (!same) continue;
            CloseSession(*session_);
            open_ = false;
            throw SessionError{"the screenshot " + settings.screenshot + " names the same file as " + what +
                               ": " + path + " would be replaced"};
        }
    }
    if (info_) {
        // Comes after the open because the check reads the machine's CartridgePath, to see whether
        // the linker's output is the program itself.
        std::string misfit = MisfitOfDebugInfo(*info_, *image, machine);
        if (!misfit.empty()) {
            CloseSession(*session_);
            open_ = false;
            throw SessionError{"the debugInfo " + settings.debugInfo + " does not fit the program " +
                               settings.program + ": " + misfit};
        }
        // With debug info the call instructions are known addresses; Resume takes the watched way
        // of running only when info_ is set, since that way relies on stopping at them.
        callInstructions_ = CallInstructions(*info_, machine);
    }
    // The past of an earlier launch goes first, then the starting state is recorded, so that going
    // back can reach the program's very first turn while its snapshot is kept.
    ForgetPast();
    Record();
}

// Hands the lines over by swapping, so a line is given out once and output_ starts empty again.
std::vector<std::string> DebugSession::TakeOutput() {
    std::vector<std::string> lines;
    lines.swap(output_);
    return lines;
}

int DebugSession::Pc() const {
    return NextInstructionAddress(*session_);
}

// The mask wraps addresses round: $10000 reads $0000. InstructionLength and Disassemble may
// therefore look past the last address without a check.
int DebugSession::Peek(int address) {
    return PeekCpu(*session_->machine, address & 0xFFFF);
}

// Marks the state as changed before writing, so that the next Start drops the recorded future and
// records the changed state as a new point.
void DebugSession::Poke(int address, int value) {
    ChangedByHand();
    PokeCpu(*session_->machine, address & 0xFFFF, static_cast<uint8_t>(value));
}

int DebugSession::InstructionLength(int address) {
    // Judged by the byte at the address alone: inside an instruction it gives the length that byte
    // would have as an opcode, which InstructionsAround must reckon with when it looks backwards.
    return 1 + OperandByteCount(OpcodeTable[Peek(address)].form);
}

std::string DebugSession::Disassemble(int address) {
    TraceLabels labels = [this](int at) { return LabelOfAddress(labels_, at); };
    return DisassembleInstruction(*session_->machine, address, labels);
}

int64_t DebugSession::RegisterValue(Register which) const {
    const CpuRegisters& cpu = session_->machine->cpu;
    switch (which) {
    case Register::A: return cpu.a;
    case Register::X: return cpu.x;
    case Register::Y: return cpu.y;
    case Register::SP: return cpu.sp;
    case Register::P: return cpu.p;
    // Taken from Pc() and not from cpu.pc, which at the top of a turn holds the next opcode's
    // address plus one.
    case Register::PC: return Pc();
    }
    return 0;
}

void DebugSession::SetRegister(Register which, int64_t value) {
    // 255 for the 8-bit registers and 65535 for PC. The range is tested before ChangedByHand, so a
    // refused value leaves neither the machine nor the recorded past touched.
    int64_t highest = (int64_t{1} << RegisterBits(which)) - 1;
    const char* name = "";
    for (const RegisterName& entry : RegisterNames)
        if (entry.which == which) name = entry.name;
    if (value < 0 || value > highest)
        throw SessionError{std::string(name) + " takes a number from 0 to " + std::to_string(highest) +
                           ", not " + std::to_string(value)};
    ChangedByHand();
    CpuRegisters& cpu = session_->machine->cpu;
    auto byte = static_cast<int16_t>(value);
    switch (which) {
    case Register::A: cpu.a = byte; break;
    case Register::X: cpu.x = byte; break;
    case Register::Y: cpu.y = byte; break;
    case Register::SP: cpu.sp = byte; break;
    case Register::P: cpu.p = byte; break;
    // The machine holds the next opcode's address plus one at the top of a turn.
    case Register::PC: cpu.pc = static_cast<float>(value + 1); break;
    }
    // The next line starts from the new place.
    startLine_ = -1;
}

bool DebugSession::Flag(char name) const {
    // strchr would also find the string's closing zero, so '\0' is turned away first; '-' in
    // FlagNames marks a bit without a flag and is no name either.
    const char* at = name == '-' || name == '\0' ? nullptr : std::strchr(FlagNames, name);
    if (at == nullptr) throw SessionError{std::string("no flag ") + name};
    // The names run from bit 7 down: the first one in FlagNames is shifted by 7, the last of eight
    // by 0.
    return (session_->machine->cpu.p >> (7 - (at - FlagNames)) & 1) != 0;
}

void DebugSession::SetFlag(char name, bool set) {
    // Called for its exception: an unknown name is refused before anything is marked as changed,
    // and strchr below cannot give null.
    Flag(name);
    ChangedByHand();
    int bit = 1 << (7 - static_cast<int>(std::strchr(FlagNames, name) - FlagNames));
    int16_t& p = session_->machine->cpu.p;
    p = static_cast<int16_t>(set ? p | bit : p & ~bit);
}

DebugSession::Counters DebugSession::CountersNow() const {
    Counters counters;
    counters.cycles = CyclesSinceStart(*session_);
    counters.scanline = static_cast<int64_t>(session_->machine->clock.Scanline);
    counters.frames = session_->Results().verticalBlanks;
    counters.instructions = session_->Results().turns;
    // Tells whether the count of instructions can be relied on; StepBack tests the same flag after
    // an error exit to decide whether turns must be run again one at a time.
    counters.instructionsKnown = session_->Results().countKnown;
    return counters;
}

// Reads the part of the range that lies in the space and gives its true start in first. For start
// -2 and count 5, first is 0, end is 3 and three bytes come back: what lies outside is cut off,
// not filled, so callers must use first to place the bytes.
std::vector<uint8_t> DebugSession::ReadBytes(int64_t start, int64_t count, int64_t& first, bool video) {
    const int64_t size = video ? VideoSpace : 0x10000;
    std::vector<uint8_t> bytes;
    first = std::clamp<int64_t>(start, 0, size);
    // Both ends held to the space, so that no sum leaves the 64-bit range.
    int64_t end = start > size || count <= 0
                      ? first
                      : std::min<int64_t>(size, start + std::min<int64_t>(count, 0x20000));
    for (int64_t address = first; address < end; ++address)
        bytes.push_back(video ? PeekVideo(*session_->machine, static_cast<int32_t>(address))
                              : static_cast<uint8_t>(Peek(static_cast<int>(address))));
    return bytes;
}

void DebugSession::WriteBytes(int64_t start, const std::vector<uint8_t>& bytes, bool video) {
    const int64_t size = video ? VideoSpace : 0x10000;
    // Tested before the first write, so a range that does not fit changes nothing. Comparing the
    // length with size - start avoids a sum that could overflow; an empty write at the very end is
    // accepted.
    if (start < 0 || start > size || static_cast<int64_t>(bytes.size()) > size - start)
        throw SessionError{video ? "the bytes run outside the PPU's addresses ppu:$0000-$7FFF"
                                 : "the bytes run outside the CPU's addresses $0000-$FFFF"};
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto address = static_cast<int32_t>(start + static_cast<int64_t>(i));
        if (video) {
            ChangedByHand();
            PokeVideo(*session_->machine, address, bytes[i]);
        } else {
            // Poke marks the change itself; the video branch has to call ChangedByHand on its own.
            Poke(address, bytes[i]);
        }
    }
}

std::vector<DebugSession::Named> DebugSession::PpuRegisterValues() const {
    const PpuRegisters& ppu = session_->machine->ppu;
    auto hex = [](int64_t value, int digits) {
        return "$" + HexDigits<int>(static_cast<int>(value), digits);
    };
    return {
        {"PPUCTRL", hex(ppu.PpuControl & 0xFF, 2)},
        {"PPUMASK", hex(ppu.PpuMask & 0xFF, 2)},
        {"PPUSTATUS", hex(ppu.PpuStatus & 0xFF, 2)},
        {"OAMADDR", hex(ppu.OamAddress & 0xFF, 2)},
        {"VRAM address", ppu.VramAddress >= 0 && ppu.VramAddress <= 0xFFFF ? hex(ppu.VramAddress, 4)
                                                                           : std::to_string(ppu.VramAddress)},
        {"address latch", ppu.VramAddressFresh != 0 ? "low byte next" : "high byte next"},
        {"scroll latch", ppu.ScrollLatch != 0 ? "Y next" : "X next"},
        {"scroll X", std::to_string(ppu.ScrollX)},
        {"scroll Y", std::to_string(ppu.ScrollY)},
        {"joypad strobe", std::to_string(ppu.JoypadStrobe)},
        {"joypad buttons", std::to_string(ppu.JoypadState)},
    };
}

int DebugSession::SpriteByte(int index) const {
    return session_->machine->memory.SpriteTable[index & 0xFF];
}

// Puts keys into the keyboard's script now. The parse, the timing and the bound are checked before
// Diverge, so refused keys cost none of the recorded future.
void DebugSession::PressKeys(const std::string& text) {
    std::vector<TimedKeys> groups;
    try {
        groups = ParseTimedKeys(text);
    } catch (const ServiceFailure& failure) {
        throw SessionError{"keys: " + failure.reason};
    }
    // "a{wait 5}b" makes a second group at frame 5 and is refused. "{frame 0}a" passes, since a
    // time already reached starts no new group, and so does a trailing "{wait 5}", whose empty
    // group the parser drops.
    for (const TimedKeys& group : groups)
        if (group.frame != 0 && !group.keys.empty())
            throw SessionError{"keys: {frame} and {wait} belong to the launch's keys; these are pressed now"};
    // Keys the program has not taken yet are held within a bound, however many a client sends.
    constexpr size_t MostWaiting = 65536;
    auto& script = session_->machine->platform.keyboard.script;
    size_t count = 0;
    for (const TimedKeys& group : groups)
        count += group.keys.size();
    if (script.size() + count > MostWaiting)
        throw SessionError{"keys: more than " + std::to_string(MostWaiting) +
                           " keys would wait for the program"};
    // Keys pressed after going back make a new future: the one recorded past now is dropped.
    Diverge();
    // The turn count ties the keys to a place in the run: after going back, RunAgainTo puts them
    // into the script again when that count is reached. Without recording there is no such run, so
    // they are not kept then.
    Press press{TurnsNow(), {}};
    for (const TimedKeys& group : groups)
        for (uint16_t key : group.keys) {
            script.push_back(static_cast<KeyCode>(key));
            press.keys.push_back(static_cast<KeyCode>(key));
        }
    if (rewindLimit_ > 0 && !press.keys.empty()) presses_.push_back(std::move(press));
}

void DebugSession::SetStopOnUndecoded(bool stop) {
    stopOnUndecoded_ = stop;
    // Set in both places: the session obeys its own copy, and the member outlives it for the next
    // Launch.
    session_->settings.stopOnUndecoded = stop;
}

// Replaces the session and launches with the same settings. Breakpoints stay placed, with their
// hit counts back at 0; what belonged to the old run (call stack, call instructions, stop text,
// error exit) is cleared first.
void DebugSession::Restart() {
    if (open_) {
        CloseSession(*session_);
        open_ = false;
    }
    session_ = std::make_unique<Session>();
    callInstructions_.clear();
    callStack_ = {};
    quietInterrupts_.clear();
    callsKnown_ = true;
    running_ = ended_ = pauseRequested_ = firstTurn_ = errorExited_ = false;
    exitStatus_ = 0;
    stopText_.clear();
    stoppedBreakpoint_ = 0;
    stopReason_ = DebugStop::None;
    // The new session knows none of the stop addresses, so the set is marked unwatched and stale,
    // which makes the next SyncStopSet build it again.
    stopSetWatched_ = false;
    stopSetStale_ = true;
    for (Breakpoint& breakpoint : breakpoints_)
        breakpoint.hits = 0;
    // Launch assigns its argument to settings_, so it gets a copy and not a reference to that same
    // member.
    Launch(LaunchSettings(settings_));
}

std::vector<int> DebugSession::CodeLines(const std::string& path, int64_t first, int64_t last) const {
    std::vector<int> lines;
    int file = FileOfClientPath(path);
    // FileOfClientPath gives -1 without debug info too, so past this test info_ is set and may be
    // dereferenced.
    if (file < 0)
        throw SessionError{path + " is not a source file of the debugInfo" +
                           (info_ ? " " + info_->path : "")};
    first = std::max<int64_t>(first, 1);
    last = std::min<int64_t>(last, first + 100000);
    for (int64_t line = first; line <= last && line <= std::numeric_limits<int>::max(); ++line) {
        std::optional<LineCode> code = CodeAtOrAfterLine(*info_, file, static_cast<int>(line));
        if (!code) break;
        if (code->line > last) break;
        if (lines.empty() || lines.back() != code->line) lines.push_back(code->line);
        line = code->line;
    }
    return lines;
}

std::optional<int> DebugSession::AddressOfLine(const std::string& path, int64_t line) const {
    int file = FileOfClientPath(path);
    if (file < 0 || line < 1 || line > std::numeric_limits<int>::max()) return std::nullopt;
    std::optional<LineCode> code = CodeAtOrAfterLine(*info_, file, static_cast<int>(line));
    // Only code on the very line counts here, unlike a line breakpoint, which moves on to the next
    // line that has some.
    if (!code || code->line != line) return std::nullopt;
    return code->address;
}

std::vector<DebugSession::Instruction> DebugSession::InstructionsAround(int64_t base, int64_t skip,
                                                                        int64_t count) {
    std::vector<int64_t> starts;
    int64_t from = base;
    bool inSpace = base >= 0 && base <= 0xFFFF;
    if (skip < 0 && inSpace) {
        // Instructions vary in length and cannot be read backwards, so a start is guessed and
        // decoded forwards until it meets base exactly. An instruction takes at most 3 bytes: for
        // base $8010 and skip -2 the guesses begin at $800A. The earliest that fits is taken; base
        // itself fits in the end.
        for (int64_t candidate = std::max<int64_t>(0, base + 3 * skip); candidate <= base; ++candidate) {
            int64_t at = candidate;
            while (at < base)
                at += InstructionLength(static_cast<int>(at));
            if (at == base) {
                from = candidate;
                break;
            }
        }
    }
    // How many starts are needed from base on: skip -2 and count 5 need 3. The loop below takes
    // one more, which also makes sure that base itself is in the list when this is 0.
    int64_t wantedAfter = std::max<int64_t>(0, skip + count);
    for (int64_t at = from, after = 0; inSpace && at <= 0xFFFF && after <= wantedAfter;
         at += InstructionLength(static_cast<int>(at))) {
        starts.push_back(at);
        if (at >= base) ++after;
    }
    // For a base outside $0000-$FFFF the list of starts is empty and the index is 0, so the
    // entries below all become placeholders.
    int64_t index = std::find(starts.begin(), starts.end(), base) - starts.begin();
    std::vector<Instruction> found;
    for (int64_t i = index + skip; i < index + skip + count; ++i) {
        Instruction instruction;
        if (i < 0 || i >= static_cast<int64_t>(starts.size())) {
            // Before the first start the address is base + i, held at 0; past the last one it is
            // 0x10000, one beyond the space.
            instruction.address = i < 0 ? std::max<int64_t>(base + i, 0) : 0x10000;
            instruction.text = "??";
            found.push_back(instruction);
            continue;
        }
        int address = static_cast<int>(starts[static_cast<size_t>(i)]);
        instruction.address = address;
        instruction.valid = true;
        for (int b = 0; b < InstructionLength(address) && address + b <= 0xFFFF; ++b)
            instruction.bytes.append(b == 0 ? "" : " ").append(HexDigits<int>(Peek(address + b), 2));
        instruction.text = Disassemble(address);
        instruction.symbol = LabelOfAddress(labels_, address);
        instruction.line = info_ ? LineOfAddress(*info_, address) : nullptr;
        found.push_back(instruction);
    }
    return found;
}

// Tries the exact text first, then whether both paths lead to the same file on disk (another
// spelling or a link), and last the debug info's own lookup. Relative source names are kept out of
// the second step, as they would be resolved against this process's working directory.
int DebugSession::FileOfClientPath(const std::string& path) const {
    if (!info_) return -1;
    std::error_code error;
    for (size_t i = 0; i < sourcePaths_.size(); ++i)
        if (sourcePaths_[i] == path) return static_cast<int>(i);
    for (size_t i = 0; i < sourcePaths_.size(); ++i)
        if (fs::path(sourcePaths_[i]).is_absolute() && fs::equivalent(sourcePaths_[i], path, error))
            return static_cast<int>(i);
    return FileOfPath(*info_, path);
}

void DebugSession::Terminate() {
    if (open_) {
        CloseSession(*session_);
        open_ = false;
    }
    ForgetPast();
    ended_ = true;
    running_ = false;
}

// Turns a label or a number, blanks around it allowed, into an address from 0 to 0xFFFF. Both an
// ambiguous label and a number above $FFFF come out as SessionError, so callers have one exception
// to catch.
int DebugSession::AddressOf(const std::string& given) const {
    std::string text = given;
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    AddressWord word;
    try {
        word = ReadAddressWord(text, &labels_);
    } catch (const std::invalid_argument& ambiguous) {
        throw SessionError{ambiguous.what()};
    }
    bool address = word.kind == AddressWord::Kind::Number || word.kind == AddressWord::Kind::Label;
    if (address && word.value <= 0xFFFF) return static_cast<int>(word.value);
    throw SessionError{"\"" + text + "\" is neither a label" +
                       std::string(info_ ? "" : " (no debugInfo was given)") +
                       " nor an address from $0000 to $FFFF"};
}

std::vector<DebugSession::LabelledBytes> DebugSession::RamLabels(bool zeroPage) const {
    std::vector<LabelledBytes> found;
    if (!info_) return found;
    for (const DebugSymbol& symbol : info_->symbols) {
        // The test for a segment below 0 has to stay ahead of the lookup, which uses the number as
        // an index into segments.
        if (symbol.type != "lab" || symbol.local || !symbol.value || *symbol.value < 0 ||
            *symbol.value > 0x1FFF || symbol.segment < 0)
            continue;
        const DebugSegment& segment = info_->segments[symbol.segment];
        if (segment.readOnly || !segment.cpuSees) continue;
        int address = static_cast<int>(*symbol.value);
        if ((address < 0x100) != zeroPage) continue;
        // A label without a size counts as one byte, and none reaches past $1FFF: at $1FFE a size
        // of 8 is cut to 2.
        found.push_back({symbol.name, address, std::clamp(symbol.size, 1, 0x2000 - address)});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
    return found;
}

// --- Breakpoints -------------------------------------------------------------------------------

void DebugSession::PlaceBreakpoint(Breakpoint breakpoint) {
    int address = breakpoint.address & 0xFFFF;
    stopSetStale_ = true;
    // The tables only mark addresses; which breakpoint lies there is found in the list. Turn and
    // DataHit look at the mark first and walk the list only where one is set.
    if (breakpoint.kind == DebugStop::DataBreakpoint) {
        for (int i = 0; i < breakpoint.size; ++i)
            dataAt_[(address + i) & 0xFFFF] = 1;
        // Counts data breakpoints, not bytes. While it is above 0, Turn works out the bytes each
        // instruction reaches, and Resume keeps to single turns.
        ++watchedData_;
    } else {
        stopAt_[address] = 1;
    }
    breakpoints_.push_back(std::move(breakpoint));
}

void DebugSession::RemoveBreakpoints(const std::function<bool(const Breakpoint&)>& which) {
    // Several breakpoints may share one mark, so a mark cannot be cleared for one of them alone:
    // the tables are wiped and built again from those that stay.
    std::erase_if(breakpoints_, which);
    stopSetStale_ = true;
    std::fill(stopAt_.begin(), stopAt_.end(), 0);
    std::fill(dataAt_.begin(), dataAt_.end(), 0);
    watchedData_ = 0;
    std::vector<Breakpoint> kept;
    // Moved out first, because PlaceBreakpoint appends to breakpoints_. The breakpoints are moved
    // whole and keep their ids and hit counts.
    kept.swap(breakpoints_);
    for (Breakpoint& breakpoint : kept)
        PlaceBreakpoint(std::move(breakpoint));
}

// Why a breakpoint request cannot be kept as asked ("" when it can); its hit condition, condition
// and log message go into shape.
std::string DebugSession::RefusalOf(const BreakpointRequest& request, Breakpoint& shape) const {
    // The three parts are tried in turn and the first that fails gives the message. By then shape
    // may be partly filled, so a caller must not place it unless the result is "".
    try {
        if (!request.condition.empty())
            shape.condition = std::make_shared<const Expression>(ParseExpression(request.condition));
    } catch (const ExpressionError& error) {
        return "the condition \"" + request.condition + "\": " + error.Text();
    }
    try {
        // Names in the message are resolved now, against the labels of this launch; the text
        // itself is put together at each hit.
        if (!request.logMessage.empty())
            shape.log = std::make_shared<const LogMessage>(LogMessage::Parse(
                request.logMessage, [this](const std::string& name) { return NameInExpression(name); }));
    } catch (const ExpressionError& error) {
        return "the log message \"" + request.logMessage + "\": " + error.Text();
    }
    if (request.hitCondition.empty()) return "";
    std::optional<std::pair<std::string, int64_t>> hit = ParseHitCondition(request.hitCondition);
    if (!hit) return "the hit condition \"" + request.hitCondition + "\" is not a count (5, >= 5, == 5, % 5)";
    std::tie(shape.compare, shape.number) = *hit;
    return "";
}

std::vector<DebugSession::LinePlace>
DebugSession::SetLineBreakpoints(const std::string& path, const std::vector<BreakpointRequest>& requests) {
    if (!info_) throw SessionError{"no debugInfo was given at launch, so source lines have no addresses"};
    int file = FileOfClientPath(path);
    if (file < 0) throw SessionError{path + " is not a source file of the debugInfo " + info_->path};
    // The ids are kept under the debug info's name for the file, so two client paths that lead to
    // the same source replace each other's breakpoints, while those of other files stay.
    std::vector<int>& ids = lineBreakpointsOfFile_[info_->files[file]];
    RemoveBreakpoints(
        [&](const Breakpoint& b) { return std::find(ids.begin(), ids.end(), b.id) != ids.end(); });
    ids.clear();
    std::vector<LinePlace> places;
    for (const BreakpointRequest& request : requests) {
        LinePlace place;
        place.requestedLine = request.line;
        place.id = nextId_++;
        Breakpoint shape;
        std::string refusal = RefusalOf(request, shape);
        std::optional<LineCode> code;
        // A line out of range is refused before the lookup, since the cast to int would change it;
        // this message takes the place of one from RefusalOf.
        if (request.line < 1 || request.line > std::numeric_limits<int>::max())
            refusal = "line " + std::to_string(request.line) + " is no line of " + info_->files[file];
        else
            code = CodeAtOrAfterLine(*info_, file, static_cast<int>(request.line));
        if (!refusal.empty()) {
            place.message = refusal;
        } else if (!code) {
            place.message =
                "no code at or after line " + std::to_string(request.line) + " of " + info_->files[file];
        } else {
            place.line = code->line;
            place.address = code->address;
            Breakpoint breakpoint = shape;
            breakpoint.id = place.id;
            breakpoint.address = code->address;
            PlaceBreakpoint(breakpoint);
            // Only placed breakpoints enter the list. A refused request still has an id in its
            // answer, but there is nothing to remove for it later.
            ids.push_back(place.id);
        }
        places.push_back(place);
    }
    return places;
}

std::vector<DebugSession::AddressPlace>
DebugSession::SetAddressBreakpoints(DebugStop kind, const std::vector<BreakpointRequest>& requests) {
    // A request replaces the whole set of its kind, so an empty list clears it; the other kinds
    // are not touched.
    RemoveBreakpoints([&](const Breakpoint& b) { return b.kind == kind; });
    std::vector<AddressPlace> places;
    for (const BreakpointRequest& request : requests) {
        AddressPlace place;
        place.id = nextId_++;
        Breakpoint shape;
        try {
            // A function breakpoint takes a label and nothing else; the other kinds also take a
            // plain address, through AddressOf.
            if (kind == DebugStop::FunctionBreakpoint) {
                std::optional<int> address = AddressOfLabel(labels_, request.target);
                if (!address)
                    throw SessionError{"no label " + request.target +
                                       (info_ ? "" : " (no debugInfo was given)")};
                place.address = *address;
            } else {
                place.address = AddressOf(request.target);
            }
        } catch (const SessionError& error) {
            place.message = error.message;
        } catch (const std::invalid_argument& ambiguous) {
            place.message = ambiguous.what();
        }
        std::string refusal = RefusalOf(request, shape);
        // When the address was not found, its message stays; a bad condition is reported only once
        // there is an address it could belong to.
        if (place.address >= 0 && !refusal.empty()) {
            place.address = -1;
            place.message = refusal;
        }
        if (place.address >= 0) {
            Breakpoint breakpoint = shape;
            breakpoint.id = place.id;
            breakpoint.kind = kind;
            breakpoint.address = place.address;
            PlaceBreakpoint(breakpoint);
        }
        places.push_back(place);
    }
    return places;
}

DebugSession::DataTarget DebugSession::DataTargetOf(const std::string& name, bool registerName) const {
    DataTarget target;
    if (registerName) {
        target.message = name + " is a register: only memory can be watched";
        return target;
    }
    try {
        target.address = AddressOf(name);
    } catch (const SessionError& error) {
        target.message = error.message;
        return target;
    }
    // AddressOf gives no size, so it is looked up among the RAM labels by exact name. A name that
    // is not there, such as a plain number, keeps the target's initial size.
    for (bool zeroPage : {true, false})
        for (const LabelledBytes& label : RamLabels(zeroPage))
            if (label.name == name) target.size = label.size;
    if (target.address + target.size > 0x2000) {
        target.address = -1;
        target.message = name + " is not in RAM";
    }
    return target;
}

// The id handed to the client, read back by SetDataBreakpoints: four bytes at $0200 give
// "0x0200/4", a single byte at $0010 gives "0x0010".
std::string DebugSession::DataIdOf(const DataTarget& target) {
    return "0x" + HexDigits<int>(target.address, 4) +
           (target.size > 1 ? "/" + std::to_string(target.size) : "");
}

std::vector<DebugSession::AddressPlace>
DebugSession::SetDataBreakpoints(const std::vector<DataWatch>& watches) {
    RemoveBreakpoints([&](const Breakpoint& b) { return b.kind == DebugStop::DataBreakpoint; });
    std::vector<AddressPlace> places;
    for (const DataWatch& watch : watches) {
        AddressPlace place;
        place.id = nextId_++;
        std::string id = watch.id;
        int size = 1;
        size_t slash = id.find('/');
        if (slash != std::string::npos) {
            std::string count = id.substr(slash + 1);
            id.erase(slash);
            // The order matters: std::stoi runs only on one to four digits, so it can neither
            // throw nor overflow, and a size of 0 is refused.
            if (count.empty() || count.size() > 4 ||
                count.find_first_not_of("0123456789") != std::string::npos || std::stoi(count) < 1) {
                place.message = "the dataId \"" + watch.id + "\" is not an address and a size";
                places.push_back(place);
                continue;
            }
            size = std::stoi(count);
        }
        Breakpoint shape;
        BreakpointRequest request;
        request.hitCondition = watch.hitCondition;
        request.condition = watch.condition;
        try {
            place.address = AddressOf(id);
            // The last byte must lie below $2000 too: "0x1FFF/2" gives 0x2001 and is refused.
            if (place.address + size > 0x2000)
                throw SessionError{"the dataId \"" + watch.id + "\" is not in RAM"};
            place.message = RefusalOf(request, shape);
            // An address of -1 is what keeps the breakpoint from being placed below, so a refused
            // condition has to reset the one just found.
            if (!place.message.empty()) place.address = -1;
        } catch (const SessionError& error) {
            place.address = -1;
            place.message = error.message;
        }
        if (place.address >= 0) {
            Breakpoint breakpoint = shape;
            breakpoint.id = place.id;
            breakpoint.kind = DebugStop::DataBreakpoint;
            breakpoint.address = place.address;
            breakpoint.size = size;
            breakpoint.access = watch.access;
            PlaceBreakpoint(breakpoint);
        }
        places.push_back(place);
    }
    return places;
}

// Whether the breakpoint stops the run now: its condition holds (a fault in it stops, with the
// fault said), its hit count is met, and it has no log message (which is said instead).
bool DebugSession::HitsNow(Breakpoint& breakpoint) {
    // The condition comes before the count, so a hit counts only where it holds: with the
    // condition x == 3 and the hit condition ">= 2", the run stops the second time x is 3. A log
    // message is said under the same two tests, and the run goes on.
    if (breakpoint.condition) {
        try {
            if (breakpoint.condition->Evaluate(view_) == 0) return false;
        } catch (const ExpressionError& error) {
            // A fault stops a replay as it stops a run, but its message is left unsaid.
            if (replaying_) return true;
            output_.push_back("the condition \"" + breakpoint.condition->Text() + "\": " + error.Text());
            return true;
        }
    }
    // Turns run again look for hits only: nothing is counted or said.
    if (replaying_) return !breakpoint.log;
    if (!HitConditionHolds(breakpoint.compare, breakpoint.number, ++breakpoint.hits)) return false;
    if (breakpoint.log) {
        output_.push_back(breakpoint.log->Format(view_));
        return false;
    }
    return true;
}

std::optional<ExpressionName> DebugSession::NameInExpression(const std::string& name) const {
    // The order decides between equal names: registers in upper or lower case, then flags by their
    // exact letter, then counters, then labels. A label named "a" is therefore hidden by the
    // register.
    for (const RegisterName& entry : RegisterNames) {
        std::string lower = entry.name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == entry.name || name == lower)
            return ExpressionName{true, static_cast<int64_t>(entry.which)};
    }
    if (name.size() == 1 && name[0] != '-' && std::strchr(FlagNames, name[0]) != nullptr)
        return ExpressionName{true, FlagId + name[0]};
    static const char* counters[] = {"cycles", "scanline", "frame", "instructions"};
    for (int64_t i = 0; i < 4; ++i)
        if (name == counters[i]) return ExpressionName{true, CounterId + i};
    if (std::optional<int> address = AddressOfLabel(labels_, name)) return ExpressionName{false, *address};
    return std::nullopt;
}

Expression DebugSession::ParseExpression(const std::string& text) const {
    return Expression::Parse(text, [this](const std::string& name) { return NameInExpression(name); });
}

int64_t DebugSession::Evaluate(const std::string& text) {
    try {
        return ParseExpression(text).Evaluate(view_);
    } catch (const ExpressionError& error) {
        throw SessionError{error.Text()};
    }
}

// Whether a data breakpoint meets an access to size bytes from address (the stack's bytes are
// given one by one); stops the run at the first that does.
bool DebugSession::DataHit(int address, int size, bool write) {
    for (int i = 0; i < size; ++i) {
        int at = (address + i) & 0xFFFF;
        // This table lookup spares the walk through the breakpoints for the many accesses nobody
        // watches.
        if (!dataAt_[at]) continue;
        for (Breakpoint& breakpoint : breakpoints_) {
            if (breakpoint.kind != DebugStop::DataBreakpoint) continue;
            if (at < breakpoint.address || at >= breakpoint.address + breakpoint.size) continue;
            // Both sides of the second line are booleans: a write watch wants accesses with write
            // true, a read watch those with write false.
            bool wanted = breakpoint.access == DataAccess::ReadWrite ||
                          (breakpoint.access == DataAccess::Write) == write;
            // HitsNow must come last, as it raises the hit count; an access of the unwanted kind
            // must not count.
            if (!wanted || !HitsNow(breakpoint)) continue;
            stoppedBreakpoint_ = breakpoint.id;
            Stop(DebugStop::DataBreakpoint, "$" + HexDigits<int>(at, 4) + (write ? " written" : " read"));
            return true;
        }
    }
    return false;
}

// --- Running -----------------------------------------------------------------------------------

void DebugSession::Start(Motion motion) {
    if (ended_) return;
    // The error exit stopped the session so that its state could be looked at. Going on from there
    // ends the program, with status 1.
    if (errorExited_) {
        EndProgram(1);
        return;
    }
    // A state changed by hand is a new past for what follows: recorded before it runs.
    if (changed_) {
        // Diverge must run while changed_ is still set, so that it also drops the snapshot of this
        // very turn. Otherwise Record would find the point recorded already and keep the state
        // from before the change.
        Diverge();
        Record();
    }
    motion_ = motion;
    running_ = true;
    // Lets the run leave the address it stands on: Turn skips the code breakpoints for this one
    // turn.
    firstTurn_ = true;
    pauseRequested_ = false;
    // Depth and line at the start are what Turn compares with after each instruction to find a
    // step's end.
    startDepth_ = static_cast<int>(callStack_.calls.size());
    startLine_ = info_ ? info_->lineOfAddress[Pc() & 0xFFFF] : -1;
    if (Pc() < 0 || Pc() > 0xFFFF) startLine_ = -1;
    stoppedBreakpoint_ = 0;
}

void DebugSession::Stop(DebugStop reason, const std::string& text) {
    running_ = false;
    stopReason_ = reason;
    stopText_ = text;
    pauseRequested_ = false;
    // After a quiet run the calls are not known, and they are found here, so that a stop has a
    // call stack to show.
    if (!callsKnown_) RebuildCallStack();
}

void DebugSession::EndProgram(int status) {
    if (open_) {
        Display& display = session_->machine->platform.display;
        if (display.mode == DisplayMode::Text && session_->machine->startup.errorExitArmed) {
            // The screen has to be read before CloseSession below. Lines of spaces alone are left
            // out of the output.
            std::istringstream screen(TextScreenTranscript(display));
            for (std::string line; std::getline(screen, line);)
                if (line.find_first_not_of(' ') != std::string::npos) output_.push_back(line);
        }
        // The program has ended: its memory files are complete and the run directory is free.
        CloseSession(*session_);
        open_ = false;
    }
    ended_ = true;
    running_ = false;
    exitStatus_ = status;
    // Set directly and not through Stop, which could go on to rebuild the call stack from a
    // session that is closed.
    stopReason_ = DebugStop::Ended;
}

// One turn, with the breakpoints, the call stack and the motion's end looked at around it.
bool DebugSession::Turn() {
    RecordWhenDue();
    Machine& machine = *session_->machine;
    int address = Pc();
    bool inSpace = address >= 0 && address <= 0xFFFF;
    if (!firstTurn_ && inSpace && stopAt_[address]) {
        // The walk ends at the first breakpoint that stops, so others at the same address do not
        // count this visit.
        for (Breakpoint& breakpoint : breakpoints_)
            if (breakpoint.address == address && breakpoint.kind != DebugStop::DataBreakpoint &&
                HitsNow(breakpoint)) {
                stoppedBreakpoint_ = breakpoint.id;
                Stop(breakpoint.kind);
                return false;
            }
    }
    firstTurn_ = false;
    // Taken before the turn: the instruction changes the stack pointer and the program counter,
    // and both the search for an NMI and the call stack need the values from before.
    TurnAhead ahead = LookAhead(*session_);
    Mnemonic mnemonic = ahead.mnemonic;
    int spBefore = ahead.sp;
    // The bytes the instruction reaches that a data breakpoint may watch: its operand and the
    // stack bytes it pushes or pulls, each byte on its own.
    struct Reach {
        int address;
        bool write;
    };
    // Five is the most one instruction can fill: a read and a write of its operand, and three
    // stack bytes.
    std::array<Reach, 5> reaches{};
    int reachCount = 0;
    if (watchedData_ > 0 && inSpace) {
        // Decoded before the turn, since the instruction may change the registers its operand's
        // address depends on.
        DecodedOperand operand = DecodeOperand(machine, address);
        if (operand.address >= 0 && operand.address <= 0xFFFF) {
            if (operand.reads) reaches[reachCount++] = {static_cast<int>(operand.address), false};
            if (operand.writes) reaches[reachCount++] = {static_cast<int>(operand.address), true};
        }
        using enum Mnemonic;
        // JSR pushes a return address, BRK that and p. With sp at $FD, JSR writes $01FD and $01FC
        // and leaves sp at $FB; its RTS then reads $01FC and $01FD. The mask keeps the bytes in
        // the stack page when sp wraps.
        int pushed = mnemonic == JSR ? 2 : mnemonic == BRK ? 3 : mnemonic == PHA || mnemonic == PHP ? 1 : 0;
        int pulled = mnemonic == RTS ? 2 : mnemonic == RTI ? 3 : mnemonic == PLA || mnemonic == PLP ? 1 : 0;
        // Pushes go down from sp; pulls come up from sp + 1.
        for (int i = 0; i < pushed; ++i)
            reaches[reachCount++] = {0x100 + ((spBefore - i) & 0xFF), true};
        for (int i = 1; i <= pulled; ++i)
            reaches[reachCount++] = {0x100 + ((spBefore + i) & 0xFF), false};
    }
    if (machine.loop.StepMode == 1)
        machine.loop.StepMode = 0; // left after an undecoded opcode, as o leaves it
    StopReason why =
        RunSession(*session_, {.turns = 1, .untilFrame = {}, .leaveAddress = true, .beforeTurn = {}});
    if (why == StopReason::Quit || why == StopReason::ErrorExit) return Ended(why);
    bool interrupt = NmiTakenAfter(ahead, *session_);
    int sp = machine.cpu.sp;
    returnedScratch_.clear();
    // Brings the call stack up to date before the stops below, so that a data breakpoint shows the
    // calls as they are after the instruction.
    AfterTurn(callStack_, ahead, *session_, returnedScratch_);
    if (why == StopReason::Undecoded) {
        Stop(DebugStop::Undecoded, UndecodedText());
        return false;
    }
    // The instruction has already run here: a data breakpoint stops after the access, with pc at
    // the next instruction.
    for (int i = 0; i < reachCount; ++i)
        if (DataHit(reaches[i].address, 1, reaches[i].write)) return false;
    // The NMI's entry pushes the return address and p.
    if (interrupt && watchedData_ > 0)
        for (int i = 3; i >= 1; --i)
            if (DataHit(0x100 + ((sp + i) & 0xFF), 1, true)) return false;
    int depth = static_cast<int>(callStack_.calls.size());
    int now = Pc();
    int line = info_ && now >= 0 && now <= 0xFFFF ? info_->lineOfAddress[now] : -1;
    switch (motion_) {
    case Motion::Continue: break;
    case Motion::StepInstruction: Stop(DebugStop::Step); return false;
    case Motion::StepOver:
        // Deeper than at the start means inside a routine the line has called, so the step goes on
        // until it returns; then the test for a new line applies as for StepLine.
        if (depth > startDepth_) break;
        [[fallthrough]];
    case Motion::StepLine:
        // Code without a line ends the step at once. A smaller depth ends it even on the same
        // line, since the routine has returned to its caller. A call into a routine on another
        // line ends StepLine too, which is how it steps in.
        if (startLine_ < 0 || line < 0 || line != startLine_ || depth < startDepth_) {
            Stop(DebugStop::Step);
            return false;
        }
        break;
    case Motion::StepOut:
        // Calls made on the way raise the depth and bring it back to the starting value, not below
        // it, so they do not end the step. Started outside a known call, it runs until something
        // else stops it.
        if (depth < startDepth_) {
            Stop(DebugStop::Step);
            return false;
        }
        break;
    }
    // Looked at last, so a step or a breakpoint reached in the same turn is the reason given.
    if (pauseRequested_) {
        Stop(DebugStop::Pause);
        return false;
    }
    return true;
}

// Runs one batch and returns. None while running_ is still set means the batch is used up, and the
// caller can look for messages and call again.
DebugStop DebugSession::Resume() {
    if (!running_) return ended_ ? DebugStop::Ended : DebugStop::None;
    // The watched way needs debug info for the call instructions and cannot see memory accesses,
    // so one data breakpoint or a step motion brings back single turns.
    bool watched =
        motion_ == Motion::Continue && !breakpoints_.empty() && watchedData_ == 0 && info_ != nullptr;
    bool tracked = motion_ != Motion::Continue || !breakpoints_.empty();
    SyncStopSet(watched);
    if (watched) return RunWatched();
    if (tracked) {
        // Turn only carries the call stack forward, so it needs a correct one to start from.
        if (!callsKnown_) RebuildCallStack();
        for (int i = 0; i < TrackedBatch; ++i)
            if (!Turn()) return stopReason_;
        return DebugStop::None;
    }
    // No breakpoint: the runner's own batches, at its speed. The call stack is not watched
    // meanwhile; the stop finds it from the stack page, with the NMIs seen at each frame's start.
    if (callsKnown_) {
        quietInterrupts_.clear();
        // JSR calls can be recognised on the stack page by the opcode before the return address;
        // an interrupt's bytes cannot, so the known ones are carried over.
        for (const TrackedCall& call : callStack_.calls)
            if (call.interrupt) quietInterrupts_.push_back(call);
    }
    callsKnown_ = false;
    Machine& machine = *session_->machine;
    StopReason why = StopReason::InstructionLimit;
    for (int64_t left = quietBatch_; left > 0;) {
        if (machine.loop.StepMode == 1) machine.loop.StepMode = 0;
        int64_t turns = session_->Results().turns;
        why = RunSession(*session_, {.turns = left,
                                     .untilFrame = session_->Results().verticalBlanks + 1,
                                     .leaveAddress = true,
                                     .beforeTurn = {}});
        // At least 1 is taken off, so the loop ends even if a batch reports no turn.
        left -= std::max<int64_t>(1, session_->Results().turns - turns);
        // Only a frame's start lets the loop go on. There the NMI is noted before recording, so
        // that the snapshot includes it.
        if (why != StopReason::FrameLimit) break;
        NoteQuietInterrupt();
        RecordWhenDue();
    }
    if (why == StopReason::Quit || why == StopReason::ErrorExit) {
        Ended(why);
        return stopReason_;
    }
    if (why == StopReason::Undecoded)
        Stop(DebugStop::Undecoded, UndecodedText());
    else if (pauseRequested_)
        Stop(DebugStop::Pause);
    return running_ ? DebugStop::None : stopReason_;
}

// The session's stop set: the breakpoints, the call instructions and the NMI's entry while a
// continue is watched, empty otherwise.
void DebugSession::SyncStopSet(bool watched) {
    // Nothing is done while neither the way of running nor the breakpoints have changed, which
    // spares a rebuild on each Resume.
    if (watched == stopSetWatched_ && !stopSetStale_) return;
    ClearStopAddresses(*session_);
    if (watched) {
        for (const Breakpoint& breakpoint : breakpoints_)
            if (breakpoint.kind != DebugStop::DataBreakpoint) AddStopAddress(*session_, breakpoint.address);
        // Call instructions and the NMI's entry are no breakpoints: a batch ends there so that
        // Turn can run that one instruction and keep the call stack.
        for (int address : callInstructions_)
            AddStopAddress(*session_, address);
        AddStopAddress(*session_, session_->machine->cartridge.NmiVector);
    }
    stopSetWatched_ = watched;
    stopSetStale_ = false;
}

// A continue with breakpoints: the runner's batches up to the next address of the stop set, where
// one turn runs on its own (the breakpoint looked at, the call stack kept). The NMI is found where
// its handler begins, in a frame that has entered vertical blank since the last one.
DebugStop DebugSession::RunWatched() {
    Machine& machine = *session_->machine;
    if (!callsKnown_) RebuildCallStack();
    // At most 200,000 / 16 = 12,500 rounds before the caller gets control back, even when the
    // addresses met lie close together.
    for (int stops = 0; stops < TrackedBatch / 16; ++stops) {
        // The first turn runs on its own, past a breakpoint at the starting place; the batch after
        // it then ends at the first address of the set it meets.
        if (firstTurn_ && !Turn()) return stopReason_;
        if (machine.loop.StepMode == 1) machine.loop.StepMode = 0;
        int64_t turns = session_->Results().turns;
        // Recording cuts the batches at each frame's start, where a snapshot may be due.
        std::optional<int64_t> untilFrame;
        if (rewindLimit_ > 0) untilFrame = session_->Results().verticalBlanks + 1;
        StopReason why = RunSession(
            *session_,
            {.turns = quietBatch_, .untilFrame = untilFrame, .leaveAddress = false, .beforeTurn = {}});
        // The flag speaks of the turn just before; once a batch has run others, it would be out of
        // date.
        if (session_->Results().turns != turns) callStack_.lastTurnCalled = false;
        if (why == StopReason::Quit || why == StopReason::ErrorExit) {
            Ended(why);
            return stopReason_;
        }
        if (why == StopReason::Undecoded) {
            Stop(DebugStop::Undecoded, UndecodedText());
            return stopReason_;
        }
        // A frame's start: recorded there unless an address of the stop set waits (it is then
        // met as any other: the NMI's entry noted first, and the turn there records).
        if (why == StopReason::FrameLimit && untilFrame) {
            if (!IsStopAddress(*session_, Pc())) {
                RecordWhenDue();
                continue;
            }
        } else if (why != StopReason::Address) {
            break;
        }
        returnedScratch_.clear();
        // Comes before Turn, so that the handler's first instruction is already seen with the
        // interrupt on the call stack.
        NoteNmiEntry(callStack_, *session_, returnedScratch_);
        if (!Turn()) return stopReason_;
    }
    if (pauseRequested_) Stop(DebugStop::Pause);
    return running_ ? DebugStop::None : stopReason_;
}

// What stopped the run at an undecoded opcode: the last one met.
std::string DebugSession::UndecodedText() const {
    std::string line = session_->Results().stopLine;
    // The prefix with its space is 14 characters long; what follows it is kept as the session
    // wrote it.
    if (line.rfind("unimplemented ", 0) == 0) line.replace(0, 14, "undecoded ");
    return line;
}

// q or the error exit ended the program in the last turn. The error exit first stops the session
// there, so that the state can be looked at (the line and the text screen said); q ends it.
bool DebugSession::Ended(StopReason why) {
    if (why == StopReason::ErrorExit) {
        output_.push_back(session_->Results().errorLine);
        errorExited_ = true;
        // Keeps Stop from rebuilding the call stack from the stack page, so the one last held
        // stays as it is.
        callsKnown_ = true;
        Stop(DebugStop::ErrorExit, session_->Results().errorLine);
        return false;
    }
    EndProgram(session_->Results().exitStatus);
    return false;
}

// A frame of a quiet run has begun: when the NMI was taken in its first turn, where its bytes lie
// on the stack and where it returns to. Those it has overwritten are gone.
void DebugSession::NoteQuietInterrupt() {
    Machine& machine = *session_->machine;
    // Bit 7 of the control register lets the NMI through. With it clear, or pc elsewhere, no entry
    // happened at this frame's start, and nothing is noted.
    if ((machine.ppu.PpuControl & 0x80) == 0 || Pc() != machine.cartridge.NmiVector) return;
    TrackedCall nmi = NmiCallAt(*session_);
    std::erase_if(quietInterrupts_,
                  [&](const TrackedCall& call) { return call.stackLevel <= nmi.stackLevel; });
    quietInterrupts_.push_back(nmi);
    callStack_.lastNmiFrame = session_->Results().verticalBlanks;
}

// The calls as the stack page shows them, for a stop after a run that did not watch them: the
// three bytes of an interrupt seen (the NMI, or one known before the run) where they still hold
// its return address, and each pair of bytes that is the return address of a JSR (the byte before
// it a JSR opcode).
void DebugSession::RebuildCallStack() {
    int sp = session_->machine->cpu.sp;
    // The stack grows down, so bytes at or below sp are free again: an interrupt whose level lies
    // there has returned.
    std::erase_if(quietInterrupts_, [&](const TrackedCall& call) { return call.stackLevel <= sp; });
    RebuildFromStackPage(callStack_, *session_, quietInterrupts_);
    callsKnown_ = true;
}

std::vector<DebugSession::Frame> DebugSession::StackFrames() {
    // Names an address by the routine around it, else by a label exactly there, else by its
    // number, so a frame has a name in every case.
    auto routine = [this](int address) {
        std::string name = info_ ? RoutineOfAddress(*info_, address) : "";
        if (name.empty()) {
            if (const std::string* label = LabelOfAddress(labels_, address)) name = *label;
        }
        return name.empty() ? "$" + HexDigits<int>(address & 0xFFFF, 4) : name;
    };
    std::vector<Frame> frames;
    int pc = Pc();
    frames.push_back({routine(pc), pc, info_ ? LineOfAddress(*info_, pc) : nullptr});
    // The innermost call is last in the list and comes right after the present place. The
    // decrement inside the test lets the unsigned index stop at 0.
    for (size_t i = callStack_.calls.size(); i-- > 0;) {
        const TrackedCall& call = callStack_.calls[i];
        std::string name = routine(call.site);
        if (call.interrupt) name += " (interrupted)";
        frames.push_back({name, call.site, info_ ? LineOfAddress(*info_, call.site) : nullptr});
    }
    return frames;
}

std::string DebugSession::WriteScreenshot() {
    // "" means success as well as nothing to do; other text is the line to show.
    if (settings_.screenshot.empty() || !open_) return "";
    try {
        WritePngFile(settings_.screenshot, ScreenPicture(session_->machine->platform.display, false));
    } catch (const RunFileError& failure) {
        return failure.line;
    }
    return "";
}

// --- Going back ----------------------------------------------------------------------------------

int64_t DebugSession::TurnsNow() {
    return session_->Results().turns;
}

void DebugSession::ForgetPast() {
    snapshots_.clear();
    presses_.clear();
    rewindBytes_ = 0;
    changed_ = false;
}

void DebugSession::ChangedByHand() {
    changed_ = true;
}

// What is recorded past now is not the future any more: the snapshots after now go (and the one
// of now too once the state was changed by hand), with the keys pressed after now.
void DebugSession::Diverge() {
    int64_t now = TurnsNow();
    // With snapshots at 400, 500 and 600 turns and now at 500, the one at 600 goes, and the one at
    // 500 too if the state was changed by hand. The bytes are taken off before the pop, as they
    // are read from the entry.
    while (!snapshots_.empty() &&
           (snapshots_.back().turns > now || (changed_ && snapshots_.back().turns == now))) {
        rewindBytes_ -= snapshots_.back().bytes;
        snapshots_.pop_back();
    }
    // A press at exactly now stays: RunAgainTo puts it into the script before it tests for turns
    // left, so the machine already has those keys.
    std::erase_if(presses_, [&](const Press& press) { return press.turns > now; });
}

// The state now at the end of the ring, the oldest snapshots dropped to stay within the bound. A
// point at or before the newest kept is recorded already.
void DebugSession::Record() {
    changed_ = false;
    if (rewindLimit_ <= 0 || !open_ || session_->Results().end != StopReason::None) return;
    int64_t now = TurnsNow();
    // Snapshots stay sorted by turns, which the searches below rely on. Running forward over a
    // recorded stretch adds nothing until the newest point is passed.
    if (!snapshots_.empty() && snapshots_.back().turns >= now) return;
    Snapshot snapshot;
    snapshot.turns = now;
    snapshot.frames = session_->Results().verticalBlanks;
    SaveMachine(*session_->machine, snapshot.machine);
    snapshot.session = SaveSessionState(*session_);
    snapshot.callStack = callStack_;
    snapshot.quietInterrupts = quietInterrupts_;
    snapshot.callsKnown = callsKnown_;
    snapshot.presses = presses_.size();
    // SnapshotBytes counts the machine part's own size too, so it is taken out of sizeof snapshot
    // to count it once.
    snapshot.bytes =
        sizeof snapshot - sizeof snapshot.machine + SnapshotBytes(snapshot.machine) +
        SessionStateBytes(*snapshot.session) +
        (snapshot.callStack.calls.capacity() + snapshot.quietInterrupts.capacity()) * sizeof(TrackedCall);
    auto limit = static_cast<size_t>(rewindLimit_);
    // A snapshot larger than the whole bound is not kept; leaving here saves the others from being
    // dropped for nothing.
    if (snapshot.bytes > limit) return;
    while (!snapshots_.empty() && rewindBytes_ + snapshot.bytes > limit) {
        rewindBytes_ -= snapshots_.front().bytes;
        snapshots_.pop_front();
    }
    // The keys pressed before the oldest point kept are in its keyboard already.
    if (!snapshots_.empty() && snapshots_.front().presses > 0) {
        // A snapshot's presses is an index into presses_, so cutting the front shifts them all by
        // the same amount: kept counts of 3 and 5 and a new one of 8 become 0, 2 and 5.
        size_t gone = snapshots_.front().presses;
        presses_.erase(presses_.begin(), presses_.begin() + static_cast<std::ptrdiff_t>(gone));
        for (Snapshot& kept : snapshots_)
            kept.presses -= gone;
        snapshot.presses -= gone;
    }
    rewindBytes_ += snapshot.bytes;
    snapshots_.push_back(std::move(snapshot));
}

// The machine, the session and the call stack as the snapshot holds them; gives the first key
// press still to come.
size_t DebugSession::RestoreSnapshot(const Snapshot& snapshot) {
    // What is restored here must match what Record saves. The flags below describe a stop that no
    // longer applies to this point.
    RestoreMachine(*session_->machine, snapshot.machine);
    RestoreSessionState(*session_, *snapshot.session);
    callStack_ = snapshot.callStack;
    quietInterrupts_ = snapshot.quietInterrupts;
    callsKnown_ = snapshot.callsKnown;
    errorExited_ = false;
    changed_ = false;
    startLine_ = -1;
    return snapshot.presses;
}

// From a restored snapshot on to the state after turns turns, in the runner's batches cut at each
// frame's start (the NMIs noted for the call stack, as a continue without breakpoints), the keys
// pressed put into the script when their turn count comes.
void DebugSession::RunAgainTo(int64_t turns, size_t next) {
    Machine& machine = *session_->machine;
    // Empties the stop set, so that breakpoints do not cut the run to the wanted turn short.
    SyncStopSet(false);
    if (callsKnown_) {
        quietInterrupts_.clear();
        for (const TrackedCall& call : callStack_.calls)
            if (call.interrupt) quietInterrupts_.push_back(call);
    }
    callsKnown_ = false;
    auto& script = machine.platform.keyboard.script;
    for (;;) {
        // Comes before the test for the end, so keys pressed at the target count itself are in the
        // script as well.
        for (; next < presses_.size() && presses_[next].turns <= TurnsNow(); ++next)
            script.insert(script.end(), presses_[next].keys.begin(), presses_[next].keys.end());
        int64_t left = turns - TurnsNow();
        if (left <= 0) break;
        // Cuts the batch at the next key press: from turn 100 to 500 with keys pressed at 250, at
        // most 150 turns run before they go in, and the rest after.
        if (next < presses_.size()) left = std::min(left, presses_[next].turns - TurnsNow());
        if (machine.loop.StepMode == 1) machine.loop.StepMode = 0;
        StopReason why = RunSession(*session_, {.turns = left,
                                                .untilFrame = session_->Results().verticalBlanks + 1,
                                                .leaveAddress = true,
                                                .beforeTurn = {}});
        if (why == StopReason::FrameLimit) NoteQuietInterrupt();
        if (session_->Results().end != StopReason::None) break;
    }
}

void DebugSession::ReplayTo(int64_t turns) {
    // Finds the newest snapshot at or before turns: with points at 0, 400 and 800, a target of 800
    // restores the last and runs nothing, 799 restores the one at 400 and runs 399 turns.
    // snapshots_ must not be empty.
    auto after =
        std::upper_bound(snapshots_.begin(), snapshots_.end(), turns,
                         [](int64_t count, const Snapshot& snapshot) { return count < snapshot.turns; });
    const Snapshot& from = after == snapshots_.begin() ? snapshots_.front() : *std::prev(after);
    RunAgainTo(turns, RestoreSnapshot(from));
}

// Guards what the methods below take for granted: an open session at rest and at least one
// snapshot, so front() and back() may be used.
void DebugSession::NeedPast() const {
    if (ended_ || !open_) throw SessionError{"the program has ended: there is nothing to go back to"};
    if (running_) throw SessionError{"the program is running; pause it first"};
    if (snapshots_.empty()) throw SessionError{"nothing is recorded to go back to (rewindMemory is 0)"};
}

DebugStop DebugSession::StepBack() {
    NeedPast();
    // Running again may say lines that were said before; cutting output_ back to this length
    // afterwards drops them.
    size_t said = output_.size();
    int64_t target = TurnsNow() - 1;
    if (errorExited_) {
        // The error exit stops inside the turn after the whole ones; a batch does not count them,
        // so the turns since the newest snapshot are run again one at a time up to it.
        if (!session_->Results().countKnown) {
            // The reference stays valid because these turns go straight to RunSession and not
            // through Turn, which could record.
            const Snapshot& newest = snapshots_.back();
            size_t next = RestoreSnapshot(newest);
            Machine& machine = *session_->machine;
            auto& script = machine.platform.keyboard.script;
            while (session_->Results().end == StopReason::None) {
                for (; next < presses_.size() && presses_[next].turns <= TurnsNow(); ++next)
                    script.insert(script.end(), presses_[next].keys.begin(), presses_[next].keys.end());
                if (session_->Results().verticalBlanks - newest.frames > rewindInterval_ + LastLine) {
                    output_.resize(said);
                    throw SessionError{"the error exit did not come again from the newest snapshot"};
                }
                if (machine.loop.StepMode == 1) machine.loop.StepMode = 0;
                RunSession(*session_, {.turns = 1, .untilFrame = {}, .leaveAddress = true, .beforeTurn = {}});
            }
        }
        // The failing instruction does not count as a whole turn, so the state before it has the
        // present count: after 500 whole turns the target is 500, not 499.
        target = TurnsNow();
    }
    if (target < snapshots_.front().turns)
        throw SessionError{"nothing is recorded before this point (the oldest kept is after " +
                           std::to_string(snapshots_.front().turns) + " instructions)"};
    ReplayTo(target);
    output_.resize(said);
    stoppedBreakpoint_ = 0;
    Stop(DebugStop::Step);
    return stopReason_;
}

// Finds the last breakpoint hit before now by running the recorded stretches again, newest first,
// then goes to that turn. Without a hit it ends at the oldest point.
DebugStop DebugSession::ReverseContinue() {
    NeedPast();
    size_t said = output_.size();
    int64_t limit = TurnsNow(); // hits before this count
    if (errorExited_) {
        StepBack();
        // StepBack has gone to the state before the failing instruction. One more than its count
        // lets a breakpoint on that instruction itself be found.
        limit = TurnsNow() + 1;
    }
    struct Hit {
        int64_t turns = -1;
        int id = 0;
        DebugStop kind = DebugStop::None;
        std::string text;
    } hit;
    Motion motion = motion_;
    // Makes HitsNow leave hit counts and messages alone. It also leaves hit conditions out, so a
    // place counts as soon as its condition holds.
    replaying_ = true;
    auto newest =
        std::lower_bound(snapshots_.begin(), snapshots_.end(), limit,
                         [](const Snapshot& snapshot, int64_t count) { return snapshot.turns < count; });
    bool any = !breakpoints_.empty();
    // With snapshots at 0, 400 and 800 and a limit of 900, the stretches are 800 to 900, 400 to
    // 800 and 0 to 400. Within one, a later hit replaces an earlier one, and the first stretch
    // with a hit ends the search.
    for (auto k = static_cast<size_t>(newest - snapshots_.begin()); any && hit.turns < 0 && k-- > 0;) {
        int64_t end = k + 1 < snapshots_.size() ? std::min(snapshots_[k + 1].turns, limit) : limit;
        size_t next = RestoreSnapshot(snapshots_[k]);
        // Turn looks at the motion, so a step left from before would end each stretch at once; the
        // old motion is put back after the search.
        motion_ = Motion::Continue;
        running_ = true;
        pauseRequested_ = false;
        auto& script = session_->machine->platform.keyboard.script;
        // A breakpoint on code met where pc stands (at the snapshot's own place too: a run's first
        // turn passes it).
        auto codeHit = [&] {
            int pc = Pc();
            if (pc < 0 || pc > 0xFFFF || !stopAt_[pc]) return;
            for (Breakpoint& breakpoint : breakpoints_)
                if (breakpoint.address == pc && breakpoint.kind != DebugStop::DataBreakpoint &&
                    HitsNow(breakpoint)) {
                    hit = {TurnsNow(), breakpoint.id, breakpoint.kind, ""};
                    return;
                }
        };
        codeHit();
        auto pressDue = [&] {
            for (; next < presses_.size() && presses_[next].turns <= TurnsNow(); ++next)
                script.insert(script.end(), presses_[next].keys.begin(), presses_[next].keys.end());
        };
        if (watchedData_ == 0) {
            // Breakpoints on code only: the runner's batches to their addresses.
            ClearStopAddresses(*session_);
            for (const Breakpoint& breakpoint : breakpoints_)
                AddStopAddress(*session_, breakpoint.address);
            // This set lacks the call instructions and the NMI's entry that a watched continue
            // needs, so the next SyncStopSet has to build it anew.
            stopSetStale_ = true;
            Machine& machine = *session_->machine;
            while (TurnsNow() < end && session_->Results().end == StopReason::None) {
                pressDue();
                int64_t left = end - TurnsNow();
                if (next < presses_.size()) left = std::min(left, presses_[next].turns - TurnsNow());
                if (machine.loop.StepMode == 1) machine.loop.StepMode = 0;
                StopReason why = RunSession(
                    *session_, {.turns = left, .untilFrame = {}, .leaveAddress = true, .beforeTurn = {}});
                // A hit at the limit is where the program stands now; leaving it out makes the
                // search move back.
                if (why == StopReason::Address && TurnsNow() < limit) codeHit();
            }
            continue;
        }
        firstTurn_ = true;
        while (TurnsNow() < end && session_->Results().end == StopReason::None) {
            pressDue();
            if (Turn()) continue;
            bool breakpoint =
                stopReason_ == DebugStop::Breakpoint || stopReason_ == DebugStop::FunctionBreakpoint ||
                stopReason_ == DebugStop::InstructionBreakpoint || stopReason_ == DebugStop::DataBreakpoint;
            if (breakpoint && TurnsNow() < limit)
                hit = {TurnsNow(), stoppedBreakpoint_, stopReason_, stopText_};
            // Other stops, such as an undecoded opcode, are passed over. After a code breakpoint
            // the instruction has not run yet, and without firstTurn_ the next Turn would meet the
            // same breakpoint without moving on.
            if (stopReason_ == DebugStop::Ended || stopReason_ == DebugStop::ErrorExit) break;
            running_ = true;
            firstTurn_ = true;
        }
    }
    replaying_ = false;
    motion_ = motion;
    running_ = false;
    if (hit.turns >= 0) {
        // The search has run on past the hit, so its turn is reached again from the nearest
        // snapshot. The id is set after Stop, together with the kind and text kept from the
        // search.
        ReplayTo(hit.turns);
        output_.resize(said);
        Stop(hit.kind, hit.text);
        stoppedBreakpoint_ = hit.id;
        return stopReason_;
    }
    ReplayTo(snapshots_.front().turns);
    output_.resize(said);
    stoppedBreakpoint_ = 0;
    Stop(DebugStop::Step, "the oldest point recorded");
    return stopReason_;
}
