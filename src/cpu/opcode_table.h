// The opcode table: for each of the 256 opcode values, the instruction, its addressing form and the
// cycles it adds. This is the only place these facts are written down; the dispatch and the
// disassembler of the trace both read them from here.
#pragma once

#include <array>
#include <cstdint>

// clang-format off
enum class Mnemonic : uint8_t {
    // An opcode value outside the table: a one-byte stop that switches step mode on.
    Unimplemented,
    ADC, AND, ASL, BCC, BCS, BEQ, BIT, BMI, BNE, BPL, BRK, BVC, BVS, CLC, CLD, CLI, CLV, CMP, CPX, CPY,
    DEC, DEX, DEY, EOR, INC, INX, INY, JMP, JSR, LDA, LDX, LDY, LSR, NOP, ORA, PHA, PHP, PLA, PLP, ROL,
    ROR, RTI, RTS, SBC, SEC, SED, SEI, STA, STX, STY, TAX, TAY, TSX, TXA, TXS, TYA,
};
// clang-format on

enum class Form : uint8_t {
    Implied,
    Accumulator,
    Immediate,
    ZeroPage,
    ZeroPageX,
    ZeroPageY,
    Absolute,
    AbsoluteX,
    AbsoluteY,
    IndirectX, // (indirect,X)
    IndirectY, // (indirect),Y
    Indirect,  // JMP only
    Relative,
};

struct OpcodeCell {
    Mnemonic mnemonic = Mnemonic::Unimplemented;
    Form form = Form::Implied;
    uint8_t cycles = 0;
};

// The 147 decoded opcodes, by instruction, each instruction's forms in the order immediate, zero
// page, zero page,X, zero page,Y, absolute, absolute,X, absolute,Y, (indirect,X), (indirect),Y,
// then the others. Every value not listed is unimplemented: the 105 values that are no instruction,
// and $41, $51, $E1 and $F1, the (indirect,X) and (indirect),Y forms of EOR and SBC. There is no
// extra cycle for a page crossing or a taken branch; the stores to zero page and absolute cost one
// less than the chip takes, and BRK and RTI cost nothing.
constexpr std::array<OpcodeCell, 256> MakeOpcodeTable() {
    using enum Mnemonic;
    using enum Form;
    struct Listing {
        uint8_t opcode;
        OpcodeCell cell;
    };
    // clang-format off
    constexpr Listing decoded[] = {
        {0x69, {ADC, Immediate, 2}}, {0x65, {ADC, ZeroPage, 3}}, {0x75, {ADC, ZeroPageX, 4}},
        {0x6D, {ADC, Absolute, 4}}, {0x7D, {ADC, AbsoluteX, 4}}, {0x79, {ADC, AbsoluteY, 4}},
        {0x61, {ADC, IndirectX, 6}}, {0x71, {ADC, IndirectY, 5}},
        {0x29, {AND, Immediate, 2}}, {0x25, {AND, ZeroPage, 3}}, {0x35, {AND, ZeroPageX, 4}},
        {0x2D, {AND, Absolute, 4}}, {0x3D, {AND, AbsoluteX, 4}}, {0x39, {AND, AbsoluteY, 4}},
        {0x21, {AND, IndirectX, 6}}, {0x31, {AND, IndirectY, 5}},
        {0x06, {ASL, ZeroPage, 5}}, {0x16, {ASL, ZeroPageX, 6}}, {0x0E, {ASL, Absolute, 6}},
        {0x1E, {ASL, AbsoluteX, 7}}, {0x0A, {ASL, Accumulator, 2}},
        {0x90, {BCC, Relative, 2}},
        {0xB0, {BCS, Relative, 2}},
        {0xF0, {BEQ, Relative, 2}},
        {0x24, {BIT, ZeroPage, 3}}, {0x2C, {BIT, Absolute, 4}},
        {0x30, {BMI, Relative, 2}},
        {0xD0, {BNE, Relative, 2}},
        {0x10, {BPL, Relative, 2}},
        {0x00, {BRK, Implied, 0}},
        {0x50, {BVC, Relative, 2}},
        {0x70, {BVS, Relative, 2}},
        {0x18, {CLC, Implied, 2}},
        {0xD8, {CLD, Implied, 2}},
        {0x58, {CLI, Implied, 2}},
        {0xB8, {CLV, Implied, 2}},
        {0xC9, {CMP, Immediate, 2}}, {0xC5, {CMP, ZeroPage, 3}}, {0xD5, {CMP, ZeroPageX, 4}},
        {0xCD, {CMP, Absolute, 4}}, {0xDD, {CMP, AbsoluteX, 4}}, {0xD9, {CMP, AbsoluteY, 4}},
        {0xC1, {CMP, IndirectX, 6}}, {0xD1, {CMP, IndirectY, 5}},
        {0xE0, {CPX, Immediate, 2}}, {0xE4, {CPX, ZeroPage, 3}}, {0xEC, {CPX, Absolute, 4}},
        {0xC0, {CPY, Immediate, 2}}, {0xC4, {CPY, ZeroPage, 3}}, {0xCC, {CPY, Absolute, 4}},
        {0xC6, {DEC, ZeroPage, 5}}, {0xD6, {DEC, ZeroPageX, 6}}, {0xCE, {DEC, Absolute, 6}},
        {0xDE, {DEC, AbsoluteX, 7}},
        {0xCA, {DEX, Implied, 2}},
        {0x88, {DEY, Implied, 2}},
        {0x49, {EOR, Immediate, 2}}, {0x45, {EOR, ZeroPage, 3}}, {0x55, {EOR, ZeroPageX, 4}},
        {0x4D, {EOR, Absolute, 4}}, {0x5D, {EOR, AbsoluteX, 4}}, {0x59, {EOR, AbsoluteY, 4}},
        {0xE6, {INC, ZeroPage, 5}}, {0xF6, {INC, ZeroPageX, 6}}, {0xEE, {INC, Absolute, 6}},
        {0xFE, {INC, AbsoluteX, 7}},
        {0xE8, {INX, Implied, 2}},
        {0xC8, {INY, Implied, 2}},
        {0x4C, {JMP, Absolute, 3}}, {0x6C, {JMP, Indirect, 5}},
        {0x20, {JSR, Absolute, 6}},
        {0xA9, {LDA, Immediate, 2}}, {0xA5, {LDA, ZeroPage, 3}}, {0xB5, {LDA, ZeroPageX, 4}},
        {0xAD, {LDA, Absolute, 4}}, {0xBD, {LDA, AbsoluteX, 4}}, {0xB9, {LDA, AbsoluteY, 4}},
        {0xA1, {LDA, IndirectX, 6}}, {0xB1, {LDA, IndirectY, 5}},
        {0xA2, {LDX, Immediate, 2}}, {0xA6, {LDX, ZeroPage, 3}}, {0xB6, {LDX, ZeroPageY, 4}},
        {0xAE, {LDX, Absolute, 4}}, {0xBE, {LDX, AbsoluteY, 4}},
        {0xA0, {LDY, Immediate, 2}}, {0xA4, {LDY, ZeroPage, 3}}, {0xB4, {LDY, ZeroPageX, 4}},
        {0xAC, {LDY, Absolute, 4}}, {0xBC, {LDY, AbsoluteX, 4}},
        {0x46, {LSR, ZeroPage, 5}}, {0x56, {LSR, ZeroPageX, 6}}, {0x4E, {LSR, Absolute, 6}},
        {0x5E, {LSR, AbsoluteX, 7}}, {0x4A, {LSR, Accumulator, 2}},
        {0xEA, {NOP, Implied, 2}},
        {0x09, {ORA, Immediate, 2}}, {0x05, {ORA, ZeroPage, 3}}, {0x15, {ORA, ZeroPageX, 4}},
        {0x0D, {ORA, Absolute, 4}}, {0x1D, {ORA, AbsoluteX, 4}}, {0x19, {ORA, AbsoluteY, 4}},
        {0x01, {ORA, IndirectX, 6}}, {0x11, {ORA, IndirectY, 5}},
        {0x48, {PHA, Implied, 3}},
        {0x08, {PHP, Implied, 3}},
        {0x68, {PLA, Implied, 4}},
        {0x28, {PLP, Implied, 4}},
        {0x26, {ROL, ZeroPage, 5}}, {0x36, {ROL, ZeroPageX, 6}}, {0x2E, {ROL, Absolute, 6}},
        {0x3E, {ROL, AbsoluteX, 7}}, {0x2A, {ROL, Accumulator, 2}},
        {0x66, {ROR, ZeroPage, 5}}, {0x76, {ROR, ZeroPageX, 6}}, {0x6E, {ROR, Absolute, 6}},
        {0x7E, {ROR, AbsoluteX, 7}}, {0x6A, {ROR, Accumulator, 2}},
        {0x40, {RTI, Implied, 0}},
        {0x60, {RTS, Implied, 6}},
        {0xE9, {SBC, Immediate, 2}}, {0xE5, {SBC, ZeroPage, 3}}, {0xF5, {SBC, ZeroPageX, 4}},
        {0xED, {SBC, Absolute, 4}}, {0xFD, {SBC, AbsoluteX, 4}}, {0xF9, {SBC, AbsoluteY, 4}},
        {0x38, {SEC, Implied, 2}},
        {0xF8, {SED, Implied, 2}},
        {0x78, {SEI, Implied, 2}},
        {0x85, {STA, ZeroPage, 2}}, {0x95, {STA, ZeroPageX, 3}}, {0x8D, {STA, Absolute, 3}},
        {0x9D, {STA, AbsoluteX, 4}}, {0x99, {STA, AbsoluteY, 5}}, {0x81, {STA, IndirectX, 6}},
        {0x91, {STA, IndirectY, 6}},
        {0x86, {STX, ZeroPage, 3}}, {0x96, {STX, ZeroPageY, 4}}, {0x8E, {STX, Absolute, 4}},
        {0x84, {STY, ZeroPage, 3}}, {0x94, {STY, ZeroPageX, 4}}, {0x8C, {STY, Absolute, 4}},
        {0xAA, {TAX, Implied, 2}},
        {0xA8, {TAY, Implied, 2}},
        {0xBA, {TSX, Implied, 2}},
        {0x8A, {TXA, Implied, 2}},
        {0x9A, {TXS, Implied, 2}},
        {0x98, {TYA, Implied, 2}},
    };
    // clang-format on
    std::array<OpcodeCell, 256> table{};
    for (const Listing& listing : decoded)
        table[listing.opcode] = listing.cell;
    return table;
}

inline constexpr std::array<OpcodeCell, 256> OpcodeTable = MakeOpcodeTable();

// The mnemonic as the disassembler writes it ("LDA"); "???" for an unimplemented opcode.
const char* MnemonicText(Mnemonic mnemonic);
// The operand bytes that follow the opcode in the instruction stream (0, 1 or 2).
int OperandByteCount(Form form);
