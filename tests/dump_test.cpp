// The register dump: seven bytes beside the cartridge image.
#include <filesystem>

#include "frontend/dump.h"
#include "test_support.h"

namespace {

// Exactly four characters are cut from the end, whatever they are, before ".ust" is added:
// "ROMFILE" loses "FILE" and becomes "ROM.ust". In "roms/abcd" the four are the whole name, so
// only the folder is left in front of ".ust".
TEST(DumpFileNameTest, ReplacesTheLastFourCharactersWithUst) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\ROMS\\GAME.NES", "C:\\ROMS\\GAME.ust"},
        {"/home/me/roms\\mario.nes", "/home/me/roms\\mario.ust"},
        {"GAME.BIN", "GAME.ust"},
        {"ROMFILE", "ROM.ust"},
        {".NES", ".ust"},
        // The four characters would reach into the folder: the dump follows the whole path instead.
        {"roms/abc", "roms/abc.ust"},
        {"roms\\ab", "roms\\ab.ust"},
        {"/home/me/roms/a", "/home/me/roms/a.ust"},
        {"/abc", "/abc.ust"},
        {"roms/abcd", "roms/.ust"},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(DumpFileName(path), name) << path;
    // The length check counts the whole path, not the name after the folder: three characters
    // throw, while "/abc" above has four and passes.
    EXPECT_THROW(DumpFileName("A.N"), ServiceFailure);
    EXPECT_THROW(DumpFileName(""), ServiceFailure);
}

struct DumpTest : ::testing::Test {
    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();

    DumpTest() {
        CpuRegisters& cpu = machine->cpu;
        cpu.a = 0x10;
        cpu.x = 0x20;
        cpu.y = 0x30;
        cpu.p = 0x24;
        cpu.sp = 0xFD;
        cpu.pc = 0xC123;
        std::filesystem::create_directory(directory / "ROMS");
        // The last separator is a backslash, so Dump() finds its file only when the program takes
        // a backslash for a folder separator too.
        machine->startup.CartridgePath = (directory / "ROMS").string() + "\\GAME.NES";
    }

    std::vector<uint8_t> Dump() { return ReadFileBytes(directory / "ROMS" / "GAME.ust"); }
};

TEST_F(DumpTest, WritesTheRegistersWithPcHighByteFirstAndClosesTheFile) {
    DumpState(*machine);
    EXPECT_EQ(Dump(), (std::vector<uint8_t>{0x10, 0x20, 0x30, 0x24, 0xFD, 0xC1, 0x23}));
    EXPECT_EQ(machine->platform.files.files[DumpFileNumber].mode, FileMode::Closed);
}

TEST_F(DumpTest, OverwritesTheFirstSevenBytesAndKeepsTheRest) {
    // Ten bytes are three more than a dump, so an open that emptied the file would lose the
    // trailing 0xEE bytes.
    WriteFile(directory / "ROMS" / "GAME.ust", std::vector<uint8_t>(10, 0xEE));
    DumpState(*machine);
    // The second dump has to start at the first byte again; appended to the first, it would change
    // the three kept bytes.
    machine->cpu.a = 0;
    machine->cpu.pc = 0x00FF;
    DumpState(*machine);
    EXPECT_EQ(Dump(), (std::vector<uint8_t>{0x00, 0x20, 0x30, 0x24, 0xFD, 0x00, 0xFF, 0xEE, 0xEE, 0xEE}));
}

TEST_F(DumpTest, ValuesThatAreNoBytesFailAndWriteNothing) {
    // Each value lies just outside its register's range: 256 and 65536 are one too high, -1 is one
    // too low.
    const std::pair<const char*, void (*)(CpuRegisters&)> cases[] = {
        {"a", [](CpuRegisters& cpu) { cpu.a = 256; }},
        {"sp", [](CpuRegisters& cpu) { cpu.sp = -1; }},
        {"pc", [](CpuRegisters& cpu) { cpu.pc = 65536; }},
    };
    for (const auto& [what, spoil] : cases) {
        SCOPED_TRACE(what);
        // A new machine for each case keeps the register spoiled before from causing the next
        // failure.
        auto fresh = MakeMachine();
        fresh->cpu = machine->cpu;
        fresh->startup.CartridgePath = machine->startup.CartridgePath;
        spoil(fresh->cpu);
        EXPECT_THROW(DumpState(*fresh), ServiceFailure);
        EXPECT_FALSE(std::filesystem::exists(directory / "ROMS" / "GAME.ust"));
    }
}

TEST_F(DumpTest, APathThatCannotBeOpenedOrIsTooShortFails) {
    machine->startup.CartridgePath = (directory / "NOWHERE" / "GAME.NES").string();
    EXPECT_THROW(DumpState(*machine), ServiceFailure);
    machine->startup.CartridgePath = "NES";
    EXPECT_THROW(DumpState(*machine), ServiceFailure);
}

} // namespace
