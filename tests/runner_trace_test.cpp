// The trace line's layout at its edges: an operand too long for its column, and a pc past $FFFF.
#include "cpu/trace.h"
#include "memory/byte_access.h"
#include "test_support.h"

namespace {

struct RunnerTrace : testing::Test {
    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();
    void SetUp() override { OpenMemoryFiles(*machine); }
    void TearDown() override { CloseAllFiles(machine->platform.files); }
    // The instruction bytes at address, pc there.
    void Place(int32_t address, std::initializer_list<uint8_t> bytes) {
        int32_t at = address;
        for (uint8_t byte : bytes)
            PokeCpu(*machine, at++, byte);
        machine->cpu.pc = static_cast<float>(address + 1);
    }
};

// A long label runs the disassembly past its column; the registers still stand apart.
TEST_F(RunnerTrace, ALongOperandKeepsABlankBeforeTheRegisters) {
    const std::string name = "ThePointerToTheBackgroundTiles";
    TraceLabels labels = [&](int address) { return address == 0x10 ? &name : nullptr; };
    Place(0xC000, {0xB1, 0x10}); // LDA (ThePointerToTheBackgroundTiles),Y
    std::string line = FormatTraceLine(*machine, labels);
    size_t registers = line.find("A:00 X:00");
    ASSERT_NE(registers, std::string::npos) << line;
    EXPECT_EQ(line[registers - 1], ' ') << line;
    EXPECT_EQ(line.substr(0, 24 + name.size()), "C000  B1 10     LDA (" + name + "),Y") << line;
    Place(0xC000, {0xEA}); // a short one keeps the 32 columns
    EXPECT_EQ(FormatTraceLine(*machine).find("A:00"), 48u);
}

// Past $FFFF the address and a branch's target are the machine's own: nothing is folded.
TEST_F(RunnerTrace, PastTheAddressSpaceNothingIsFolded) {
    Place(0xFFF0, {0xD0, 0x7F}); // BNE to $10071
    EXPECT_EQ(FormatTraceLine(*machine).substr(0, 26), "FFF0  D0 7F     BNE $10071");
    Place(0x10070, {0xD0, 0xFC}); // BNE back to $1006E
    EXPECT_EQ(FormatTraceLine(*machine).substr(0, 27), "10070  D0 FC     BNE $1006E");
}

} // namespace
