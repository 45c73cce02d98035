#include "session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cpu/fetch.h"
#include "cpu/trace.h"
#include "frontend/debugger.h"
#include "frontend/font.h"
#include "input_files.h"
#include "memory/byte_access.h"
#include "memory/memory_files.h"
#include "platform/display.h"
#include "platform/signals.h"
#include "run_files.h"

namespace fs = std::filesystem;

namespace {

Session& SessionOf(void* context) {
    return *static_cast<Session*>(context);
}

std::string Hex2(int value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

void Say(const Session& session, const std::string& line) {
    if (session.settings.say) session.settings.say(line);
}

// The batch ends after this turn with the reason, unless an earlier one came first.
void Stop(Session& session, StopReason reason) {
    if (session.stopped == StopReason::None) session.stopped = reason;
    session.machine->loop.EndBatch = true;
}

// The panels of the stops answered without one, drawn in order as the window would have shown
// them, with the registers and opcode of each stop.
void ShowUnshownPanels(Session& session) {
    if (session.unshownCount == 0) return;
    Machine& machine = *session.machine;
    CpuRegisters cpu = machine.cpu;
    int opcode = machine.loop.CurrentOpcode;
    const char* note = machine.loop.InstructionNote;
    size_t size = session.unshownPanels.size();
    for (size_t k = session.unshownCount; k > 0; --k) {
        const Session::UnshownPanel& panel = session.unshownPanels[(session.unshownNext + size - k) % size];
        machine.cpu = panel.cpu;
        machine.loop.CurrentOpcode = panel.opcode;
        machine.loop.InstructionNote = panel.note;
        DrawDebuggerPanel(machine);
    }
    machine.cpu = cpu;
    machine.loop.CurrentOpcode = opcode;
    machine.loop.InstructionNote = note;
    session.unshownCount = 0;
}

// The keys whose time has come go into the script; the batch ends so that the session takes the
// turns that use them one at a time. What a key draws comes after the panels it follows.
void LetKeysGo(Session& session) {
    Machine& machine = *session.machine;
    Keyboard& keyboard = machine.platform.keyboard;
    const std::vector<TimedKeys>& keys = session.settings.keys;
    while (session.nextKeys < keys.size() && keys[session.nextKeys].frame <= session.verticalBlanks) {
        ShowUnshownPanels(session);
        for (KeyCode key : keys[session.nextKeys].keys)
            keyboard.script.push_back(key);
        ++session.nextKeys;
        machine.loop.EndBatch = true;
    }
}

// The test protocol's status byte, and its text when the result has come or when withText asks;
// true when the result has come (the status byte below $80 once the signature is there).
bool LookAtTestReport(Session& session, bool withText) {
    Machine& machine = *session.machine;
    TestReport& test = session.test;
    if (PeekCpu(machine, 0x6001) != 0xDE || PeekCpu(machine, 0x6002) != 0xB0 || PeekCpu(machine, 0x6003) != 0x61)
        return false;
    test.signature = true;
    test.status = PeekCpu(machine, 0x6000);
    if (test.status >= 0x80 && !withText) return false;
    test.text.clear();
    for (int address = 0x6004; address < 0x8000; ++address) {
        int c = PeekCpu(machine, address);
        if (c == 0) break;
        test.text += static_cast<char>(c);
    }
    return test.status < 0x80;
}

// $81 gets its reset TestResetDelayFrames after it was first seen; a status other than $81 lets
// the next $81 have one again.
void FollowResetRequest(Session& session) {
    if (session.test.status != 0x81) {
        session.resetAnswered = false;
        session.resetAt.reset();
        return;
    }
    if (session.resetAnswered) return;
    if (!session.resetAt) session.resetAt = session.verticalBlanks + TestResetDelayFrames;
    if (session.verticalBlanks >= *session.resetAt) {
        session.resetPending = true;
        session.machine->loop.EndBatch = true;
    }
}

// The console's reset button: the CPU starts again at the reset vector, the PPU's control
// registers are cleared, and memory stays as it is.
void ResetMachine(Session& session) {
    Machine& machine = *session.machine;
    CpuRegisters& cpu = machine.cpu;
    int vector = PeekCpu(machine, 0xFFFC) | PeekCpu(machine, 0xFFFD) << 8;
    cpu.pc = static_cast<float>(vector + 1);
    cpu.sp = static_cast<int16_t>((cpu.sp - 3) & 0xFF);
    cpu.p = static_cast<int16_t>(cpu.p | FlagI);
    machine.ppu.PpuControl = 0;
    machine.ppu.PpuMask = 0;
    session.resetPending = false;
    session.resetAnswered = true;
    session.resetAt.reset();
    ++session.test.resets;
}

void OnVerticalBlank(void* context) {
    Session& session = SessionOf(context);
    ++session.verticalBlanks;
    LetKeysGo(session);
    if (session.settings.testRom) {
        if (LookAtTestReport(session, false)) Stop(session, StopReason::TestResult);
        else FollowResetRequest(session);
    }
    if (session.untilFrame && session.verticalBlanks >= *session.untilFrame) Stop(session, StopReason::FrameLimit);
}

// An undecoded opcode met at address: counted, and kept as a pair while there is room.
void CountUndecoded(Session& session, int address, int opcode) {
    ++session.undecodedMeetings;
    ++session.meetingsOfOpcode[static_cast<size_t>(opcode)];
    uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(address)) << 8 | static_cast<uint64_t>(opcode);
    auto found = session.undecodedIndex.find(key);
    if (found != session.undecodedIndex.end()) {
        ++session.undecoded[found->second].count;
    } else if (session.undecoded.size() < Session::UndecodedPairsKept) {
        session.undecodedIndex.emplace(key, session.undecoded.size());
        session.undecoded.push_back({address, opcode, 1});
        ++session.addressesOfOpcode[static_cast<size_t>(opcode)];
    }
}

// Says what stopped the run, once for each cause (an undecoded opcode once for each opcode).
void SayStop(Session& session) {
    if (session.stopOpcode >= 0) {
        bool& said = session.opcodeSaid[static_cast<size_t>(session.stopOpcode)];
        if (said) return;
        said = true;
    } else if (!session.linesSaid.insert(session.stopLine).second) {
        return;
    }
    Say(session, session.stopLine + "; left step mode");
}

// A debugger stop, before the panel. With the key script empty the session answers it at once
// (o, no panel drawn now); otherwise the panel is shown, the script's keys answer it, and should
// they run out the idle hook gives the answer. Once the stop has its key, later waits are no
// longer the stop's.
bool OnDebuggerStop(void* context, bool waiting) {
    Session& session = SessionOf(context);
    if (!waiting) {
        session.inStop = false;
        return false;
    }
    Machine& machine = *session.machine;
    LoopState& loop = machine.loop;
    session.stopOpcode = -1;
    if (loop.UndecodedAddress >= 0) {
        int address = loop.UndecodedAddress;
        int opcode = PeekCpu(machine, address);
        loop.UndecodedAddress = -1;
        CountUndecoded(session, address, opcode);
        session.stopOpcode = opcode;
        bool firstOfOpcode = !session.opcodeSaid[static_cast<size_t>(opcode)];
        if (firstOfOpcode || session.settings.stopOnUndecoded)
            session.stopLine = "unimplemented opcode $" + Hex2(opcode) + " at $" + MachineAddressText(address);
        if (session.settings.stopOnUndecoded) {
            Say(session, session.stopLine);
            Stop(session, StopReason::Undecoded);
            session.inStop = false;
            ShowUnshownPanels(session);
            return false;
        }
    } else if (loop.BreakpointReached) {
        session.stopLine = "breakpoint $" + MachineAddressText(static_cast<int32_t>(loop.Breakpoint)) + " reached";
    } else {
        session.stopLine = "step mode switched on by a key at $" + MachineAddressText(WholeAddress(machine.cpu.pc));
    }
    loop.BreakpointReached = false;
    Keyboard& keyboard = machine.platform.keyboard;
    if (session.stopped == StopReason::None && keyboard.count == 0 && keyboard.script.empty()) {
        SayStop(session);
        Session::UnshownPanel& panel = session.unshownPanels[session.unshownNext];
        panel = {machine.cpu, loop.CurrentOpcode, loop.InstructionNote};
        session.unshownNext = (session.unshownNext + 1) % session.unshownPanels.size();
        session.unshownCount = std::min(session.unshownCount + 1, session.unshownPanels.size());
        PushKey(keyboard, 'o');
        return true;
    }
    session.inStop = session.stopped == StopReason::None;
    ShowUnshownPanels(session);
    return false;
}

// A wait found the script empty. In a debugger stop the session leaves step mode (the o key) and
// says why once; any other wait gets Esc, which no command uses and which leaves the breakpoint
// entry alone.
void OnIdle(void* context) {
    Session& session = SessionOf(context);
    Keyboard& keyboard = session.machine->platform.keyboard;
    if (session.inStop) {
        session.inStop = false;
        SayStop(session);
        PushKey(keyboard, 'o');
        return;
    }
    PushKey(keyboard, KeyEscape);
}

// The font bytes into the run directory under the name the program looks for; a font is read
// within the bound of its kind, so /dev/zero is no font of a gigabyte.
void PlaceFont(const fs::path& font, const fs::path& directory) {
    fs::path target = directory / FontFileName;
    std::error_code error;
    if (fs::equivalent(font, target, error)) return;
    std::string bytes;
    try {
        bytes = ReadBoundedFile(font.string(), FontFileLimit, "a pixel font");
    } catch (const InputFileError& failure) {
        FailService("the pixel font " + failure.path, failure.reason);
    }
    try {
        WriteWholeFile(target.string(), bytes);
    } catch (const RunFileError& failure) {
        FailService(target.string(), failure.line.substr(target.string().size() + 2));
    }
}

// The memory files' lock, taken before anything in the directory is touched and held until the
// load takes it for good: a VIRLOP running in the directory holds it, and its vrl.dat is then not
// replaced. A directory without MEMORY.VRL has nobody running in it (and a link there is the
// load's to refuse). Gives the descriptor that holds the lock, or -1.
int LockDirectory(const fs::path& directory) {
    std::string path = (directory / MemoryFileName).string();
    int descriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return -1;
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        int cause = errno;
        close(descriptor);
        if (cause == EWOULDBLOCK) FailService(path, "in use by another program (the file is locked)");
        return -1;
    }
    return descriptor;
}

// A signal noted by the handler is taken by the session's tick instead of ending the program from
// there: the batch ends after the turn, and RunSession ends the session with the turns counted.
void OnTick(void* context) {
    Session& session = SessionOf(context);
    if (EndSignal == 0) return;
    session.signal = EndSignal;
    EndSignal = 0;
    session.machine->loop.EndBatch = true;
}

bool TakeSignal(Session& session) {
    if (EndSignal != 0) {
        session.signal = EndSignal;
        EndSignal = 0;
    }
    return session.signal != 0;
}

// The end of the program inside a turn or the load: q (status 0), the error exit, or a signal.
void EndSession(Session& session, const ProgramEnd& end) {
    session.exitStatus = end.status;
    StopReason reason = end.status == 0 ? StopReason::Quit : StopReason::ErrorExit;
    if (session.signal != 0 && end.status == 128 + session.signal) reason = StopReason::Signal;
    if (session.end == StopReason::None) session.end = reason;
    session.stopped = session.end;
}

void FailSession(Session& session, const ServiceFailure& failure) {
    ShowUnshownPanels(session);  // before the error exit leaves graphics, as the window shows them
    session.errorLine = FailureLine(failure);
    session.end = StopReason::ErrorExit;
    try {
        ErrorExit(*session.machine, failure);
    } catch (const ProgramEnd& end) {
        EndSession(session, end);
    }
}

// The scanline's place in the frame counted from the line where vertical blank is entered.
int LinePlace(const Machine& machine) {
    int line = static_cast<int>(machine.clock.Scanline);
    return ((line - VerticalBlankLine) % LastLine + LastLine) % LastLine;
}

} // namespace

double CyclesSinceStart(const Session& session) {
    return static_cast<double>(session.lines) * static_cast<double>(CyclesPerLine) +
           static_cast<double>(session.machine->cpu.cycles) - static_cast<double>(session.cyclesAtStart);
}

const char* StopReasonName(StopReason reason) {
    switch (reason) {
    case StopReason::None: return "running";
    case StopReason::InstructionLimit:
    case StopReason::FrameLimit: return "limit";
    case StopReason::Address: return "until";
    case StopReason::TestResult: return "test-rom";
    case StopReason::Undecoded: return "unimplemented";
    case StopReason::Quit: return "q";
    case StopReason::ErrorExit: return "error";
    case StopReason::Signal: return "signal";
    }
    return "";
}

void OpenSession(Session& session) {
    const SessionSettings& settings = session.settings;
    session.machine = std::make_unique<Machine>();
    Machine& machine = *session.machine;
    InitDisplay(machine.platform.display);
    Platform& platform = machine.platform;
    platform.host.context = &session;
    platform.host.verticalBlank = OnVerticalBlank;
    platform.host.idle = OnIdle;
    platform.host.tick = OnTick;
    platform.keyboard.scripted = true;
    machine.loop.DebuggerStop = OnDebuggerStop;
    session.stopSet.assign(0x10000 / 8, 0);

    fs::path directory = fs::absolute(settings.directory);
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) throw SessionFailure{"cannot make the directory " + directory.string() + ": " + error.message()};
    fs::current_path(directory);

    // As the program does: the font first, before the error exit is armed; and before it the
    // lock, which the load then takes again.
    int lock = -1;
    try {
        lock = LockDirectory(directory);
        PlaceFont(settings.font, directory);
        LoadPixelFont(machine);
    } catch (const ServiceFailure& failure) {
        if (lock >= 0) close(lock);
        session.errorLine = FailureLine(failure);
        std::fprintf(stderr, "%s\n", session.errorLine.c_str());
        EndSession(session, ProgramEnd{1});
        return;
    }
    if (lock >= 0) close(lock);
    machine.startup.errorExitArmed = true;
    try {
        PrepareEmulatorState(machine);
        machine.startup.CartridgePath = settings.cartridge.string();
        StartGraphicsAndLoad(machine);
        CpuRegisters& cpu = machine.cpu;
        if (settings.pc) cpu.pc = static_cast<float>(*settings.pc + 1);
        if (settings.p) cpu.p = static_cast<int16_t>(*settings.p);
        if (settings.sp) cpu.sp = static_cast<int16_t>(*settings.sp);
        session.cyclesAtStart = cpu.cycles;
        LetKeysGo(session);
    } catch (const ServiceFailure& failure) {
        FailSession(session, failure);
    } catch (const ProgramEnd& end) {
        EndSession(session, end);
    }
}

int32_t NextInstructionAddress(const Session& session) {
    float pc = session.machine->cpu.pc;
    bool midTurn = session.end == StopReason::Quit || session.end == StopReason::ErrorExit;
    return WholeAddress(midTurn ? pc : pc - 1);
}

StopReason RunSession(Session& session, const RunRequest& request) {
    if (session.end != StopReason::None) return session.stopped = session.end;
    Machine& machine = *session.machine;
    const Keyboard& keyboard = machine.platform.keyboard;
    LoopState& loop = machine.loop;
    session.stopped = StopReason::None;
    session.untilFrame = request.untilFrame;
    if (TakeSignal(session)) {
        EndSession(session, ProgramEnd{128 + session.signal});
        return session.stopped;
    }
    if (request.untilFrame && session.verticalBlanks >= *request.untilFrame) session.stopped = StopReason::FrameLimit;
    int64_t ran = 0;
    for (;;) {
        if (session.stopped == StopReason::None && TakeSignal(session))
            EndSession(session, ProgramEnd{128 + session.signal});
        if (session.stopped != StopReason::None) break;
        if (session.resetPending) ResetMachine(session);
        if (session.stopCount > 0 && !(ran == 0 && request.leaveAddress) &&
            IsStopAddress(session, NextInstructionAddress(session))) {
            session.stopped = StopReason::Address;
            break;
        }
        if (request.turns && ran >= *request.turns) {
            session.stopped = StopReason::InstructionLimit;
            break;
        }
        long batch = 1L << 30;
        if (request.turns) batch = static_cast<long>(std::min<int64_t>(batch, *request.turns - ran));
        if (request.beforeTurn || keyboard.count > 0 || !keyboard.script.empty()) batch = 1;
        if (request.beforeTurn) request.beforeTurn(session);
        loop.EndBatch = false;
        int64_t blanksBefore = session.verticalBlanks;
        int placeBefore = LinePlace(machine);
        try {
            long done = RunTurns(machine, batch);
            ran += done;
            session.turns += done;
        } catch (const ServiceFailure& failure) {
            // The error exit inside a batch: how many of its turns ran is not known.
            if (batch > 1) session.countKnown = false;
            FailSession(session, failure);
        } catch (const ProgramEnd& end) {
            EndSession(session, end);
        }
        // Every vertical blank entered is one pass of line 224.
        session.lines += LastLine * (session.verticalBlanks - blanksBefore) + LinePlace(machine) - placeBefore;
    }
    session.untilFrame.reset();
    ShowUnshownPanels(session);
    if (session.settings.testRom && session.end != StopReason::ErrorExit) LookAtTestReport(session, true);
    return session.stopped;
}

void AddStopAddress(Session& session, int address) {
    if (address < 0 || address > 0xFFFF || IsStopAddress(session, address)) return;
    session.stopSet[static_cast<size_t>(address >> 3)] |= static_cast<uint8_t>(1 << (address & 7));
    ++session.stopCount;
    session.machine->loop.StopAddresses = session.stopSet.data();
}

void RemoveStopAddress(Session& session, int address) {
    if (address < 0 || address > 0xFFFF || !IsStopAddress(session, address)) return;
    session.stopSet[static_cast<size_t>(address >> 3)] &= static_cast<uint8_t>(~(1 << (address & 7)));
    if (--session.stopCount == 0) session.machine->loop.StopAddresses = nullptr;
}

void ClearStopAddresses(Session& session) {
    std::fill(session.stopSet.begin(), session.stopSet.end(), 0);
    session.stopCount = 0;
    session.machine->loop.StopAddresses = nullptr;
}

bool IsStopAddress(const Session& session, int address) {
    if (address < 0 || address > 0xFFFF || session.stopSet.empty()) return false;
    return (session.stopSet[static_cast<size_t>(address >> 3)] >> (address & 7) & 1) != 0;
}

void CloseSession(Session& session) {
    if (session.machine) CloseAllFiles(session.machine->platform.files);
}
