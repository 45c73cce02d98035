// The operand decoder: the address each form points to (with its wraps), and, for every opcode,
// whether it writes its operand, against what the machine itself does when the instruction runs.
#include <array>

#include "cpu/opcode_table.h"
#include "cpu/operand.h"
#include "cpu_fixture.h"

namespace {

struct DecodeCase {
    const char* name;
    std::vector<int> program; // at $0400
    int x, y;
    std::vector<std::pair<int, int>> memory; // the pointers
    int64_t address;
    int32_t pointer;
};

// clang-format off
const DecodeCase DecodeCases[] = {
    {"zero page", {0xA5, 0x80}, 0, 0, {}, 0x80, -1},
    {"zero page,X folds within page zero", {0xB5, 0xFF}, 0x01, 0, {}, 0x00, -1},
    {"zero page,Y folds within page zero", {0xB6, 0xFE}, 0, 0x03, {}, 0x01, -1},
    {"absolute", {0xAD, 0x34, 0x12}, 0, 0, {}, 0x1234, -1},
    {"absolute,X folds at 64 KiB", {0xBD, 0xFF, 0xFF}, 0x01, 0, {}, 0x0000, -1},
    {"absolute,Y crosses a page", {0xB9, 0xF0, 0x12}, 0, 0x20, {}, 0x1310, -1},
    {"(indirect,X) folds the pointer into page zero", {0xA1, 0xF0}, 0x20, 0, {{0x10, 0x34}, {0x11, 0x12}}, 0x1234, 0x10},
    {"(indirect,X) takes the second byte from $0100", {0xA1, 0xFE}, 0x01, 0,
        {{0xFF, 0x34}, {0x0100, 0x12}, {0x00, 0x56}}, 0x1234, 0xFF},
    {"(indirect),Y takes the second byte from $0100", {0xB1, 0xFF}, 0, 0x01,
        {{0xFF, 0x33}, {0x0100, 0x12}, {0x00, 0x56}}, 0x1234, 0xFF},
    {"(indirect),Y folds the sum at 64 KiB", {0x91, 0x40}, 0x7F, 0x20, {{0x40, 0xF0}, {0x41, 0xFF}}, 0x0010, 0x40},
    {"JMP (indirect) reads its pointer", {0x6C, 0x00, 0x03}, 0, 0, {{0x0300, 0x78}, {0x0301, 0x56}}, 0x5678, 0x0300},
    {"a branch back", {0xD0, 0xFC}, 0, 0, {}, 0x03FE, -1},
    {"JSR", {0x20, 0x00, 0xC0}, 0, 0, {}, 0xC000, -1},
    {"immediate has no address", {0xA9, 0x10}, 0, 0, {}, -1, -1},
};
// clang-format on

class Decode : public CpuFixture, public testing::WithParamInterface<DecodeCase> {};

TEST_P(Decode, GivesTheAddressTheFormPointsTo) {
    const DecodeCase& c = GetParam();
    Poke(c.memory);
    Poke(0x0400, c.program);
    cpu.x = static_cast<int16_t>(c.x);
    cpu.y = static_cast<int16_t>(c.y);
    DecodedOperand operand = DecodeOperand(*machine, 0x0400);
    EXPECT_EQ(operand.address, c.address) << c.name;
    EXPECT_EQ(operand.pointer, c.pointer) << c.name;
    EXPECT_EQ(operand.length, static_cast<int>(c.program.size())) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cpu, Decode, testing::ValuesIn(DecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                             return "Case" + std::to_string(info.index);
                         });

using DecodeEveryOpcode = CpuFixture;

// Every opcode runs once over memory where each byte would change if written: the bytes that
// changed outside the stack page must be exactly the decoded address when the decoder says it
// writes, and none otherwise. Decoding itself changes nothing.
TEST_F(DecodeEveryOpcode, WritesWhereAndOnlyWhereTheDecoderSays) {
    for (int opcode = 0; opcode < 256; ++opcode) {
        for (int a = 0; a < 0x0800; ++a)
            PokeCpu(*machine, a, 0x55);
        // Operand $10 $03: zero page $10, absolute $0310; the pointers lead into RAM too.
        Poke({{0x10, 0x50}, {0x11, 0x03}, {0x13, 0x40}, {0x14, 0x03}});
        Load(0x0600, {opcode, 0x10, 0x03});
        cpu.a = 0x11;
        cpu.x = 0x03;
        cpu.y = 0x05;
        cpu.sp = 0xF0;
        std::array<uint8_t, 0x800> before{};
        for (int a = 0; a < 0x800; ++a)
            before[a] = static_cast<uint8_t>(Peek(a));
        DecodedOperand operand = DecodeOperand(*machine, 0x0600);
        for (int a = 0; a < 0x800; ++a)
            ASSERT_EQ(Peek(a), before[a]) << "decoding changed $" << std::hex << a;
        Step();
        std::vector<int> changed;
        for (int a = 0; a < 0x800; ++a)
            if ((a < 0x100 || a > 0x1FF) && Peek(a) != before[a]) changed.push_back(a);
        std::vector<int> expected;
        if (operand.writes) expected.push_back(static_cast<int>(operand.address));
        EXPECT_EQ(changed, expected) << "opcode $" << std::hex << opcode << " "
                                     << MnemonicText(operand.cell.mnemonic);
        if (operand.writes || operand.reads) {
            EXPECT_GE(operand.address, 0) << "opcode $" << std::hex << opcode;
        }
    }
}

} // namespace
