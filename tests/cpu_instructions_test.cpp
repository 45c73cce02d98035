// The loads, stores, transfers, flags, arithmetic, logic, compares, shifts, increments and stack
// instructions, one instruction per case, from a given state to the state it must leave.
#include "cpu_fixture.h"

namespace {

// One register state, used both as the starting point and as the expected result. A field left out
// of the expected state means its default, not "unchanged": TXA starts with a at $42 and omits a
// afterwards, which demands a = 0. A case that starts with another sp must repeat it in the
// result, as TSX with sp 0 does.
struct Registers {
    int a = 0, x = 0, y = 0, p = 0x24, sp = 0xFF;
};

// The table fills this aggregate by position, so the order of the members is part of its format.
// Traced example, "ADC $80+$80 with carry": $80 + $80 + 1 = $101, so a keeps $01 and C stays set,
// and two negative operands with a positive result set V, which turns p from $25 into $65.
struct InstructionCase {
    // Also the source of the test's name, so it must stay unique after its punctuation has been
    // replaced by underscores.
    const char* name;
    // Exactly the bytes of one instruction, because the expected pc is computed from this length:
    // two bytes at $0400 must leave pc at $0403. Branches and jumps therefore do not fit into this
    // table.
    std::vector<int> program; // at $0400
    Registers before;
    // Pairs of address and value. PLA starts with sp $FE and its byte at $01FF, since a pull
    // raises sp before it reads.
    std::vector<std::pair<int, int>> memoryBefore;
    Registers after;
    // Just the addresses listed here are compared, so an empty list means that the case checks
    // registers and pc alone.
    std::vector<std::pair<int, int>> memoryAfter;
};

// clang-format off
const InstructionCase Cases[] = {
    // Loads set N/Z from the value and keep every other flag.
    {"LDA #$00 sets Z, clears N", {0xA9, 0x00}, {.a = 0x55, .p = 0xE5}, {}, {.a = 0x00, .p = 0x67}, {}},
    {"LDA #$80 sets N, clears Z", {0xA9, 0x80}, {.p = 0x6F}, {}, {.a = 0x80, .p = 0xED}, {}},
    {"LDA #$7F clears N and Z", {0xA9, 0x7F}, {.p = 0xFF}, {}, {.a = 0x7F, .p = 0x7D}, {}},
    {"LDX zero page", {0xA6, 0x10}, {}, {{0x10, 0x90}}, {.x = 0x90, .p = 0xA4}, {}},
    {"LDY absolute", {0xAC, 0x34, 0x12}, {}, {{0x1234, 0x00}}, {.p = 0x26}, {}},
    // Stores write and leave p alone whatever they write.
    {"STA keeps p", {0x85, 0x10}, {.a = 0x00, .p = 0xA4}, {{0x10, 0x77}}, {.a = 0x00, .p = 0xA4}, {{0x10, 0x00}}},
    {"STX keeps p", {0x8E, 0x00, 0x03}, {.x = 0x80, .p = 0x26}, {}, {.x = 0x80, .p = 0x26}, {{0x0300, 0x80}}},
    {"STY keeps p", {0x84, 0x20}, {.y = 0xFF}, {}, {.y = 0xFF}, {{0x20, 0xFF}}},
    // Transfers.
    {"TAX", {0xAA}, {.a = 0x80}, {}, {.a = 0x80, .x = 0x80, .p = 0xA4}, {}},
    {"TAY", {0xA8}, {.a = 0x00, .y = 0x12}, {}, {.a = 0x00, .p = 0x26}, {}},
    {"TXA sets Z even when a was not zero", {0x8A}, {.a = 0x42, .x = 0x00}, {}, {.p = 0x26}, {}},
    {"TYA", {0x98}, {.y = 0x01, .p = 0xA6}, {}, {.a = 0x01, .y = 0x01, .p = 0x24}, {}},
    {"TSX with sp $FF sets N", {0xBA}, {}, {}, {.x = 0xFF, .p = 0xA4}, {}},
    {"TSX with sp 0 sets Z", {0xBA}, {.x = 0x12, .sp = 0x00}, {}, {.p = 0x26, .sp = 0x00}, {}},
    {"TXS leaves the flags", {0x9A}, {.x = 0x00, .p = 0xA4}, {}, {.p = 0xA4, .sp = 0x00}, {}},
    // Flag instructions touch their one bit.
    {"CLC", {0x18}, {.p = 0xFF}, {}, {.p = 0xFE}, {}},
    {"SEC", {0x38}, {.p = 0x00}, {}, {.p = 0x01}, {}},
    {"CLI", {0x58}, {.p = 0xFF}, {}, {.p = 0xFB}, {}},
    {"SEI", {0x78}, {.p = 0x00}, {}, {.p = 0x04}, {}},
    {"CLD", {0xD8}, {.p = 0xFF}, {}, {.p = 0xF7}, {}},
    {"SED", {0xF8}, {.p = 0x00}, {}, {.p = 0x08}, {}},
    {"CLV", {0xB8}, {.p = 0xFF}, {}, {.p = 0xBF}, {}},
    {"NOP changes nothing", {0xEA}, {.a = 1, .x = 2, .y = 3, .p = 0xE7, .sp = 0x80}, {}, {.a = 1, .x = 2, .y = 3, .p = 0xE7, .sp = 0x80}, {}},
    // Addition and subtraction, always binary.
    {"ADC $50+$50 overflows into N", {0x69, 0x50}, {.a = 0x50}, {}, {.a = 0xA0, .p = 0xE4}, {}},
    {"ADC $FF+$01 carries to zero", {0x69, 0x01}, {.a = 0xFF}, {}, {.a = 0x00, .p = 0x27}, {}},
    {"ADC $80+$80 with carry", {0x69, 0x80}, {.a = 0x80, .p = 0x25}, {}, {.a = 0x01, .p = 0x65}, {}},
    {"ADC keeps I, D, B and bit 5", {0x69, 0x00}, {.a = 0x01, .p = 0xFF}, {}, {.a = 0x02, .p = 0x3C}, {}},
    {"ADC with D set adds in binary", {0x69, 0x01}, {.a = 0x09, .p = 0x2C}, {}, {.a = 0x0A, .p = 0x2C}, {}},
    {"SBC $50-$F0", {0xE9, 0xF0}, {.a = 0x50, .p = 0x25}, {}, {.a = 0x60, .p = 0x24}, {}},
    {"SBC $50-$B0 overflows", {0xE9, 0xB0}, {.a = 0x50, .p = 0x25}, {}, {.a = 0xA0, .p = 0xE4}, {}},
    {"SBC $00-$00 with borrow", {0xE9, 0x00}, {.a = 0x00, .p = 0x24}, {}, {.a = 0xFF, .p = 0xA4}, {}},
    {"SBC equal values gives zero and carry", {0xE5, 0x10}, {.a = 0x42, .p = 0x25}, {{0x10, 0x42}}, {.a = 0x00, .p = 0x27}, {}},
    {"SBC with D set subtracts in binary", {0xE9, 0x01}, {.a = 0x10, .p = 0x2D}, {}, {.a = 0x0F, .p = 0x2D}, {}},
    // Logic.
    {"AND keeps C and V", {0x29, 0x0F}, {.a = 0xF0, .p = 0x65}, {}, {.a = 0x00, .p = 0x67}, {}},
    {"ORA", {0x09, 0x80}, {.a = 0x01}, {}, {.a = 0x81, .p = 0xA4}, {}},
    {"EOR", {0x49, 0xFF}, {.a = 0xFF, .p = 0xA4}, {}, {.a = 0x00, .p = 0x26}, {}},
    {"BIT $C0 against $3F", {0x24, 0x10}, {.a = 0x3F}, {{0x10, 0xC0}}, {.a = 0x3F, .p = 0xE6}, {}},
    {"BIT clears N, V and Z from the byte", {0x2C, 0x00, 0x02}, {.a = 0x01, .p = 0xE7}, {{0x0200, 0x01}}, {.a = 0x01, .p = 0x25}, {}},
    // Compares set C, Z and N and leave V.
    {"CMP equal", {0xC9, 0x40}, {.a = 0x40, .p = 0x64}, {}, {.a = 0x40, .p = 0x67}, {}},
    {"CMP below", {0xC9, 0x41}, {.a = 0x40, .p = 0x67}, {}, {.a = 0x40, .p = 0xE4}, {}},
    {"CMP above with bit 7 in the difference", {0xC9, 0x00}, {.a = 0x80}, {}, {.a = 0x80, .p = 0xA5}, {}},
    {"CPX $01 against $FF", {0xE0, 0xFF}, {.x = 0x01, .p = 0xA7}, {}, {.x = 0x01, .p = 0x24}, {}},
    {"CPY zero page", {0xC4, 0x10}, {.y = 0x10}, {{0x10, 0x0F}}, {.y = 0x10, .p = 0x25}, {}},
    // Shifts and rotations.
    {"ASL A of $80", {0x0A}, {.a = 0x80}, {}, {.a = 0x00, .p = 0x27}, {}},
    {"ASL A clears a carry that was set", {0x0A}, {.a = 0x01, .p = 0x25}, {}, {.a = 0x02, .p = 0x24}, {}},
    {"LSR A of $01", {0x4A}, {.a = 0x01, .p = 0xA4}, {}, {.a = 0x00, .p = 0x27}, {}},
    {"ROL A of $80 with C clear", {0x2A}, {.a = 0x80}, {}, {.a = 0x00, .p = 0x27}, {}},
    {"ROR A of $01 with C set", {0x6A}, {.a = 0x01, .p = 0x25}, {}, {.a = 0x80, .p = 0xA5}, {}},
    {"ASL memory clears the carry first", {0x06, 0x10}, {.p = 0x25}, {{0x10, 0x40}}, {.p = 0xA4}, {{0x10, 0x80}}},
    {"LSR memory", {0x4E, 0x00, 0x03}, {.p = 0x25}, {{0x0300, 0x02}}, {.p = 0x24}, {{0x0300, 0x01}}},
    {"ROL memory", {0x26, 0x10}, {}, {{0x10, 0x81}}, {.p = 0x25}, {{0x10, 0x02}}},
    {"ROR memory takes the carry in", {0x66, 0x10}, {.p = 0x25}, {{0x10, 0x02}}, {.p = 0xA4}, {{0x10, 0x81}}},
    // Increments and decrements fold to 0..255.
    {"INC $FF to zero", {0xE6, 0x10}, {}, {{0x10, 0xFF}}, {.p = 0x26}, {{0x10, 0x00}}},
    {"INC to $80", {0xEE, 0x00, 0x03}, {.p = 0x26}, {{0x0300, 0x7F}}, {.p = 0xA4}, {{0x0300, 0x80}}},
    {"DEC zero to $FF", {0xC6, 0x10}, {}, {{0x10, 0x00}}, {.p = 0xA4}, {{0x10, 0xFF}}},
    {"INX of $FF", {0xE8}, {.x = 0xFF}, {}, {.x = 0x00, .p = 0x26}, {}},
    {"INY", {0xC8}, {.y = 0x7F}, {}, {.y = 0x80, .p = 0xA4}, {}},
    {"DEX to zero", {0xCA}, {.x = 0x01}, {}, {.x = 0x00, .p = 0x26}, {}},
    {"DEY of zero", {0x88}, {.y = 0x00}, {}, {.y = 0xFF, .p = 0xA4}, {}},
    // The stack.
    {"PHA", {0x48}, {.a = 0x42}, {}, {.a = 0x42, .sp = 0xFE}, {{0x01FF, 0x42}}},
    {"PLA sets N/Z", {0x68}, {.a = 0x42, .sp = 0xFE}, {{0x01FF, 0x00}}, {.a = 0x00, .p = 0x26, .sp = 0xFF}, {}},
    {"PHP pushes p as held, B not forced", {0x08}, {.p = 0x24}, {}, {.p = 0x24, .sp = 0xFE}, {{0x01FF, 0x24}}},
    {"PHP pushes B and bit 5 as stored", {0x08}, {.p = 0xD3}, {}, {.p = 0xD3, .sp = 0xFE}, {{0x01FF, 0xD3}}},
    {"PLP loads all eight bits", {0x28}, {.p = 0x00, .sp = 0xFE}, {{0x01FF, 0xFF}}, {.p = 0xFF, .sp = 0xFF}, {}},
    {"PLP loads bits 4 and 5 clear", {0x28}, {.p = 0x24, .sp = 0xFE}, {{0x01FF, 0x00}}, {.p = 0x00, .sp = 0xFF}, {}},
};
// clang-format on

void PrintTo(const InstructionCase& c, std::ostream* out) {
    *out << c.name;
}

// TEST_P needs a class that is both a test fixture and a parameter source. GoogleTest builds a new
// fixture object for each case, so no case sees memory or registers left by another.
class InstructionSemantics : public CpuFixture, public testing::WithParamInterface<InstructionCase> {};

TEST_P(InstructionSemantics, LeavesTheStateItMust) {
    const InstructionCase& c = GetParam();
    // Memory goes in before the program, so the program's bytes win should a case list an address
    // they occupy.
    Poke(c.memoryBefore);
    Load(0x0400, c.program);
    // Load has set nothing but pc, so the registers can follow it in any order. The values for p
    // and sp replace those from SetUp.
    cpu.a = static_cast<int16_t>(c.before.a);
    cpu.x = static_cast<int16_t>(c.before.x);
    cpu.y = static_cast<int16_t>(c.before.y);
    cpu.p = static_cast<int16_t>(c.before.p);
    cpu.sp = static_cast<int16_t>(c.before.sp);
    Step();
    EXPECT_EQ(cpu.a, c.after.a);
    EXPECT_EQ(cpu.x, c.after.x);
    EXPECT_EQ(cpu.y, c.after.y);
    // The message repeats both values in hex, since GoogleTest prints integers in decimal and flag
    // bits are hard to read there.
    EXPECT_EQ(cpu.p, c.after.p) << std::hex << "p = $" << cpu.p << ", expected $" << c.after.p;
    EXPECT_EQ(cpu.sp, c.after.sp);
    for (auto [address, value] : c.memoryAfter)
        EXPECT_EQ(Peek(address), value) << "at $" << std::hex << address;
    // Not a transfer of control: the next opcode's position.
    EXPECT_EQ(cpu.pc, 0x0400 + static_cast<float>(c.program.size()) + 1);
}

// Test names may hold only letters, digits and underscores here, so the generator maps other
// characters to an underscore: "ADC $50+$50 overflows into N" becomes
// ADC__50__50_overflows_into_N.
INSTANTIATE_TEST_SUITE_P(Cpu, InstructionSemantics, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<InstructionCase>& info) {
                             std::string name;
                             // The cast matters because std::isalnum is undefined for negative
                             // values other than EOF, which a plain char can hold.
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

using CpuInstructions = CpuFixture;

// The immediate operand is read like a memory operand, at the address pc holds when the
// instruction starts, and pc moves past it only afterwards.
TEST_F(CpuInstructions, ImmediateOperandIsTheByteBehindTheOpcode) {
    Load(0x8000, {0xA9, 0x05});
    // $8001 has two readings: the opcode's position counted from 1, and the address of the operand
    // $05.
    EXPECT_EQ(cpu.pc, 0x8001);
    Step();
    EXPECT_EQ(cpu.a, 5);
    // The next opcode lies at $8002, so its position is $8003.
    EXPECT_EQ(cpu.pc, 0x8003);
    EXPECT_EQ(cpu.cycles, 2);
}

// A read-modify-write on a register address reads once and writes once, each with its side effect:
// the $2007 read and the $2007 write each advance the video address by one.
TEST_F(CpuInstructions, ReadModifyWriteOnARegisterWritesOnce) {
    // The three opcodes share one machine, so the video address, the video bytes and p are set
    // anew in each round.
    for (int opcode : {0xEE, 0x0E, 0x6E}) { // INC, ASL, ROR $2007
        SCOPED_TRACE(opcode);
        machine->ppu.VramAddress = 0x0100;
        machine->ppu.VramAddressFresh = 0;
        // $41 gives a nonzero result under all three operations: INC makes $42, ASL $82, and ROR
        // with C clear $20.
        PokeVideo(*machine, 0x0100, 0x41);
        // Cleared so that a result from the previous round cannot satisfy the nonzero check below.
        PokeVideo(*machine, 0x0101, 0x00);
        PokeVideo(*machine, 0x0102, 0x00);
        cpu.p = 0x24;
        Load(0x0400, {opcode, 0x07, 0x20});
        Step();
        // The read moves the address from $0100 to $0101, and the write lands there and moves it
        // to $0102. The 6502 chip writes the old value back before the new one; such a second
        // write would end at $0103 and put the result in $0102.
        EXPECT_EQ(machine->ppu.VramAddress, 0x0102);
        EXPECT_NE(PeekVideo(*machine, 0x0101), 0);
        EXPECT_EQ(PeekVideo(*machine, 0x0102), 0);
        EXPECT_EQ(PeekCpu(*machine, 0x2007), 0) << "a register write reached the memory file";
    }
}

} // namespace
