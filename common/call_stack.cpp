/*
 * Keeps a list of open calls in step with the machine's stack pointer. Around a single turn,
 * LookAhead has to run before it and AfterTurn after it, because the opcode, sp and operand that
 * describe a call may have changed once the turn is over. After a batch, NoteNmiEntry picks up an
 * NMI instead, and lastNmiFrame keeps it from counting one twice. RebuildFromStackPage replaces
 * the list with what the stack memory shows.
 */
#include "call_stack.h"

#include <algorithm>

#include "debug_info.h"
#include "memory/byte_access.h"

namespace {

int Peek(Session& session, int address) {
    return PeekCpu(*session.machine, address & 0xFFFF);
}

// The calls that returned: sp is back at or above where it stood before them.
void PopReturned(CallStack& stack, int level, std::vector<TrackedCall>& returned) {
    while (!stack.calls.empty() && stack.calls.back().stackLevel <= level) {
        returned.push_back(stack.calls.back());
        stack.calls.pop_back();
    }
}

} // namespace

TurnAhead LookAhead(Session& session) {
    TurnAhead ahead;
    int32_t address = NextInstructionAddress(session);
    ahead.address = address;
    // Outside this range the mnemonic stays Unimplemented, so AfterTurn pushes neither a JSR nor a
    // BRK.
    if (address >= 0 && address <= 0xFFFF)
        ahead.mnemonic = OpcodeTable[static_cast<size_t>(Peek(session, address))].mnemonic;
    ahead.sp = session.machine->cpu.sp;
    ahead.target = Peek(session, address + 1) | Peek(session, address + 2) << 8;
    ahead.frames = session.Results().verticalBlanks;
    ahead.cycles = CyclesSinceStart(session);
    return ahead;
}

bool NmiTakenAfter(const TurnAhead& ahead, Session& session) {
    Machine& machine = *session.machine;
    // The NMI is taken as vertical blank begins, after the instruction: pc is then at its vector,
    // with the return address and p pushed.
    return session.Results().verticalBlanks != ahead.frames && (machine.ppu.PpuControl & 0x80) != 0 &&
           NextInstructionAddress(session) == machine.cartridge.NmiVector;
}

TrackedCall NmiCallAt(Session& session) {
    // The NMI pushed the high byte, the low byte, then p. With sp 0xFD before it, sp is now 0xFA,
    // the return address lies at 0x1FC and 0x1FD, and sp + 3 gives back 0xFD.
    int sp = session.machine->cpu.sp;
    int back = Peek(session, 0x100 + ((sp + 2) & 0xFF)) | Peek(session, 0x100 + ((sp + 3) & 0xFF)) << 8;
    return {true,
            back,
            session.machine->cartridge.NmiVector,
            (sp + 3) & 0xFF,
            CyclesSinceStart(session),
            session.Results().verticalBlanks};
}

bool AfterTurn(CallStack& stack, const TurnAhead& ahead, Session& session,
               std::vector<TrackedCall>& returned) {
    Machine& machine = *session.machine;
    bool interrupt = NmiTakenAfter(ahead, session);
    int sp = machine.cpu.sp;
    // Adding 3 undoes the NMI's pushes, so an RTS that ran just before it still counts: sp went up
    // to 0xFD, then down to 0xFA, and level is 0xFD again.
    int level = interrupt ? (sp + 3) & 0xFF : sp;
    // Pops come before pushes: the NMI's own stackLevel equals level, so it would be popped at
    // once if it were already on the list.
    PopReturned(stack, level, returned);
    bool entered = false;
    if (ahead.mnemonic == Mnemonic::JSR) {
        stack.calls.push_back({false, ahead.address, ahead.target, ahead.sp, ahead.cycles, ahead.frames});
        entered = true;
    }
    if (ahead.mnemonic == Mnemonic::BRK) {
        stack.calls.push_back({true, (ahead.address + 2) & 0xFFFF, machine.cartridge.BrkVector, ahead.sp,
                               ahead.cycles, ahead.frames});
        entered = true;
    }
    // Comes after the JSR or BRK of the same turn, since the NMI interrupts the routine just
    // entered and must be innermost.
    if (interrupt) {
        stack.calls.push_back(NmiCallAt(session));
        stack.lastNmiFrame = session.Results().verticalBlanks;
        entered = true;
    }
    stack.lastTurnCalled = ahead.mnemonic == Mnemonic::JSR;
    return entered;
}

bool NoteNmiEntry(CallStack& stack, Session& session, std::vector<TrackedCall>& returned) {
    Machine& machine = *session.machine;
    if (NextInstructionAddress(session) != machine.cartridge.NmiVector || stack.lastTurnCalled ||
        session.Results().verticalBlanks <= stack.lastNmiFrame || (machine.ppu.PpuControl & 0x80) == 0)
        return false;
    TrackedCall nmi = NmiCallAt(session);
    PopReturned(stack, nmi.stackLevel, returned);
    stack.calls.push_back(nmi);
    stack.lastNmiFrame = session.Results().verticalBlanks;
    return true;
}

std::vector<int> CallInstructions(const DebugInfo& info, Machine& machine) {
    std::vector<int> found;
    for (int a : CodeInstructions(info, machine)) {
        Mnemonic mnemonic = OpcodeTable[PeekCpu(machine, a)].mnemonic;
        if (mnemonic == Mnemonic::JSR || mnemonic == Mnemonic::RTS || mnemonic == Mnemonic::RTI ||
            mnemonic == Mnemonic::BRK)
            found.push_back(a);
    }
    return found;
}

void RebuildFromStackPage(CallStack& stack, Session& session, const std::vector<TrackedCall>& interrupts) {
    int sp = session.machine->cpu.sp;
    std::vector<TrackedCall> found; // innermost first
    for (int at = sp + 1; at + 1 <= 0xFF;) {
        auto interrupt = std::find_if(interrupts.begin(), interrupts.end(), [&](const TrackedCall& call) {
            return call.stackLevel == at + 2 &&
                   (Peek(session, 0x100 + at + 1) | Peek(session, 0x100 + at + 2) << 8) == call.site;
        });
        if (interrupt != interrupts.end()) {
            found.push_back(*interrupt);
            at += 3;
            continue;
        }
        // A JSR pushes the address of its own last byte: from 0xC000 it pushes 0xC002, and taking
        // off 2 gives the site back.
        int pushed = Peek(session, 0x100 + at) | Peek(session, 0x100 + at + 1) << 8;
        int site = (pushed - 2) & 0xFFFF;
        if (Peek(session, site) == 0x20) {
            found.push_back({false, site, Peek(session, site + 1) | Peek(session, site + 2) << 8, at + 1});
            at += 2;
        } else {
            ++at;
        }
    }
    // PopReturned needs the innermost call at the back, so the order is reversed.
    stack.calls.assign(found.rbegin(), found.rend());
}
