// The effective address of each addressing form, with its wraps, and the stack primitives.
#include "cpu/fetch.h"
#include "cpu_fixture.h"
#include "opcode_cycles.h"

namespace {

struct AddressingCase {
    const char* name;
    std::vector<int> program; // a load into a, x or y from the form under test, at $0400
    int x, y;
    std::vector<std::pair<int, int>> memory; // pointers, and decoys where a wrong wrap would look
    int32_t target;                          // where the marker must be read from
};

constexpr int Marker = 0xA5;

// clang-format off
const AddressingCase Cases[] = {
    {"zero page,X folds within page zero", {0xB5, 0xFF}, 0x01, 0, {{0x0100, 0x11}}, 0x0000},
    {"zero page,X $80 + $FF", {0xB5, 0x80}, 0xFF, 0, {{0x017F, 0x11}}, 0x007F},
    {"zero page,Y folds within page zero", {0xB6, 0xFE}, 0, 0x03, {{0x0101, 0x11}}, 0x0001},
    {"absolute,X folds at 64 KiB", {0xBD, 0xFF, 0xFF}, 0x01, 0, {}, 0x0000},
    {"absolute,Y crosses a page", {0xB9, 0xF0, 0x12}, 0, 0x20, {{0x1210, 0x11}}, 0x1310},
    {"(indirect,X) folds the pointer into page zero", {0xA1, 0xF0}, 0x20, 0,
        {{0x10, 0x34}, {0x11, 0x12}, {0x0110, 0x56}}, 0x1234},
    {"(indirect,X) takes the second byte from $0100", {0xA1, 0xFE}, 0x01, 0,
        {{0xFF, 0x34}, {0x0100, 0x12}, {0x00, 0x56}}, 0x1234},
    {"(indirect),Y takes the second byte from $0100", {0xB1, 0xFF}, 0, 0x01,
        {{0xFF, 0x33}, {0x0100, 0x12}, {0x00, 0x56}}, 0x1234},
    {"(indirect),Y folds the sum at 64 KiB", {0xB1, 0x40}, 0, 0x20,
        {{0x40, 0xF0}, {0x41, 0xFF}}, 0x0010},
};
// clang-format on

void PrintTo(const AddressingCase& c, std::ostream* out) {
    *out << c.name;
}

class Addressing : public CpuFixture, public testing::WithParamInterface<AddressingCase> {};

TEST_P(Addressing, ReadsTheOperandWhereTheFormPointsTo) {
    const AddressingCase& c = GetParam();
    Poke(c.memory);
    Poke({{c.target, Marker}});
    Load(0x0400, c.program);
    cpu.x = static_cast<int16_t>(c.x);
    cpu.y = static_cast<int16_t>(c.y);
    int cycles = ListedCycles(c.program[0]);
    Step();
    int loaded = c.program[0] == 0xB6 ? cpu.x : cpu.a;
    EXPECT_EQ(loaded, Marker);
    EXPECT_EQ(cpu.cycles, cycles) << "no extra cycle for crossing a page";
    EXPECT_EQ(cpu.pc, 0x0400 + static_cast<float>(c.program.size()) + 1);
}

INSTANTIATE_TEST_SUITE_P(Cpu, Addressing, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<AddressingCase>& info) {
                             return "Case" + std::to_string(info.index);
                         });

using CpuStack = CpuFixture;

TEST_F(CpuStack, PushWritesThenDecrementsAndPullIncrementsThenReads) {
    PushByte(*machine, 0x42);
    EXPECT_EQ(Peek(0x01FF), 0x42);
    EXPECT_EQ(cpu.sp, 0xFE);

    cpu.sp = 0;
    PushByte(*machine, 0x43);
    EXPECT_EQ(Peek(0x0100), 0x43);
    EXPECT_EQ(cpu.sp, 0xFF) << "the stack wraps within page one";

    EXPECT_EQ(PullByte(*machine), 0x43) << "a pull with sp = $FF reads $0100";
    EXPECT_EQ(cpu.sp, 0);
}

TEST_F(CpuStack, PushOfAValueThatIsNoByteFails) {
    for (int64_t value : {int64_t{256}, int64_t{-1}, int64_t{1} << 40}) {
        EXPECT_THROW(PushByte(*machine, value), ServiceFailure);
        EXPECT_EQ(cpu.sp, 0xFF) << "nothing was pushed";
    }
}

TEST_F(CpuStack, StackAccessesBypassTheRegisters) {
    // Page one holds no registers; the stack is plain file bytes whatever the program does.
    cpu.sp = 0x07;
    PushByte(*machine, 0x99);
    EXPECT_EQ(Peek(0x0107), 0x99);
    EXPECT_EQ(machine->ppu.PpuStatus, 0);
}

} // namespace
