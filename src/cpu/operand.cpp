/*
 * Works out what an instruction would touch without running it. DecodeOperand peeks the opcode,
 * looks up its cell in the table and combines the bytes behind it with the current x or y as the
 * form demands. Every byte comes through PeekPlain.
 */
#include "cpu/operand.h"

#include "core/machine.h"
#include "memory/byte_access.h"

namespace {

// A byte of MEMORY.VRL with no register side effect; 0 below 0 (where the instruction itself will
// fail) and far past the file.
int PeekPlain(Machine& machine, int64_t address) {
    if (address < 0 || address >= (1 << 30)) return 0;
    // File positions count from 1, so address 0 lies at position 1.
    return ReadFileByte(machine.platform.files.files[MemoryFileNumber], address + 1);
}

int PeekWord(Machine& machine, int64_t address) {
    return PeekPlain(machine, address) | PeekPlain(machine, address + 1) << 8;
}

} // namespace

DecodedOperand DecodeOperand(Machine& machine, int64_t address) {
    DecodedOperand operand;
    operand.cell = OpcodeTable[PeekPlain(machine, address)];
    const Form form = operand.cell.form;
    const Mnemonic mnemonic = operand.cell.mnemonic;
    const CpuRegisters& cpu = machine.cpu;
    operand.length = 1 + OperandByteCount(form);
    int b = PeekPlain(machine, address + 1);
    // Both bytes are peeked whatever the form; the length decides below which of them count.
    int word = b | PeekPlain(machine, address + 2) << 8;
    operand.value = operand.length == 3 ? word : operand.length == 2 ? b : 0;
    bool data = true;
    switch (form) {
    case Form::Implied:
    case Form::Accumulator:
    // Address stays -1 and reads and writes stay false, for the immediate byte too.
    case Form::Immediate: return operand;
    case Form::ZeroPage: operand.address = b; break;
    case Form::ZeroPageX: operand.address = (b + cpu.x) & 0xFF; break;
    case Form::ZeroPageY: operand.address = (b + cpu.y) & 0xFF; break;
    case Form::Absolute:
        operand.address = word;
        data = mnemonic != Mnemonic::JMP && mnemonic != Mnemonic::JSR;
        break;
    case Form::AbsoluteX: operand.address = (word + cpu.x) & 0xFFFF; break;
    case Form::AbsoluteY: operand.address = (word + cpu.y) & 0xFFFF; break;
    case Form::IndirectX:
        operand.pointer = (b + cpu.x) & 0xFF;
        operand.address = PeekWord(machine, operand.pointer);
        break;
    case Form::IndirectY:
        operand.pointer = b;
        operand.base = PeekWord(machine, b);
        operand.address = (operand.base + cpu.y) & 0xFFFF;
        break;
    case Form::Indirect:
        operand.pointer = word;
        operand.address = PeekWord(machine, word);
        data = false;
        break;
    case Form::Relative:
        // The offset is signed and counts from the next instruction: at $8000, $FE is -2 and gives
        // $8000 again.
        operand.address = address + 2 + (b > 127 ? b - 256 : b);
        data = false;
        break;
    }
    // OperationReads is true for branches as well, so data must mask out addresses that are only
    // jump targets.
    operand.reads = data && OperationReads(mnemonic);
    operand.writes = data && OperationWrites(mnemonic);
    return operand;
}
