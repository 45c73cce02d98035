// One session of the machine without a window, as the headless runner and the debug adapter both
// drive it: the cartridge loaded into a run directory as the program loads it, the keys of a timed
// script, vertical blanks counted, the turns run in batches until a stop, and the debugger stops
// of the described machine (an undecoded opcode, the breakpoint register, step mode by key)
// answered as a person would answer them to carry on.
//
// A stop the session answers itself (the key script empty: it leaves step mode as the o key does)
// costs about a quiet turn: no panel is drawn then. The panels of those stops are drawn when they
// can be seen: at the end of every RunSession and before keys are let go or a panel is shown, the
// last eleven (all that the trace window holds), so the screen is then the one a window would show.
// Each cause is said once (an undecoded opcode once per opcode, with its first address).
//
// Use:
//   Session session;
//   session.settings = {...};                 // font, directory, cartridge, keys, ...
//   OpenSession(session);                     // font placed, cartridge loaded (or end = ErrorExit)
//   AddStopAddress(session, 0xC123);          // any number of addresses (a breakpoint set)
//   StopReason why = RunSession(session, {.turns = 1});          // one instruction
//   why = RunSession(session, {.untilFrame = session.Results().verticalBlanks + 60, .leaveAddress = true});
//   CloseSession(session);                    // memory files closed and complete on disk
//
// A stop by limit, address or test result leaves the session ready for the next RunSession; q and
// the error exit end it (Results().end holds why, every later RunSession gives it at once).
// Everything runs in the calling thread; between two RunSession calls the machine's fields may be
// read and written (registers, memory through PeekCpu/PokeCpu, loop.StepMode), and keys pushed
// (machine->platform.keyboard.script.push_back: they are taken one turn at a time, as the
// runner's untimed keys are).
//
// The timed keys are let go here (LetDueKeysGo) when their vertical blank is entered, and taken
// one a turn from that turn on; a quit key among them waits for the turn after, which the session
// runs on its own: a run that q ends has every turn counted (the one q ends among them) and stops
// where a run limited to as many turns stops.
//
// The session owns loop.StopAddresses and the platform's host hooks; the described breakpoint
// register (loop.Breakpoint) stays the machine's own.
//
// The screen as the runner writes and hashes it: ScreenPicture and PictureHash (run_files.h).
//
// pc convention: the machine holds pc as the next opcode's address plus one at the top of a turn;
// NextInstructionAddress gives the address itself.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/machine.h"
#include "timed_keys.h"

// Why RunSession came back (and, once it is not None, why the session ended).
enum class StopReason {
    None,             // not stopped (a session not yet run)
    InstructionLimit, // the request's turns have run
    FrameLimit,       // the vertical blanks counted reached the request's untilFrame
    Address,          // pc reached an address of the stop set, before the instruction there runs
    TestResult,       // the test-result protocol gave its result (settings.testRom)
    Undecoded,        // an undecoded opcode ran (settings.stopOnUndecoded); the machine stays in step
                      // mode (its panel shown, the wait answered with Esc): set loop.StepMode = 0 to
                      // go on at full speed, as the o key would
    Quit,             // the q key ended the program (ends the session)
    ErrorExit,        // the error exit (ends the session; errorLine says why)
    Signal,           // an interrupt, terminate or hang-up (ends the session; signal says which)
};

// The word the runner's report uses for a stop: "limit" (both limits), "until", "test-rom",
// "unimplemented", "q", "error", "signal"; "running" for None.
const char* StopReasonName(StopReason reason);

// The test-result protocol at $6000: once $6001-$6003 hold DE B0 61, the status byte below $80 is
// the result and $6004 on a zero-terminated text; $80 means still running, and $81 asks for the
// reset button. The session follows $81 as a host rule: TestResetDelayFrames vertical blanks after
// it sees $81 it resets the machine as a console's reset button does (pc from the reset vector,
// the I flag set, the stack pointer 3 lower, PPUCTRL and PPUMASK 0; memory, the other registers
// and the clock kept), once for each time the status becomes $81.
struct TestReport {
    bool signature = false; // the signature was seen
    int status = -1;        // the status byte at the last look (-1: no signature yet)
    std::string text;       // the text at the last look
    int resets = 0;         // resets made for $81
};
constexpr int TestResetDelayFrames = 6; // 100 ms at 60 frames a second

// One undecoded opcode met at one address, and how often.
struct UndecodedMeeting {
    int address = 0;
    int opcode = 0;
    int64_t count = 0;
};

struct SessionSettings {
    std::filesystem::path font;      // the pixel font, copied into the directory as vrl.dat
    std::filesystem::path directory; // the run directory, made when missing; becomes the process's
                                     // working directory, where the memory files are written
    std::filesystem::path cartridge; // the iNES image (an absolute path)
    std::optional<int> pc, p, sp;    // the state after loading, instead of the reset's
    std::vector<TimedKeys> keys;     // the key script (ParseTimedKeys)
    bool testRom = false;            // follow the test-result protocol (a result stops the run)
    bool stopOnUndecoded = false;    // an undecoded opcode stops the run instead of being answered
    // Lines for the user (a stop answered, an undecoded opcode): one line each, without the
    // program's name. Nothing is said when empty.
    std::function<void(const std::string& line)> say;
};

// A fault of the session's own making that is not the program's error exit: the run directory
// cannot be made. line is the one line to show.
struct SessionFailure {
    std::string line;
};

// The distinct (opcode, address) pairs of undecoded opcodes a session keeps; later ones are counted
// only.
constexpr size_t UndecodedPairsKept = 65536;

// What the runs of a session gave, for its caller to read (Session::Results).
struct SessionResults {
    int64_t verticalBlanks = 0;        // vertical blanks entered since the start
    int64_t turns = 0;                 // whole turns run since the start (the one that q ended among them)
    int64_t lines = 0;                 // scanlines completed since the start
    bool countKnown = true;            // false: the session ended inside a batch, whose turns are not known
    StopReason end = StopReason::None; // q, the error exit or a signal once the session has ended
    int exitStatus = 0;                // the program's status once it ended (q 0, the error exit 1,
                                       // a signal 128 + its number)
    int signal = 0;                    // the signal that ended it
    std::string errorLine;             // the error exit's line ("FILE: reason")
    TestReport test;                   // the protocol's state, when settings.testRom (looked at every
                                       // vertical blank and at the end of every RunSession)
    StopReason stopped = StopReason::None; // why the last RunSession came back
    std::string stopLine;                  // what caused the last debugger stop ("breakpoint $C000 reached")

    // Undecoded opcodes: every meeting counted, by opcode and in all; the distinct (opcode,
    // address) pairs kept in undecoded, in the order first met, up to UndecodedPairsKept.
    std::vector<UndecodedMeeting> undecoded;
    int64_t undecodedMeetings = 0;
    std::array<int64_t, 256> meetingsOfOpcode{};
    std::array<int64_t, 256> addressesOfOpcode{}; // distinct addresses kept, by opcode
};

// What stays inside session.cpp: the keys not yet let go, the reset button's timing, the debugger
// stops being answered, the stop set.
struct SessionInside;

// One session: what the caller sets (settings, before OpenSession), the machine (read and changed
// between two RunSession calls), and what the runs gave (Results). The machine's hooks point at
// the session, so it is neither copied nor moved: hold it in place or behind a pointer.
class Session {
  public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SessionSettings settings;
    const std::unique_ptr<Machine> machine;
    const SessionResults& Results() const;

    // session.cpp's own.
    const std::unique_ptr<SessionInside> inside;
};

// What one RunSession may run. Every limit is optional; without any the run lasts until q, the
// error exit, a stop address, the test result or an undecoded opcode (as the settings ask).
struct RunRequest {
    std::optional<int64_t> turns;      // at most this many turns in this call
    std::optional<int64_t> untilFrame; // stop once verticalBlanks reaches this count (absolute)
    // true: an address of the stop set at pc now does not stop the run before its first turn (the
    // "continue" from a breakpoint); false: it stops at once, with no turn run (--until).
    bool leaveAddress = false;
    // Called before every turn, which then go one at a time (the runner's trace).
    std::function<void(Session& session)> beforeTurn;
};

// Places the font in the directory and loads the cartridge, as the program does from graphics
// mode on. A fault of the font or the cartridge is the error exit: the session ends with ErrorExit
// (errorLine set, the text screen left as the program leaves it). Throws SessionFailure when the
// directory cannot be made. A directory where a VIRLOP runs (its memory files locked) is refused
// before anything in it is touched, as a fault of the font is: the session ends with status 1.
// The font is read within FontFileLimit bytes.
//
// Signals: once CatchEndSignals has been called, an interrupt, terminate or hang-up ends a running
// session after the turn it came in (or at the next RunSession when it came before), with
// StopReason::Signal, status 128 + n, and the turns counted.
void OpenSession(Session& session);

// Runs turns until a stop; gives the reason (also kept as Results().stopped).
StopReason RunSession(Session& session, const RunRequest& request);

// The stop set: addresses 0 to $FFFF where RunSession stops before the instruction there runs.
// With the set empty the loop runs its variant without the look-up.
void AddStopAddress(Session& session, int address);
void RemoveStopAddress(Session& session, int address);
void ClearStopAddresses(Session& session);
bool IsStopAddress(const Session& session, int address);

// The address of the next instruction, as the machine holds it (a whole number past $FFFF or
// below 0 is kept as it is). After q and the error exit, whose turn did not reach its pc + 1, it
// is pc itself.
int32_t NextInstructionAddress(const Session& session);

// The CPU cycles since the session was opened: the scanlines completed, 113.85 cycles each, and
// the cycles counted in the current line (CpuRegisters::cycles, the scanline clock's own count).
double CyclesSinceStart(const Session& session);

// Closes the memory files, so that MEMORY.VRL and VRAM.VRL on disk hold the end state.
void CloseSession(Session& session);

// The session's own part of a snapshot (its results and counters, the keys not yet let go or held,
// the reset button's timing, the stops said), beside the machine's (snapshot.h). Restoring it
// keeps the stop set, which belongs to the caller's present.
std::shared_ptr<const SessionInside> SaveSessionState(const Session& session);
void RestoreSessionState(Session& session, const SessionInside& state);
// What a saved state holds in memory, in bytes (about).
size_t SessionStateBytes(const SessionInside& state);
