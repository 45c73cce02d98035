// The opcode table and the dispatch that reads it, held to the listing of opcode_cycles.h: every
// decoded opcode adds its listed cycles, every other value is a one-byte stop.
#include "cpu/opcode_table.h"
#include "cpu_fixture.h"
#include "opcode_cycles.h"

namespace {

using OpcodeTableTest = CpuFixture;

const char* FormText(Form form) {
    switch (form) {
    case Form::Implied: return "implied";
    case Form::Accumulator: return "accumulator";
    case Form::Immediate: return "immediate";
    case Form::ZeroPage: return "zero page";
    case Form::ZeroPageX: return "zero page,X";
    case Form::ZeroPageY: return "zero page,Y";
    case Form::Absolute: return "absolute";
    case Form::AbsoluteX: return "absolute,X";
    case Form::AbsoluteY: return "absolute,Y";
    case Form::IndirectX: return "(indirect,X)";
    case Form::IndirectY: return "(indirect),Y";
    case Form::Indirect: return "indirect";
    case Form::Relative: return "relative";
    }
    return "?";
}

// The table decodes exactly the listed opcodes (so $41, $51, $E1 and $F1 stay unimplemented), each
// as the listed instruction, form and cycles.
TEST(OpcodeTable, DecodesExactlyTheListedOpcodes) {
    EXPECT_EQ(std::size(ListedOpcodes), 147u);
    std::array<const ListedOpcode*, 256> listed{};
    for (const ListedOpcode& entry : ListedOpcodes) {
        EXPECT_EQ(listed[entry.opcode], nullptr) << "listed twice: $" << std::hex << entry.opcode;
        listed[entry.opcode] = &entry;
    }
    for (int opcode = 0; opcode < 256; ++opcode) {
        SCOPED_TRACE(testing::Message() << "opcode $" << std::hex << opcode);
        const OpcodeCell cell = OpcodeTable[opcode];
        if (listed[opcode] == nullptr) {
            EXPECT_EQ(cell.mnemonic, Mnemonic::Unimplemented);
            continue;
        }
        EXPECT_STREQ(MnemonicText(cell.mnemonic), listed[opcode]->mnemonic);
        EXPECT_STREQ(FormText(cell.form), listed[opcode]->form);
        EXPECT_EQ(cell.cycles, listed[opcode]->cycles);
    }
}

// Each decoded opcode once, from a state where it neither branches nor fails: operands $00 $00,
// I set so that BRK stays put. The dispatch must add the listed count, whoever adds it.
TEST_F(OpcodeTableTest, EveryDecodedOpcodeAddsItsListedCycles) {
    for (const ListedOpcode& listed : ListedOpcodes) {
        SCOPED_TRACE(testing::Message() << "opcode $" << std::hex << listed.opcode << " " << listed.mnemonic
                                        << " " << listed.form);
        cpu.p = 0x24;
        cpu.sp = 0xF0;
        cpu.cycles = 100.25f;
        Load(0x0400, {listed.opcode, 0x00, 0x00});
        Step();
        EXPECT_EQ(cpu.cycles, 100.25f + static_cast<float>(listed.cycles));
    }
}

TEST_F(OpcodeTableTest, UndecodedOpcodesAreOneByteStops) {
    int seen = 0;
    for (int opcode = 0; opcode < 256; ++opcode) {
        if (OpcodeTable[opcode].mnemonic != Mnemonic::Unimplemented) continue;
        ++seen;
        SCOPED_TRACE(testing::Message() << "opcode $" << std::hex << opcode);
        machine->loop = LoopState{};
        cpu = CpuRegisters{.a = 1, .x = 2, .y = 3, .p = 0x24, .pc = 0, .sp = 0xF0, .cycles = 5};
        Load(0x0400, {opcode, 0x85, 0x10}); // a store behind it must not run as an operand
        Poke({{0x10, 0x77}});
        Step();
        EXPECT_EQ(cpu.pc, 0x0402) << "the byte behind it is the next opcode";
        EXPECT_EQ(cpu.cycles, 5);
        EXPECT_EQ(cpu.a, 1);
        EXPECT_EQ(cpu.x, 2);
        EXPECT_EQ(cpu.y, 3);
        EXPECT_EQ(cpu.p, 0x24);
        EXPECT_EQ(cpu.sp, 0xF0);
        EXPECT_EQ(Peek(0x10), 0x77);
        EXPECT_STREQ(machine->loop.InstructionNote, "Unimplemented :(");
        EXPECT_EQ(machine->loop.StepMode, 1);
        EXPECT_EQ(machine->loop.CurrentOpcode, opcode);
    }
    EXPECT_EQ(seen, 109);
}

TEST(OpcodeTable, OperandBytesFollowTheForm) {
    EXPECT_EQ(OperandByteCount(OpcodeTable[0xEA].form), 0);
    EXPECT_EQ(OperandByteCount(OpcodeTable[0x0A].form), 0);
    EXPECT_EQ(OperandByteCount(OpcodeTable[0xA9].form), 1);
    EXPECT_EQ(OperandByteCount(OpcodeTable[0xB1].form), 1);
    EXPECT_EQ(OperandByteCount(OpcodeTable[0xD0].form), 1);
    EXPECT_EQ(OperandByteCount(OpcodeTable[0x6C].form), 2);
    EXPECT_EQ(OperandByteCount(OpcodeTable[0x20].form), 2);
    EXPECT_STREQ(MnemonicText(OpcodeTable[0x98].mnemonic), "TYA");
    EXPECT_STREQ(MnemonicText(OpcodeTable[0x02].mnemonic), "???");
}

} // namespace
