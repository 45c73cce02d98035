/*
 * Runs a program in an emulated machine under a debugger's control. Launch opens the session,
 * checks the debug info against the image and lists the instructions that change the call stack;
 * Start then sets the aim of a run, and Resume carries it on in bounded pieces, returning None
 * while it should be called again. Resume picks between single turns with full checks, batches
 * that halt at chosen addresses, and plain batches. These paths share calls_, the breakpoint flags
 * and the stop fields; callsKnown_ tells whether calls_ can be used or must be rebuilt from the
 * stack page.
 */
#include "debug_session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "cpu/opcode_table.h"
#include "core/startup.h"
#include "cpu/fetch.h"
#include "cpu/trace.h"
#include "input_files.h"
#include "memory/byte_access.h"
#include "platform/png.h"
#include "run_files.h"

namespace fs = std::filesystem;

namespace {

// Turns a tracked run takes before the caller looks for messages (a pause), and those of a run in
// batches: a few milliseconds either way.
constexpr int TrackedBatch = 200'000;
constexpr long QuietBatch = 1L << 21;
// A cartridge image (or the linker's output it is compared with) larger than this is none.
constexpr uint64_t LargestImage = uint64_t{16} << 20;

// digits is a minimum width, not a limit: a larger value is printed whole, so addresses are
// brought within 16 bits before they come here.
std::string Hex(int value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// The whole file within the bound of its kind (ReadBoundedFile), or the reason it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path, uint64_t limit, const std::string& kind,
                                         std::string& why) {
    try {
        return ReadBoundedFile(path, limit, kind);
    } catch (const InputFileError& error) {
        why = error.reason;
        return std::nullopt;
    }
}

// "== 3", ">= 2", "% 4", "5" (from the fifth hit on): the operator and the number, or nothing.
std::optional<std::pair<std::string, int64_t>> ParseHitCondition(std::string text) {
    // On blank text the first search gives npos and everything is erased; the second then gives
    // npos + 1, which wraps to 0 and is still a valid position.
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    std::string op;
    // The two-character operators must come first, or ">= 2" would match ">" and leave "= 2",
    // which is no number.
    for (const char* candidate : {">=", "<=", "==", ">", "<", "%", "="})
        if (text.rfind(candidate, 0) == 0) {
            op = candidate;
            break;
        }
    std::string number = text.substr(op.size());
    number.erase(0, number.find_first_not_of(" \t"));
    // Twelve digits at most, so std::stoll cannot overflow an int64_t below.
    if (number.empty() || number.size() > 12 || number.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    if (op.empty()) op = ">=";
    if (op == "=") op = "==";
    int64_t value = std::stoll(number);
    // HitsNow divides by this number, so zero is refused here.
    if (op == "%" && value == 0) return std::nullopt;
    return std::make_pair(op, value);
}

// Why the debug info is not that of this image, or "": its segments must lie within the image
// and hold what the image the linker wrote holds there, when that file is still where the linker
// wrote it.
std::string MisfitOfDebugInfo(const DebugInfo& info, const std::string& image, Machine& machine) {
    std::error_code error;
    std::map<std::string, std::optional<std::string>> linked;  // the linker's output files, read once
    // The bounds of the segments are checked in a loop of their own before any byte is compared,
    // so that image[at] below stays inside the image.
    for (const DebugSegment& segment : info.segments) {
        if (!segment.inImage || segment.size == 0) continue;
        size_t end = static_cast<size_t>(segment.imageOffset) + static_cast<size_t>(segment.size);
        if (end > image.size())
            return "segment " + segment.name + " lies past the end of the image (" + std::to_string(image.size()) + " bytes)";
    }
    for (size_t i = 0; i < info.segments.size(); ++i) {
        const DebugSegment& segment = info.segments[i];
        if (!segment.inImage || segment.outputFile.empty()) continue;
        // The loaded program itself needs no comparison. With the error code passed, a file that
        // is gone gives false here instead of an exception.
        if (fs::equivalent(segment.outputFile, machine.startup.CartridgePath, error)) continue;
        auto [place, added] = linked.try_emplace(segment.outputFile);
        std::string why;
        // A failed read stays in the map as an empty value, so later segments of the same file do
        // not try again. An unreadable file is no misfit; its segments are just not compared.
        if (added) place->second = ReadWholeFile(segment.outputFile, LargestImage, "a cartridge image", why);
        if (!place->second) continue;
        const std::string& other = *place->second;
        for (int b = 0; b < segment.size; ++b) {
            size_t at = static_cast<size_t>(segment.imageOffset) + b;
            // A linked file that ends before the segment does counts as a difference too. For a
            // segment starting at $8000, a mismatch at b = 18 is reported as $8012.
            if (at >= other.size() || other[at] != image[at])
                return "segment " + segment.name + " differs at $" + Hex((segment.start + b) & 0xFFFF, 4);
        }
    }
    return "";
}

} // namespace

DebugSession::DebugSession() = default;

DebugSession::~DebugSession() {
    // Launch clears open_ where it closes the session itself, so a session is not closed twice.
    if (open_) CloseSession(session_);
}

// The program, the debug info and the keys are read and parsed before the session is opened, so a
// fault in them throws with nothing to close. After OpenSession has succeeded, each refusal must
// close the session and clear open_ before it throws.
void DebugSession::Launch(const LaunchSettings& settings) {
    settings_ = settings;
    info_.reset();  // nothing of a launch that failed stays
    labels_ = LabelTable();
    std::string why;
    std::optional<std::string> image = ReadWholeFile(settings.program, LargestImage, "a cartridge image", why);
    if (!image) throw SessionError{"cannot read the program " + settings.program + ": " + why};
    if (!settings.debugInfo.empty()) {
        std::optional<std::string> text = ReadWholeFile(settings.debugInfo, LabelFileLimit, "a debug-info file", why);
        if (!text) throw SessionError{"cannot read the debugInfo " + settings.debugInfo + ": " + why};
        try {
            info_ = std::make_unique<DebugInfo>(ParseDebugInfo(*text, settings.debugInfo));
        } catch (const LabelFileError& error) {
            throw SessionError{std::string("debugInfo: ") + error.what()};
        }
        labels_ = LabelsOfDebugInfo(*info_);
    }
    std::vector<TimedKeys> keys;
    try {
        keys = ParseTimedKeys(settings.keys);
    } catch (const ServiceFailure& failure) {
        throw SessionError{"keys: " + failure.reason};
    }

    SessionSettings& run = session_.settings;
    run.font = settings.font;
    run.directory = fs::absolute(settings.directory);
    run.cartridge = fs::absolute(settings.program);
    run.keys = std::move(keys);
    run.stopOnUndecoded = true;
    // The callback keeps this, so the object must stay at its address while the session can still
    // say something. The lines wait in output_ until TakeOutput fetches them.
    run.say = [this](const std::string& line) { output_.push_back(line); };
    try {
        OpenSession(session_);
    } catch (const SessionFailure& failure) {
        throw SessionError{failure.line};
    }
    // Set only once OpenSession has returned, since the destructor takes it as leave to close the
    // session.
    open_ = true;
    Machine& machine = *session_.machine;
    // Opening can succeed and still leave a session that has already ended; that is reported as a
    // failed load, with the session's own error line if there is one.
    if (session_.end != StopReason::None) {
        CloseSession(session_);
        open_ = false;
        throw SessionError{"cannot load the program " + settings.program + ": " +
                           (session_.errorLine.empty() ? "the image was refused" : session_.errorLine)};
    }
    // This has to wait until the session is open, because the check compares file paths with the
    // cartridge path the machine holds.
    if (info_) {
        std::string misfit = MisfitOfDebugInfo(*info_, *image, machine);
        if (!misfit.empty()) {
            CloseSession(session_);
            open_ = false;
            throw SessionError{"the debugInfo " + settings.debugInfo + " does not fit the program " + settings.program +
                               ": " + misfit};
        }
        // One flag for each 16-bit address, so that spans which overlap do not enter an
        // instruction twice.
        std::vector<bool> seen(0x10000);
        for (const DebugSpan& span : info_->spans) {
            const DebugSegment& segment = info_->segments[span.segment];
            // The list is built once, so only code in read-only segments is taken; code in
            // writable memory could be different by the time it runs.
            if (span.data || !segment.cpuSees || !segment.readOnly) continue;
            // Going on by whole instructions keeps operands from being taken for opcodes: in LDA
            // #$20 the second byte equals the JSR opcode but is stepped over.
            for (int a = span.address; a < span.address + span.size && a <= 0xFFFF; a += InstructionLength(a)) {
                Mnemonic mnemonic = OpcodeTable[Peek(a)].mnemonic;
                // These are the instructions that push or pull a return address. RunWatched halts
                // at them and lets Turn run them, which keeps calls_ right without looking at the
                // turns in between.
                bool changesCalls = mnemonic == Mnemonic::JSR || mnemonic == Mnemonic::RTS || mnemonic == Mnemonic::RTI ||
                                    mnemonic == Mnemonic::BRK;
                if (changesCalls && !seen[a]) callInstructions_.push_back(a);
                seen[a] = true;
            }
        }
    }
}

// The swap empties output_, so a line is handed out once.
std::vector<std::string> DebugSession::TakeOutput() {
    std::vector<std::string> lines;
    lines.swap(output_);
    return lines;
}

// Start and Turn allow for a result outside $0000 to $FFFF and test it before they rely on it as
// an index.
int DebugSession::Pc() const {
    return NextInstructionAddress(session_);
}

// The address wraps at 16 bits, so callers may add to it freely: the operand of an instruction at
// $FFFF is read from $0000 on.
int DebugSession::Peek(int address) {
    return PeekCpu(*session_.machine, address & 0xFFFF);
}

// Just the low byte of value is stored: $1FF writes $FF.
void DebugSession::Poke(int address, int value) {
    PokeCpu(*session_.machine, address & 0xFFFF, static_cast<uint8_t>(value));
}

int DebugSession::InstructionLength(int address) {
    return 1 + OperandByteCount(OpcodeTable[Peek(address)].form);
}

std::string DebugSession::Disassemble(int address) {
    TraceLabels labels = [this](int at) { return LabelOfAddress(labels_, at); };
    return DisassembleInstruction(*session_.machine, address, labels);
}

// Takes a label or a number, with blanks around it ignored. Whatever cannot be resolved comes out
// as a SessionError, including an ambiguous label, which ReadAddressWord reports as
// std::invalid_argument.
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
    // A number above $FFFF is not cut down to 16 bits but falls through to the error below.
    if (address && word.value <= 0xFFFF) return static_cast<int>(word.value);
    throw SessionError{"\"" + text + "\" is neither a label" + std::string(info_ ? "" : " (no debugInfo was given)") +
                       " nor an address from $0000 to $FFFF"};
}

std::vector<DebugSession::LabelledBytes> DebugSession::RamLabels(bool zeroPage) const {
    std::vector<LabelledBytes> found;
    if (!info_) return found;
    for (const DebugSymbol& symbol : info_->symbols) {
        // A negative segment means the symbol belongs to none; it must be ruled out here because
        // the next line uses it as an index.
        if (symbol.type != "lab" || symbol.local || !symbol.value || *symbol.value > 0x1FFF || symbol.segment < 0) continue;
        const DebugSegment& segment = info_->segments[symbol.segment];
        if (segment.readOnly || !segment.cpuSees) continue;
        int address = static_cast<int>(*symbol.value);
        // Splits the labels at $0100: $00FF belongs to the zero page list, $0100 to the other.
        if ((address < 0x100) != zeroPage) continue;
        // A label of size 0 still gets one byte, and a buffer of 256 bytes is cut to its first 16.
        found.push_back({symbol.name, address, std::clamp(symbol.size, 1, 16)});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
    return found;
}

// --- Breakpoints -------------------------------------------------------------------------------

void DebugSession::PlaceBreakpoint(Breakpoint breakpoint) {
    int address = breakpoint.address & 0xFFFF;
    // The addresses handed to the session no longer match the list, so SyncStopSet has to build
    // them anew before the next run.
    stopSetStale_ = true;
    if (breakpoint.kind == DebugStop::DataBreakpoint) {
        writeAt_[address] = 1;
        // Above zero, this count makes Turn work out where stores go, and keeps Resume from
        // choosing RunWatched, which does not look at the stores inside its batches.
        ++watchedWrites_;
    } else {
        // A flag per address lets Turn pass most instructions with one lookup; the list is walked
        // only where a flag is set.
        stopAt_[address] = 1;
    }
    breakpoints_.push_back(std::move(breakpoint));
}

void DebugSession::RemoveBreakpoints(const std::function<bool(const Breakpoint&)>& which) {
    std::erase_if(breakpoints_, which);
    stopSetStale_ = true;
    // Several breakpoints can share an address, so a flag cannot simply be cleared along with one
    // of them. The flags are wiped and set again from the breakpoints that stay, which keep their
    // ids and hit counts.
    std::fill(stopAt_.begin(), stopAt_.end(), 0);
    std::fill(writeAt_.begin(), writeAt_.end(), 0);
    watchedWrites_ = 0;
    std::vector<Breakpoint> kept;
    // Moved out first, because PlaceBreakpoint appends to breakpoints_ itself.
    kept.swap(breakpoints_);
    for (Breakpoint& breakpoint : kept)
        PlaceBreakpoint(std::move(breakpoint));
}

// Replaces the line breakpoints of one file and leaves those of other files alone. The result has
// one place for each requested line, in the same order; a place with a message has no breakpoint
// behind it.
std::vector<DebugSession::LinePlace> DebugSession::SetLineBreakpoints(const std::string& path,
                                                                      const std::vector<int>& lines,
                                                                      const std::vector<std::string>& conditions) {
    if (!info_) throw SessionError{"no debugInfo was given at launch, so source lines have no addresses"};
    int file = FileOfPath(*info_, path);
    if (file < 0) throw SessionError{path + " is not a source file of the debugInfo " + info_->path};
    // The key is the name in the debug info and not the path as given, so different spellings that
    // FileOfPath resolves to the same file share one list.
    std::vector<int>& ids = lineBreakpointsOfFile_[info_->files[file]];
    RemoveBreakpoints([&](const Breakpoint& b) { return std::find(ids.begin(), ids.end(), b.id) != ids.end(); });
    ids.clear();
    std::vector<LinePlace> places;
    for (size_t i = 0; i < lines.size(); ++i) {
        LinePlace place;
        place.requestedLine = lines[i];
        // An id is used up even when the line is refused, so the places handed out can be told
        // apart.
        place.id = nextId_++;
        std::optional<LineCode> code = CodeAtOrAfterLine(*info_, file, lines[i]);
        std::optional<std::pair<std::string, int64_t>> hit;
        if (i < conditions.size() && !conditions[i].empty()) hit = ParseHitCondition(conditions[i]);
        if (!code) {
            place.message = "no code at or after line " + std::to_string(lines[i]) + " of " + info_->files[file];
        } else if (i < conditions.size() && !conditions[i].empty() && !hit) {
            place.message = "the hit condition \"" + conditions[i] + "\" is not a count (5, >= 5, == 5, % 5)";
        } else {
            place.line = code->line;
            place.address = code->address;
            // The hit count starts at 0, so setting the same lines again also starts their
            // counting again.
            Breakpoint breakpoint{place.id, DebugStop::Breakpoint, code->address, "", 0, 0};
            if (hit) std::tie(breakpoint.compare, breakpoint.number) = *hit;
            PlaceBreakpoint(breakpoint);
            ids.push_back(place.id);
        }
        places.push_back(place);
    }
    return places;
}

std::vector<DebugSession::AddressPlace> DebugSession::SetAddressBreakpoints(DebugStop kind,
                                                                            const std::vector<std::string>& targets,
                                                                            const std::vector<std::string>& conditions) {
    // The targets given are the complete new set for this kind; breakpoints of the other kinds
    // stay.
    RemoveBreakpoints([&](const Breakpoint& b) { return b.kind == kind; });
    std::vector<AddressPlace> places;
    for (size_t i = 0; i < targets.size(); ++i) {
        AddressPlace place;
        place.id = nextId_++;
        std::optional<std::pair<std::string, int64_t>> hit;
        bool conditioned = i < conditions.size() && !conditions[i].empty();
        if (conditioned) hit = ParseHitCondition(conditions[i]);
        try {
            // Function breakpoints take labels only, while the other kinds go through AddressOf
            // and may also be given as numbers.
            if (kind == DebugStop::FunctionBreakpoint) {
                std::optional<int> address = AddressOfLabel(labels_, targets[i]);
                if (!address) throw SessionError{"no label " + targets[i] + (info_ ? "" : " (no debugInfo was given)")};
                place.address = *address;
            } else {
                place.address = AddressOf(targets[i]);
            }
        } catch (const SessionError& error) {
            place.message = error.message;
        } catch (const std::invalid_argument& ambiguous) {
            place.message = ambiguous.what();
        }
        // A target that could not be resolved keeps its own message; the condition is faulted only
        // when the address was good. The -1 then keeps the block below from placing a breakpoint.
        if (place.address >= 0 && conditioned && !hit) {
            place.address = -1;
            place.message = "the hit condition \"" + conditions[i] + "\" is not a count (5, >= 5, == 5, % 5)";
        }
        if (place.address >= 0) {
            Breakpoint breakpoint{place.id, kind, place.address, "", 0, 0};
            if (hit) std::tie(breakpoint.compare, breakpoint.number) = *hit;
            PlaceBreakpoint(breakpoint);
        }
        places.push_back(place);
    }
    return places;
}

// Each call counts as a hit, so it must be asked once per arrival and after the address and kind
// have matched. With "% 4" the program stops at hits 4, 8, 12 and so on.
bool DebugSession::HitsNow(Breakpoint& breakpoint) {
    int64_t hits = ++breakpoint.hits;
    const std::string& op = breakpoint.compare;
    int64_t n = breakpoint.number;
    if (op.empty()) return true;
    if (op == "==") return hits == n;
    if (op == ">=") return hits >= n;
    if (op == ">") return hits > n;
    if (op == "<") return hits < n;
    if (op == "<=") return hits <= n;
    // ParseHitCondition has refused "% 0", so there is no division by zero here.
    return hits % n == 0;  // "%"
}

// The address a store or read-modify-write instruction at address will write, or -1.
int DebugSession::WriteTarget(int address) {
    // Must be asked before the instruction runs, because it computes the address from the
    // registers and memory as they stand now.
    const OpcodeCell cell = OpcodeTable[Peek(address)];
    using enum Mnemonic;
    switch (cell.mnemonic) {
    // The shifts and rotates can also work on the accumulator; that form has no address and ends
    // in the default case below with -1.
    case STA: case STX: case STY: case INC: case DEC: case ASL: case LSR: case ROL: case ROR: break;
    default: return -1;
    }
    const CpuRegisters& cpu = session_.machine->cpu;
    int b = Peek(address + 1);
    int word = b | Peek(address + 2) << 8;
    auto pointer = [&](int at) { return Peek(at) | Peek(at + 1) << 8; };
    switch (cell.form) {
    case Form::ZeroPage: return b;
    // Indexing in the zero page wraps inside it: b = $F0 with x = $20 gives $10, not $110.
    case Form::ZeroPageX: return (b + cpu.x) & 0xFF;
    case Form::ZeroPageY: return (b + cpu.y) & 0xFF;
    case Form::Absolute: return word;
    case Form::AbsoluteX: return (word + cpu.x) & 0xFFFF;
    case Form::AbsoluteY: return (word + cpu.y) & 0xFFFF;
    case Form::IndirectX: return pointer((b + cpu.x) & 0xFF);
    // Here y is added after the pointer is read: a pointer of $0200 with y = 5 gives $0205. In
    // IndirectX above, x selects the pointer instead.
    case Form::IndirectY: return (pointer(b) + cpu.y) & 0xFFFF;
    default: return -1;
    }
}

// --- Running -----------------------------------------------------------------------------------

void DebugSession::Start(Motion motion) {
    if (ended_) return;
    // After an error exit the session was only held for a look at its state; the next start of any
    // kind ends the program with status 1.
    if (errorExited_) {
        EndProgram(1);
        return;
    }
    motion_ = motion;
    running_ = true;
    // The program usually stands on the breakpoint that stopped it. Skipping the check for one
    // turn lets it move on instead of stopping at the same place without having run anything.
    firstTurn_ = true;
    pauseRequested_ = false;
    // Depth and source line at the start are what the step motions in Turn measure against.
    startDepth_ = static_cast<int>(calls_.size());
    startLine_ = info_ ? info_->lineOfAddress[Pc() & 0xFFFF] : -1;
    // The mask above only keeps the lookup inside the table; a pc outside the address space has no
    // line, so the value is dropped again.
    if (Pc() < 0 || Pc() > 0xFFFF) startLine_ = -1;
    stoppedBreakpoint_ = 0;
}

void DebugSession::Stop(DebugStop reason, const std::string& text) {
    running_ = false;
    stopReason_ = reason;
    stopText_ = text;
    pauseRequested_ = false;
    // A quiet run leaves calls_ out of date, and whoever looks at the stop will ask for the stack.
    if (!callsKnown_) RebuildCallStack();
}

void DebugSession::EndProgram(int status) {
    if (open_) {
        // The session is not closed here, so that WriteScreenshot can still read the display;
        // closing is left to the destructor.
        Display& display = session_.machine->platform.display;
        // The text screen is passed on only when the error exit is armed, and its blank lines are
        // left out.
        if (display.mode == DisplayMode::Text && session_.machine->startup.errorExitArmed) {
            std::istringstream screen(TextScreenTranscript(display));
            for (std::string line; std::getline(screen, line);)
                if (line.find_first_not_of(' ') != std::string::npos) output_.push_back(line);
        }
    }
    ended_ = true;
    running_ = false;
    exitStatus_ = status;
    stopReason_ = DebugStop::Ended;
}

// One turn, with the breakpoints, the call stack and the motion's end looked at around it.
bool DebugSession::Turn() {
    Machine& machine = *session_.machine;
    int address = Pc();
    bool inSpace = address >= 0 && address <= 0xFFFF;
    // Address breakpoints are looked at before the instruction runs, so the program stops with pc
    // still on it. Data breakpoints are looked at after the turn, when the store has been done.
    if (!firstTurn_ && inSpace && stopAt_[address]) {
        for (Breakpoint& breakpoint : breakpoints_)
            if (breakpoint.address == address && breakpoint.kind != DebugStop::DataBreakpoint && HitsNow(breakpoint)) {
                stoppedBreakpoint_ = breakpoint.id;
                Stop(breakpoint.kind);
                return false;
            }
    }
    firstTurn_ = false;
    Mnemonic mnemonic = inSpace ? OpcodeTable[Peek(address)].mnemonic : Mnemonic::Unimplemented;
    // The values from here to RunSession must be taken beforehand: the turn changes sp and may
    // change the bytes they are read from.
    int spBefore = machine.cpu.sp;
    int written = watchedWrites_ > 0 && inSpace ? WriteTarget(address) : -1;
    int callTarget = Peek(address + 1) | Peek(address + 2) << 8;
    int64_t frames = session_.verticalBlanks;
    if (machine.loop.StepMode == 1) machine.loop.StepMode = 0;  // left after an undecoded opcode, as o leaves it
    StopReason why = RunSession(session_, {.turns = 1, .untilFrame = {}, .leaveAddress = true, .beforeTurn = {}});
    if (why == StopReason::Quit || why == StopReason::ErrorExit) return Ended(why);
    // The NMI is taken as vertical blank begins, after the instruction: pc is then at its vector,
    // with the return address and p pushed.
    bool interrupt = session_.verticalBlanks != frames && (machine.ppu.PpuControl & 0x80) != 0 &&
                     Pc() == machine.cartridge.NmiVector;
    int sp = machine.cpu.sp;

    // The calls that have returned: their return address has been pulled (RTS, RTI, or a program
    // that drops it), so sp is back at or above where it stood before the call.
    int level = interrupt ? (sp + 3) & 0xFF : sp;
    // A JSR at sp = $FD is noted with level $FD and leaves sp at $FB, so its entry stays; RTS
    // brings sp back to $FD and drops it. An NMI has pushed three bytes of its own, which level
    // adds back. Its entry must be pushed after this loop, since its level equals the one compared
    // here and it would be dropped at once.
    while (!calls_.empty() && calls_.back().stackLevel <= level)
        calls_.pop_back();
    if (mnemonic == Mnemonic::JSR) calls_.push_back({false, address, callTarget, spBefore});
    // The 6502 pushes the address of BRK plus 2, and that return address is noted as the site.
    if (mnemonic == Mnemonic::BRK) calls_.push_back({true, (address + 2) & 0xFFFF, machine.cartridge.BrkVector, spBefore});
    if (interrupt) {
        // With sp = $F8 after the NMI, p lies at $1F9 and the return address at $1FA (low) and
        // $1FB (high). The masks keep the reads inside the stack page.
        int back = Peek(0x100 + ((sp + 2) & 0xFF)) | Peek(0x100 + ((sp + 3) & 0xFF)) << 8;
        calls_.push_back({true, back, machine.cartridge.NmiVector, (sp + 3) & 0xFF});
        // Tells RunWatched that the NMI of this vertical blank is already in calls_.
        lastNmiFrame_ = session_.verticalBlanks;
    }
    // RunWatched needs this to tell a JSR to the handler's address from a real NMI.
    lastTurnCalled_ = mnemonic == Mnemonic::JSR;
    if (why == StopReason::Undecoded) {
        Stop(DebugStop::Undecoded, UndecodedText());
        return false;
    }
    if (written >= 0 && writeAt_[written]) {
        for (Breakpoint& breakpoint : breakpoints_)
            if (breakpoint.kind == DebugStop::DataBreakpoint && breakpoint.address == written && HitsNow(breakpoint)) {
                stoppedBreakpoint_ = breakpoint.id;
                Stop(DebugStop::DataBreakpoint, "$" + Hex(written, 4) + " written");
                return false;
            }
    }
    int depth = static_cast<int>(calls_.size());
    int now = Pc();
    int line = info_ && now >= 0 && now <= 0xFFFF ? info_->lineOfAddress[now] : -1;
    switch (motion_) {
    case Motion::Continue: break;
    case Motion::StepInstruction: Stop(DebugStop::Step); return false;
    case Motion::StepOver:
        // Deeper than at the start means inside a called routine or an interrupt, so the run goes
        // on until it is back; then the line test of StepLine applies.
        if (depth > startDepth_) break;
        [[fallthrough]];
    case Motion::StepLine:
        // Besides a new line, a return from the routine ends the step, even if it lands on the
        // same line, as in recursion. Where the start or the present address has no line, one
        // instruction is the whole step.
        if (startLine_ < 0 || line < 0 || line != startLine_ || depth < startDepth_) {
            Stop(DebugStop::Step);
            return false;
        }
        break;
    case Motion::StepOut:
        // If the call list was empty at the start, the depth cannot go below it, and the run goes
        // on until something else stops it.
        if (depth < startDepth_) {
            Stop(DebugStop::Step);
            return false;
        }
        break;
    }
    // Comes last, so a breakpoint or a finished step in the same turn is the reason reported; Stop
    // then clears the request.
    if (pauseRequested_) {
        Stop(DebugStop::Pause);
        return false;
    }
    return true;
}

DebugStop DebugSession::Resume() {
    // None is also the answer when nothing is running, for example after a stop with no new Start.
    if (!running_) return ended_ ? DebugStop::Ended : DebugStop::None;
    // Batches between stop addresses need the list of call instructions, which Launch fills from
    // the debug info, and cannot see stores, so they are used only with debug info and without
    // data breakpoints.
    bool watched = motion_ == Motion::Continue && !breakpoints_.empty() && watchedWrites_ == 0 && info_ != nullptr;
    bool tracked = motion_ != Motion::Continue || !breakpoints_.empty();
    // Done before any of the three ways of running, so that addresses left from a watched continue
    // do not halt a step or a quiet run.
    SyncStopSet(watched);
    if (watched) return RunWatched();
    if (tracked) {
        if (!callsKnown_) RebuildCallStack();
        for (int i = 0; i < TrackedBatch; ++i)
            if (!Turn()) return stopReason_;
        return DebugStop::None;
    }
    // No breakpoint: the runner's own batches, at its speed. The call stack is not watched
    // meanwhile; the stop finds it from the stack page.
    callsKnown_ = false;
    Machine& machine = *session_.machine;
    if (machine.loop.StepMode == 1) machine.loop.StepMode = 0;
    StopReason why = RunSession(session_, {.turns = QuietBatch, .untilFrame = {}, .leaveAddress = true, .beforeTurn = {}});
    if (why == StopReason::Quit || why == StopReason::ErrorExit) {
        Ended(why);
        return stopReason_;
    }
    // A batch that merely used up its turns matches neither case; running_ stays set and None asks
    // the caller to come back.
    if (why == StopReason::Undecoded)
        Stop(DebugStop::Undecoded, UndecodedText());
    else if (pauseRequested_)
        Stop(DebugStop::Pause);
    return running_ ? DebugStop::None : stopReason_;
}

// The session's stop set: the breakpoints, the call instructions and the NMI's entry while a
// continue is watched, empty otherwise.
void DebugSession::SyncStopSet(bool watched) {
    // Nothing to do while both the mode and the breakpoints are as they were at the last call,
    // which is the usual case from one Resume to the next.
    if (watched == stopSetWatched_ && !stopSetStale_) return;
    ClearStopAddresses(session_);
    if (watched) {
        for (const Breakpoint& breakpoint : breakpoints_)
            if (breakpoint.kind != DebugStop::DataBreakpoint) AddStopAddress(session_, breakpoint.address);
        for (int address : callInstructions_)
            AddStopAddress(session_, address);
        AddStopAddress(session_, session_.machine->cartridge.NmiVector);
    }
    stopSetWatched_ = watched;
    stopSetStale_ = false;
}

// A continue with breakpoints: the runner's batches up to the next address of the stop set, where
// one turn runs on its own (the breakpoint looked at, the call stack kept). The NMI is found where
// its handler begins, in a frame that has entered vertical blank since the last one.
DebugStop DebugSession::RunWatched() {
    Machine& machine = *session_.machine;
    if (!callsKnown_) RebuildCallStack();
    // At most 12,500 halts (200,000 / 16) in one call, so that code full of calls still gives the
    // caller a chance to look for messages.
    for (int stops = 0; stops < TrackedBatch / 16; ++stops) {
        // After Start the first instruction runs through Turn, which passes over a breakpoint at
        // the starting address and clears firstTurn_.
        if (firstTurn_ && !Turn()) return stopReason_;
        if (machine.loop.StepMode == 1) machine.loop.StepMode = 0;
        int64_t turns = session_.turns;
        StopReason why = RunSession(session_, {.turns = QuietBatch, .untilFrame = {}, .leaveAddress = false, .beforeTurn = {}});
        // If the batch ran any turn, the JSR seen by Turn is no longer the last instruction. If it
        // halted at once, the flag must stay, as pc may be at the handler because of that JSR.
        if (session_.turns != turns) lastTurnCalled_ = false;
        if (why == StopReason::Quit || why == StopReason::ErrorExit) {
            Ended(why);
            return stopReason_;
        }
        if (why == StopReason::Undecoded) {
            Stop(DebugStop::Undecoded, UndecodedText());
            return stopReason_;
        }
        // The batch ended without reaching a stop address, so there is nothing to examine; control
        // goes back to the caller after the pause check.
        if (why != StopReason::Address) break;
        int sp = machine.cpu.sp;
        // The handler's address alone does not prove an NMI, since a program can also call or jump
        // there. A vertical blank newer than the last noted one and the enable bit of PpuControl
        // are required as well.
        if (Pc() == machine.cartridge.NmiVector && !lastTurnCalled_ && session_.verticalBlanks > lastNmiFrame_ &&
            (machine.ppu.PpuControl & 0x80) != 0) {
            int level = (sp + 3) & 0xFF;
            // The same bookkeeping as in Turn, but done before the handler's first instruction
            // runs, so that a breakpoint there already shows the interrupted routine beneath it.
            while (!calls_.empty() && calls_.back().stackLevel <= level)
                calls_.pop_back();
            int back = Peek(0x100 + ((sp + 2) & 0xFF)) | Peek(0x100 + ((sp + 3) & 0xFF)) << 8;
            calls_.push_back({true, back, machine.cartridge.NmiVector, level});
            lastNmiFrame_ = session_.verticalBlanks;
        }
        if (!Turn()) return stopReason_;
    }
    if (pauseRequested_) Stop(DebugStop::Pause);
    return running_ ? DebugStop::None : stopReason_;
}

// What stopped the run at an undecoded opcode: the last one met.
std::string DebugSession::UndecodedText() const {
    // 14 is the length of "unimplemented " with its blank; a line that begins otherwise is passed
    // on unchanged.
    std::string line = session_.stopLine;
    if (line.rfind("unimplemented ", 0) == 0) line.replace(0, 14, "undecoded ");
    return line;
}

// q or the error exit ended the program in the last turn. The error exit first stops the session
// there, so that the state can be looked at (the line and the text screen said); q ends it.
bool DebugSession::Ended(StopReason why) {
    // The error exit only stops, and the next Start ends the program; q ends it here. The result
    // is false in both cases, so that Turn can return it directly.
    if (why == StopReason::ErrorExit) {
        output_.push_back(session_.errorLine);
        errorExited_ = true;
        callsKnown_ = true;
        Stop(DebugStop::ErrorExit, session_.errorLine);
        return false;
    }
    EndProgram(session_.exitStatus);
    return false;
}

// The calls as the stack page shows them, for a stop after a run that did not watch them: each
// pair of bytes that is the return address of a JSR (the byte before it a JSR opcode) counts as one.
void DebugSession::RebuildCallStack() {
    calls_.clear();
    int sp = session_.machine->cpu.sp;
    std::vector<CallFrame> found;  // innermost first
    // Both bytes of a pair must lie in the stack page, so the search ends with the pair at $1FE
    // and $1FF.
    for (int at = sp + 1; at + 1 <= 0xFF;) {
        int pushed = Peek(0x100 + at) | Peek(0x100 + at + 1) << 8;
        // JSR pushes the address of its own last byte: one at $8000 pushes $8002, and taking off 2
        // leads back to the opcode $20 at $8000.
        int site = (pushed - 2) & 0xFFFF;
        if (Peek(site) == 0x20) {
            // at + 1 is where the high byte lies, which is sp as it was before the call, the same
            // level that Turn notes for a JSR.
            found.push_back({false, site, Peek(site + 1) | Peek(site + 2) << 8, at + 1});
            at += 2;
        } else {
            // Pushed data can lie between return addresses, so the search moves by one byte until
            // a pair fits.
            ++at;
        }
    }
    // calls_ keeps the innermost call at its end, where Turn pushes and pops, so the order is
    // turned round.
    calls_.assign(found.rbegin(), found.rend());
    callsKnown_ = true;
}

std::vector<DebugSession::Frame> DebugSession::StackFrames() {
    // Names an address by its routine in the debug info, else by a label, else by its number, such
    // as $8012.
    auto routine = [this](int address) {
        std::string name = info_ ? RoutineOfAddress(*info_, address) : "";
        if (name.empty()) {
            if (const std::string* label = LabelOfAddress(labels_, address)) name = *label;
        }
        return name.empty() ? "$" + Hex(address & 0xFFFF, 4) : name;
    };
    std::vector<Frame> frames;
    int pc = Pc();
    frames.push_back({routine(pc), pc, info_ ? LineOfAddress(*info_, pc) : nullptr});
    // Innermost first: the frame of pc leads, and the others show the place a call was made from,
    // not the start of the routine called.
    for (size_t i = calls_.size(); i-- > 0;) {
        const CallFrame& call = calls_[i];
        std::string name = routine(call.site);
        if (call.interrupt) name += " (interrupted)";
        frames.push_back({name, call.site, info_ ? LineOfAddress(*info_, call.site) : nullptr});
    }
    return frames;
}

// Returns the failure's line, or "" both when the picture was written and when there was nothing
// to do. It also works after the program has ended, as the session is still open then.
std::string DebugSession::WriteScreenshot() {
    if (settings_.screenshot.empty() || !open_) return "";
    try {
        WritePngFile(settings_.screenshot, ScreenPicture(session_.machine->platform.display, false));
    } catch (const RunFileError& failure) {
        return failure.line;
    }
    return "";
}
