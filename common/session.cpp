#include "session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>

#include "cpu/fetch.h"
#include "cpu/trace.h"
#include "frontend/debugger.h"
#include "frontend/font.h"
#include "input_files.h"
#include "memory/byte_access.h"
#include "memory/memory_files.h"
#include "platform/display.h"
#include "platform/hex.h"
#include "platform/signals.h"
#include "run_files.h"

namespace fs = std::filesystem;

// The panel of a stop answered without one.
struct UnshownPanel {
    CpuRegisters cpu;
    int opcode;
    const char* note;
};

struct SessionInside {
    SessionResults results;
    size_t nextKeys = 0;               // the first timed keys not yet let go
    std::deque<KeyCode> heldKeys;      // let go inside a batch from the quit key on: taken after it
    bool inBatch = false;              // a batch of more than one turn is running
    std::optional<int64_t> resetAt;    // the vertical blank at which $81 gets its reset
    bool resetPending = false;         // the reset is made between two batches
    bool resetAnswered = false;        // the $81 seen has had its reset (until the status changes)
    std::optional<int64_t> untilFrame; // the running request's
    bool inStop = false;               // a debugger stop is being answered by the panel's wait
    int stopOpcode = -1;               // its undecoded opcode, -1 for another cause
    std::array<bool, 256> opcodeSaid{};
    std::unordered_set<std::string> linesSaid;
    std::unordered_map<uint64_t, size_t> undecodedIndex; // (address, opcode) to its place in undecoded
    // The panels of the stops answered without one, newest last (as many as the trace window shows).
    std::array<UnshownPanel, 11> unshownPanels{};
    size_t unshownCount = 0, unshownNext = 0;
    float cyclesAtStart = 0;      // the scanline clock's cycles once loaded
    std::vector<uint8_t> stopSet; // the bitmap of LoopState::StopAddresses, 8 KiB
    int stopCount = 0;
};

Session::Session() : machine(std::make_unique<Machine>()), inside(std::make_unique<SessionInside>()) {}

Session::~Session() = default;

const SessionResults& Session::Results() const {
    return inside->results;
}

namespace {

// The key that ends the program from the instruction loop.
constexpr KeyCode QuitKey = 'q';

Session& SessionOf(void* context) {
    return *static_cast<Session*>(context);
}

void Say(const Session& session, const std::string& line) {
    if (session.settings.say) session.settings.say(line);
}

// The batch ends after this turn with the reason, unless an earlier one came first.
void Stop(Session& session, StopReason reason) {
    SessionResults& results = session.inside->results;
    if (results.stopped == StopReason::None) results.stopped = reason;
    session.machine->loop.EndBatch = true;
}

// The panels of the stops answered without one, drawn in order as the window would have shown
// them, with the registers and opcode of each stop.
void ShowUnshownPanels(Session& session) {
    SessionInside& inside = *session.inside;
    if (inside.unshownCount == 0) return;
    Machine& machine = *session.machine;
    CpuRegisters cpu = machine.cpu;
    int opcode = machine.loop.CurrentOpcode;
    const char* note = machine.loop.InstructionNote;
    size_t size = inside.unshownPanels.size();
    for (size_t k = inside.unshownCount; k > 0; --k) {
        const UnshownPanel& panel = inside.unshownPanels[(inside.unshownNext + size - k) % size];
        machine.cpu = panel.cpu;
        machine.loop.CurrentOpcode = panel.opcode;
        machine.loop.InstructionNote = panel.note;
        DrawDebuggerPanel(machine);
    }
    machine.cpu = cpu;
    machine.loop.CurrentOpcode = opcode;
    machine.loop.InstructionNote = note;
    inside.unshownCount = 0;
}

// The keys whose time has come go into the script; the batch ends so that the session takes the
// turns that use them one at a time. What a key draws comes after the panels it follows. Inside a
// batch of many turns, the keys from the quit key on wait for its end: the turn that q ends is
// then one the session runs on its own, and counts.
void LetKeysGo(Session& session) {
    SessionInside& inside = *session.inside;
    const std::vector<TimedKeys>& keys = session.settings.keys;
    if (inside.nextKeys >= keys.size() || keys[inside.nextKeys].frame > inside.results.verticalBlanks) return;
    ShowUnshownPanels(session);
    Keyboard& keyboard = session.machine->platform.keyboard;
    size_t before = keyboard.script.size();
    inside.nextKeys = LetDueKeysGo(keys, inside.nextKeys, inside.results.verticalBlanks, keyboard);
    session.machine->loop.EndBatch = true;
    if (!inside.inBatch && inside.heldKeys.empty()) return;
    auto quit = inside.heldKeys.empty()
                    ? std::find(keyboard.script.begin() + static_cast<std::ptrdiff_t>(before),
                                keyboard.script.end(), QuitKey)
                    : keyboard.script.begin() + static_cast<std::ptrdiff_t>(before);
    inside.heldKeys.insert(inside.heldKeys.end(), quit, keyboard.script.end());
    keyboard.script.erase(quit, keyboard.script.end());
}

// The keys held for the end of a batch follow those in the script.
void TakeHeldKeys(Session& session) {
    SessionInside& inside = *session.inside;
    Keyboard& keyboard = session.machine->platform.keyboard;
    keyboard.script.insert(keyboard.script.end(), inside.heldKeys.begin(), inside.heldKeys.end());
    inside.heldKeys.clear();
}

// The test protocol's status byte, and its text when the result has come or when withText asks;
// true when the result has come (the status byte below $80 once the signature is there).
bool LookAtTestReport(Session& session, bool withText) {
    Machine& machine = *session.machine;
    TestReport& test = session.inside->results.test;
    if (PeekCpu(machine, 0x6001) != 0xDE || PeekCpu(machine, 0x6002) != 0xB0 ||
        PeekCpu(machine, 0x6003) != 0x61)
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
    SessionInside& inside = *session.inside;
    SessionResults& results = session.inside->results;
    if (results.test.status != 0x81) {
        inside.resetAnswered = false;
        inside.resetAt.reset();
        return;
    }
    if (inside.resetAnswered) return;
    if (!inside.resetAt) inside.resetAt = results.verticalBlanks + TestResetDelayFrames;
    if (results.verticalBlanks >= *inside.resetAt) {
        inside.resetPending = true;
        session.machine->loop.EndBatch = true;
    }
}

// The console's reset button: the CPU starts again at the reset vector, the PPU's control
// registers are cleared, and memory stays as it is.
void ResetMachine(Session& session) {
    SessionInside& inside = *session.inside;
    Machine& machine = *session.machine;
    CpuRegisters& cpu = machine.cpu;
    int vector = PeekCpu(machine, 0xFFFC) | PeekCpu(machine, 0xFFFD) << 8;
    cpu.pc = static_cast<float>(vector + 1);
    cpu.sp = static_cast<int16_t>((cpu.sp - 3) & 0xFF);
    cpu.p = static_cast<int16_t>(cpu.p | FlagI);
    machine.ppu.PpuControl = 0;
    machine.ppu.PpuMask = 0;
    inside.resetPending = false;
    inside.resetAnswered = true;
    inside.resetAt.reset();
    ++session.inside->results.test.resets;
}

void OnVerticalBlank(void* context) {
    Session& session = SessionOf(context);
    SessionInside& inside = *session.inside;
    SessionResults& results = session.inside->results;
    ++results.verticalBlanks;
    LetKeysGo(session);
    if (session.settings.testRom) {
        if (LookAtTestReport(session, false))
            Stop(session, StopReason::TestResult);
        else
            FollowResetRequest(session);
    }
    if (inside.untilFrame && results.verticalBlanks >= *inside.untilFrame)
        Stop(session, StopReason::FrameLimit);
}

// An undecoded opcode met at address: counted, and kept as a pair while there is room.
void CountUndecoded(Session& session, int address, int opcode) {
    SessionInside& inside = *session.inside;
    SessionResults& results = session.inside->results;
    ++results.undecodedMeetings;
    ++results.meetingsOfOpcode[static_cast<size_t>(opcode)];
    uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(address)) << 8 | static_cast<uint64_t>(opcode);
    auto found = inside.undecodedIndex.find(key);
    if (found != inside.undecodedIndex.end()) {
        ++results.undecoded[found->second].count;
    } else if (results.undecoded.size() < UndecodedPairsKept) {
        inside.undecodedIndex.emplace(key, results.undecoded.size());
        results.undecoded.push_back({address, opcode, 1});
        ++results.addressesOfOpcode[static_cast<size_t>(opcode)];
    }
}

// Says what stopped the run, once for each cause (an undecoded opcode once for each opcode).
void SayStop(Session& session) {
    SessionInside& inside = *session.inside;
    SessionResults& results = session.inside->results;
    if (inside.stopOpcode >= 0) {
        bool& said = inside.opcodeSaid[static_cast<size_t>(inside.stopOpcode)];
        if (said) return;
        said = true;
    } else if (!inside.linesSaid.insert(results.stopLine).second) {
        return;
    }
    Say(session, results.stopLine + "; left step mode");
}

// A debugger stop, before the panel. With the key script empty the session answers it at once
// (o, no panel drawn now); otherwise the panel is shown, the script's keys answer it, and should
// they run out the idle hook gives the answer. Once the stop has its key, later waits are no
// longer the stop's.
bool OnDebuggerStop(void* context, bool waiting) {
    Session& session = SessionOf(context);
    SessionInside& inside = *session.inside;
    SessionResults& results = session.inside->results;
    if (!waiting) {
        inside.inStop = false;
        return false;
    }
    Machine& machine = *session.machine;
    LoopState& loop = machine.loop;
    inside.stopOpcode = -1;
    if (loop.UndecodedAddress >= 0) {
        int address = loop.UndecodedAddress;
        int opcode = PeekCpu(machine, address);
        loop.UndecodedAddress = -1;
        CountUndecoded(session, address, opcode);
        inside.stopOpcode = opcode;
        bool firstOfOpcode = !inside.opcodeSaid[static_cast<size_t>(opcode)];
        if (firstOfOpcode || session.settings.stopOnUndecoded)
            results.stopLine = "unimplemented opcode $" + HexDigits(opcode & 0xFF, 2) + " at $" +
                               MachineAddressText(address);
        if (session.settings.stopOnUndecoded) {
            Say(session, results.stopLine);
            Stop(session, StopReason::Undecoded);
            inside.inStop = false;
            ShowUnshownPanels(session);
            return false;
        }
    } else if (loop.BreakpointReached) {
        results.stopLine =
            "breakpoint $" + MachineAddressText(static_cast<int32_t>(loop.Breakpoint)) + " reached";
    } else {
        results.stopLine =
            "step mode switched on by a key at $" + MachineAddressText(WholeAddress(machine.cpu.pc));
    }
    loop.BreakpointReached = false;
    Keyboard& keyboard = machine.platform.keyboard;
    if (results.stopped == StopReason::None && keyboard.count == 0 && keyboard.script.empty()) {
        SayStop(session);
        UnshownPanel& panel = inside.unshownPanels[inside.unshownNext];
        panel = {machine.cpu, loop.CurrentOpcode, loop.InstructionNote};
        inside.unshownNext = (inside.unshownNext + 1) % inside.unshownPanels.size();
        inside.unshownCount = std::min(inside.unshownCount + 1, inside.unshownPanels.size());
        PushKey(keyboard, 'o');
        return true;
    }
    inside.inStop = results.stopped == StopReason::None;
    ShowUnshownPanels(session);
    return false;
}

// A wait found the script empty. In a debugger stop the session leaves step mode (the o key) and
// says why once; any other wait gets Esc, which no command uses and which leaves the breakpoint
// entry alone.
void OnIdle(void* context) {
    Session& session = SessionOf(context);
    SessionInside& inside = *session.inside;
    Keyboard& keyboard = session.machine->platform.keyboard;
    if (inside.inStop) {
        inside.inStop = false;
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
    session.inside->results.signal = EndSignal;
    EndSignal = 0;
    session.machine->loop.EndBatch = true;
}

bool TakeSignal(Session& session) {
    SessionResults& results = session.inside->results;
    if (EndSignal != 0) {
        results.signal = EndSignal;
        EndSignal = 0;
    }
    return results.signal != 0;
}

// The end of the program inside a turn or the load: q (status 0), the error exit, or a signal.
void EndSession(Session& session, const ProgramEnd& end) {
    SessionResults& results = session.inside->results;
    results.exitStatus = end.status;
    StopReason reason = end.cause == EndCause::Quit ? StopReason::Quit : StopReason::ErrorExit;
    if (end.cause == EndCause::Signal && results.signal != 0) reason = StopReason::Signal;
    if (results.end == StopReason::None) results.end = reason;
    results.stopped = results.end;
}

void FailSession(Session& session, const ServiceFailure& failure) {
    SessionResults& results = session.inside->results;
    ShowUnshownPanels(session); // before the error exit leaves graphics, as the window shows them
    results.errorLine = FailureLine(failure);
    results.end = StopReason::ErrorExit;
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
    return static_cast<double>(session.inside->results.lines) * static_cast<double>(CyclesPerLine) +
           static_cast<double>(session.machine->cpu.cycles) -
           static_cast<double>(session.inside->cyclesAtStart);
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
    SessionInside& inside = *session.inside;
    SessionResults& results = session.inside->results;
    const SessionSettings& settings = session.settings;
    Machine& machine = *session.machine;
    InitDisplay(machine.platform.display);
    Platform& platform = machine.platform;
    platform.host.context = &session;
    platform.host.verticalBlank = OnVerticalBlank;
    platform.host.idle = OnIdle;
    platform.host.tick = OnTick;
    platform.keyboard.scripted = true;
    machine.loop.DebuggerStop = OnDebuggerStop;
    inside.stopSet.assign(0x10000 / 8, 0);

    fs::path directory = fs::absolute(settings.directory);
    std::error_code error;
    fs::create_directories(directory, error);
    if (error)
        throw SessionFailure{"cannot make the directory " + directory.string() + ": " + error.message()};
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
        results.errorLine = FailureLine(failure);
        std::fprintf(stderr, "%s\n", results.errorLine.c_str());
        EndSession(session, ProgramEnd{1, EndCause::Failure});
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
        inside.cyclesAtStart = cpu.cycles;
        LetKeysGo(session);
    } catch (const ServiceFailure& failure) {
        FailSession(session, failure);
    } catch (const ProgramEnd& end) {
        EndSession(session, end);
    }
}

int32_t NextInstructionAddress(const Session& session) {
    const SessionResults& results = session.inside->results;
    float pc = session.machine->cpu.pc;
    bool midTurn = results.end == StopReason::Quit || results.end == StopReason::ErrorExit;
    return WholeAddress(midTurn ? pc : pc - 1);
}

StopReason RunSession(Session& session, const RunRequest& request) {
    SessionInside& inside = *session.inside;
    SessionResults& results = session.inside->results;
    if (results.end != StopReason::None) return results.stopped = results.end;
    Machine& machine = *session.machine;
    const Keyboard& keyboard = machine.platform.keyboard;
    LoopState& loop = machine.loop;
    results.stopped = StopReason::None;
    inside.untilFrame = request.untilFrame;
    if (TakeSignal(session)) {
        EndSession(session, ProgramEnd{128 + results.signal});
        return results.stopped;
    }
    if (request.untilFrame && results.verticalBlanks >= *request.untilFrame)
        results.stopped = StopReason::FrameLimit;
    int64_t ran = 0;
    for (;;) {
        if (results.stopped == StopReason::None && TakeSignal(session))
            EndSession(session, ProgramEnd{128 + results.signal});
        if (results.stopped != StopReason::None) break;
        if (inside.resetPending) ResetMachine(session);
        if (inside.stopCount > 0 && !(ran == 0 && request.leaveAddress) &&
            IsStopAddress(session, NextInstructionAddress(session))) {
            results.stopped = StopReason::Address;
            break;
        }
        if (request.turns && ran >= *request.turns) {
            results.stopped = StopReason::InstructionLimit;
            break;
        }
        long batch = 1L << 30;
        if (request.turns) batch = static_cast<long>(std::min<int64_t>(batch, *request.turns - ran));
        if (request.beforeTurn || keyboard.count > 0 || !keyboard.script.empty()) batch = 1;
        if (request.beforeTurn) request.beforeTurn(session);
        loop.EndBatch = false;
        int64_t blanksBefore = results.verticalBlanks;
        int placeBefore = LinePlace(machine);
        inside.inBatch = batch > 1;
        try {
            long done = RunTurns(machine, batch);
            ran += done;
            results.turns += done;
        } catch (const ServiceFailure& failure) {
            // The error exit inside a batch: how many of its turns ran is not known.
            if (batch > 1) results.countKnown = false;
            FailSession(session, failure);
        } catch (const ProgramEnd& end) {
            // q ends a turn the session runs on its own, after its instruction: it counts. An end
            // inside a batch leaves its count unknown.
            if (batch == 1 && end.cause == EndCause::Quit)
                ++results.turns;
            else if (batch > 1)
                results.countKnown = false;
            EndSession(session, end);
        }
        inside.inBatch = false;
        TakeHeldKeys(session);
        // Every vertical blank entered is one pass of line 224.
        results.lines +=
            LastLine * (results.verticalBlanks - blanksBefore) + LinePlace(machine) - placeBefore;
    }
    inside.untilFrame.reset();
    ShowUnshownPanels(session);
    if (session.settings.testRom && results.end != StopReason::ErrorExit) LookAtTestReport(session, true);
    return results.stopped;
}

void AddStopAddress(Session& session, int address) {
    SessionInside& inside = *session.inside;
    if (address < 0 || address > 0xFFFF || IsStopAddress(session, address)) return;
    inside.stopSet[static_cast<size_t>(address >> 3)] |= static_cast<uint8_t>(1 << (address & 7));
    ++inside.stopCount;
    session.machine->loop.StopAddresses = inside.stopSet.data();
}

void RemoveStopAddress(Session& session, int address) {
    SessionInside& inside = *session.inside;
    if (address < 0 || address > 0xFFFF || !IsStopAddress(session, address)) return;
    inside.stopSet[static_cast<size_t>(address >> 3)] &= static_cast<uint8_t>(~(1 << (address & 7)));
    if (--inside.stopCount == 0) session.machine->loop.StopAddresses = nullptr;
}

void ClearStopAddresses(Session& session) {
    SessionInside& inside = *session.inside;
    std::fill(inside.stopSet.begin(), inside.stopSet.end(), 0);
    inside.stopCount = 0;
    session.machine->loop.StopAddresses = nullptr;
}

bool IsStopAddress(const Session& session, int address) {
    const SessionInside& inside = *session.inside;
    if (address < 0 || address > 0xFFFF || inside.stopSet.empty()) return false;
    return (inside.stopSet[static_cast<size_t>(address >> 3)] >> (address & 7) & 1) != 0;
}

void CloseSession(Session& session) {
    if (session.machine) CloseAllFiles(session.machine->platform.files);
}

std::shared_ptr<const SessionInside> SaveSessionState(const Session& session) {
    auto state = std::make_shared<SessionInside>(*session.inside);
    state->stopSet.clear();
    state->stopSet.shrink_to_fit();
    return state;
}

void RestoreSessionState(Session& session, const SessionInside& state) {
    SessionInside& inside = *session.inside;
    std::vector<uint8_t> stopSet;
    stopSet.swap(inside.stopSet);
    int stopCount = inside.stopCount;
    inside = state;
    inside.stopSet.swap(stopSet);
    inside.stopCount = stopCount;
}

size_t SessionStateBytes(const SessionInside& state) {
    size_t bytes = sizeof state + state.heldKeys.size() * sizeof(KeyCode) +
                   state.results.undecoded.capacity() * sizeof(UndecodedMeeting) +
                   state.results.errorLine.capacity() + state.results.stopLine.capacity() +
                   state.results.test.text.capacity() + state.undecodedIndex.size() * 32;
    for (const std::string& line : state.linesSaid)
        bytes += line.capacity() + 32;
    return bytes;
}
