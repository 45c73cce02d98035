#include "cpu/trace.h"

#include <cstdio>

#include "core/machine.h"
#include "cpu/fetch.h"
#include "cpu/opcode_table.h"
#include "cpu/operand.h"
#include "memory/byte_access.h"

// A byte of MEMORY.VRL for the trace's eyes only: no register side effect, and 0 for an address
// below 0 (where the instruction itself will fail).
static int PeekForTrace(Machine& machine, int64_t address) {
    if (address < 0 || address >= (1 << 30)) return 0;
    return ReadFileByte(machine.platform.files.files[MemoryFileNumber], address + 1);
}

template <typename... Values> static std::string Format(const char* format, Values... values) {
    char text[96];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

std::string DisassembleInstruction(Machine& machine, int32_t address, const TraceLabels& labels) {
    const DecodedOperand operand = DecodeOperand(machine, address);
    const OpcodeCell cell = operand.cell;
    std::string text = MnemonicText(cell.mnemonic);
    const int written = operand.value;
    // An operand address as written: its label, or its number in two or four digits.
    auto named = [&](int value, const char* number) {
        if (labels) {
            if (const std::string* label = labels(value)) return *label;
        }
        return Format(number, value);
    };
    // " = value" for a memory operand, nothing for a register: no store reaches the file's byte
    // there, so it is not what the instruction reads or writes.
    const int target = static_cast<int>(operand.address);
    auto value = [&] {
        return IsWriteRegister(target) ? std::string() : Format(" = %02X", PeekForTrace(machine, target));
    };
    switch (cell.form) {
    case Form::Implied: return text;
    case Form::Accumulator: return text + " A";
    case Form::Immediate: return text + Format(" #$%02X", written);
    case Form::ZeroPage: return text + " " + named(written, "$%02X") + value();
    case Form::ZeroPageX:
    case Form::ZeroPageY: {
        bool byX = cell.form == Form::ZeroPageX;
        return text + " " + named(written, "$%02X") + Format(",%c @ %02X", byX ? 'X' : 'Y', target) + value();
    }
    case Form::Absolute:
        if (cell.mnemonic == Mnemonic::JMP || cell.mnemonic == Mnemonic::JSR)
            return text + " " + named(written, "$%04X");
        return text + " " + named(written, "$%04X") + value();
    case Form::AbsoluteX:
    case Form::AbsoluteY: {
        bool byX = cell.form == Form::AbsoluteX;
        return text + " " + named(written, "$%04X") + Format(",%c @ %04X", byX ? 'X' : 'Y', target) + value();
    }
    case Form::IndirectX:
        return text + " (" + named(written, "$%02X") + Format(",X) @ %02X = %04X", operand.pointer, target) +
               value();
    case Form::IndirectY:
        return text + " (" + named(written, "$%02X") + Format("),Y = %04X @ %04X", operand.base, target) +
               value();
    case Form::Indirect: return text + " (" + named(written, "$%04X") + Format(") = %04X", target);
    case Form::Relative: {
        // The target as the machine reaches it: pc is not folded into 64 KiB.
        int64_t branch = operand.address;
        if (branch >= 0 && branch <= 0xFFFF) return text + " " + named(static_cast<int>(branch), "$%04X");
        return text + (branch < 0 ? Format(" -$%04llX", static_cast<long long>(-branch))
                                  : Format(" $%04llX", static_cast<long long>(branch)));
    }
    }
    return text;
}

std::string MachineAddressText(int64_t address) {
    return address < 0 ? Format("-%04llX", static_cast<long long>(-address))
                       : Format("%04llX", static_cast<long long>(address));
}

std::string FormatTraceLine(Machine& machine, const TraceLabels& labels) {
    const CpuRegisters& cpu = machine.cpu;
    int32_t address = WholeAddress(cpu.pc - 1);
    const OpcodeCell cell = OpcodeTable[PeekForTrace(machine, address)];
    std::string bytes;
    for (int i = 0; i <= OperandByteCount(cell.form); ++i)
        bytes += Format(i == 0 ? "%02X" : " %02X", PeekForTrace(machine, int64_t{address} + i));
    std::string line = MachineAddressText(address);
    line += Format("  %-8s  ", bytes.c_str());
    // The disassembly in its column, with at least one blank before the registers.
    std::string disassembly = DisassembleInstruction(machine, address, labels);
    line += disassembly;
    line.append(disassembly.size() < 32 ? 32 - disassembly.size() : 1, ' ');
    return line + Format("A:%02X X:%02X Y:%02X P:%02X SP:%02X CYC:%g SL:%g", cpu.a, cpu.x, cpu.y, cpu.p,
                         cpu.sp, static_cast<double>(cpu.cycles),
                         static_cast<double>(machine.clock.Scanline));
}
