// The dispatch of one opcode through the opcode table: the form of its cell decides how the
// operand is found, the mnemonic which operation runs, and the cell's count is added afterwards.
// Each of the 256 opcodes gets its own handler, built at compile time from its cell, so that no
// decoding is left for run time.
#pragma once

#include "cpu/addressing.h"
#include "cpu/opcode_table.h"
#include "cpu/operand.h"
#include "cpu/operations.h"

// The operations with a memory operand (or the immediate byte, which is read like one).
template <Mnemonic M, Access A>
[[gnu::always_inline]] inline void OperateOnAddress(Machine& machine, int32_t address) {
    using enum Mnemonic;
    switch (M) {
    case ADC: return Adc<A>(machine, address);
    case AND: return And<A>(machine, address);
    case ASL: return Asl<A>(machine, address);
    case BIT: return Bit<A>(machine, address);
    case CMP: return Cmp<A>(machine, address);
    case CPX: return Cpx<A>(machine, address);
    case CPY: return Cpy<A>(machine, address);
    case DEC: return Dec<A>(machine, address);
    case EOR: return Eor<A>(machine, address);
    case INC: return Inc<A>(machine, address);
    case LDA: return Lda<A>(machine, address);
    case LDX: return Ldx<A>(machine, address);
    case LDY: return Ldy<A>(machine, address);
    case LSR: return Lsr<A>(machine, address);
    case ORA: return Ora<A>(machine, address);
    case ROL: return Rol<A>(machine, address);
    case ROR: return Ror<A>(machine, address);
    case SBC: return Sbc<A>(machine, address);
    case STA: return Sta<A>(machine, address);
    case STX: return Stx<A>(machine, address);
    case STY: return Sty<A>(machine, address);
    default: return;
    }
}

template <Mnemonic M> [[gnu::always_inline]] inline void OperateOnAccumulator(Machine& machine) {
    using enum Mnemonic;
    switch (M) {
    case ASL: return AslA(machine);
    case LSR: return LsrA(machine);
    case ROL: return RolA(machine);
    case ROR: return RorA(machine);
    default: return;
    }
}

// The implied and relative operations, which fetch whatever they need themselves.
template <Mnemonic M, Access A, typename Pc>
[[gnu::always_inline]] inline void Operate(Machine& machine, Pc& pc) {
    using enum Mnemonic;
    switch (M) {
    case BCC: return Bcc<A>(machine, pc);
    case BCS: return Bcs<A>(machine, pc);
    case BEQ: return Beq<A>(machine, pc);
    case BMI: return Bmi<A>(machine, pc);
    case BNE: return Bne<A>(machine, pc);
    case BPL: return Bpl<A>(machine, pc);
    case BVC: return Bvc<A>(machine, pc);
    case BVS: return Bvs<A>(machine, pc);
    case BRK: return Brk<A>(machine, pc);
    case RTI: return Rti<A>(machine, pc);
    case RTS: return Rts<A>(machine, pc);
    case CLC: return Clc(machine);
    case CLD: return Cld(machine);
    case CLI: return Cli(machine);
    case CLV: return Clv(machine);
    case SEC: return Sec(machine);
    case SED: return Sed(machine);
    case SEI: return Sei(machine);
    case DEX: return Dex(machine);
    case DEY: return Dey(machine);
    case INX: return Inx(machine);
    case INY: return Iny(machine);
    case NOP: return Nop(machine);
    case PHA: return Pha<A>(machine);
    case PHP: return Php<A>(machine);
    case PLA: return Pla<A>(machine);
    case PLP: return Plp<A>(machine);
    case TAX: return Tax(machine);
    case TAY: return Tay(machine);
    case TSX: return Tsx(machine);
    case TXA: return Txa(machine);
    case TXS: return Txs(machine);
    case TYA: return Tya(machine);
    default: return;
    }
}

// Whether the two bytes of a pointer at address are plain bytes of the CPU space: no register, and
// the second byte not past $FFFF.
inline bool PlainPointer(int32_t address) {
    return address < 0xFFFF && !IsReadRegister(address) && !IsReadRegister(address + 1);
}

// One instruction, with pc already past its opcode. The immediate form hands the operation the
// address of the byte behind the opcode and only then moves pc past it; JMP and JSR fetch their
// own operands. An unimplemented opcode consumes nothing and adds nothing.
//
// cycles is the turn's count, held in a local like pc. A register write may add cycles of its own
// (the sprite DMA) to CpuRegisters::cycles: that field gets the count before such a write, and the
// count is taken back from it afterwards, before the cell's count is added.
//
// With the mapped access (see Access) the caller has made sure that the instruction's own bytes,
// the stack and the whole CPU space are mapped; the instruction then looks at the address it
// works on before it changes anything, and where that needs the checked access (a register other
// than those the mapped access takes in line, a jump through a pointer that is not plain) it does nothing
// at all and gives false, pc as it was: the turn is to be taken the checked way. It gives true
// when the instruction has run.
template <int Opcode, Access A, typename Pc>
[[gnu::always_inline]] inline bool ExecuteOpcode(Machine& machine, Pc& pc, float& cycles) {
    constexpr OpcodeCell cell = OpcodeTable[Opcode];
    constexpr Mnemonic mnemonic = cell.mnemonic;
    constexpr bool mapped = A == Access::Mapped;
    if constexpr (mnemonic == Mnemonic::Unimplemented) {
        Unimplemented(machine);
        return true;
    } else if constexpr (cell.form == Form::Immediate) {
        // The byte behind the opcode is read like any operand: at a register it is the register's.
        if constexpr (mapped)
            if (NeedsCheckedAccess(false, WholeAddress(pc))) [[unlikely]]
                return false;
        OperateOnAddress<mnemonic, A>(machine, WholeAddress(pc));
        pc = pc + 1;
    } else if constexpr (cell.form == Form::Accumulator) {
        OperateOnAccumulator<mnemonic>(machine);
    } else if constexpr (mnemonic == Mnemonic::JMP) {
        if constexpr (mapped && cell.form == Form::Indirect) {
            Pc operand = pc;
            if (!PlainPointer(AbsoluteAddress<A>(machine, operand))) return false;
        }
        Jmp<A>(machine, pc, cell.form == Form::Indirect ? JumpIndirect : JumpAbsolute);
    } else if constexpr (mnemonic == Mnemonic::JSR) {
        Jsr<A>(machine, pc);
    } else if constexpr (cell.form == Form::Implied || cell.form == Form::Relative) {
        Operate<mnemonic, A>(machine, pc);
    } else {
        [[maybe_unused]] const Pc start = pc;
        int32_t address = EffectiveAddress<cell.form, A>(machine, pc);
        if constexpr (mapped) {
            if (NeedsCheckedAccess(OperationWrites(mnemonic), address)) [[unlikely]] {
                pc = start;
                return false;
            }
        }
        constexpr bool mayReachRegister = OperationWrites(mnemonic) && !mapped;
        bool toRegister = mayReachRegister && IsWriteRegister(address);
        if (toRegister) [[unlikely]]
            machine.cpu.cycles = cycles;
        OperateOnAddress<mnemonic, A>(machine, address);
        if (toRegister) [[unlikely]]
            cycles = machine.cpu.cycles;
    }
    if constexpr (cell.cycles != 0) cycles = cycles + static_cast<float>(cell.cycles);
    return true;
}

// Any of the eight conditional branches, its opcode known only at run time: what ExecuteOpcode does
// for each of them, the flag and its sense taken from the opcode's bits.
template <Access A, typename Pc>
[[gnu::always_inline]] inline void ExecuteConditionalBranch(Machine& machine, int opcode, Pc& pc,
                                                            float& cycles) {
    constexpr OpcodeCell cell = OpcodeTable[0x10];
    static_assert([] {
        for (int opcode = 0x10; opcode < 0x100; opcode += 0x20)
            if (OpcodeTable[opcode].form != Form::Relative || OpcodeTable[opcode].cycles != cell.cycles)
                return false;
        return true;
    }());
    Branch<A>(machine, pc, ConditionalBranchTaken(machine.cpu.p, opcode));
    cycles = cycles + static_cast<float>(cell.cycles);
}

// Every opcode 0..255, in order, handed to each(opcode): for the code that needs one piece per
// opcode, the instruction loop's handlers and their table.
// clang-format off
#define VIRLOP_OPCODE_ROW(high, each)                                                                  \
    each(high##0) each(high##1) each(high##2) each(high##3) each(high##4) each(high##5) each(high##6)  \
    each(high##7) each(high##8) each(high##9) each(high##A) each(high##B) each(high##C) each(high##D)  \
    each(high##E) each(high##F)
#define VIRLOP_FOR_EACH_OPCODE(each)                                                                   \
    VIRLOP_OPCODE_ROW(0x0, each) VIRLOP_OPCODE_ROW(0x1, each) VIRLOP_OPCODE_ROW(0x2, each)             \
    VIRLOP_OPCODE_ROW(0x3, each) VIRLOP_OPCODE_ROW(0x4, each) VIRLOP_OPCODE_ROW(0x5, each)             \
    VIRLOP_OPCODE_ROW(0x6, each) VIRLOP_OPCODE_ROW(0x7, each) VIRLOP_OPCODE_ROW(0x8, each)             \
    VIRLOP_OPCODE_ROW(0x9, each) VIRLOP_OPCODE_ROW(0xA, each) VIRLOP_OPCODE_ROW(0xB, each)             \
    VIRLOP_OPCODE_ROW(0xC, each) VIRLOP_OPCODE_ROW(0xD, each) VIRLOP_OPCODE_ROW(0xE, each)             \
    VIRLOP_OPCODE_ROW(0xF, each)
// clang-format on
