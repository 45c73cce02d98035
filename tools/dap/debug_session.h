// One cartridge under the debugger: the machine loaded into a run directory, its debug info and
// labels, the adapter's own breakpoints, the call stack it keeps as JSR, RTS, interrupts and RTI
// run, and the runs to the next stop. It speaks pc, labels and source lines; the protocol is the
// caller's (virlop_dap.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/machine.h"
#include "debug_info.h"
#include "labels.h"
#include "session.h"

// Why a run of the debugger stopped, or that the program has ended.
enum class DebugStop { None, Entry, Step, Breakpoint, FunctionBreakpoint, InstructionBreakpoint, DataBreakpoint,
                       Pause, Undecoded, ErrorExit, Ended };

// A breakpoint of the adapter: at an address, hit when pc reaches it before the instruction there
// runs (or, for a data breakpoint, when an instruction is about to write there).
struct Breakpoint {
    int id = 0;
    DebugStop kind = DebugStop::Breakpoint;
    int address = 0;
    // The hit condition: stop on the hit whose count compares so with number ("" always).
    std::string compare;
    int64_t number = 0;
    int64_t hits = 0;
};

// One call in the call stack: the JSR, interrupt or BRK that entered a routine.
struct CallFrame {
    bool interrupt = false;
    int site = 0;       // the JSR's address, or the address the interrupt returns to
    int entry = 0;      // where the call went
    int stackLevel = 0;  // sp before the call: once sp is back there (or above) the call has returned
};

struct LaunchSettings {
    std::string program;    // the cartridge
    std::string debugInfo;  // its ld65 debug-info file ("" for none)
    std::string directory;  // where the memory files go
    std::string font;       // the pixel font to copy there
    std::string keys;       // the runner's key notation, timed keys included
    std::string screenshot;  // the PNG written at every stop ("" for none)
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
    struct LinePlace {
        int requestedLine = 0;
        int line = 0;  // the line the breakpoint went to (0: none: unverified)
        int address = -1;
        int id = 0;
        std::string message;
    };
    std::vector<LinePlace> SetLineBreakpoints(const std::string& path, const std::vector<int>& lines,
                                              const std::vector<std::string>& conditions);
    // Function (labels) and instruction (addresses) breakpoints: the address or an error message.
    struct AddressPlace {
        int address = -1;
        int id = 0;
        std::string message;
    };
    std::vector<AddressPlace> SetAddressBreakpoints(DebugStop kind, const std::vector<std::string>& targets,
                                                    const std::vector<std::string>& conditions);

    // --- Running. Each runs until its stop, the end of the program, or until a batch of turns
    // is done; then it gives None and the caller calls Resume after looking for messages.
    enum class Motion { Continue, StepInstruction, StepLine, StepOver, StepOut };
    void Start(Motion motion);
    DebugStop Resume();
    void RequestPause() { pauseRequested_ = true; }
    // The client ends the program: nothing runs any more.
    void Terminate() {
        ended_ = true;
        running_ = false;
    }
    bool Running() const { return running_; }
    bool Ended() const { return ended_; }
    int ExitStatus() const { return exitStatus_; }
    const std::string& StopText() const { return stopText_; }
    int StoppedBreakpoint() const { return stoppedBreakpoint_; }
    // The picture at a stop into the launch's screenshot file; the message when it cannot be written.
    std::string WriteScreenshot();

    // --- Looking at it.
    int Pc() const;  // the address of the next instruction
    struct Frame {
        std::string routine;
        int address = 0;
        const DebugLine* line = nullptr;
    };
    std::vector<Frame> StackFrames();
    const DebugInfo* Info() const { return info_.get(); }
    const LabelTable& Labels() const { return labels_; }
    std::string FilePath(int file) const { return info_ ? info_->files.at(file) : ""; }
    Machine& MachineState() { return *session_.machine; }
    int64_t Frames() const { return session_.Results().verticalBlanks; }
    int64_t Instructions() const { return session_.Results().turns; }

    // An address from a label or a number by the tools' one rule (ReadAddressWord): a label wins,
    // "$C000" and "0xC000" are always the number, "C000" is one when no label has that name.
    // Throws SessionError.
    int AddressOf(const std::string& text) const;
    int Peek(int address);
    void Poke(int address, int value);
    // The labelled variables of RAM: the zero page (below $100) or above it.
    struct LabelledBytes {
        std::string name;
        int address = 0;
        int size = 1;
    };
    std::vector<LabelledBytes> RamLabels(bool zeroPage) const;
    std::string Disassemble(int address);
    int InstructionLength(int address);

  private:
    bool Turn();  // one tracked turn; false when the run must stop here
    DebugStop RunWatched();
    void SyncStopSet(bool watched);
    bool Ended(StopReason why);
    std::string UndecodedText() const;
    void Stop(DebugStop reason, const std::string& text = "");
    void RebuildCallStack();
    void PlaceBreakpoint(Breakpoint breakpoint);
    void RemoveBreakpoints(const std::function<bool(const Breakpoint&)>& which);
    int WriteTarget(int address);
    bool HitsNow(Breakpoint& breakpoint);
    void EndProgram(int status);

    Session session_;  // the machine, its keys and its runs, as the runner has them
    bool open_ = false;
    std::unique_ptr<DebugInfo> info_;
    LabelTable labels_;
    LaunchSettings settings_;
    std::vector<std::string> output_;

    std::vector<Breakpoint> breakpoints_;
    std::vector<uint8_t> stopAt_ = std::vector<uint8_t>(0x10000);    // breakpoints on instructions
    std::vector<uint8_t> writeAt_ = std::vector<uint8_t>(0x10000);   // data breakpoints
    int watchedWrites_ = 0;
    int nextId_ = 1;
    std::map<std::string, std::vector<int>> lineBreakpointsOfFile_;

    // The instructions that change the call stack (JSR, RTS, RTI, BRK) where the debug info knows
    // the code: a continue with breakpoints stops at them and the NMI's entry, besides the
    // breakpoints, and runs the turns between in the runner's batches.
    std::vector<int> callInstructions_;
    bool stopSetWatched_ = false;
    bool stopSetStale_ = true;
    int64_t lastNmiFrame_ = -1;
    bool lastTurnCalled_ = false;

    std::vector<CallFrame> calls_;
    bool callsKnown_ = true;  // false after a run in batches: rebuilt from the stack page at the stop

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
