// The dispatch of one opcode through the opcode table: the form of its cell decides how the
// operand is found, the mnemonic which operation runs, and the cell's count is added afterwards.
// Each of the 256 opcodes gets its own handler, built at compile time from its cell, so that an
// instruction costs one indirect call and no decoding at run time.
#pragma once

#include <array>
#include <utility>

#include "core/opcode_table.h"
#include "cpu/addressing.h"
#include "cpu/operations.h"

// The operations with a memory operand (or the immediate byte, which is read like one).
template <Mnemonic M> inline void OperateOnAddress(Machine& machine, int32_t address) {
    using enum Mnemonic;
    switch (M) {
    case ADC: return Adc(machine, address);
    case AND: return And(machine, address);
    case ASL: return Asl(machine, address);
    case BIT: return Bit(machine, address);
    case CMP: return Cmp(machine, address);
    case CPX: return Cpx(machine, address);
    case CPY: return Cpy(machine, address);
    case DEC: return Dec(machine, address);
    case EOR: return Eor(machine, address);
    case INC: return Inc(machine, address);
    case LDA: return Lda(machine, address);
    case LDX: return Ldx(machine, address);
    case LDY: return Ldy(machine, address);
    case LSR: return Lsr(machine, address);
    case ORA: return Ora(machine, address);
    case ROL: return Rol(machine, address);
    case ROR: return Ror(machine, address);
    case SBC: return Sbc(machine, address);
    case STA: return Sta(machine, address);
    case STX: return Stx(machine, address);
    case STY: return Sty(machine, address);
    default: return;
    }
}

template <Mnemonic M> inline void OperateOnAccumulator(Machine& machine) {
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
template <Mnemonic M> inline void Operate(Machine& machine) {
    using enum Mnemonic;
    switch (M) {
    case BCC: return Bcc(machine);
    case BCS: return Bcs(machine);
    case BEQ: return Beq(machine);
    case BMI: return Bmi(machine);
    case BNE: return Bne(machine);
    case BPL: return Bpl(machine);
    case BVC: return Bvc(machine);
    case BVS: return Bvs(machine);
    case BRK: return Brk(machine);
    case RTI: return Rti(machine);
    case RTS: return Rts(machine);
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
    case PHA: return Pha(machine);
    case PHP: return Php(machine);
    case PLA: return Pla(machine);
    case PLP: return Plp(machine);
    case TAX: return Tax(machine);
    case TAY: return Tay(machine);
    case TSX: return Tsx(machine);
    case TXA: return Txa(machine);
    case TXS: return Txs(machine);
    case TYA: return Tya(machine);
    default: return;
    }
}

// One instruction, with pc already past its opcode. The immediate form hands the operation the
// address of the byte behind the opcode and only then moves pc past it; JMP and JSR fetch their
// own operands. An unimplemented opcode consumes nothing and adds nothing.
template <int Opcode> void ExecuteOpcode(Machine& machine) {
    constexpr OpcodeCell cell = OpcodeTable[Opcode];
    constexpr Mnemonic mnemonic = cell.mnemonic;
    CpuRegisters& cpu = machine.cpu;
    if constexpr (mnemonic == Mnemonic::Unimplemented) {
        Unimplemented(machine);
        return;
    } else if constexpr (cell.form == Form::Immediate) {
        OperateOnAddress<mnemonic>(machine, WholeAddress(cpu.pc));
        cpu.pc = cpu.pc + 1;
    } else if constexpr (cell.form == Form::Accumulator) {
        OperateOnAccumulator<mnemonic>(machine);
    } else if constexpr (mnemonic == Mnemonic::JMP) {
        Jmp(machine, cell.form == Form::Indirect ? JumpIndirect : JumpAbsolute);
    } else if constexpr (mnemonic == Mnemonic::JSR) {
        Jsr(machine);
    } else if constexpr (cell.form == Form::Implied || cell.form == Form::Relative) {
        Operate<mnemonic>(machine);
    } else {
        OperateOnAddress<mnemonic>(machine, EffectiveAddress<cell.form>(machine));
    }
    if constexpr (cell.cycles != 0) cpu.cycles = cpu.cycles + static_cast<float>(cell.cycles);
}

using OpcodeHandler = void (*)(Machine&);

template <size_t... Opcodes>
constexpr std::array<OpcodeHandler, sizeof...(Opcodes)> MakeOpcodeHandlers(std::index_sequence<Opcodes...>) {
    return {&ExecuteOpcode<static_cast<int>(Opcodes)>...};
}

inline constexpr std::array<OpcodeHandler, 256> OpcodeHandlers =
    MakeOpcodeHandlers(std::make_index_sequence<256>{});

// Runs the instruction of the opcode; pc is one past the opcode.
inline void ExecuteInstruction(Machine& machine, int opcode) {
    OpcodeHandlers[opcode & 0xFF](machine);
}
