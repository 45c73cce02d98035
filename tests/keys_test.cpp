// The keyboard during emulation: the joypad keys with their indicator pixels and the control keys.
#include <filesystem>

#include "core/keys.h"
#include "core/loop.h"
#include "test_support.h"

namespace {

// Member order matters: display refers into *machine, so machine has to be built before it, and
// directory, declared first, is destroyed last, after the machine that opens files there. Each
// test gets a new fixture, so no key press carries over to the next.
struct KeysTest : ::testing::Test {
    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();
    Display& display = machine->platform.display;

    KeysTest() {
        EnterGraphicsMode(display);
        machine->clock.FrameSkip = 2;
    }

    void Press(const std::string& keys) {
        Script(*machine, keys);
        // Runs until the script is empty, not once per key, because one dispatch can use up
        // several: "b" takes its digits and the closing {esc} or {enter} itself.
        while (!machine->platform.keyboard.script.empty())
            DispatchKey(*machine);
    }
};

// The key is spelled as Script takes it, named keys in braces; bit counts from 0 within
// JoypadState, and x and y locate the indicator pixel.
struct JoypadKey {
    const char* key;
    int bit;
    int x;
    int y;
};

const JoypadKey JoypadKeys[] = {
    {"z", 0, 21, 284},    {"x", 1, 19, 284},      {"c", 2, 14, 284},     {"v", 3, 16, 284},
    {"{up}", 4, 10, 282}, {"{down}", 5, 10, 284}, {"{left}", 6, 9, 283}, {"{right}", 7, 11, 283},
};

TEST_F(KeysTest, EachJoypadKeyTogglesItsBitAndIndicatorPixel) {
    for (const JoypadKey& c : JoypadKeys) {
        SCOPED_TRACE(c.key);
        const int mask = 1 << c.bit;
        Press(c.key);
        // The whole state is compared, so a stray second bit would show. That relies on the second
        // press bringing the state back to 0 before the next row.
        EXPECT_EQ(machine->ppu.JoypadState, mask);
        EXPECT_EQ(GetPixel(display, c.x, c.y), 9);
        Press(c.key);
        EXPECT_EQ(machine->ppu.JoypadState, 0);
        EXPECT_EQ(GetPixel(display, c.x, c.y), 0);
    }
}

TEST_F(KeysTest, JoypadButtonsAreIndependentAndThePixelFlipsWhateverItsColour) {
    // Starting from 5 tells an XOR from plain writes of 9 and 0: 5 ^ 9 = 12 after the first "z",
    // 12 ^ 9 = 5 after the second.
    SetPixel(display, 21, 284, 5);
    Press("z{right}c");
    EXPECT_EQ(machine->ppu.JoypadState, 1 + 128 + 4);
    EXPECT_EQ(GetPixel(display, 21, 284), 5 ^ 9);
    Press("{right}");
    EXPECT_EQ(machine->ppu.JoypadState, 1 + 4);
    Press("z");
    EXPECT_EQ(GetPixel(display, 21, 284), 5);
    // Only the indicator pixels are touched: the cross's centre stays black.
    EXPECT_EQ(GetPixel(display, 10, 283), 0);
}

TEST_F(KeysTest, KeysOutsideTheTableDoNothing) {
    // Values a stray command would disturb: "j" would set pc to 0xD054, "p" would rewrite entry 3.
    // A capital "Q" taken as quit would throw ProgramEnd out of Press.
    machine->cpu.pc = 0x8001;
    machine->loop.Breakpoint = 0x1234;
    SetPaletteEntry(display, 3, 0x010203);
    // Capitals of command keys, the plain "H" of the Up arrow, and keys that are no command.
    Press("HPKMZXCVJOIPDBSQ{enter}{esc}{pgup}{pgdn}{home}{f1}1 *");
    EXPECT_EQ(machine->ppu.JoypadState, 0);
    EXPECT_EQ(machine->cpu.pc, 0x8001);
    EXPECT_EQ(machine->loop.StepMode, 0);
    EXPECT_EQ(machine->loop.Breakpoint, 0x1234);
    EXPECT_EQ(machine->clock.FrameSkip, 2);
    EXPECT_EQ(machine->render.PaletteSwitch, 0);
    EXPECT_EQ(display.palette[3], 0x010203u);
    for (const JoypadKey& c : JoypadKeys)
        EXPECT_EQ(GetPixel(display, c.x, c.y), 0);
}

TEST_F(KeysTest, NoKeyChangesNothing) {
    machine->cpu.pc = 0x8001;
    // Called directly, since Press with an empty script would never reach DispatchKey.
    DispatchKey(*machine);
    EXPECT_EQ(machine->cpu.pc, 0x8001);
    EXPECT_EQ(machine->ppu.JoypadState, 0);
}

TEST_F(KeysTest, FrameSkipGrowsWithoutLimitAndShrinksDownToOne) {
    // From the fixture's 2, five presses give 7; six back give 1, where a further one has no
    // effect.
    Press("+++++");
    EXPECT_EQ(machine->clock.FrameSkip, 7);
    Press("------");
    EXPECT_EQ(machine->clock.FrameSkip, 1);
    Press("-");
    EXPECT_EQ(machine->clock.FrameSkip, 1);
    machine->clock.FrameSkip = 1000;
    Press("+");
    EXPECT_EQ(machine->clock.FrameSkip, 1001);
}

TEST_F(KeysTest, PaletteKeyFlipsTheSwitchAndResetsTheDisplayColoursEachTime) {
    // Two presses cover both directions of the switch, 0 to 1 and back. Entries 1 and 15 are
    // spoiled before each, so a reset done only when switching on would fail the second pass.
    for (float expected : {1.0f, 0.0f}) {
        SetPaletteEntry(display, 1, 0x3F3F3F);
        SetPaletteEntry(display, 15, 0);
        Press("p");
        EXPECT_EQ(machine->render.PaletteSwitch, expected);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(display.palette[i], StandardPaletteEntry(i)) << "entry " << i;
    }
}

TEST_F(KeysTest, StepKeysFlipStepMode) {
    Press("o");
    EXPECT_EQ(machine->loop.StepMode, 1);
    Press("o");
    EXPECT_EQ(machine->loop.StepMode, 0);
    Press("i");
    EXPECT_EQ(machine->loop.StepMode, 1);
    Press("i");
    EXPECT_EQ(machine->loop.StepMode, 0);
}

TEST_F(KeysTest, JumpKeyMovesPcToD054) {
    machine->cpu.pc = 0x8123;
    Press("j");
    EXPECT_EQ(machine->cpu.pc, 0xD054);
}

TEST_F(KeysTest, BreakpointKeyKeepsTheValueOnEscAndTakesTheDialledOneOnEnter) {
    machine->loop.Breakpoint = 0xC000;
    Press("b12{esc}");
    EXPECT_EQ(machine->loop.Breakpoint, 0xC000);
    Press("b1234{enter}");
    // Not 0x1234: the digit keys do not spell the value out. Nothing of the old 0xC000 remains in
    // it either.
    EXPECT_EQ(machine->loop.Breakpoint, 0x1111);
}

TEST_F(KeysTest, DrawKeyRendersAFrameWithoutCountingIt) {
    OpenMemoryFiles(*machine);
    // With the palette switch on, the renderer programs display entry 0 from the NES colour at $3F00.
    machine->render.PaletteSwitch = 1;
    // Nothing has written $3F00, so it reads as colour 0, row 0 here. Its three components go to
    // the low, middle and high byte: 1, 2, 3 become 0x030201.
    machine->cartridge.MasterPalette[0][0] = 1;
    machine->cartridge.MasterPalette[0][1] = 2;
    machine->cartridge.MasterPalette[0][2] = 3;
    machine->clock.FrameCount = 5;
    Press("d");
    EXPECT_EQ(display.palette[0], 65536u * 3 + 256u * 2 + 1);
    EXPECT_EQ(machine->clock.FrameCount, 5);
}

TEST_F(KeysTest, DumpKeyWritesTheRegisterFile) {
    machine->startup.CartridgePath = "GAME.NES";
    machine->cpu.a = 0x42;
    machine->cpu.pc = 0xC123;
    Press("s");
    std::vector<uint8_t> dump = ReadFileBytes("GAME.ust");
    // Byte 0 is a, byte 5 the high byte of pc. The dump takes the cartridge's name with the
    // extension replaced.
    ASSERT_EQ(dump.size(), 7u);
    EXPECT_EQ(dump[0], 0x42);
    EXPECT_EQ(dump[5], 0xC1);
}

TEST_F(KeysTest, QuitClosesAllFilesAndEndsWithStatusZeroLeavingTheMemoryFiles) {
    OpenMemoryFiles(*machine);
    WriteTextFile("GAME.NES", "image");
    // Opened so that all three file numbers are in use before "q"; a number never opened would
    // pass the Closed check below for nothing.
    OpenForByteAccess(machine->platform.files, CartridgeFileNumber, "GAME.NES", WhenMissing::Fail);
    const uint8_t marker = 0x5A;
    // File positions count from 1, so position 0x8001 is offset 0x8000 in the bytes read back
    // below.
    WriteBytes(machine->platform.files, MemoryFileNumber, 0x8001, &marker, 1);
    Script(*machine, "q");
    try {
        DispatchKey(*machine);
        FAIL() << "q did not end the program";
    } catch (const ProgramEnd& end) {
        EXPECT_EQ(end.status, 0);
    }
    for (int number : {CartridgeFileNumber, MemoryFileNumber, VideoMemoryFileNumber})
        EXPECT_EQ(machine->platform.files.files[number].mode, FileMode::Closed) << "file " << number;
    std::vector<uint8_t> memory = ReadFileBytes(MemoryFileName);
    ASSERT_EQ(memory.size(), 65536u);
    EXPECT_EQ(memory[0x8000], marker);
    EXPECT_EQ(std::filesystem::file_size(VideoMemoryFileName), 32767u);
}

// Through whole turns of the loop: "j" moves pc before the breakpoint test of the same turn.
TEST_F(KeysTest, JumpReachesABreakpointAtD054InTheSameTurn) {
    OpenMemoryFiles(*machine);
    const uint8_t nops[] = {0xEA, 0xEA};
    WriteBytes(machine->platform.files, MemoryFileNumber, 0x8001, nops, 2);
    // Position 0xD055 holds the byte at address 0xD054. The breakpoint there sets StepMode, yet
    // the same turn still runs this one-byte NOP, which leaves pc at 0xD055.
    WriteBytes(machine->platform.files, MemoryFileNumber, 0xD055, nops, 2);
    machine->cpu.pc = 0x8001;
    machine->loop.Breakpoint = 0xD054;
    Script(*machine, "j");
    RunTurn(*machine);
    EXPECT_EQ(machine->loop.StepMode, 1);
    EXPECT_EQ(machine->cpu.pc, 0xD055);
}

} // namespace
