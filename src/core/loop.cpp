#include "core/loop.h"

#include <limits>
#include <type_traits>

#include "core/clock.h"
#include "core/keys.h"
#include "core/machine.h"
#include "cpu/dispatch.h"
#include "frontend/debugger.h"

namespace {

// Whether pc, in either form, is a whole address of the 64 KiB space that the host's bitmap holds.
inline bool InStopSet(const uint8_t* set, int32_t pc) {
    return static_cast<uint32_t>(pc) <= 0xFFFF && (set[pc >> 3] >> (pc & 7) & 1) != 0;
}
inline bool InStopSet(const uint8_t* set, float pc) {
    return pc >= 0 && pc <= 0xFFFF && pc == static_cast<float>(static_cast<int32_t>(pc)) &&
           InStopSet(set, static_cast<int32_t>(pc));
}

// The steps of a turn after its instruction, on the machine's own fields: the scanline clock, the
// debugger stop while stepping, the key poll, the breakpoint test and pc + 1. The order is fixed: an NMI taken by the
// clock and a key that moves pc both count for the breakpoint test, and pc + 1 applies to whatever
// pc they left.
void FinishTurn(Machine& machine) {
    CpuRegisters& cpu = machine.cpu;
    LoopState& loop = machine.loop;
    ClockScanline(machine);
    if (loop.StepMode == 1) {
        bool answered = loop.DebuggerStop != nullptr && loop.DebuggerStop(machine.platform.host.context, true);
        if (!answered) ShowDebuggerPanel(machine);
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

// The two forms in which the loop holds pc: an int32_t while it is exact (see ExactPcLimit), the
// float itself while it is not. CanHold tells whether a pc the machine holds fits the form.
template <typename Pc> bool CanHold(float pc) {
    return std::is_same_v<Pc, int32_t> == IsExactPc(pc);
}

// The form is tested where pc comes from the machine: at the start of a batch and after every
// FinishTurn. Between two of those, the quiet turns (at most TickInterval: the poll's countdown
// never starts higher) move an integer pc by at most MaxPcStep each, so it stays within 2^24,
// where its sums are still those of the float. The bare turns, which never call FinishTurn, test
// the form after every turn.
constexpr int32_t MaxPcStep = 1 + 127 + 1;  // a branch: its operand, its offset, the turn's pc + 1
static_assert(int64_t{ExactPcLimit} + int64_t{TickInterval} * MaxPcStep <= 1 << 24);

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

// The opcode value no opcode has: the body's dispatch gives it for a turn to be taken the checked way.
constexpr int CheckedTurn = 256;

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

// What the loop holds in locals across its turns, in pc's form Pc: pc, cycles, the breakpoint,
// and the key poll's countdown while the turns are quiet. Quiet turns have no step mode and no key
// waiting, so a poll that does not reach the host's tick finds nothing; while the turns are not
// quiet the countdown is 0 here and every turn goes through FinishTurn, with the countdown in the
// keyboard. Keys only arrive in the host's tick and its other hooks, and step mode only changes in
// those steps, in an unimplemented opcode and at the breakpoint, so the state is taken again after
// each of them.
template <typename Pc> struct HeldState {
    Pc pc;
    float cycles;
    Pc breakpoint;
    int quiet;
    // false: the body cannot go on from what FinishTurn left (pc in the other form, or turns that can
    // no longer be taken the mapped way in a body that takes them so), which is in the machine only
    bool inForm = true;
};

// From the machine's fields, with pc in the form Pc.
template <typename Pc> HeldState<Pc> TakeHeld(Machine& machine) {
    const Keyboard& keyboard = machine.platform.keyboard;
    bool quiet = machine.loop.StepMode != 1 && keyboard.count == 0 && keyboard.script.empty();
    return {static_cast<Pc>(machine.cpu.pc), machine.cpu.cycles, BreakpointInForm<Pc>(machine.loop.Breakpoint),
            quiet ? keyboard.pollsUntilTick : 0};
}

// Back to the machine's fields (the breakpoint is only ever read).
template <typename Pc> void GiveBack(Machine& machine, const HeldState<Pc>& held) {
    machine.cpu.pc = static_cast<float>(held.pc);
    machine.cpu.cycles = held.cycles;
    if (held.quiet > 0) machine.platform.keyboard.pollsUntilTick = held.quiet;
}

// A turn that is not quiet, or at which vertical blank begins or ends, finished on the machine's
// fields. Out of line: it runs on a small share of the turns, and every opcode's handler keeps a
// copy of its call.
template <typename Pc, Access A>
[[gnu::noinline]] HeldState<Pc> FinishHeldTurn(Machine& machine, HeldState<Pc> held) {
    GiveBack(machine, held);
    FinishTurn(machine);
    bool goesOn = CanHold<Pc>(machine.cpu.pc) && (A == Access::Checked || MappedTurnsPossible(machine));
    if (!goesOn) return {Pc{}, 0, Pc{}, 0, false};
    return TakeHeld<Pc>(machine);
}

// The turns with the held state in locals across them, so that none of it goes through memory
// from one turn to the next. The machine's fields get it around every FinishTurn and at the end of
// the batch; a register write that adds cycles of its own gets the count before it (see
// ExecuteOpcode). A failure inside an instruction leaves the fields as the last of those steps
// wrote them: it ends the program through the error exit, which shows none of them. (Writing them
// back there would keep cycles in memory on every turn: the host's float registers do not survive
// a call.)
//
// A quiet turn that completes no scanline, or a plain one (PassScanline, on the count in the
// locals), only counts the poll down, tests the breakpoint and adds 1 to pc in the locals; any other
// turn (vertical blank begins or ends, or the turn is not quiet) is finished by FinishHeldTurn.
//
// Each opcode's handler ends with its own copy of the turn's remaining steps and of the next
// opcode's jump (labels as values), so that the host predicts every jump from the opcode that comes
// before it instead of from one jump shared by all of them. WebAssembly has no jump to an address:
// there every handler goes on to one shared end of the turn and a switch (SharedTurnEnd), which
// is what a jump through the table would become there anyway, less its table read, and keeps the
// body a third of the size, with fewer values for the host's register allocator to keep apart. The
// bodies of the checked access share the end of the turn everywhere (see WasmHost).
//
// With Until (a host has set LoopState::StopAddresses or TurnCounts), a quiet turn also looks pc up
// in that set and ends the batch there, and each turn's opcode read is counted at its address;
// without it the quiet turn has the breakpoint test only.
//
// With Outside (LoopState::FinishOutsideBatch), a turn whose FinishTurn may wait (one that is not
// quiet, or whose poll reaches the host's tick) ends the body instead, its held state given back,
// and the caller finishes it. The quiet turns at which vertical blank begins or ends are finished in
// the body as ever: their FinishTurn waits for nothing (the host's vertical-blank hook must not wait
// either).
//
// With the mapped access A (see Access), every turn is taken with no call but FinishHeldTurn's (and
// the failure of a push, which does not return): the opcode is read only while pc is in
// InMappedWindow, and the instruction looks at its address first (see ExecuteOpcode). A turn that needs the checked access ends the body before it
// begins, for the caller to take it the checked way. The body keeps to the mapped access while
// MappedTurnsPossible holds, which only FinishHeldTurn can change.
//
// Gives the number of turns left when pc leaves the form Pc can hold (then the caller goes on in
// the other form), 0 when all are done, whether the last turn run still needs its FinishTurn, and
// whether the next turn is to be taken the checked way.
struct BodyEnd {
    long left;
    bool unfinished;
    bool checked = false;
};

// Whether the handlers jump to one end of the turn (see Turns): under WebAssembly, and in the bodies
// of the checked access. Those run single turns, and whole batches only on positioned I/O (where
// every byte is a system call) or with pc beyond the integer form (a program run off its space);
// their shared end keeps the program a good deal smaller.
#if defined(__wasm__)
constexpr bool WasmHost = true;
#else
constexpr bool WasmHost = false;
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
template <bool WholeTurn, bool Until, bool Outside, typename Pc, Access A = Access::Checked>
[[gnu::flatten, gnu::noinline]] BodyEnd Turns(Machine& machine, long turns) {
    constexpr bool mapped = A == Access::Mapped;
    constexpr bool SharedTurnEnd = WasmHost || !mapped;
    static_assert(!mapped || (WholeTurn && std::is_same_v<Pc, int32_t>), "the mapped access is for whole turns, pc exact");
    LoopState& loop = machine.loop;
    const HeldState<Pc> start = TakeHeld<Pc>(machine);
    Pc pc = start.pc;
    float cycles = start.cycles;
    Pc breakpoint = start.breakpoint;
    // The stop addresses of a host that runs batches, read once: nothing changes them during a batch.
    const uint8_t* const until = loop.StopAddresses;
    uint64_t* const counts = Until ? loop.TurnCounts : nullptr;
    int quiet = start.quiet;
    bool inLocals = true;  // false once FinishHeldTurn has left pc in the machine only
    bool unfinished = false;  // the last turn waits for its FinishTurn outside the body
    auto unsettle = [&]() {
        if (quiet > 0) machine.platform.keyboard.pollsUntilTick = quiet;
        quiet = 0;
    };
    // The opcode at pc - 1 is read with the plain byte read: the instruction stream never touches
    // a register. The mapped way reads it only inside the window, and gives CheckedTurn outside.
    auto nextOpcode = [&]() {
        if constexpr (mapped)
            if (!InMappedWindow(pc)) [[unlikely]]
                return CheckedTurn;
        int32_t at = WholeAddress(pc - 1);
        int opcode = PeekCpu<A>(machine, at);
        loop.CurrentOpcode = opcode;
        if constexpr (Until)
            if (counts != nullptr && (mapped || static_cast<uint32_t>(at) <= 0xFFFF)) ++counts[at];
        return opcode;
    };
    // Whether the turn has been finished with pc still in its form.
    auto finishTurn = [&]() {
        if constexpr (WholeTurn) {
            bool lineComplete = cycles > CyclesPerLine;
            if ((!lineComplete || NextScanlineIsPlain(machine.clock)) && quiet > 1) [[likely]] {
                if (lineComplete) PassScanline(machine.clock, machine.ppu, machine.memory, cycles);
                --quiet;
                if (pc == breakpoint) [[unlikely]] {
                    unsettle();
                    loop.StepMode = 1;
                    loop.BreakpointReached = true;
                }
                if (Until && until != nullptr && InStopSet(until, pc)) [[unlikely]] {
                    pc = pc + 1;
                    loop.EndBatch = true;
                    return false;
                }
                pc = pc + 1;
                return true;
            }
            if constexpr (Outside) {
                // Step mode, a key waiting (quiet is 0 then) or the poll's tick (this poll is the
                // last before it): FinishTurn may wait.
                if (quiet <= 1) {
                    unfinished = true;
                    return false;
                }
            }
            HeldState<Pc> resumed =
                FinishHeldTurn<Pc, A>(machine, HeldState<Pc>{pc, cycles, breakpoint, quiet});
            if (!resumed.inForm) return inLocals = false;
            pc = resumed.pc;
            cycles = resumed.cycles;
            breakpoint = resumed.breakpoint;
            quiet = resumed.quiet;
            return !loop.EndBatch;
        } else {
            pc = pc + 1;
            if constexpr (std::is_same_v<Pc, int32_t>)
                return pc >= -ExactPcLimit && pc <= ExactPcLimit;
            return true;
        }
    };

    // clang-format off
#define VIRLOP_OPCODE_LABEL(opcode) &&opcode_##opcode,
#define VIRLOP_OPCODE_CASE(opcode) case opcode: goto opcode_##opcode;
#define VIRLOP_OPCODE_HANDLER(opcode)                                                                  \
    opcode_##opcode:                                                                                  \
        if (!ExecuteOpcode<opcode, A>(machine, pc, cycles)) {                                          \
            /* counted again when the checked way takes the turn */                                   \
            if constexpr (Until && mapped)                                                             \
                if (counts != nullptr) --counts[WholeAddress(pc - 1)];                                 \
            goto checkedTurn;                                                                          \
        }                                                                                              \
        if constexpr (OpcodeTable[opcode].mnemonic == Mnemonic::Unimplemented) {                       \
            unsettle();                                                                                \
            loop.UndecodedAddress = WholeAddress(pc - 1);                                              \
        }                                                                                              \
        if (SharedTurnEnd) goto turnEnd;                                                              \
        if (bool kept = finishTurn(); --turns == 0 || !kept) goto done;                               \
        goto* handlers[nextOpcode()];

    static const void* const handlers[CheckedTurn + 1] = {VIRLOP_FOR_EACH_OPCODE(VIRLOP_OPCODE_LABEL) &&checkedTurn};
    if (turns <= 0) return {0, false};
    if (SharedTurnEnd) goto dispatch;
    goto* handlers[nextOpcode()];
    VIRLOP_FOR_EACH_OPCODE(VIRLOP_OPCODE_HANDLER)
    // clang-format on
turnEnd:
    if (bool kept = finishTurn(); --turns == 0 || !kept) goto done;
dispatch:
    switch (nextOpcode()) {
        VIRLOP_FOR_EACH_OPCODE(VIRLOP_OPCODE_CASE)
    case CheckedTurn: goto checkedTurn;
    default: __builtin_unreachable();
    }

#undef VIRLOP_OPCODE_HANDLER
#undef VIRLOP_OPCODE_LABEL
#undef VIRLOP_OPCODE_CASE
done:
    if (inLocals) GiveBack(machine, HeldState<Pc>{pc, cycles, breakpoint, quiet});
    return {turns, unfinished};
checkedTurn:
    GiveBack(machine, HeldState<Pc>{pc, cycles, breakpoint, quiet});
    return {turns, false, true};
}
#pragma GCC diagnostic pop

using Body = BodyEnd (*)(Machine&, long);

// The bodies, with the turns' finish inside them or Outside: those of the checked access by
// [Until][pc exact], those of the mapped access (pc exact) by [Until]. They are called through these
// tables, so that no optimiser folds one of them into RunTurns: RunTurns is on the way to the
// host's waits, and a host that puts its stack aside builds every function on that way to be put
// aside, which would cost a body as large as these much of its speed.
template <bool Outside>
constexpr Body CheckedBodies[2][2] = {{Turns<true, false, Outside, float>, Turns<true, false, Outside, int32_t>},
                                      {Turns<true, true, Outside, float>, Turns<true, true, Outside, int32_t>}};
template <bool Outside>
constexpr Body MappedBodies[2] = {Turns<true, false, Outside, int32_t, Access::Mapped>,
                                  Turns<true, true, Outside, int32_t, Access::Mapped>};

// The turns of one body, the mapped way where it can be taken. A turn that needs the checked
// access is taken on its own.
template <bool Outside> BodyEnd RunBody(Machine& machine, long turns) {
    bool exact = IsExactPc(machine.cpu.pc);
    bool until = machine.loop.StopAddresses != nullptr || machine.loop.TurnCounts != nullptr;
    if (!exact || !MappedTurnsPossible(machine)) return CheckedBodies<Outside>[until][exact](machine, turns);
    BodyEnd end = MappedBodies<Outside>[until](machine, turns);
    if (!end.checked) return end;
    BodyEnd one = CheckedBodies<Outside>[until][true](machine, 1);
    return {end.left - 1 + one.left, one.unfinished};
}

// A build for a host whose waits put the stack aside (VIRLOP_FINISH_OUTSIDE_ONLY) has only the
// bodies that finish outside: the others would never run there.
#ifdef VIRLOP_FINISH_OUTSIDE_ONLY
constexpr bool FinishOutsideOnly = true;
#else
constexpr bool FinishOutsideOnly = false;
#endif

} // namespace

// Runs the turns, each body in the form pc can be held in and with the access it allows, until
// they are done or a turn ends the batch.
long RunTurns(Machine& machine, long turns) {
    const LoopState& loop = machine.loop;
    long left = turns;
    while (left > 0 && !loop.EndBatch) {
        BodyEnd end;
        if constexpr (FinishOutsideOnly)
            end = RunBody<true>(machine, left);
        else
            end = loop.FinishOutsideBatch ? RunBody<true>(machine, left) : RunBody<false>(machine, left);
        left = end.left;
        if (end.unfinished) FinishTurn(machine);
    }
    return turns - left;
}

void RunBareTurns(Machine& machine, long turns) {
    while (turns > 0)
        turns = IsExactPc(machine.cpu.pc) ? Turns<false, false, false, int32_t>(machine, turns).left
                                          : Turns<false, false, false, float>(machine, turns).left;
}

void RunTurn(Machine& machine) {
    RunTurns(machine, 1);
}

void RunBareTurn(Machine& machine) {
    RunBareTurns(machine, 1);
}

void RunInstructionLoop(Machine& machine) {
    for (;;)
        RunTurns(machine, 1L << 30);
}
