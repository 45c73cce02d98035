// The effective address of each addressing form with a memory operand. Each consumes its operand
// bytes with FetchByte, low byte first; pointer bytes are read with ReadByte, register side effects
// included. The indexed sums fold within page zero or at 64 KiB, but the second byte of a pointer
// is taken from the plain next address: a pointer at $FF takes its high byte from $0100.
#pragma once

#include "core/opcode_table.h"
#include "cpu/fetch.h"

inline int32_t ZeroPageAddress(Machine& machine) {
    return FetchByte(machine);
}

inline int32_t ZeroPageIndexed(Machine& machine, int index) {
    return (FetchByte(machine) + index) & 0xFF;
}

inline int32_t AbsoluteAddress(Machine& machine) {
    int lo = FetchByte(machine);
    int hi = FetchByte(machine);
    return hi * 256 + lo;
}

inline int32_t AbsoluteIndexed(Machine& machine, int index) {
    return (AbsoluteAddress(machine) + index) & 0xFFFF;
}

// The two bytes at pointer and pointer + 1, low byte first, as an address.
inline int32_t ReadPointer(Machine& machine, int32_t pointer) {
    int lo = ReadByte(machine, pointer);
    int hi = ReadByte(machine, pointer + 1);
    return hi * 256 + lo;
}

// (indirect,X): the pointer is the operand plus x, folded into page zero.
inline int32_t IndexedIndirectAddress(Machine& machine) {
    return ReadPointer(machine, (FetchByte(machine) + machine.cpu.x) & 0xFF);
}

// (indirect),Y: the pointer is the operand; the sum of its address and y folds at 64 KiB.
inline int32_t IndirectIndexedAddress(Machine& machine) {
    return (ReadPointer(machine, FetchByte(machine)) + machine.cpu.y) & 0xFFFF;
}

template <Form F> inline int32_t EffectiveAddress(Machine& machine) {
    if constexpr (F == Form::ZeroPage)
        return ZeroPageAddress(machine);
    else if constexpr (F == Form::ZeroPageX)
        return ZeroPageIndexed(machine, machine.cpu.x);
    else if constexpr (F == Form::ZeroPageY)
        return ZeroPageIndexed(machine, machine.cpu.y);
    else if constexpr (F == Form::Absolute)
        return AbsoluteAddress(machine);
    else if constexpr (F == Form::AbsoluteX)
        return AbsoluteIndexed(machine, machine.cpu.x);
    else if constexpr (F == Form::AbsoluteY)
        return AbsoluteIndexed(machine, machine.cpu.y);
    else if constexpr (F == Form::IndirectX)
        return IndexedIndirectAddress(machine);
    else {
        static_assert(F == Form::IndirectY, "no memory operand in this form");
        return IndirectIndexedAddress(machine);
    }
}
