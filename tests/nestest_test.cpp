// The widely used 6502 test cartridge run from $C000 without a screen, its trace held line by line
// against the log of the real chip. The two agree until this machine's own rules make them differ;
// the test says where, and checks that a rule explains it.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "cpu/opcode_table.h"
#include "test_support.h"

namespace {

struct TraceLine {
    int line = 0;     // 1-based
    std::string text; // everything before the registers: address, bytes, instruction and operand
    int address = 0;
    std::string bytes;
    std::string mnemonic;
    int a = 0, x = 0, y = 0, p = 0, sp = 0;
};

int HexField(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos) throw std::runtime_error("no " + label + " in: " + text);
    return std::stoi(text.substr(at + label.size(), 2), nullptr, 16);
}

// The layout of both: address at 0, bytes at 6, mnemonic at 16 and its operand after it, registers
// from column 48.
std::vector<TraceLine> ReadTrace(const std::string& path) {
    std::ifstream in(path);
    std::vector<TraceLine> lines;
    for (std::string text; std::getline(in, text);) {
        if (text.size() < 73) continue;
        TraceLine line;
        line.line = static_cast<int>(lines.size()) + 1;
        line.text = text.substr(0, 48);
        line.address = std::stoi(text.substr(0, 4), nullptr, 16);
        line.bytes = text.substr(6, 8);
        line.mnemonic = text.substr(16, 3);
        std::string registers = text.substr(48);
        line.a = HexField(registers, "A:");
        line.x = HexField(registers, "X:");
        line.y = HexField(registers, "Y:");
        line.p = HexField(registers, "P:");
        line.sp = HexField(registers, "SP:");
        lines.push_back(line);
    }
    return lines;
}

bool RegistersAgree(const TraceLine& ours, const TraceLine& chip, bool tolerateStatusBits) {
    int mask = tolerateStatusBits ? 0xCF : 0xFF;
    return ours.x == chip.x && ours.y == chip.y && ours.sp == chip.sp && (ours.p & mask) == (chip.p & mask) &&
           (ours.a & mask) == (chip.a & mask);
}

// Whether two lines agree: the whole text up to the registers, character for character, and the
// registers; with tolerateStatusBits, bits 4 and 5 of P and of A may differ, which is what keeping
// them as stored (PHP, PLP) leaves behind.
bool Agree(const TraceLine& ours, const TraceLine& chip, bool tolerateStatusBits) {
    return ours.text == chip.text && RegistersAgree(ours, chip, tolerateStatusBits);
}

std::optional<size_t> FirstDifference(const std::vector<TraceLine>& ours, const std::vector<TraceLine>& chip,
                                      bool tolerateStatusBits) {
    for (size_t i = 0; i < ours.size() && i < chip.size(); ++i)
        if (!Agree(ours[i], chip[i], tolerateStatusBits)) return i;
    return std::nullopt;
}

int Byte(const TraceLine& line, int index) {
    return std::stoi(line.bytes.substr(3 * index, 2), nullptr, 16);
}

TEST(Nestest, TraceMatchesTheChipUpToTheMachinesOwnRules) {
    SKIP_WITHOUT_SHARED("roms/nestest.nes", "roms/nestest.log");
    TempDirectory directory;
    std::string cartridge = SharedDirectory() + "/roms/nestest.nes";
    std::string command = "'";
    command += BuildPath("virlop-run");
    command += "' --dir run --pc C000 --p 24 --sp FD --instructions 8990 --trace trace.txt '";
    command += cartridge;
    command += "' > out.txt 2>&1";
    int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << command;

    std::vector<TraceLine> ours = ReadTrace((directory / "trace.txt").string());
    std::vector<TraceLine> chip = ReadTrace(SharedDirectory() + "/roms/nestest.log");
    ASSERT_EQ(ours.size(), 8990u);
    ASSERT_GE(chip.size(), 8990u);

    // First: exact agreement up to a PHP whose pushed byte a PLA brings back into A. The chip sets
    // B in the pushed copy; this machine pushes p as held, so A lacks bit 4 and nothing else.
    std::optional<size_t> first = FirstDifference(ours, chip, false);
    ASSERT_TRUE(first.has_value()) << "the whole trace matched exactly, which the status rules rule out";
    size_t i = *first;
    ASSERT_GE(i, 2u);
    EXPECT_EQ(chip[i - 1].mnemonic, "PLA");
    EXPECT_EQ(chip[i - 2].mnemonic, "PHP");
    EXPECT_EQ(ours[i].a, chip[i].a & ~0x10) << "line " << chip[i].line;
    EXPECT_TRUE(Agree(ours[i], chip[i], true));
    std::printf("exact match up to line %d; line %d differs in A bit 4: PHP pushes p as held, B not set\n",
                chip[i].line - 1, chip[i].line);

    // Then, with bits 4 and 5 allowed to differ (p keeps them as stored, PLP loads all eight):
    // agreement up to an indirect form whose pointer lies at $xxFF, whose second byte this machine
    // reads from the plain next address where the chip stays in the page. The registers still agree
    // on that line; its operand text shows the other pointer, and the lines after it differ.
    std::optional<size_t> second = FirstDifference(ours, chip, true);
    if (!second) {
        std::printf("bits 4 and 5 aside, the whole trace matches\n");
        return;
    }
    size_t j = *second;
    const TraceLine& at = chip[j];
    const OpcodeCell cell = OpcodeTable[Byte(at, 0)];
    bool pointerAtPageEnd = (cell.form == Form::IndirectX && ((Byte(at, 1) + at.x) & 0xFF) == 0xFF) ||
                            (cell.form == Form::IndirectY && Byte(at, 1) == 0xFF) ||
                            (cell.form == Form::Indirect && Byte(at, 1) == 0xFF);
    EXPECT_TRUE(pointerAtPageEnd) << "line " << at.line << " differs: ours\n  " << ours[j].text
                                  << "\nthe chip's\n  " << at.text
                                  << "\nwhich no rule of this machine explains";
    EXPECT_EQ(ours[j].text.substr(0, 20), at.text.substr(0, 20)) << "the same instruction";
    EXPECT_TRUE(RegistersAgree(ours[j], at, true)) << "line " << at.line;
    EXPECT_GT(j, i);
    std::printf("bits 4 and 5 aside, match up to line %d; line %d, %s %s, reads its pointer's second byte "
                "from the next address, not from the same page\n",
                at.line - 1, at.line, at.mnemonic.c_str(), at.bytes.c_str());
}

} // namespace
