/*
 * Gives the printable name of a mnemonic and the number of operand bytes of an addressing form.
 */
#include "cpu/opcode_table.h"

#include <iterator>

const char* MnemonicText(Mnemonic mnemonic) {
    static constexpr const char* texts[] = {
        "???", "ADC", "AND", "ASL", "BCC", "BCS", "BEQ", "BIT", "BMI", "BNE", "BPL", "BRK",
        "BVC", "BVS", "CLC", "CLD", "CLI", "CLV", "CMP", "CPX", "CPY", "DEC", "DEX", "DEY",
        "EOR", "INC", "INX", "INY", "JMP", "JSR", "LDA", "LDX", "LDY", "LSR", "NOP", "ORA",
        "PHA", "PHP", "PLA", "PLP", "ROL", "ROR", "RTI", "RTS", "SBC", "SEC", "SED", "SEI",
        "STA", "STX", "STY", "TAX", "TAY", "TSX", "TXA", "TXS", "TYA",
    };
    // This checks only the count; the names must also stand in enum order, because the
    // enumerator's value is the index.
    static_assert(std::size(texts) == static_cast<std::size_t>(Mnemonic::TYA) + 1);
    return texts[static_cast<int>(mnemonic)];
}

int OperandByteCount(Form form) {
    switch (form) {
    case Form::Implied:
    case Form::Accumulator: return 0;
    case Form::Absolute:
    case Form::AbsoluteX:
    case Form::AbsoluteY:
    case Form::Indirect: return 2;
    // Immediate, relative, the zero page forms and both indexed indirect forms.
    default: return 1;
    }
}
