/*
 * Runs one routine as though a JSR had called it. ReadCallInputs gathers the memory, pokes and
 * entry address into the CallRun, EnterRoutine applies them and pushes a return address for the
 * routine, and FinishRoutine turns the starting counters into differences. The calls must come in
 * that order. The CallRun has to outlive the run, because the watch's closure keeps a reference to
 * it.
 */
#include "call.h"

#include <cmath>

#include "input_files.h"
#include "memory/byte_access.h"

namespace {

// Gives 0 for any other character, which SetRegister takes as nothing to change and RegisterValue
// reads as a clear flag.
int FlagMask(char flag) {
    switch (flag) {
    case 'C': return FlagC;
    case 'Z': return FlagZ;
    case 'I': return FlagI;
    case 'D': return FlagD;
    case 'V': return FlagV;
    case 'N': return FlagN;
    }
    return 0;
}

// A flag name changes its own bit of P and keeps the others, so a flag set after P refines it,
// while a P set after a flag replaces it.
void SetRegister(CpuRegisters& cpu, const std::string& name, int value) {
    if (name == "A")
        cpu.a = static_cast<int16_t>(value);
    else if (name == "X")
        cpu.x = static_cast<int16_t>(value);
    else if (name == "Y")
        cpu.y = static_cast<int16_t>(value);
    else if (name == "SP")
        cpu.sp = static_cast<int16_t>(value);
    else if (name == "P")
        cpu.p = static_cast<int16_t>(value);
    else if (int mask = FlagMask(name[0]); mask != 0)
        cpu.p = static_cast<int16_t>(value != 0 ? cpu.p | mask : cpu.p & ~mask);
}

} // namespace

int RegisterValue(const CpuRegisters& cpu, const std::string& name) {
    if (name == "A") return cpu.a;
    if (name == "X") return cpu.x;
    if (name == "Y") return cpu.y;
    if (name == "SP") return cpu.sp;
    if (name == "P") return cpu.p;
    return (cpu.p & FlagMask(name[0])) != 0 ? 1 : 0;
}

void ReadCallInputs(const RunPlan& plan, const PlanInputs& inputs, CallRun& call) {
    if (!plan.memory.empty()) {
        try {
            call.memory = ReadBoundedFile(plan.memory, 0x10000 + 1, "a memory file");
        } catch (const InputFileError& error) {
            FileFailure("--memory: cannot read " + error.line);
        }
        if (call.memory.size() != 0x10000)
            UsageError("--memory: " + plan.memory + " holds " + std::to_string(call.memory.size()) +
                       " bytes, not the 65536 of a MEMORY.VRL");
    }
    for (const auto& [address, text] : plan.pokes) {
        int at = ResolvePlanAddress("--poke", address, inputs.labels.get());
        std::vector<uint8_t> bytes = ParsePlanBytes("--poke", text);
        // A poke may end exactly at $FFFF: two bytes at $FFFE sum to 0x10000 and pass, three do
        // not.
        if (at + static_cast<int>(bytes.size()) > 0x10000)
            UsageError("--poke " + address + "=" + text + " runs past $FFFF");
        call.pokes.emplace_back(at, bytes);
    }
    call.routine = plan.call;
    call.entry = ResolvePlanAddress("--call", plan.call, inputs.labels.get());
}

void EnterRoutine(const RunPlan& plan, Session& session, CallRun& call, RunWatch& watch) {
    Machine& machine = *session.machine;
    CpuRegisters& cpu = machine.cpu;
    // The RAM and the cartridge's RAM from the memory file; the program ROM is the cartridge's,
    // the registers the machine's.
    if (!call.memory.empty()) {
        for (int a = 0; a < 0x800; ++a)
            PokeCpu(machine, a, static_cast<uint8_t>(call.memory[static_cast<size_t>(a)]));
        for (int a = 0x6000; a < 0x8000; ++a)
            PokeCpu(machine, a, static_cast<uint8_t>(call.memory[static_cast<size_t>(a)]));
    }
    // Pokes follow the memory file, so they win where both give the same address, and a later poke
    // wins over an earlier one.
    for (const auto& [at, bytes] : call.pokes)
        for (size_t i = 0; i < bytes.size(); ++i)
            PokeCpu(machine, at + static_cast<int>(i), bytes[i]);
    // Registers are set before the stack level is read, so a given SP decides where the return
    // address goes.
    for (const auto& [name, value] : plan.sets)
        SetRegister(cpu, name, value);
    if (plan.noNmi) machine.ppu.PpuControl &= 0x7F;
    call.stackLevel = cpu.sp & 0xFF;
    // RTS adds one to what it pulls, so $FFF9 is pushed to return to $FFFA. With sp at $FD, $FF
    // goes to $01FD, $F9 to $01FC, and sp becomes $FB; the masks keep the stack within its page.
    int pushed = (CallReturnAddress - 1) & 0xFFFF;
    PokeCpu(machine, 0x100 + (cpu.sp & 0xFF), static_cast<uint8_t>(pushed >> 8));
    PokeCpu(machine, 0x100 + ((cpu.sp - 1) & 0xFF), static_cast<uint8_t>(pushed & 0xFF));
    cpu.sp = static_cast<int16_t>((cpu.sp - 2) & 0xFF);
    cpu.pc = static_cast<float>(call.entry + 1);
    // Taken after any frames run before the call, so those stay out of the routine's totals.
    call.startTurns = session.Results().turns;
    call.startCycles = CyclesSinceStart(session);
    watch.watched[CallReturnAddress] = 1;
    watch.endHere = [&call](Session& running) {
        const CpuRegisters& now = running.machine->cpu;
        // The address alone is not enough: the stack pointer must also be back at its level from
        // before the push.
        if (NextInstructionAddress(running) != CallReturnAddress || (now.sp & 0xFF) != call.stackLevel)
            return false;
        call.returned = true;
        return true;
    };
}

void FinishRoutine(Session& session, CallRun& call) {
    call.turns = session.Results().turns - call.startTurns;
    // Each total is rounded before the subtraction: from 10.4 to 20.6 gives 21 - 10 = 11, though
    // the plain difference would round to 10.
    call.cycles = std::llround(CyclesSinceStart(session)) - std::llround(call.startCycles);
}
