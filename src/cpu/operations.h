// The instruction operations, one per mnemonic. Those with a memory operand take its effective
// address and reach it through ReadByte / WriteByte; the branches, jumps and returns take the turn's
// pc (held in a local while the instruction runs), fetch what they need from it and move it. None of them
// adds cycles: the dispatch adds the count the opcode table gives, after the operation, whatever the form.
#pragma once

#include "cpu/addressing.h"

constexpr const char* NopNote = "NOP";
constexpr const char* UnimplementedNote = "Unimplemented :(";

// A byte taken as a two's-complement number.
[[gnu::always_inline]] inline int SignedByte(int value) {
    return value > 127 ? value - 256 : value;
}

[[gnu::always_inline]] inline int16_t Byte16(int value) {
    return static_cast<int16_t>(value);
}

// ---- Loads, stores, transfers, flags

template <Access A> [[gnu::always_inline]] inline void Lda(Machine& machine, int32_t address) {
    int value = ReadByte<A>(machine, address);
    machine.cpu.a = Byte16(value);
    SetFlagsNZ(machine.cpu, value);
}

template <Access A> [[gnu::always_inline]] inline void Ldx(Machine& machine, int32_t address) {
    int value = ReadByte<A>(machine, address);
    machine.cpu.x = Byte16(value);
    SetFlagsNZ(machine.cpu, value);
}

template <Access A> [[gnu::always_inline]] inline void Ldy(Machine& machine, int32_t address) {
    int value = ReadByte<A>(machine, address);
    machine.cpu.y = Byte16(value);
    SetFlagsNZ(machine.cpu, value);
}

template <Access A> [[gnu::always_inline]] inline void Sta(Machine& machine, int32_t address) {
    WriteByte<A>(machine, address, machine.cpu.a);
}
template <Access A> [[gnu::always_inline]] inline void Stx(Machine& machine, int32_t address) {
    WriteByte<A>(machine, address, machine.cpu.x);
}
template <Access A> [[gnu::always_inline]] inline void Sty(Machine& machine, int32_t address) {
    WriteByte<A>(machine, address, machine.cpu.y);
}

// Copies one register into another with N/Z from the value; TXS alone leaves the flags.
[[gnu::always_inline]] inline void Transfer(CpuRegisters& cpu, int16_t& to, int16_t from) {
    to = from;
    SetFlagsNZ(cpu, to);
}

[[gnu::always_inline]] inline void Tax(Machine& machine) {
    Transfer(machine.cpu, machine.cpu.x, machine.cpu.a);
}
[[gnu::always_inline]] inline void Tay(Machine& machine) {
    Transfer(machine.cpu, machine.cpu.y, machine.cpu.a);
}
[[gnu::always_inline]] inline void Txa(Machine& machine) {
    Transfer(machine.cpu, machine.cpu.a, machine.cpu.x);
}
[[gnu::always_inline]] inline void Tya(Machine& machine) {
    Transfer(machine.cpu, machine.cpu.a, machine.cpu.y);
}
[[gnu::always_inline]] inline void Tsx(Machine& machine) {
    Transfer(machine.cpu, machine.cpu.x, machine.cpu.sp);
}
[[gnu::always_inline]] inline void Txs(Machine& machine) {
    machine.cpu.sp = machine.cpu.x;
}

[[gnu::always_inline]] inline void Clc(Machine& machine) {
    machine.cpu.p = Byte16(machine.cpu.p & ~FlagC);
}
[[gnu::always_inline]] inline void Sec(Machine& machine) {
    machine.cpu.p = Byte16(machine.cpu.p | FlagC);
}
[[gnu::always_inline]] inline void Cli(Machine& machine) {
    machine.cpu.p = Byte16(machine.cpu.p & ~FlagI);
}
[[gnu::always_inline]] inline void Sei(Machine& machine) {
    machine.cpu.p = Byte16(machine.cpu.p | FlagI);
}
[[gnu::always_inline]] inline void Cld(Machine& machine) {
    machine.cpu.p = Byte16(machine.cpu.p & ~FlagD);
}
[[gnu::always_inline]] inline void Sed(Machine& machine) {
    machine.cpu.p = Byte16(machine.cpu.p | FlagD);
}
[[gnu::always_inline]] inline void Clv(Machine& machine) {
    machine.cpu.p = Byte16(machine.cpu.p & ~FlagV);
}

[[gnu::always_inline]] inline void Nop(Machine& machine) {
    machine.loop.InstructionNote = NopNote;
}

// An opcode outside the table: no operand, no cycles, and the debugger takes over after it.
[[gnu::always_inline]] inline void Unimplemented(Machine& machine) {
    machine.loop.InstructionNote = UnimplementedNote;
    machine.loop.StepMode = 1;
}

// ---- Arithmetic and logic. Always binary: the D flag is never consulted.

template <Access A> [[gnu::always_inline]] inline void Adc(Machine& machine, int32_t address) {
    CpuRegisters& cpu = machine.cpu;
    int value = ReadByte<A>(machine, address);
    int carry = cpu.p & FlagC;
    int signedSum = SignedByte(cpu.a) + SignedByte(value) + carry;
    int sum = cpu.a + value + carry;
    int result = sum & 0xFF;
    int p = cpu.p & 0x3C;
    p |= static_cast<int>(signedSum > 127 || signedSum < -128) * FlagV;
    p |= static_cast<int>(sum > 255) * FlagC;
    p |= (result & FlagN) | static_cast<int>(result == 0) * FlagZ;
    cpu.a = Byte16(result);
    cpu.p = Byte16(p);
}

template <Access A> [[gnu::always_inline]] inline void Sbc(Machine& machine, int32_t address) {
    CpuRegisters& cpu = machine.cpu;
    int value = ReadByte<A>(machine, address);
    int borrow = 1 - (cpu.p & FlagC);
    int signedDifference = SignedByte(cpu.a) - SignedByte(value) - borrow;
    int difference = cpu.a - value - borrow;
    int result = difference & 0xFF; // a negative difference plus 256
    int p = cpu.p & 0x3C;
    p |= static_cast<int>(signedDifference < -128 || signedDifference > 127) * FlagV;
    p |= static_cast<int>(difference >= 0) * FlagC;
    p |= (result & FlagN) | static_cast<int>(result == 0) * FlagZ;
    cpu.a = Byte16(result);
    cpu.p = Byte16(p);
}

template <Access A> [[gnu::always_inline]] inline void And(Machine& machine, int32_t address) {
    machine.cpu.a = Byte16(machine.cpu.a & ReadByte<A>(machine, address));
    SetFlagsNZ(machine.cpu, machine.cpu.a);
}

template <Access A> [[gnu::always_inline]] inline void Ora(Machine& machine, int32_t address) {
    machine.cpu.a = Byte16(machine.cpu.a | ReadByte<A>(machine, address));
    SetFlagsNZ(machine.cpu, machine.cpu.a);
}

template <Access A> [[gnu::always_inline]] inline void Eor(Machine& machine, int32_t address) {
    machine.cpu.a = Byte16(machine.cpu.a ^ ReadByte<A>(machine, address));
    SetFlagsNZ(machine.cpu, machine.cpu.a);
}

// N and V become bits 7 and 6 of the byte; Z tells whether it shares no bit with a.
template <Access A> [[gnu::always_inline]] inline void Bit(Machine& machine, int32_t address) {
    CpuRegisters& cpu = machine.cpu;
    int value = ReadByte<A>(machine, address);
    cpu.p = Byte16((cpu.p & 0x3D) | (value & 0xC0) | static_cast<int>((cpu.a & value) == 0) * FlagZ);
}

// C = register >= byte, Z = equal, N = bit 7 of the 8-bit difference; V stays.
template <Access A>
[[gnu::always_inline]] inline void Compare(Machine& machine, int registerValue, int32_t address) {
    CpuRegisters& cpu = machine.cpu;
    int value = ReadByte<A>(machine, address);
    int p = cpu.p & 0x7C;
    p |= static_cast<int>(registerValue == value) * FlagZ;
    p |= static_cast<int>(registerValue >= value) * FlagC;
    p |= (registerValue - value) & FlagN;
    cpu.p = Byte16(p);
}

template <Access A> [[gnu::always_inline]] inline void Cmp(Machine& machine, int32_t address) {
    Compare<A>(machine, machine.cpu.a, address);
}
template <Access A> [[gnu::always_inline]] inline void Cpx(Machine& machine, int32_t address) {
    Compare<A>(machine, machine.cpu.x, address);
}
template <Access A> [[gnu::always_inline]] inline void Cpy(Machine& machine, int32_t address) {
    Compare<A>(machine, machine.cpu.y, address);
}

// ---- Shifts and rotations: each takes the value and gives the result, setting C and N/Z. The
// accumulator forms keep the result in a; the memory forms write it back once.

[[gnu::always_inline]] inline int ShiftLeft(CpuRegisters& cpu, int value) {
    int result = value * 2;
    int carry = result > 255 ? FlagC : 0;
    result &= 0xFF;
    cpu.p = Byte16((cpu.p & ~FlagC) | carry);
    SetFlagsNZ(cpu, result);
    return result;
}

[[gnu::always_inline]] inline int ShiftRight(CpuRegisters& cpu, int value) {
    int result = value / 2;
    cpu.p = Byte16((cpu.p & ~FlagC) | (value & FlagC));
    SetFlagsNZ(cpu, result);
    return result;
}

[[gnu::always_inline]] inline int RotateLeft(CpuRegisters& cpu, int value) {
    int result = value * 2 + (cpu.p & FlagC);
    int carry = result > 255 ? FlagC : 0;
    result &= 0xFF;
    cpu.p = Byte16((cpu.p & ~FlagC) | carry);
    SetFlagsNZ(cpu, result);
    return result;
}

[[gnu::always_inline]] inline int RotateRight(CpuRegisters& cpu, int value) {
    int result = (value + 256 * (cpu.p & FlagC)) / 2;
    cpu.p = Byte16((cpu.p & ~FlagC) | (value & FlagC));
    SetFlagsNZ(cpu, result);
    return result;
}

[[gnu::always_inline]] inline void AslA(Machine& machine) {
    machine.cpu.a = Byte16(ShiftLeft(machine.cpu, machine.cpu.a));
}
[[gnu::always_inline]] inline void LsrA(Machine& machine) {
    machine.cpu.a = Byte16(ShiftRight(machine.cpu, machine.cpu.a));
}
[[gnu::always_inline]] inline void RolA(Machine& machine) {
    machine.cpu.a = Byte16(RotateLeft(machine.cpu, machine.cpu.a));
}
[[gnu::always_inline]] inline void RorA(Machine& machine) {
    machine.cpu.a = Byte16(RotateRight(machine.cpu, machine.cpu.a));
}

// The memory forms of ASL and LSR clear the carry before the read.
template <Access A> [[gnu::always_inline]] inline void Asl(Machine& machine, int32_t address) {
    machine.cpu.p = Byte16(machine.cpu.p & ~FlagC);
    WriteByte<A>(machine, address, ShiftLeft(machine.cpu, ReadByte<A>(machine, address)));
}

template <Access A> [[gnu::always_inline]] inline void Lsr(Machine& machine, int32_t address) {
    machine.cpu.p = Byte16(machine.cpu.p & ~FlagC);
    WriteByte<A>(machine, address, ShiftRight(machine.cpu, ReadByte<A>(machine, address)));
}

template <Access A> [[gnu::always_inline]] inline void Rol(Machine& machine, int32_t address) {
    WriteByte<A>(machine, address, RotateLeft(machine.cpu, ReadByte<A>(machine, address)));
}

template <Access A> [[gnu::always_inline]] inline void Ror(Machine& machine, int32_t address) {
    WriteByte<A>(machine, address, RotateRight(machine.cpu, ReadByte<A>(machine, address)));
}

// ---- Increments and decrements, folded to 0..255

[[gnu::always_inline]] inline int Increment(CpuRegisters& cpu, int value) {
    int result = (value + 1) & 0xFF;
    SetFlagsNZ(cpu, result);
    return result;
}

[[gnu::always_inline]] inline int Decrement(CpuRegisters& cpu, int value) {
    int result = (value - 1) & 0xFF;
    SetFlagsNZ(cpu, result);
    return result;
}

template <Access A> [[gnu::always_inline]] inline void Inc(Machine& machine, int32_t address) {
    WriteByte<A>(machine, address, Increment(machine.cpu, ReadByte<A>(machine, address)));
}

template <Access A> [[gnu::always_inline]] inline void Dec(Machine& machine, int32_t address) {
    WriteByte<A>(machine, address, Decrement(machine.cpu, ReadByte<A>(machine, address)));
}

[[gnu::always_inline]] inline void Inx(Machine& machine) {
    machine.cpu.x = Byte16(Increment(machine.cpu, machine.cpu.x));
}
[[gnu::always_inline]] inline void Iny(Machine& machine) {
    machine.cpu.y = Byte16(Increment(machine.cpu, machine.cpu.y));
}
[[gnu::always_inline]] inline void Dex(Machine& machine) {
    machine.cpu.x = Byte16(Decrement(machine.cpu, machine.cpu.x));
}
[[gnu::always_inline]] inline void Dey(Machine& machine) {
    machine.cpu.y = Byte16(Decrement(machine.cpu, machine.cpu.y));
}

// ---- Branches: the offset counts from the instruction after the branch, and the sum is not
// folded at 64 KiB.

// Under WebAssembly the compiler would take the branch by a select, which puts the flag's test on
// the way to the next opcode's address: in a loop that waits on a flag, every turn would then wait
// for the instruction before. Kept a branch (the offset passed through an empty assembler
// statement, which the compiler does not move out of it), the host predicts it and goes on.
template <Access A, typename Pc>
[[gnu::always_inline]] inline void Branch(Machine& machine, Pc& pc, bool taken) {
    int offset = SignedByte(FetchByte<A>(machine, pc));
    if (taken) {
#if defined(__wasm__)
        asm("" : "+r"(offset));
#endif
        pc = pc + static_cast<Pc>(offset);
    }
}

template <Access A, typename Pc> [[gnu::always_inline]] inline void Bpl(Machine& machine, Pc& pc) {
    Branch<A>(machine, pc, (machine.cpu.p & FlagN) == 0);
}
template <Access A, typename Pc> [[gnu::always_inline]] inline void Bmi(Machine& machine, Pc& pc) {
    Branch<A>(machine, pc, (machine.cpu.p & FlagN) != 0);
}
template <Access A, typename Pc> [[gnu::always_inline]] inline void Bvc(Machine& machine, Pc& pc) {
    Branch<A>(machine, pc, (machine.cpu.p & FlagV) == 0);
}
template <Access A, typename Pc> [[gnu::always_inline]] inline void Bvs(Machine& machine, Pc& pc) {
    Branch<A>(machine, pc, (machine.cpu.p & FlagV) != 0);
}
template <Access A, typename Pc> [[gnu::always_inline]] inline void Bcc(Machine& machine, Pc& pc) {
    Branch<A>(machine, pc, (machine.cpu.p & FlagC) == 0);
}
template <Access A, typename Pc> [[gnu::always_inline]] inline void Bcs(Machine& machine, Pc& pc) {
    Branch<A>(machine, pc, (machine.cpu.p & FlagC) != 0);
}
template <Access A, typename Pc> [[gnu::always_inline]] inline void Bne(Machine& machine, Pc& pc) {
    Branch<A>(machine, pc, (machine.cpu.p & FlagZ) == 0);
}
template <Access A, typename Pc> [[gnu::always_inline]] inline void Beq(Machine& machine, Pc& pc) {
    Branch<A>(machine, pc, (machine.cpu.p & FlagZ) != 0);
}

// The eight conditional branches are the opcodes $10, $30, ... $F0: bits 7-6 pick the flag (N, V,
// C, Z) and bit 5 says whether the branch is taken with the flag set or clear.
constexpr bool IsConditionalBranch(int opcode) {
    return (opcode & 0x1F) == 0x10;
}
inline bool ConditionalBranchTaken(int p, int opcode) {
    int flagBit = 0x1067 >> (opcode >> 6 << 2) & 0xF; // 7, 6, 0, 1: the bits of N, V, C and Z
    return (p >> flagBit & 1) == (opcode >> 5 & 1);
}

// ---- Jumps, subroutines and interrupts. A transfer of control stores the target address itself;
// the loop's pc + 1 makes it the position of the next opcode.

constexpr int JumpAbsolute = 1;
constexpr int JumpIndirect = 2;

// The indirect form reads its pointer's high byte from q + 1 as a plain address: a pointer at
// $10FF takes it from $1100.
template <Access A, typename Pc> [[gnu::always_inline]] inline void Jmp(Machine& machine, Pc& pc, int mode) {
    int32_t target = AbsoluteAddress<A>(machine, pc);
    if (mode == JumpIndirect) {
        int lo = ReadByte<A>(machine, target);
        int hi = ReadByte<A>(machine, target + 1);
        target = hi * 256 + lo;
    }
    pc = static_cast<Pc>(target);
}

// Pushes the address of its own last byte, high byte first.
template <Access A, typename Pc> [[gnu::always_inline]] inline void Jsr(Machine& machine, Pc& pc) {
    int32_t target = AbsoluteAddress<A>(machine, pc);
    pc = pc - 1;
    PushByte<A>(machine, HighPart(pc));
    PushByte<A>(machine, LowPart(pc));
    pc = static_cast<Pc>(target);
}

template <Access A, typename Pc> [[gnu::always_inline]] inline void Rts(Machine& machine, Pc& pc) {
    int lo = PullByte<A>(machine);
    int hi = PullByte<A>(machine);
    pc = static_cast<Pc>(hi * 256 + lo + 1);
}

// Does nothing at all while I is set. Otherwise pushes the address two past the opcode and p with
// B set (p itself keeps its B bit), sets I and continues at the vector read when the cartridge was
// loaded.
template <Access A, typename Pc> [[gnu::always_inline]] inline void Brk(Machine& machine, Pc& pc) {
    CpuRegisters& cpu = machine.cpu;
    if (cpu.p & FlagI) return;
    Pc returnAddress = pc + 1;
    PushByte<A>(machine, HighPart(returnAddress));
    PushByte<A>(machine, LowPart(returnAddress));
    PushByte<A>(machine, cpu.p | FlagB);
    cpu.p = Byte16(cpu.p | FlagI);
    pc = static_cast<Pc>(machine.cartridge.BrkVector);
}

// Pulls p with B cleared, then the address to continue at, exactly (no + 1).
template <Access A, typename Pc> [[gnu::always_inline]] inline void Rti(Machine& machine, Pc& pc) {
    CpuRegisters& cpu = machine.cpu;
    cpu.p = Byte16(PullByte<A>(machine) & ~FlagB);
    int lo = PullByte<A>(machine);
    int hi = PullByte<A>(machine);
    pc = static_cast<Pc>(hi * 256 + lo);
}

// ---- The stack. PHP pushes p exactly as held and PLP loads all eight bits.

template <Access A> [[gnu::always_inline]] inline void Pha(Machine& machine) {
    PushByte<A>(machine, machine.cpu.a);
}
template <Access A> [[gnu::always_inline]] inline void Php(Machine& machine) {
    PushByte<A>(machine, machine.cpu.p);
}

template <Access A> [[gnu::always_inline]] inline void Pla(Machine& machine) {
    machine.cpu.a = Byte16(PullByte<A>(machine));
    SetFlagsNZ(machine.cpu, machine.cpu.a);
}

template <Access A> [[gnu::always_inline]] inline void Plp(Machine& machine) {
    machine.cpu.p = Byte16(PullByte<A>(machine));
}
