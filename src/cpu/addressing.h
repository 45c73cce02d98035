// The effective address of each addressing form with a memory operand. Each consumes its operand
// bytes with FetchByte from the turn's pc, low byte first; pointer bytes are read with ReadByte, register
// side effects included. The indexed sums fold within page zero or at 64 KiB, but the second byte of a
// pointer is taken from the plain next address: a pointer at $FF takes its high byte from $0100.
#pragma once

#include "cpu/fetch.h"
#include "cpu/opcode_table.h"

template <Access A, typename Pc>
[[gnu::always_inline]] inline int32_t ZeroPageAddress(Machine& machine, Pc& pc) {
    return FetchByte<A>(machine, pc);
}

template <Access A, typename Pc>
[[gnu::always_inline]] inline int32_t ZeroPageIndexed(Machine& machine, Pc& pc, int index) {
    return (FetchByte<A>(machine, pc) + index) & 0xFF;
}

template <Access A, typename Pc>
[[gnu::always_inline]] inline int32_t AbsoluteAddress(Machine& machine, Pc& pc) {
    int lo = FetchByte<A>(machine, pc);
    int hi = FetchByte<A>(machine, pc);
    return hi * 256 + lo;
}

template <Access A, typename Pc>
[[gnu::always_inline]] inline int32_t AbsoluteIndexed(Machine& machine, Pc& pc, int index) {
    return (AbsoluteAddress<A>(machine, pc) + index) & 0xFFFF;
}

// The two bytes at pointer and pointer + 1, low byte first, as an address.
template <Access A> [[gnu::always_inline]] inline int32_t ReadPointer(Machine& machine, int32_t pointer) {
    int lo = ReadByte<A>(machine, pointer);
    int hi = ReadByte<A>(machine, pointer + 1);
    return hi * 256 + lo;
}

// (indirect,X): the pointer is the operand plus x, folded into page zero.
template <Access A, typename Pc>
[[gnu::always_inline]] inline int32_t IndexedIndirectAddress(Machine& machine, Pc& pc) {
    return ReadPointer<A>(machine, (FetchByte<A>(machine, pc) + machine.cpu.x) & 0xFF);
}

// (indirect),Y: the pointer is the operand; the sum of its address and y folds at 64 KiB.
template <Access A, typename Pc>
[[gnu::always_inline]] inline int32_t IndirectIndexedAddress(Machine& machine, Pc& pc) {
    return (ReadPointer<A>(machine, FetchByte<A>(machine, pc)) + machine.cpu.y) & 0xFFFF;
}

template <Form F, Access A, typename Pc>
[[gnu::always_inline]] inline int32_t EffectiveAddress(Machine& machine, Pc& pc) {
    if constexpr (F == Form::ZeroPage)
        return ZeroPageAddress<A>(machine, pc);
    else if constexpr (F == Form::ZeroPageX)
        return ZeroPageIndexed<A>(machine, pc, machine.cpu.x);
    else if constexpr (F == Form::ZeroPageY)
        return ZeroPageIndexed<A>(machine, pc, machine.cpu.y);
    else if constexpr (F == Form::Absolute)
        return AbsoluteAddress<A>(machine, pc);
    else if constexpr (F == Form::AbsoluteX)
        return AbsoluteIndexed<A>(machine, pc, machine.cpu.x);
    else if constexpr (F == Form::AbsoluteY)
        return AbsoluteIndexed<A>(machine, pc, machine.cpu.y);
    else if constexpr (F == Form::IndirectX)
        return IndexedIndirectAddress<A>(machine, pc);
    else {
        static_assert(F == Form::IndirectY, "no memory operand in this form");
        return IndirectIndexedAddress<A>(machine, pc);
    }
}
