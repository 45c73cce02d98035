// The operand of an instruction as the instruction will find it, decoded without running it: the
// address it works on, the pointer it goes through, and whether it reads or writes there. The
// opcode table gives the form; which operations read or write their operand is said here once.
// Bytes are those of MEMORY.VRL, read without register side effects, so decoding changes nothing.
#pragma once

#include <cstdint>

#include "cpu/opcode_table.h"

struct Machine;

// What an operation does with its memory operand.
constexpr bool OperationReads(Mnemonic mnemonic) {
    using enum Mnemonic;
    switch (mnemonic) {
    case STA:
    case STX:
    case STY:
    case JMP:
    case JSR:
    case Unimplemented: return false;
    default: return true;
    }
}

constexpr bool OperationWrites(Mnemonic mnemonic) {
    using enum Mnemonic;
    switch (mnemonic) {
    case STA:
    case STX:
    case STY:
    case ASL:
    case LSR:
    case ROL:
    case ROR:
    case INC:
    case DEC: return true;
    default: return false;
    }
}

struct DecodedOperand {
    OpcodeCell cell;
    int length = 1;       // the instruction's bytes, opcode included
    int value = 0;        // the operand as written: its byte or its word (0 for none)
    int32_t pointer = -1; // the indirect forms: where the pointer lies
    int32_t base = -1;    // (indirect),Y: the pointer's address before y is added
    // The address the instruction works on: the data address of a memory form, the pointer's target
    // of JMP (indirect), the target of JMP, JSR and a branch (a branch's target is not folded into
    // 64 KiB, as pc is not). -1 for none (implied, accumulator, immediate).
    int64_t address = -1;
    bool reads = false;  // the instruction reads the byte at address
    bool writes = false; // it writes the byte at address
};

// The instruction whose opcode is at address, with the registers as they are now. An address
// below 0 reads 0 bytes, as the trace shows them; the pointer's second byte is taken
// from the plain next address, and the indexed sums fold within page zero or at 64 KiB, as the
// instruction takes them.
DecodedOperand DecodeOperand(Machine& machine, int64_t address);
