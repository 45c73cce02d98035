// The instruction loop's two engines: the mapped body, which takes batches of turns on the mapped
// access with its state in locals, and the checked turn, which takes one turn on the machine's
// fields with every access tested. docs/design.md ("How one turn flows") says how they divide the
// turns and why.
#include "core/loop.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "core/clock.h"
#include "core/keys.h"
#include "core/machine.h"
#include "cpu/dispatch.h"

namespace {

// Whether pc, in either form, is a whole address of the 64 KiB space that the host's bitmap holds.
inline bool InStopSet(const uint8_t* set, int32_t pc) {
    return static_cast<uint32_t>(pc) <= 0xFFFF && (set[pc >> 3] >> (pc & 7) & 1) != 0;
}
inline bool InStopSet(const uint8_t* set, float pc) {
    return pc >= 0 && pc <= 0xFFFF && pc == static_cast<float>(static_cast<int32_t>(pc)) &&
           InStopSet(set, static_cast<int32_t>(pc));
}

// Whether the host's stop set and turn counters are watched: the mapped body's one remaining axis.
enum class StopSet : uint8_t { None, Watched };

// The stop set of a host that counts turns but stops nowhere.
constexpr uint8_t NoStops[0x10000 / 8] = {};

inline bool Watching(const LoopState& loop) {
    return loop.StopAddresses != nullptr || loop.TurnCounts != nullptr;
}

// The page's build finishes every turn whose finish may wait between two bodies (see
// LoopState::FinishOutsideBatch); elsewhere the field decides.
#ifdef VIRLOP_FINISH_OUTSIDE_BATCH
constexpr bool FinishOutsideAlways = true;
#else
constexpr bool FinishOutsideAlways = false;
#endif

// The slow half of the turn's end, on the machine's fields: the scanline clock, the debugger stop
// while stepping, the key poll, the breakpoint test, the stop set and pc + 1, in that order (an NMI
// taken by the clock and a key that moves pc both count for the breakpoint test).
void FinishTurn(Machine& machine) {
    CpuRegisters& cpu = machine.cpu;
    LoopState& loop = machine.loop;
    ClockScanline(machine);
    if (loop.StepMode == 1) {
        bool answered =
            loop.DebuggerStop != nullptr && loop.DebuggerStop(machine.platform.host.context, true);
        if (!answered && machine.showDebuggerPanel != nullptr) machine.showDebuggerPanel(machine);
        if (loop.DebuggerStop != nullptr) loop.DebuggerStop(machine.platform.host.context, false);
    }
    DispatchKey(machine);
    if (cpu.pc == loop.Breakpoint) {
        loop.StepMode = 1;
        loop.BreakpointReached = true;
    }
    if (loop.StopAddresses != nullptr && InStopSet(loop.StopAddresses, cpu.pc)) loop.EndBatch = true;
    cpu.pc = cpu.pc + 1;
}

// The two forms of pc: the mapped body holds it as an int32_t (it starts only on an exact pc, see
// IsExactPc, and every turn it takes starts inside InMappedWindow), the checked turn as the float.
template <typename Pc> bool CanHold(float pc) {
    return std::is_same_v<Pc, int32_t> == IsExactPc(pc);
}

// The values of pc at which an instruction's bytes (the opcode at pc - 1 and at most two operand
// bytes) are all within $0000-$FFFF.
inline bool InMappedWindow(int32_t pc) {
    return static_cast<uint32_t>(pc - 1) <= 0xFFFD;
}

// Whether turns can be taken the mapped way: MEMORY.VRL mapped over the whole CPU space and every
// register a byte (as the instructions keep them), so that the stack is page one.
inline bool MappedTurnsPossible(const Machine& machine) {
    const CpuRegisters& cpu = machine.cpu;
    bool bytes = ((cpu.a | cpu.x | cpu.y | cpu.p | cpu.sp) & ~0xFF) == 0;
    return bytes && CpuSpaceMapped(machine);
}

// The breakpoint in the form of pc: the float itself, or the whole number it holds if pc can ever
// be that number in the integer form (INT32_MIN, which pc never is there, otherwise).
template <typename Pc> Pc BreakpointInForm(float breakpoint) {
    if constexpr (std::is_same_v<Pc, float>) {
        return breakpoint;
    } else {
        bool whole = breakpoint >= -(1 << 24) && breakpoint <= (1 << 24) &&
                     breakpoint == static_cast<float>(static_cast<int32_t>(breakpoint));
        return whole ? static_cast<int32_t>(breakpoint) : std::numeric_limits<int32_t>::min();
    }
}

// Where the held state is after a turn's end.
enum class Goes : uint8_t {
    On,         // in the locals, and the turns go on there
    Given,      // in the machine's fields only (the batch ends, or the body cannot go on)
    Unfinished, // in the machine's fields, the turn still waiting for its FinishTurn
};

// What a turn keeps in locals: pc, cycles, the breakpoint, the key poll's countdown while the
// turns are quiet (no step mode, no key waiting: a poll that does not reach the host's tick finds
// nothing) and the mapped body's count of the batch's turns left. While the turns are not quiet,
// quiet is 0 and every turn's end takes the slow half.
//
// The two counts move together: a run is the turn ends ahead that may end the quick way as far as
// both go (quiet ones whose poll stops short of the tick, none of them the batch's last), and while
// it lasts both counts stand run higher than quiet and turns say, so that such a turn's end counts
// down run alone. Every other turn's end, and every way out of the locals, sees the counts as they
// stand (EndRun).
template <typename Pc> struct Held {
    Pc pc;
    float cycles;
    Pc breakpoint;
    int quiet;
    int run = 0;
    long turns = 0;
    Goes goes = Goes::On;
};

// A run of at most limit turn ends, taken out of the two counts.
template <typename Pc> void StartRun(Held<Pc>& held, long limit) {
    long run = std::min<long>(held.quiet - 1, limit);
    held.run = run > 0 ? static_cast<int>(run) : 0;
    held.quiet -= held.run;
    held.turns -= held.run;
}

// The two counts as they stand: what is left of the run goes back into them.
template <typename Pc> void EndRun(Held<Pc>& held) {
    held.quiet += held.run;
    held.turns += held.run;
    held.run = 0;
}

template <typename Pc> Held<Pc> TakeHeld(const Machine& machine) {
    const Keyboard& keyboard = machine.platform.keyboard;
    bool quiet = machine.loop.StepMode != 1 && keyboard.count == 0 && keyboard.script.empty();
    return {static_cast<Pc>(machine.cpu.pc), machine.cpu.cycles,
            BreakpointInForm<Pc>(machine.loop.Breakpoint), quiet ? keyboard.pollsUntilTick : 0};
}

// Back to the machine's fields (the breakpoint is only ever read), once the run is ended.
template <typename Pc> void GiveBack(Machine& machine, const Held<Pc>& held) {
    machine.cpu.pc = static_cast<float>(held.pc);
    machine.cpu.cycles = held.cycles;
    if (held.quiet > 0) machine.platform.keyboard.pollsUntilTick = held.quiet;
}

// The slow half of EndTurn, out of line (the mapped body keeps one copy of its call for all the
// handlers), on the machine's fields, where the caller has given the held state back: only quiet
// comes along. Gives where the state is; when the turns go on (pc exact and the mapped way
// possible), the caller takes it again from the fields. The held state itself never leaves the
// caller's locals, so that no store of an instruction can be taken to reach it and it stays in
// registers.
template <typename Pc> [[gnu::noinline]] Goes FinishGivenTurn(Machine& machine, int quiet, bool outside) {
    // Step mode, a key waiting (quiet is 0 then) or the poll's tick: the caller finishes the turn.
    if (outside && quiet <= 1) return Goes::Unfinished;
    FinishTurn(machine);
    bool goesOn = std::is_same_v<Pc, int32_t> && !machine.loop.EndBatch && CanHold<Pc>(machine.cpu.pc) &&
                  MappedTurnsPossible(machine);
    return goesOn ? Goes::On : Goes::Given;
}

// The end of every turn, after its instruction, in two halves. A turn of a run that completes no
// scanline, or a plain one, ends in the locals (QuickEndTurn): the run counts down, the breakpoint
// and the stop set are tested, pc + 1. Any other turn takes the slow half on the machine's fields
// (SlowEndTurn), the batch's last one and the poll's tick included. EndTurn is the two together: it gives
// whether the turns go on in the locals; otherwise held.goes says where the state is.
// Refused is a run's end only (RunQuickTurns): the next turn is not the mapped way's.
enum class QuickEnd : uint8_t { On, Stopped, Slow, Breakpoint, Refused };

// The turn's last steps: the stop set's test and pc + 1. A stop ends the batch; the caller gives
// the held state back (GiveStopped).
template <StopSet S, typename Pc>
[[gnu::always_inline]] inline QuickEnd StopOrGoOn(Machine& machine, Held<Pc>& held, const uint8_t* until) {
    bool stop = S == StopSet::Watched && InStopSet(until, held.pc);
    held.pc = held.pc + 1;
    if (stop) [[unlikely]] {
        machine.loop.EndBatch = true;
        return QuickEnd::Stopped;
    }
    return QuickEnd::On;
}

template <typename Pc> void GiveStopped(Machine& machine, Held<Pc>& held) {
    EndRun(held);
    GiveBack(machine, held);
    held.goes = Goes::Given;
}

// The quick half: it touches pc, cycles and the run only, and leaves a breakpoint met to
// MeetBreakpoint.
template <StopSet S, typename Pc>
[[gnu::always_inline]] inline QuickEnd QuickEndTurn(Machine& machine, Held<Pc>& held, const uint8_t* until) {
    bool lineComplete = held.cycles > CyclesPerLine;
    if ((!lineComplete || NextScanlineIsPlain(machine.clock)) && held.run > 0) [[likely]] {
        if (lineComplete) PassScanline(machine.clock, machine.ppu, machine.memory, held.cycles);
        --held.run;
        if (held.pc == held.breakpoint) [[unlikely]]
            return QuickEnd::Breakpoint;
        return StopOrGoOn<S>(machine, held, until);
    }
    return QuickEnd::Slow;
}

// The rest of a quick turn's end at the breakpoint: the run ends there, and with step mode on the
// turns are no longer quiet.
template <StopSet S, typename Pc>
QuickEnd MeetBreakpoint(Machine& machine, Held<Pc>& held, const uint8_t* until) {
    LoopState& loop = machine.loop;
    EndRun(held);
    machine.platform.keyboard.pollsUntilTick = held.quiet;
    held.quiet = 0;
    loop.StepMode = 1;
    loop.BreakpointReached = true;
    return StopOrGoOn<S>(machine, held, until);
}

template <typename Pc>
[[gnu::always_inline]] inline bool SlowEndTurn(Machine& machine, Held<Pc>& held, bool outside) {
    EndRun(held);
    GiveBack(machine, held);
    held.goes = FinishGivenTurn<Pc>(machine, held.quiet, outside);
    if (held.goes != Goes::On) return false;
    long turns = held.turns;
    held = TakeHeld<Pc>(machine);
    held.turns = turns;
    return true;
}

template <StopSet S, typename Pc>
[[gnu::always_inline]] inline bool EndTurn(Machine& machine, Held<Pc>& held, const uint8_t* until,
                                           bool outside) {
    QuickEnd end = QuickEndTurn<S>(machine, held, until);
    if (end == QuickEnd::Breakpoint) [[unlikely]]
        end = MeetBreakpoint<S>(machine, held, until);
    if (end == QuickEnd::Slow) [[unlikely]]
        return SlowEndTurn(machine, held, outside);
    if (end == QuickEnd::Stopped) [[unlikely]]
        GiveStopped(machine, held);
    return end == QuickEnd::On;
}

// How a mapped body ended: the turns left, and whether the last one waits for its FinishTurn or
// the next one is to be taken the checked way.
enum class BodyStop : uint8_t { Done, Unfinished, Refused };
struct BodyEnd {
    long left;
    BodyStop stop;
};

// The opcode value no opcode has: the mapped body's dispatch gives it for a turn it refuses.
constexpr int RefusedTurn = 256;

// Under WebAssembly, which has no jump to an address, the handlers share one end of the turn and a
// switch (what a jump through the table would become there anyway, less its table read). The
// tests build it natively too (VIRLOP_SHARED_TURN_END).
#if defined(__wasm__) || defined(VIRLOP_SHARED_TURN_END)
constexpr bool SharedTurnEnd = true;
#else
constexpr bool SharedTurnEnd = false;
#endif

// Under WebAssembly the run takes the machine's address again at every turn from a value the
// compiler cannot see through. Otherwise it computes the address of every field the turns use once,
// before the loop, and keeps each in a local of its own: more values live across the switch than V8
// keeps in registers, and V8 loads them back from its stack at every turn. Taken again, each access
// is the one pointer and the field's offset, which the loads take in (the fields the turns use lie
// at the front of Machine). Natively nothing is hidden.
[[gnu::always_inline]] inline void TakeMachineAgain([[maybe_unused]] Machine*& machine) {
#if defined(__wasm__)
    asm("" : "+r"(machine));
#endif
}

// A run's turns, whole, on the mapped access: pc as an integer, and pc, cycles and the run in locals.
// Each opcode's handler ends with its own copy of the turn's quick half and of the next opcode's
// jump (labels as values), so that the host predicts each jump from the opcode before it. A turn that
// needs the checked access (see ExecuteOpcode, InMappedWindow) ends the run before it begins, and so
// does an unimplemented opcode (a debugger stop follows it anyway): only the implemented opcodes have
// handlers of their own here. The run is a function of its own, so that nothing else the batch keeps
// (the two counts, where the state is) is carried through its turns: it gives back pc, cycles and
// what is left of the run, and how it ended.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
template <StopSet S>
[[gnu::flatten, gnu::noinline]] QuickEnd RunQuickTurns(Machine& given, Held<int32_t>& at,
                                                       const uint8_t* until) {
    constexpr Access A = Access::Mapped;
    Machine* machine = &given; // see TakeMachineAgain
    Held<int32_t> held = at;
    uint64_t* const counts = S == StopSet::Watched ? given.loop.TurnCounts : nullptr;
    QuickEnd end;
    int next;
    auto nextOpcode = [&]() {
        if (!InMappedWindow(held.pc)) [[unlikely]]
            return RefusedTurn;
        int opcode = PeekCpu<A>(*machine, held.pc - 1);
        machine->loop.CurrentOpcode = opcode;
        if constexpr (S == StopSet::Watched)
            if (counts != nullptr) ++counts[held.pc - 1];
        return opcode;
    };

    // clang-format off
#define VIRLOP_OPCODE_LABEL(opcode) &&opcode_##opcode,
#define VIRLOP_OPCODE_CASE(opcode) case opcode: goto opcode_##opcode;
#define VIRLOP_OPCODE_HANDLER(opcode)                                                                  \
    opcode_##opcode:                                                                                  \
        if constexpr (OpcodeTable[opcode].mnemonic == Mnemonic::Unimplemented) goto refusedOpcode;     \
        if (!ExecuteOpcode<opcode, A>(*machine, held.pc, held.cycles)) goto refusedOpcode;             \
        if (SharedTurnEnd) goto turnEnd;                                                              \
        if ((end = QuickEndTurn<S>(*machine, held, until)) != QuickEnd::On) [[unlikely]]               \
            goto out;                                                                                 \
        goto* handlers[nextOpcode()];

    static const void* const handlers[RefusedTurn + 1] = {VIRLOP_FOR_EACH_OPCODE(VIRLOP_OPCODE_LABEL) &&refused};
    if (SharedTurnEnd) goto dispatch;
    goto* handlers[nextOpcode()];
    VIRLOP_FOR_EACH_OPCODE(VIRLOP_OPCODE_HANDLER)
    // The handlers' shared end of the turn. A conditional branch next is taken there, all eight with
    // one handler and its own end of the turn, and only then back to the switch: the loops of a few
    // instructions that wait on a flag pass the switch once in two or three turns.
turnEnd:
    if ((end = QuickEndTurn<S>(*machine, held, until)) != QuickEnd::On) [[unlikely]]
        goto out;
    next = nextOpcode();
    if (IsConditionalBranch(next)) {
        ExecuteConditionalBranch<A>(*machine, next, held.pc, held.cycles);
        if ((end = QuickEndTurn<S>(*machine, held, until)) != QuickEnd::On) [[unlikely]]
            goto out;
        next = nextOpcode();
    }
    goto switchOnOpcode;
dispatch:
    next = nextOpcode();
switchOnOpcode:
    TakeMachineAgain(machine);
    switch (next) {
        VIRLOP_FOR_EACH_OPCODE(VIRLOP_OPCODE_CASE)
    case RefusedTurn: goto refused;
    default: __builtin_unreachable();
    }
    // clang-format on
#undef VIRLOP_OPCODE_HANDLER
#undef VIRLOP_OPCODE_LABEL
#undef VIRLOP_OPCODE_CASE
refusedOpcode:
    // The checked turn counts the opcode it takes over (a refused turn has not moved pc).
    if constexpr (S == StopSet::Watched)
        if (counts != nullptr) --counts[held.pc - 1];
refused:
    end = QuickEnd::Refused;
out:
    at.pc = held.pc;
    at.cycles = held.cycles;
    at.run = held.run;
    return end;
}
#pragma GCC diagnostic pop

// The mapped body: a batch's turns, run after run (RunQuickTurns), with the slow half of the turn's
// end between them. No run holds the batch's last turn, so that the quick half never ends the batch
// but at a stop of the stop set: the batch ends in the slow half.
template <StopSet S>
[[gnu::flatten, gnu::noinline]] BodyEnd MappedTurns(Machine& machine, long turns, bool outside) {
    if (turns <= 0) return {0, BodyStop::Done};
    Held<int32_t> held = TakeHeld<int32_t>(machine);
    held.turns = turns;
    // Read once: nothing changes the stop set during a batch.
    const uint8_t* const until = machine.loop.StopAddresses != nullptr ? machine.loop.StopAddresses : NoStops;
    for (;;) {
        StartRun(held, held.turns - 1);
        QuickEnd end = RunQuickTurns<S>(machine, held, until);
        if (end == QuickEnd::Breakpoint) end = MeetBreakpoint<S>(machine, held, until);
        if (end == QuickEnd::Slow) {
            if (bool on = SlowEndTurn(machine, held, outside); --held.turns == 0 || !on) break;
        } else if (end == QuickEnd::Stopped) {
            GiveStopped(machine, held);
            break;
        } else if (end == QuickEnd::Refused) {
            EndRun(held);
            GiveBack(machine, held);
            return {held.turns, BodyStop::Refused};
        }
    }
    if (held.goes == Goes::On) GiveBack(machine, held);
    return {held.turns, held.goes == Goes::Unfinished ? BodyStop::Unfinished : BodyStop::Done};
}

// The checked engine's instruction: one switch over the opcodes' checked bodies, pc past the opcode.
[[gnu::noinline]] void CheckedInstruction(Machine& machine, int opcode, float& pc, float& cycles) {
#define VIRLOP_OPCODE_CASE(opcode)                                                                           \
    case opcode: ExecuteOpcode<opcode, Access::Checked>(machine, pc, cycles); break;
    switch (opcode) {
        VIRLOP_FOR_EACH_OPCODE(VIRLOP_OPCODE_CASE)
    default: __builtin_unreachable();
    }
#undef VIRLOP_OPCODE_CASE
    if (OpcodeTable[opcode].mnemonic == Mnemonic::Unimplemented)
        machine.loop.UndecodedAddress = WholeAddress(pc - 1);
}

// The instruction of a checked turn on the machine's fields. A failure inside it leaves them as the
// turn found them, which is what the error exit reports.
void CheckedTurnInstruction(Machine& machine) {
    float pc = machine.cpu.pc;
    int32_t at = WholeAddress(pc - 1);
    int opcode = PeekCpu(machine, at);
    machine.loop.CurrentOpcode = opcode;
    if (machine.loop.TurnCounts != nullptr && static_cast<uint32_t>(at) <= 0xFFFF)
        ++machine.loop.TurnCounts[at];
    float cycles = machine.cpu.cycles;
    CheckedInstruction(machine, opcode, pc, cycles);
    machine.cpu.pc = pc;
    machine.cpu.cycles = cycles;
}

// One whole turn the checked way. Gives whether the turn still waits for its FinishTurn.
[[gnu::noinline]] bool CheckedTurn(Machine& machine, bool outside) {
    CheckedTurnInstruction(machine);
    Held<float> held = TakeHeld<float>(machine);
    StartRun(held, 1);
    const uint8_t* until = machine.loop.StopAddresses;
    bool on = until != nullptr ? EndTurn<StopSet::Watched>(machine, held, until, outside)
                               : EndTurn<StopSet::None>(machine, held, NoStops, outside);
    if (on) GiveBack(machine, held);
    return held.goes == Goes::Unfinished;
}

// The mapped bodies by StopSet, called through this table so that no optimiser folds one into
// RunTurns: RunTurns is on the way to the host's waits, and a host that puts its stack aside builds
// every function on that way to be put aside, which would cost a body much of its speed.
using Body = BodyEnd (*)(Machine&, long, bool);
constexpr Body MappedBodies[2] = {MappedTurns<StopSet::None>, MappedTurns<StopSet::Watched>};

} // namespace

long RunTurns(Machine& machine, long turns) {
    const LoopState& loop = machine.loop;
    const bool outside = FinishOutsideAlways || loop.FinishOutsideBatch;
    long left = turns;
    while (left > 0 && !loop.EndBatch) {
        if (IsExactPc(machine.cpu.pc) && MappedTurnsPossible(machine)) {
            BodyEnd end = MappedBodies[Watching(loop)](machine, left, outside);
            left = end.left;
            if (end.stop == BodyStop::Unfinished) FinishTurn(machine);
            if (end.stop != BodyStop::Refused) continue;
        }
        // A refused mapped turn, positioned I/O, a register that is no byte, pc beyond the integer form.
        if (CheckedTurn(machine, outside)) FinishTurn(machine);
        --left;
    }
    return turns - left;
}

void RunTurn(Machine& machine) {
    if (machine.loop.EndBatch) return;
    if (CheckedTurn(machine, FinishOutsideAlways || machine.loop.FinishOutsideBatch)) FinishTurn(machine);
}

void RunBareTurn(Machine& machine) {
    CheckedTurnInstruction(machine);
    machine.cpu.pc = machine.cpu.pc + 1;
}

void RunBareTurns(Machine& machine, long turns) {
    for (; turns > 0; --turns)
        RunBareTurn(machine);
}

void RunInstructionLoop(Machine& machine) {
    for (;;)
        RunTurns(machine, 1L << 30);
}
