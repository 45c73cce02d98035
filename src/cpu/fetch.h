// Operand fetch, the N/Z rule and the stack.
#pragma once

#include <array>

#if defined(__SSE__)
#include <immintrin.h>
#endif

#include "memory/byte_access.h"

// The address a float holds (pc, the breakpoint), as the whole number the byte operations take.
// pc is never folded, so a program can drive it far below 0 or beyond $FFFF; it is held to
// +-2^30 here so that the conversion and the file position address + 1 stay defined. Every such
// address is off the file anyway: below 0 a position below 1 (a failure), above $FFFF a read of 0.
// The clamp is written with maxss and minss themselves: left to the compiler, the two comparisons
// become branches, taken on every fetch. maxss(v, l) is v > l ? v : l and minss(v, l) is
// v < l ? v : l, a NaN included, so this is exactly the clamp with the two comparisons.
// A host without these instructions (WebAssembly) makes the same two comparisons in the same order.
inline int32_t WholeAddress(float value) {
    constexpr float limit = 1 << 30;
#if defined(__SSE__)
    __m128 clamped = _mm_min_ss(_mm_max_ss(_mm_set_ss(value), _mm_set_ss(-limit)), _mm_set_ss(limit));
    return _mm_cvttss_si32(clamped);
#else
    float raised = value > -limit ? value : -limit;
    return static_cast<int32_t>(raised < limit ? raised : limit);
#endif
}

// pc as the instruction loop holds it while it is near the address space: the same whole number as
// an integer (see ExactPcLimit below), which is already the address.
inline int32_t WholeAddress(int32_t value) {
    return value;
}

// The loop holds pc as an int32_t while it lies within +-ExactPcLimit, and as the float itself
// beyond. Every whole number up to 2^24 is a float exactly, and the loop makes sure that an integer
// pc never gets beyond 2^24 before it is tested again, so the integer sums are the float sums bit
// for bit, and the fetch needs no conversion from float and no clamp. The operations are written
// once for both forms.
constexpr int32_t ExactPcLimit = (1 << 24) - (1 << 20);

// Whether a pc the machine holds is one of those whole numbers.
inline bool IsExactPc(float pc) {
    return pc >= -ExactPcLimit && pc <= ExactPcLimit && pc == static_cast<float>(static_cast<int32_t>(pc));
}

// The byte pc addresses; pc moves on by one. pc is the 6502 address of the next unconsumed byte.
// The loop holds pc in a local across its turns (CpuRegisters::pc gets it back whenever a step
// outside the instructions needs it), so that a fetch is not a trip through memory.
template <Access A = Access::Checked, typename Pc> inline int FetchByte(Machine& machine, Pc& pc) {
    int value = PeekCpu<A>(machine, WholeAddress(pc));
    pc = pc + 1;
    return value;
}

// N and Z of every result 0..255: N is bit 7 of the result itself, Z tells whether it is 0.
constexpr auto FlagsNZ = [] {
    std::array<uint8_t, 256> flags{};
    for (int value = 0; value < 256; ++value)
        flags[value] = static_cast<uint8_t>((value & FlagN) | (value == 0 ? FlagZ : 0));
    return flags;
}();

// N and Z from a result 0..255; every other flag stays. Taken from the table: no branch on the
// result, which is data the host cannot predict, and fewer steps than working them out.
inline void SetFlagsNZ(CpuRegisters& cpu, int value) {
    cpu.p = static_cast<int16_t>((cpu.p & 0x7D) | FlagsNZ[static_cast<uint8_t>(value)]);
}

[[noreturn]] void FailByteRange(const char* what, int64_t value);

// Writes $0100 + sp straight to the file, then sp - 1 (255 after 0). A value that is no byte cannot
// be stored: the error exit (every push of the instructions and the NMI is a byte).
template <Access A = Access::Checked> inline void PushByte(Machine& machine, int64_t value) {
    if (value < 0 || value > 255) [[unlikely]]
        FailByteRange("push", value);
    CpuRegisters& cpu = machine.cpu;
    PokeCpu<A>(machine, 0x0100 + cpu.sp, static_cast<uint8_t>(value));
    cpu.sp = static_cast<int16_t>(cpu.sp == 0 ? 255 : cpu.sp - 1);
}

// sp + 1 (0 after 255), then the byte at $0100 + sp.
template <Access A = Access::Checked> inline int PullByte(Machine& machine) {
    CpuRegisters& cpu = machine.cpu;
    cpu.sp = static_cast<int16_t>(cpu.sp == 255 ? 0 : cpu.sp + 1);
    return PeekCpu<A>(machine, 0x0100 + cpu.sp);
}

// The two halves of a pc pushed on the stack, (pc AND $FF00) / 256 and pc AND $FF, of the whole
// number pc holds, in two's complement: both are bytes whatever pc holds, so a pc run past $FFFF
// (or below 0) pushes its low sixteen bits. A float at or beyond 2^39 is a multiple of 65536, so its
// low sixteen bits are 0; pc is never a NaN or an infinity, which give 0 as well.
inline int32_t LowSixteenBits(int32_t pc) {
    return pc & 0xFFFF;
}
inline int32_t LowSixteenBits(float pc) {
    constexpr float whole = 0x1p39f;
    if (!(pc > -whole && pc < whole)) return 0;
    return static_cast<int32_t>(static_cast<int64_t>(pc) & 0xFFFF);
}
template <typename Pc> inline int64_t HighPart(Pc pc) {
    return LowSixteenBits(pc) >> 8;
}
template <typename Pc> inline int64_t LowPart(Pc pc) {
    return LowSixteenBits(pc) & 0xFF;
}
