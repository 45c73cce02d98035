// The opcode table and the dispatch that reads it: every decoded opcode adds the table's cycles,
// every other value is a one-byte stop.
#include "core/opcode_table.h"
#include "cpu_fixture.h"

namespace {

using OpcodeTableTest = CpuFixture;

TEST(OpcodeTable, DecodesTheOfficialSetExceptFour) {
    int decoded = 0;
    for (const OpcodeCell& cell : OpcodeTable)
        decoded += cell.mnemonic != Mnemonic::Unimplemented;
    EXPECT_EQ(decoded, 147);
    for (int opcode : {0x41, 0x51, 0xE1, 0xF1})
        EXPECT_EQ(OpcodeTable[opcode].mnemonic, Mnemonic::Unimplemented) << opcode;
    // The indirect forms that are decoded for the other instructions of the group.
    for (int opcode : {0x01, 0x21, 0x61, 0x81, 0xA1, 0xC1, 0x11, 0x31, 0x71, 0x91, 0xB1, 0xD1})
        EXPECT_NE(OpcodeTable[opcode].mnemonic, Mnemonic::Unimplemented) << opcode;
}

// The counts that differ from the chip's, and the ones the issue singles out.
TEST(OpcodeTable, CyclesThatDifferFromTheChip) {
    const std::pair<int, int> counts[] = {{0x85, 2}, {0x95, 3}, {0x8D, 3}, {0x9D, 4}, {0x86, 3},
                                          {0x00, 0}, {0x40, 0}, {0x99, 5}, {0x91, 6}, {0xD0, 2}};
    for (auto [opcode, cycles] : counts)
        EXPECT_EQ(OpcodeTable[opcode].cycles, cycles) << std::hex << opcode;
}

// Each decoded opcode once, from a state where it neither branches nor fails: operands $00 $00,
// I set so that BRK stays put.
TEST_F(OpcodeTableTest, EveryDecodedOpcodeAddsItsTableCount) {
    for (int opcode = 0; opcode < 256; ++opcode) {
        const OpcodeCell cell = OpcodeTable[opcode];
        if (cell.mnemonic == Mnemonic::Unimplemented) continue;
        SCOPED_TRACE(testing::Message()
                     << "opcode $" << std::hex << opcode << " " << MnemonicText(cell.mnemonic));
        cpu.p = 0x24;
        cpu.sp = 0xF0;
        cpu.cycles = 100.25f;
        Load(0x0400, {opcode, 0x00, 0x00});
        Step();
        EXPECT_EQ(cpu.cycles, 100.25f + cell.cycles);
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
