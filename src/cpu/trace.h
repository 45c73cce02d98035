// The instruction trace: one line per instruction before it runs, laid out like the widely used
// 6502 trace logs (address, instruction bytes, disassembly, registers), followed by the cycle
// counter and the scanline.
#pragma once

#include <cstdint>
#include <string>

struct Machine;

// The disassembly of the instruction whose opcode is at address, with the operand's address and
// value as the instruction would find them: "STX $00 = 00", "LDA ($80,X) @ 80 = 0200 = 5A",
// "JMP ($0200) = DB7E". Values are the bytes in MEMORY.VRL, read without register side effects.
std::string DisassembleInstruction(Machine& machine, int32_t address);

// The trace line of the instruction at pc - 1 (pc at the top of the turn), without a line end:
// "C000  4C F5 C5  JMP $C5F5                       A:00 X:00 Y:00 P:24 SP:FD CYC:0 SL:0".
std::string FormatTraceLine(Machine& machine);
