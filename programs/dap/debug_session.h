// One cartridge under the debugger: the machine loaded into a run directory, its debug info and
// labels, the adapter's own breakpoints, the call stack it keeps as JSR, RTS, interrupts and RTI
// run, and the runs to the next stop. It speaks pc, labels and source lines; the protocol is the
// caller's (virlop_dap.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call_stack.h"
#include "core/machine.h"
#include "debug_info.h"
#include "expression.h"
#include "labels.h"
#include "session.h"
#include "snapshot.h"

// Why a run of the debugger stopped, or that the program has ended.
enum class DebugStop {
    None,
    Entry,
    Step,
    Breakpoint,
    FunctionBreakpoint,
    InstructionBreakpoint,
    DataBreakpoint,
    Pause,
    Undecoded,
    ErrorExit,
    Ended
};

// How a data breakpoint is met: an instruction about to read, write, or do either to its bytes.
enum class DataAccess { Read, Write, ReadWrite };

// A breakpoint of the adapter: at an address, hit when pc reaches it before the instruction there
// runs (or, for a data breakpoint, when an instruction is about to reach one of its size bytes).
struct Breakpoint {
    int id = 0;
    DebugStop kind = DebugStop::Breakpoint;
    int address = 0;
    int size = 1;
    DataAccess access = DataAccess::Write;
    // The hit condition: stop on the hit whose count compares so with number ("" always).
    std::string compare;
    int64_t number = 0;
    int64_t hits = 0;
    // Counted only when the condition holds; a log message is said instead of stopping.
    std::shared_ptr<const Expression> condition;
    std::shared_ptr<const LogMessage> log;
};

// "== 3", ">= 2", "% 4", "5" (from the fifth hit on): the comparison and its number, or nothing
// for text that is none of them ("% 0" included: no count is a multiple of nothing).
std::optional<std::pair<std::string, int64_t>> ParseHitCondition(std::string text);
// Whether the hits-th hit stops under the condition.
bool HitConditionHolds(const std::string& compare, int64_t number, int64_t hits);

// The registers, each with its width: the 8-bit A, X, Y, SP and P, the 16-bit PC.
enum class Register { A, X, Y, SP, P, PC };
struct RegisterName {
    Register which;
    const char* name;
    int bits;
};
inline constexpr RegisterName RegisterNames[] = {
    {Register::A, "A", 8},   {Register::X, "X", 8},    {Register::Y, "Y", 8},
    {Register::SP, "SP", 8}, {Register::PC, "PC", 16}, {Register::P, "P", 8},
};
std::optional<Register> RegisterOfName(const std::string& name);
int RegisterBits(Register which);
// The flags of P from bit 7 to bit 0; '-' marks the bit that is no flag.
inline constexpr const char* FlagNames = "NV-BDIZC";

struct LaunchSettings {
    std::string program;    // the cartridge
    std::string debugInfo;  // its ld65 debug-info file ("" for none)
    std::string directory;  // where the memory files go
    std::string font;       // the pixel font to copy there
    std::string keys;       // the runner's key notation, timed keys included
    std::string screenshot; // the PNG written at every stop ("" for none)
    // Where the debug info's relative source names are found: sourceRoot when given, else the
    // launch's folder, else the debug info's own folder (all absolute).
    std::string sourceRoot;
    std::string launchFolder;
};

// A fault the session answers with an error response; it goes on.
struct SessionError {
    std::string message;
};

class DebugSession {
  public:
    DebugSession();
    ~DebugSession();

    // Loads the cartridge as the runner does. Throws SessionError (a missing or unreadable
    // program or debug info, a debug info that does not fit the cartridge).
    void Launch(const LaunchSettings& settings);

    // What the machine says on its way (the runner's lines): taken by the caller after each call.
    std::vector<std::string> TakeOutput();

    // --- Breakpoints: each call replaces the set of its kind (of one source file for lines).
    // What the client asks for one breakpoint: a line, or a target (a label, an address), with a
    // condition and a log message in the expressions' grammar (a syntax error leaves the
    // breakpoint unverified, with the reason and its column).
    struct BreakpointRequest {
        int64_t line = 0;
        std::string target;
        std::string hitCondition;
        std::string condition;
        std::string logMessage;
    };
    struct LinePlace {
        int64_t requestedLine = 0;
        int line = 0; // the line the breakpoint went to (0: none: unverified)
        int address = -1;
        int id = 0;
        std::string message;
    };
    std::vector<LinePlace> SetLineBreakpoints(const std::string& path,
                                              const std::vector<BreakpointRequest>& requests);
    // Function (labels) and instruction (addresses) breakpoints: the address or an error message.
    struct AddressPlace {
        int address = -1;
        int id = 0;
        std::string message;
    };
    std::vector<AddressPlace> SetAddressBreakpoints(DebugStop kind,
                                                    const std::vector<BreakpointRequest>& requests);

    // --- Running. Each runs until its stop, the end of the program, or until a batch of turns
    // is done; then it gives None and the caller calls Resume after looking for messages.
    enum class Motion { Continue, StepInstruction, StepLine, StepOver, StepOut };
    void Start(Motion motion);
    DebugStop Resume();
    void RequestPause() { pauseRequested_ = true; }
    // The client ends the program: nothing runs any more, and the run directory is let go.
    void Terminate();
    bool Running() const { return running_; }
    bool Ended() const { return ended_; }
    int ExitStatus() const { return exitStatus_; }
    const std::string& StopText() const { return stopText_; }
    int StoppedBreakpoint() const { return stoppedBreakpoint_; }
    // The picture at a stop into the launch's screenshot file; the message when it cannot be written.
    std::string WriteScreenshot();

    // --- Looking at it.
    int Pc() const; // the address of the next instruction, as the machine holds it
    struct Frame {
        std::string routine;
        int address = 0;
        const DebugLine* line = nullptr;
    };
    std::vector<Frame> StackFrames();
    const DebugInfo* Info() const { return info_.get(); }
    const LabelTable& Labels() const { return labels_; }
    // A source file of the debug info by the path it was found at (absolute when found).
    std::string FilePath(int file) const {
        return file >= 0 && file < static_cast<int>(sourcePaths_.size()) ? sourcePaths_[file] : "";
    }
    int FileCount() const { return static_cast<int>(sourcePaths_.size()); }
    // The file a client's path names (-1 for none): a resolved path, the same file, or the debug
    // info's own rule.
    int FileOfClientPath(const std::string& path) const;

    // Registers by their width, as the machine holds them (PC unfolded: it may lie outside
    // $0000-$FFFF). SetRegister takes 0 up to the register's width and throws SessionError beyond.
    int64_t RegisterValue(Register which) const;
    void SetRegister(Register which, int64_t value);
    // A flag of P by its letter; throws SessionError for a letter that is no flag.
    bool Flag(char name) const;
    void SetFlag(char name, bool set);
    struct Counters {
        double cycles = 0; // CPU cycles since the program started
        int64_t scanline = 0;
        int64_t frames = 0;
        int64_t instructions = 0;
        bool instructionsKnown = true;
    };
    Counters CountersNow() const;
    int64_t Frames() const { return session_->Results().verticalBlanks; }
    int64_t Instructions() const { return session_->Results().turns; }

    // An address from a label or a number by the tools' one rule (ReadAddressWord): a label wins,
    // "$C000" and "0xC000" are always the number, "C000" is one when no label has that name.
    // Throws SessionError.
    int AddressOf(const std::string& text) const;
    int Peek(int address);
    void Poke(int address, int value);
    // The bytes from start on, as many of count as lie in $0000-$FFFF; first is where they begin.
    // In the PPU's space (video) the addresses run $0000-$7FFF, as VRAM.VRL holds them.
    static constexpr int64_t VideoSpace = 0x8000;
    std::vector<uint8_t> ReadBytes(int64_t start, int64_t count, int64_t& first, bool video = false);
    // Throws SessionError when the bytes would run outside $0000-$FFFF.
    void WriteBytes(int64_t start, const std::vector<uint8_t>& bytes, bool video = false);
    // The PPU's registers and latches by name, and the sprite table's bytes (sprite n at 4n: Y,
    // tile, attributes, X).
    struct Named {
        std::string name;
        std::string value;
    };
    std::vector<Named> PpuRegisterValues() const;
    int SpriteByte(int index) const;
    // Keys in the launch's notation (without {frame} and {wait}), taken by the program one turn
    // at a time from now on. Throws SessionError.
    void PressKeys(const std::string& text);
    // The program from its start again, as launched, with the breakpoints kept (their counts
    // from 0). Throws SessionError as Launch does.
    void Restart();
    // Whether an undecoded opcode stops the run (else it is answered and said, as the runner does).
    void SetStopOnUndecoded(bool stop);
    DebugStop LastStop() const { return stopReason_; }
    // The lines from first to last that have code, and the address of one line's code (none when
    // the line itself has none).
    std::vector<int> CodeLines(const std::string& path, int64_t first, int64_t last) const;
    std::optional<int> AddressOfLine(const std::string& path, int64_t line) const;
    // The labelled variables of RAM: the zero page (below $100) or above it.
    struct LabelledBytes {
        std::string name;
        int address = 0;
        int size = 1; // as the debug info says
    };
    std::vector<LabelledBytes> RamLabels(bool zeroPage) const;
    std::string Disassemble(int address);
    int InstructionLength(int address);
    // count instructions from offset instructions away from base (negative: before it). Going
    // back, the walk starts a little earlier, where the instructions meet base exactly (6502 code
    // cannot be read backwards). An instruction outside the space is invalid.
    struct Instruction {
        int64_t address = 0;
        bool valid = false;
        std::string bytes; // "A9 10"
        std::string text;  // the disassembly
        const std::string* symbol = nullptr;
        const DebugLine* line = nullptr;
    };
    std::vector<Instruction> InstructionsAround(int64_t base, int64_t offset, int64_t count);

    // Data breakpoints: what a name (a label, an address, a register) can watch. A register gets
    // none; a label watches its size in bytes.
    struct DataTarget {
        int address = -1;
        int size = 1;
        std::string message; // why there is none
    };
    DataTarget DataTargetOf(const std::string& name, bool registerName) const;
    struct DataWatch {
        std::string id; // "0x0010" or "0x0010/2" (the address and the size)
        DataAccess access = DataAccess::Write;
        std::string hitCondition;
        std::string condition;
    };
    std::vector<AddressPlace> SetDataBreakpoints(const std::vector<DataWatch>& watches);
    static std::string DataIdOf(const DataTarget& target);

    // An expression read with the session's names: registers (A, X, Y, SP, P, PC, also in small
    // letters), flags (N, V, B, D, I, Z, C), counters (cycles, scanline, frame, instructions) and
    // labels. Throws ExpressionError.
    Expression ParseExpression(const std::string& text) const;
    // Its value now; throws SessionError with the column of a fault.
    int64_t Evaluate(const std::string& text);
    const ExpressionMachine& View() const { return view_; }

    // A smaller batch for the runs without breakpoints (tests: a stop lands after a known count).
    void SetQuietBatch(int64_t turns) { quietBatch_ = turns; }

    // --- Going back. The past is kept as snapshots in a ring of at most the given bytes (0: none
    // kept, and neither request goes back), one every interval vertical blanks of a run, and the
    // turns between are run again to land on any turn kept. Set before Launch.
    static constexpr int64_t DefaultRewindMemory = int64_t{64} << 20;
    static constexpr int64_t DefaultRewindInterval = 60;
    void SetRewind(int64_t bytes, int64_t interval = DefaultRewindInterval) {
        rewindLimit_ = std::max<int64_t>(0, bytes);
        rewindInterval_ = std::max<int64_t>(1, interval);
    }
    // The state after one turn fewer (at the error exit: before the turn that failed). Throws
    // SessionError when nothing is kept before now or the program has ended. Gives Step.
    DebugStop StepBack();
    // Back to the last breakpoint hit before now (a condition must hold; hit counts and log
    // messages are left alone), or to the oldest point kept when none. Gives the stop.
    DebugStop ReverseContinue();
    size_t RewindBytes() const { return rewindBytes_; }
    size_t SnapshotCount() const { return snapshots_.size(); }
    int64_t OldestTurnKept() const { return snapshots_.empty() ? -1 : snapshots_.front().turns; }
    int64_t OldestFrameKept() const { return snapshots_.empty() ? -1 : snapshots_.front().frames; }

  private:
    bool Turn(); // one tracked turn; false when the run must stop here
    DebugStop RunWatched();
    void SyncStopSet(bool watched);
    bool Ended(StopReason why);
    std::string UndecodedText() const;
    void Stop(DebugStop reason, const std::string& text = "");
    void RebuildCallStack();
    void PlaceBreakpoint(Breakpoint breakpoint);
    void RemoveBreakpoints(const std::function<bool(const Breakpoint&)>& which);
    bool DataHit(int address, int size, bool write);
    bool HitsNow(Breakpoint& breakpoint);
    std::string RefusalOf(const BreakpointRequest& request, Breakpoint& shape) const;
    std::optional<ExpressionName> NameInExpression(const std::string& name) const;
    static constexpr int64_t FlagId = 1000, CounterId = 2000; // the variables' ids past the registers
    void NoteQuietInterrupt();
    void EndProgram(int status);

    // The machine, its keys and its runs, as the runner has them; a new one at each launch (its
    // hooks point at it, so it stays in place).
    std::unique_ptr<Session> session_ = std::make_unique<Session>();
    bool open_ = false;
    std::unique_ptr<DebugInfo> info_;
    LabelTable labels_;
    LaunchSettings settings_;
    std::vector<std::string> output_;

    std::vector<Breakpoint> breakpoints_;
    std::vector<uint8_t> stopAt_ = std::vector<uint8_t>(0x10000); // breakpoints on instructions
    std::vector<uint8_t> dataAt_ = std::vector<uint8_t>(0x10000); // data breakpoints' bytes
    int watchedData_ = 0;
    int nextId_ = 1;
    std::map<std::string, std::vector<int>> lineBreakpointsOfFile_;

    // The instructions that change the call stack (JSR, RTS, RTI, BRK) where the debug info knows
    // the code: a continue with breakpoints stops at them and the NMI's entry, besides the
    // breakpoints, and runs the turns between in the runner's batches.
    std::vector<int> callInstructions_;
    bool stopSetWatched_ = false;
    bool stopSetStale_ = true;

    CallStack callStack_;                      // the calls, and what the NMI's entry is told by
    std::vector<TrackedCall> returnedScratch_; // the calls a turn saw return (not looked at)
    bool callsKnown_ = true; // false after a run in batches: rebuilt from the stack page at the stop
    // The NMIs met while the calls were not watched (each frame's start is looked at), for the
    // rebuild: where their three bytes lie and the address they return to.
    std::vector<TrackedCall> quietInterrupts_;
    int64_t quietBatch_ = int64_t{1} << 21;
    std::vector<std::string> sourcePaths_;
    ExpressionMachine view_; // the machine as expressions read it
    bool stopOnUndecoded_ = true;

    // The record of the past: snapshots oldest first, and the keys pressed during the session with
    // the turn count at which they came.
    struct Snapshot {
        int64_t turns = 0;
        int64_t frames = 0;
        MachineSnapshot machine;
        std::shared_ptr<const SessionInside> session;
        CallStack callStack;
        std::vector<TrackedCall> quietInterrupts;
        bool callsKnown = true;
        size_t presses = 0; // the keys pressed that came before it
        size_t bytes = 0;
    };
    struct Press {
        int64_t turns = 0;
        std::vector<KeyCode> keys;
    };
    std::deque<Snapshot> snapshots_;
    std::vector<Press> presses_;
    size_t rewindBytes_ = 0;
    int64_t rewindLimit_ = DefaultRewindMemory;
    int64_t rewindInterval_ = DefaultRewindInterval;
    bool changed_ = false;   // the state was changed by hand since the last snapshot
    bool replaying_ = false; // turns run again: nothing recorded, nothing said, no count kept
    void Record();
    void RecordWhenDue() {
        if (rewindLimit_ > 0 && !replaying_ &&
            (snapshots_.empty() ||
             session_->Results().verticalBlanks - snapshots_.back().frames >= rewindInterval_))
            Record();
    }
    void ChangedByHand();
    void Diverge();
    void ForgetPast();
    int64_t TurnsNow();
    size_t RestoreSnapshot(const Snapshot& snapshot);
    void RunAgainTo(int64_t turns, size_t presses);
    void ReplayTo(int64_t turns);
    void NeedPast() const;

    Motion motion_ = Motion::Continue;
    bool running_ = false;
    bool ended_ = false;
    bool pauseRequested_ = false;
    bool firstTurn_ = false;
    int exitStatus_ = 0;
    int startDepth_ = 0;
    int startLine_ = -1;
    std::string stopText_;
    int stoppedBreakpoint_ = 0;
    DebugStop stopReason_ = DebugStop::None;
    bool errorExited_ = false;
};
