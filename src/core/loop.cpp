#include "core/loop.h"

#include <type_traits>

#include "core/clock.h"
#include "core/keys.h"
#include "core/machine.h"
#include "cpu/dispatch.h"
#include "frontend/debugger.h"

namespace {

// Steps 3 to 7 of a turn, on the machine's own fields: the scanline clock, the debugger stop while
// stepping, the key poll, the breakpoint test and pc + 1. The order is fixed: an NMI taken by the
// clock and a key that moves pc both count for the breakpoint test, and pc + 1 applies to whatever
// pc they left. Kept out of line: it runs on a small share of the turns, and the loop keeps a copy
// of its call in every opcode's handler.
[[gnu::noinline]] void FinishTurn(Machine& machine) {
    CpuRegisters& cpu = machine.cpu;
    LoopState& loop = machine.loop;
    ClockScanline(machine);
    if (loop.StepMode == 1) ShowDebuggerPanel(machine);
    DispatchKey(machine);
    if (cpu.pc == loop.Breakpoint) loop.StepMode = 1;
    cpu.pc = cpu.pc + 1;
}

// The two forms in which the loop holds pc: an int32_t while it is exact (see ExactPcLimit), the
// float itself while it is not. CanHold tells whether a pc the machine holds fits the form; KeepsForm
// the same of a pc the loop holds, after the turn's pc + 1.
template <typename Pc> bool CanHold(float pc) {
    return std::is_same_v<Pc, int32_t> == IsExactPc(pc);
}
inline bool KeepsForm(int32_t pc) {
    return pc >= -ExactPcLimit && pc <= ExactPcLimit;
}
inline bool KeepsForm(float pc) {
    return !IsExactPc(pc);
}

// The turns with pc, cycles and the key poll's countdown in locals across them, so that none of
// them goes through memory from one turn to the next. The fields in the machine are still what
// everything outside the instruction sees: they are written at the start of each turn (a failure
// inside the instruction leaves the turn's pc and cycles there), and around FinishTurn.
//
// Most turns have nothing to do after the instruction: no scanline complete, no step mode, no key
// and no host tick due. Such a turn only counts the poll down, tests the breakpoint and adds 1 to
// pc in the locals; any other turn is finished by FinishTurn.
//
// Each opcode's handler ends with its own copy of the turn's remaining steps and of the next
// opcode's jump (labels as values), so that the host predicts every jump from the opcode that comes
// before it instead of from one jump shared by all of them.
//
// Gives the number of turns left when pc leaves the form Pc can hold (then the caller goes on in
// the other form), 0 when all are done.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
template <bool WholeTurn, typename Pc> [[gnu::flatten, gnu::noinline]] long Turns(Machine& machine, long turns) {
    CpuRegisters& cpu = machine.cpu;
    LoopState& loop = machine.loop;
    Keyboard& keyboard = machine.platform.keyboard;
    Pc pc = static_cast<Pc>(cpu.pc);
    float cycles = cpu.cycles;
    // The key poll's countdown while the turns are quiet: no step mode and no key waiting, so a
    // poll that does not reach the host's tick finds nothing. 0 while they are not; then every turn
    // goes through FinishTurn, with the countdown in the keyboard. Keys only arrive in the host's
    // tick and its other hooks, and step mode only changes in those steps, in an unimplemented
    // opcode and at the breakpoint, so the state is taken again after each of them.
    int quiet = 0;
    auto settle = [&]() {
        bool still = loop.StepMode != 1 && keyboard.count == 0 && keyboard.script.empty();
        quiet = still ? keyboard.pollsUntilTick : 0;
    };
    auto unsettle = [&]() {
        if (quiet > 0) keyboard.pollsUntilTick = quiet;
        quiet = 0;
    };
    if constexpr (WholeTurn) settle();
    // The opcode at pc - 1 is read with the plain byte read: the instruction stream never touches
    // a register.
    auto nextOpcode = [&]() {
        cpu.pc = static_cast<float>(pc);
        cpu.cycles = cycles;
        int opcode = PeekCpu(machine, WholeAddress(pc - 1));
        loop.CurrentOpcode = opcode;
        return opcode;
    };
    // Whether the turn has been finished with pc still in its form. When FinishTurn leaves pc in
    // the other form, pc stays in the machine only.
    bool pcInLocal = true;
    auto finishTurn = [&]() {
        if constexpr (WholeTurn) {
            if (!(cycles > CyclesPerLine) && quiet > 1) [[likely]] {
                --quiet;
                if (static_cast<float>(pc) == loop.Breakpoint) [[unlikely]] {
                    unsettle();
                    loop.StepMode = 1;
                }
            } else {
                unsettle();
                cpu.pc = static_cast<float>(pc);
                cpu.cycles = cycles;
                FinishTurn(machine);
                cycles = cpu.cycles;
                settle();
                if (!CanHold<Pc>(cpu.pc)) return pcInLocal = false;
                pc = static_cast<Pc>(cpu.pc);
                return true;
            }
        }
        pc = pc + 1;
        return KeepsForm(pc);
    };

    // clang-format off
#define VIRLOP_OPCODE_LABEL(opcode) &&opcode_##opcode,
#define VIRLOP_OPCODE_HANDLER(opcode)                                                                  \
    opcode_##opcode:                                                                                  \
        ExecuteOpcode<opcode>(machine, pc, cycles);                                                    \
        if constexpr (OpcodeTable[opcode].mnemonic == Mnemonic::Unimplemented) unsettle();             \
        if (bool kept = finishTurn(); --turns == 0 || !kept) goto done;                               \
        goto* handlers[nextOpcode()];

    static const void* const handlers[256] = {VIRLOP_FOR_EACH_OPCODE(VIRLOP_OPCODE_LABEL)};
    if (turns <= 0) return 0;
    goto* handlers[nextOpcode()];
    VIRLOP_FOR_EACH_OPCODE(VIRLOP_OPCODE_HANDLER)
    // clang-format on

#undef VIRLOP_OPCODE_HANDLER
#undef VIRLOP_OPCODE_LABEL
done:
    if (pcInLocal) cpu.pc = static_cast<float>(pc);
    cpu.cycles = cycles;
    unsettle();
    return turns;
}
#pragma GCC diagnostic pop

// Runs the turns, each batch in the form pc can be held in.
template <bool WholeTurn> void RunInEitherForm(Machine& machine, long turns) {
    while (turns > 0)
        turns = IsExactPc(machine.cpu.pc) ? Turns<WholeTurn, int32_t>(machine, turns)
                                          : Turns<WholeTurn, float>(machine, turns);
}

} // namespace

void RunTurns(Machine& machine, long turns) {
    RunInEitherForm<true>(machine, turns);
}

void RunBareTurns(Machine& machine, long turns) {
    RunInEitherForm<false>(machine, turns);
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
