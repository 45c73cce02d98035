// The instruction trace: one line per instruction before it runs, laid out like the widely used
// 6502 trace logs (address, instruction bytes, disassembly, registers), followed by the cycle
// counter and the scanline.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct Machine;

// Names for addresses in the disassembly: the label of a 6502 address, or nullptr for none.
using TraceLabels = std::function<const std::string*(int address)>;

// An address as the machine holds it: four hexadecimal digits in the 64 KiB space ("C000"), five
// or more past it ("10000"), a sign below it ("-0001"). pc is never folded into 64 KiB.
std::string MachineAddressText(int64_t address);

// The disassembly of the instruction whose opcode is at address, with the operand's address and
// value as the instruction would find them: "STX $00 = 00", "LDA ($80,X) @ 80 = 0200 = 5A",
// "JMP ($0200) = DB7E". Values are the bytes in MEMORY.VRL, read without register side effects; an
// operand at a register ($2000-$2007, $4000-$4017) shows no value, since the file's byte there is
// not what the instruction reads ("LDA $2002"). With labels, a named operand address or target
// shows its name instead of its number: "JSR ReadJoypad", "LDA Buttons = 00", "BNE @loop".
std::string DisassembleInstruction(Machine& machine, int32_t address, const TraceLabels& labels = {});

// The trace line of the instruction at pc - 1 (pc at the top of the turn), without a line end:
// "C000  4C F5 C5  JMP $C5F5                       A:00 X:00 Y:00 P:24 SP:FD CYC:0 SL:0".
std::string FormatTraceLine(Machine& machine, const TraceLabels& labels = {});
