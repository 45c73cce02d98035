// Branches, jumps, subroutines, BRK and RTI, and what happens when pc leaves the address space.
#include "cpu/opcode_table.h"
#include "cpu/operations.h"
#include "cpu_fixture.h"

namespace {

using CpuControl = CpuFixture;

struct BranchCase {
    int opcode;
    int p;
    bool taken;
};

// Each branch against a status byte with its flag set and one with it clear, the other flags
// holding the opposite, so a branch that looks at the wrong bit goes the wrong way.
TEST_F(CpuControl, BranchesFollowTheirFlagOnly) {
    const BranchCase cases[] = {
        {0x10, 0x7F, true}, {0x10, 0x80, false}, {0x30, 0x80, true}, {0x30, 0x7F, false},
        {0x50, 0xBF, true}, {0x50, 0x40, false}, {0x70, 0x40, true}, {0x70, 0xBF, false},
        {0x90, 0xFE, true}, {0x90, 0x01, false}, {0xB0, 0x01, true}, {0xB0, 0xFE, false},
        {0xD0, 0xFD, true}, {0xD0, 0x02, false}, {0xF0, 0x02, true}, {0xF0, 0xFD, false},
    };
    for (const BranchCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode $" << std::hex << c.opcode << " p $" << c.p);
        cpu.p = static_cast<int16_t>(c.p);
        cpu.cycles = 0;
        Load(0xC000, {c.opcode, 0x10});
        Step();
        EXPECT_EQ(cpu.pc, (c.taken ? 0xC012 : 0xC002) + 1);
        EXPECT_EQ(cpu.cycles, 2) << "taken or not, a branch costs 2";
        EXPECT_EQ(cpu.p, c.p);
        EXPECT_EQ(ConditionalBranchTaken(c.p, c.opcode), c.taken) << "the branch of any opcode";
    }
}

// The conditional branches, told by their opcode's bits, are the relative opcodes of the table.
TEST(ConditionalBranch, IsEveryRelativeOpcodeAndNoOther) {
    for (int opcode = 0; opcode < 256; ++opcode)
        EXPECT_EQ(IsConditionalBranch(opcode), OpcodeTable[opcode].form == Form::Relative) << opcode;
}

TEST_F(CpuControl, BranchOffsetsCountFromTheNextInstruction) {
    const std::pair<int, int> cases[] = {{0xFE, 0xC000}, {0x80, 0xC002 - 128}, {0x7F, 0xC002 + 127}};
    for (auto [offset, target] : cases) {
        SCOPED_TRACE(offset);
        cpu.p = 0x24; // Z clear: BNE branches
        Load(0xC000, {0xD0, offset});
        Step();
        EXPECT_EQ(cpu.pc, target + 1);
    }
}

// pc is never folded at 64 KiB: a branch near the top goes beyond $FFFF, where every byte reads 0.
TEST_F(CpuControl, BranchSumIsNotFolded) {
    Load(0xFFF0, {0xD0, 0x7F});
    Step();
    EXPECT_EQ(cpu.pc, 0xFFF2 + 127 + 1);
    cpu.p = 0x24 | 0x04; // I set: the BRK that the zero byte decodes as does nothing
    Step();
    EXPECT_EQ(cpu.pc, 0xFFF2 + 127 + 2);
    EXPECT_EQ(machine->loop.CurrentOpcode, 0);
}

TEST_F(CpuControl, JsrPushesItsLastByteAndRtsReturnsBehindIt) {
    Load(0xC000, {0x20, 0x00, 0xD0});
    Poke(0xD000, {0x60});
    Step();
    EXPECT_EQ(cpu.pc, 0xD001);
    EXPECT_EQ(cpu.sp, 0xFD);
    EXPECT_EQ(Peek(0x01FF), 0xC0);
    EXPECT_EQ(Peek(0x01FE), 0x02);
    EXPECT_EQ(cpu.cycles, 6);
    Step();
    EXPECT_EQ(cpu.pc, 0xC004);
    EXPECT_EQ(cpu.sp, 0xFF);
    EXPECT_EQ(cpu.cycles, 12);
}

TEST_F(CpuControl, JumpIndirectTakesTheHighByteFromTheNextAddress) {
    Poke({{0x10FF, 0x34}, {0x1100, 0x12}, {0x1000, 0x56}});
    Load(0xC000, {0x6C, 0xFF, 0x10});
    Step();
    EXPECT_EQ(cpu.pc, 0x1234 + 1);
    EXPECT_EQ(cpu.cycles, 5);

    // At $FFFF the next address is beyond the file, which reads 0.
    Poke({{0xFFFF, 0x34}, {0x0000, 0x12}});
    Load(0xC000, {0x6C, 0xFF, 0xFF});
    Step();
    EXPECT_EQ(cpu.pc, 0x0034 + 1);
}

TEST_F(CpuControl, JumpAbsolute) {
    Load(0xC000, {0x4C, 0xF5, 0xC5});
    Step();
    EXPECT_EQ(cpu.pc, 0xC5F6);
    EXPECT_EQ(cpu.cycles, 3);
}

TEST_F(CpuControl, BrkPushesAFrameThatRtiReturnsFrom) {
    machine->cartridge.BrkVector = 0xE000;
    Poke(0xFFFE, {0x00, 0xF0}); // the vector in memory is not the one used
    Load(0xC000, {0x00, 0xFF});
    Poke(0xE000, {0x40});
    cpu.p = 0xE3; // N V Z C and bit 5; I, D and B clear
    Step();
    EXPECT_EQ(cpu.pc, 0xE001);
    EXPECT_EQ(Peek(0x01FF), 0xC0);
    EXPECT_EQ(Peek(0x01FE), 0x02);
    EXPECT_EQ(Peek(0x01FD), 0xF3) << "the pushed copy has B set";
    EXPECT_EQ(cpu.p, 0xE7) << "I set, B of p itself unchanged, D untouched";
    EXPECT_EQ(cpu.sp, 0xFC);
    EXPECT_EQ(cpu.cycles, 0);

    Step();
    EXPECT_EQ(cpu.pc, 0xC003) << "RTI continues at the pulled address, two past the BRK";
    EXPECT_EQ(cpu.p, 0xE3) << "B cleared";
    EXPECT_EQ(cpu.sp, 0xFF);
    EXPECT_EQ(cpu.cycles, 0);
}

TEST_F(CpuControl, BrkDoesNothingWhileIIsSet) {
    machine->cartridge.BrkVector = 0xE000;
    Load(0xC000, {0x00, 0xEA});
    cpu.p = 0x24;
    cpu.a = 7;
    Step();
    EXPECT_EQ(cpu.pc, 0xC002) << "the byte behind the BRK is the next opcode";
    EXPECT_EQ(cpu.sp, 0xFF);
    EXPECT_EQ(cpu.p, 0x24);
    EXPECT_EQ(cpu.cycles, 0);
    EXPECT_EQ(Peek(0x01FF), 0);
}

TEST_F(CpuControl, RtiClearsBWhateverTheFrameHolds) {
    Poke({{0x01FD, 0xFF}, {0x01FE, 0x34}, {0x01FF, 0x12}});
    cpu.sp = 0xFC;
    Load(0xC000, {0x40});
    Step();
    EXPECT_EQ(cpu.p, 0xEF);
    EXPECT_EQ(cpu.pc, 0x1235);
}

TEST_F(CpuControl, PhpThenPlaGivesPAsHeld) {
    Load(0xC000, {0x08, 0x68});
    cpu.p = 0x24;
    Step(2);
    EXPECT_EQ(cpu.a, 0x24);
    EXPECT_EQ(cpu.sp, 0xFF);
}

// Beyond $FFFF a return address pushes the low sixteen bits of the whole number pc holds, so a
// program run off the end of the address space goes on at the vector (every byte there reads 0).
TEST_F(CpuControl, ReturnAddressesBeyondTheAddressSpacePushTheirLowSixteenBits) {
    struct Case {
        const char* what;
        int32_t address;
        std::vector<int> program;
        int p;
        int high, low; // the pushed return address
        int32_t next;  // where the next opcode is read
    };
    const Case cases[] = {
        {"JSR at $FFFE", 0xFFFE, {0x20, 0x34}, 0x24, 0x00, 0x00, 0x0034},
        {"JSR at $FFFF", 0xFFFF, {0x20}, 0x24, 0x00, 0x01, 0x0000},
        {"BRK at $10000 with I clear", 0x10000, {}, 0x20, 0x00, 0x02, 0xE000},
        {"BRK at $1FF00 with I clear", 0x1FF00, {}, 0x20, 0xFF, 0x02, 0xE000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        machine->cartridge.BrkVector = 0xE000;
        cpu.sp = 0xFF;
        cpu.p = static_cast<int16_t>(c.p);
        Load(c.address, c.program);
        EXPECT_NO_THROW(Step());
        EXPECT_EQ(cpu.sp, c.program.empty() ? 0xFC : 0xFD);
        EXPECT_EQ(Peek(0x01FF), c.high);
        EXPECT_EQ(Peek(0x01FE), c.low);
        EXPECT_EQ(cpu.pc, c.next + 1);
    }
}

// A pc driven below address 0 makes the next fetch a file position below 1.
TEST_F(CpuControl, PcBelowZeroFails) {
    Load(0x0000, {0xD0, 0x80});
    Step();
    EXPECT_EQ(cpu.pc, 2 - 128 + 1);
    EXPECT_THROW(Step(), ServiceFailure);
}

// Whatever pc holds, a turn is defined: far out of range it reads 0 (BRK, idle with I set, and with
// I clear a push of the return address's low sixteen bits) or fails.
TEST_F(CpuControl, FarAwayPcIsDefined) {
    struct Case {
        float pc;
        int high, low; // 3e9 is $B2D05E00; pc + 1 rounds back to pc for all three
    };
    for (Case c : {Case{3.0e9f, 0x5E, 0x00}, Case{1.0e30f, 0, 0}, Case{16777216.0f, 0, 0}}) {
        SCOPED_TRACE(c.pc);
        cpu.p = 0x24;
        cpu.pc = c.pc;
        EXPECT_NO_THROW(Step());
        EXPECT_EQ(machine->loop.CurrentOpcode, 0);
        machine->cartridge.BrkVector = 0xE000;
        cpu.p = 0x20;
        cpu.sp = 0xFF;
        EXPECT_NO_THROW(Step());
        EXPECT_EQ(Peek(0x01FF), c.high);
        EXPECT_EQ(Peek(0x01FE), c.low);
        EXPECT_EQ(cpu.pc, 0xE001);
    }
    for (float pc : {-3.0e9f, -1.0e30f}) {
        cpu.pc = pc;
        EXPECT_THROW(Step(), ServiceFailure);
    }
}

} // namespace
