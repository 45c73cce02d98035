#include <gtest/gtest.h>

#include <bit>
#include <filesystem>

#include "core/clock.h"
#include "core/loop.h"
#include "core/startup.h"
#include "memory/byte_access.h"
#include "opcode_cycles.h"
#include "test_support.h"

struct ClockTest : ::testing::Test {
    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();
    ClockState& clock = machine->clock;
    CpuRegisters& cpu = machine->cpu;
    PpuRegisters& ppu = machine->ppu;

    ClockTest() {
        OpenMemoryFiles(*machine);
        EnterGraphicsMode(machine->platform.display);
        clock.FrameSkip = 2;
        for (int i = 0; i < 253; ++i)
            machine->memory.SpriteTable[i] = 240;
    }
    ~ClockTest() override { CloseAllFiles(machine->platform.files); }

    // One turn that surely completes a line.
    void NextLine() {
        cpu.cycles = 200;
        ClockScanline(*machine);
    }
    void RunLinesTo(int line) {
        while (clock.Scanline != line)
            NextLine();
    }
};

TEST_F(ClockTest, ALineNeedsStrictlyMoreThanCyclesPerLine) {
    EXPECT_EQ(std::bit_cast<uint32_t>(CyclesPerLine), 0x42E3B333u);
    cpu.cycles = CyclesPerLine;
    ClockScanline(*machine);
    EXPECT_EQ(clock.Scanline, 0);
    EXPECT_EQ(cpu.cycles, CyclesPerLine);
    cpu.cycles = cpu.cycles + 2;
    ClockScanline(*machine);
    EXPECT_EQ(clock.Scanline, 1);
    float expected = (CyclesPerLine + 2.0f) - CyclesPerLine;
    EXPECT_EQ(std::bit_cast<uint32_t>(cpu.cycles), std::bit_cast<uint32_t>(expected));
}

// A sprite DMA's 513 cycles make one line per turn over the following short instructions.
TEST_F(ClockTest, LongInstructionSpreadsItsLinesOverTheNextTurns) {
    cpu.cycles = 3 + 513;
    std::vector<float> lines;
    for (int turn = 0; turn < 8; ++turn) {
        ClockScanline(*machine);
        lines.push_back(clock.Scanline);
        cpu.cycles = cpu.cycles + 2;
    }
    EXPECT_EQ(lines, (std::vector<float>{1, 2, 3, 4, 4, 4, 4, 4}));
}

TEST_F(ClockTest, SpriteZeroFlagRisesOnTheLineBelowItsY) {
    struct Case {
        int y, mask, risesAt; // -1: never
    };
    const Case cases[] = {{30, 0x10, 31}, {30, 0xEF, -1}, {240, 0x10, 241}, {0, 0x1E, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Y " << c.y << " mask " << c.mask);
        machine->memory.SpriteTable[0] = static_cast<uint8_t>(c.y);
        ppu.PpuMask = c.mask;
        ppu.PpuStatus = 0;
        clock = ClockState{.FrameSkip = 2};
        int risenAt = -1;
        for (int line = 1; line <= 262; ++line) {
            NextLine();
            bool set = (ppu.PpuStatus & 0x40) != 0;
            if (set && risenAt < 0) risenAt = line;
            if (line < 262) {
                EXPECT_EQ(set, risenAt >= 0 && line >= risenAt) << "line " << line;
            }
        }
        EXPECT_EQ(risenAt, c.risesAt);
        EXPECT_EQ(ppu.PpuStatus & 0x40, 0) << "cleared when line 262 is reached";
        EXPECT_EQ(clock.Scanline, 0);
    }
}

// Entering vertical blank with the NMI on: pc high, pc low and p as held are pushed, I set, 7 cycles,
// pc = NmiVector. With it off only the status bit and the frame count change.
TEST_F(ClockTest, EnteringVerticalBlank) {
    struct Case {
        int control, p;
        float pc;
        int high, low; // pushed: the low sixteen bits, also of a pc beyond $FFFF or below 0
    };
    const Case cases[] = {{0x80, 0x31, 0xC123, 0xC1, 0x23},
                          {0x80, 0x24, 0xC123, 0xC1, 0x23},
                          {0x00, 0x31, 0xC123, 0, 0},
                          {0x80, 0x24, 0x10005, 0x00, 0x05},
                          {0x80, 0x24, -126, 0xFF, 0x82}};
    for (Case c : cases) {
        SCOPED_TRACE(testing::Message() << "control " << c.control << " p " << c.p << " pc " << c.pc);
        bool nmi = c.control & 0x80;
        clock = ClockState{.Scanline = 223, .FrameSkip = 2};
        ppu.PpuControl = c.control;
        ppu.PpuStatus = 0;
        cpu.pc = c.pc;
        cpu.p = static_cast<int16_t>(c.p);
        cpu.sp = 0xFD;
        machine->cartridge.NmiVector = 0xC800;
        for (int a = 0x1FB; a <= 0x1FD; ++a)
            PokeCpu(*machine, a, 0);
        cpu.cycles = 200;
        ClockScanline(*machine);

        EXPECT_EQ(clock.Scanline, 224);
        EXPECT_EQ(clock.VblankActive, 1);
        EXPECT_EQ(clock.FrameCount, 1);
        EXPECT_EQ(ppu.PpuStatus, 0x80);
        float expectedCycles = nmi ? (200.0f - CyclesPerLine) + 7.0f : 200.0f - CyclesPerLine;
        EXPECT_EQ(std::bit_cast<uint32_t>(cpu.cycles), std::bit_cast<uint32_t>(expectedCycles));
        EXPECT_EQ(cpu.sp, nmi ? 0xFA : 0xFD);
        EXPECT_EQ(cpu.pc, nmi ? 0xC800 : c.pc);
        EXPECT_EQ(cpu.p, nmi ? (c.p | 0x04) : c.p);
        EXPECT_EQ(PeekCpu(*machine, 0x1FD), c.high);
        EXPECT_EQ(PeekCpu(*machine, 0x1FC), c.low);
        EXPECT_EQ(PeekCpu(*machine, 0x1FB), nmi ? c.p : 0);
    }
}

// Leaving at line 262, NMI on or off: 7 cycles, bits 7 and 6 cleared, line 0.
TEST_F(ClockTest, LeavingVerticalBlank) {
    for (int control : {0x00, 0x80}) {
        clock = ClockState{.Scanline = 261, .VblankActive = 1, .FrameSkip = 2};
        ppu.PpuControl = control;
        ppu.PpuStatus = 0xC0;
        cpu.pc = 0xC123;
        cpu.sp = 0xFD;
        cpu.cycles = 200;
        ClockScanline(*machine);
        EXPECT_EQ(clock.Scanline, 0);
        EXPECT_EQ(clock.VblankActive, 0);
        EXPECT_EQ(ppu.PpuStatus, 0);
        float expectedCycles = (200.0f - CyclesPerLine) + 7.0f;
        EXPECT_EQ(std::bit_cast<uint32_t>(cpu.cycles), std::bit_cast<uint32_t>(expectedCycles));
        EXPECT_EQ(cpu.pc, 0xC123);
        EXPECT_EQ(cpu.sp, 0xFD);
    }
}

// Which vertical blanks draw a frame. The host hook comes after the steps: it finds the status bit
// and the frame count already changed, and a drawn frame has covered the mark left in the picture.
struct FrameLog {
    Machine* machine = nullptr;
    std::vector<bool> drawn = {};
    std::vector<float> frameCounts = {};
    bool statusSet = true;
};

static void LogVerticalBlank(void* context) {
    FrameLog& log = *static_cast<FrameLog*>(context);
    Display& display = log.machine->platform.display;
    log.drawn.push_back(GetPixel(display, 40, 40) != 9);
    log.frameCounts.push_back(log.machine->clock.FrameCount);
    log.statusSet = log.statusSet && (log.machine->ppu.PpuStatus & 0x80) != 0;
    SetPixel(display, 40, 40, 9);
}

TEST_F(ClockTest, FramesAreDrawnEveryFrameSkipVerticalBlanks) {
    FrameLog log{machine.get()};
    machine->platform.host = {&log, nullptr, nullptr, LogVerticalBlank};
    SetPixel(machine->platform.display, 40, 40, 9);
    auto runFrames = [&](int frames) {
        for (int i = 0; i < 262 * frames; ++i)
            NextLine();
    };

    clock.FrameSkip = 1;
    runFrames(3);
    clock.FrameSkip = 2;
    runFrames(4);
    EXPECT_EQ(log.drawn, (std::vector<bool>{true, true, true, false, true, false, true}));
    EXPECT_EQ(log.frameCounts, (std::vector<float>{0, 0, 0, 1, 0, 1, 0}));
    EXPECT_TRUE(log.statusSet);

    // Lowered below FrameCount (as - does while the count grows), the next vertical blank draws.
    log = FrameLog{machine.get()};
    clock.FrameSkip = 6;
    runFrames(4);
    clock.FrameSkip = 2;
    runFrames(3);
    EXPECT_EQ(log.drawn, (std::vector<bool>{false, false, false, false, true, false, true}));
    EXPECT_EQ(log.frameCounts, (std::vector<float>{1, 2, 3, 4, 0, 1, 0}));
}

// A long run of the timing cartridge (NMI on, sprite DMA, sprite-0 polling): after every turn the
// scanline and the cycle counter equal, to the bit, those of a model that sums the instruction
// cycles in single precision and takes 113.85 away per line, 7 more at each NMI and at line 262.
TEST(ClockTiming, LongRunMatchesSinglePrecisionArithmetic) {
    std::string cartridge = CartPath("timing");
    if (!std::filesystem::exists(cartridge))
        GTEST_SKIP() << "cartridge not built (ca65/ld65 missing?): " << cartridge;
    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();
    PrepareEmulatorState(*machine);
    machine->startup.CartridgePath = cartridge;
    StartGraphicsAndLoad(*machine);

    float cycles = 0;
    int line = 0;
    int nmis = 0;
    const int turns = 400000;
    for (int turn = 0; turn < turns; ++turn) {
        int32_t at = static_cast<int32_t>(machine->cpu.pc) - 1;
        int opcode = PeekCpu(*machine, at);
        int listed = ListedCycles(opcode);
        ASSERT_GE(listed, 0) << "opcode $" << std::hex << opcode << " is not decoded";
        cycles = cycles + static_cast<float>(listed);
        if (opcode == 0x8D && PeekCpu(*machine, at + 1) == 0x14 && PeekCpu(*machine, at + 2) == 0x40)
            cycles = cycles + 513.0f;

        RunTurn(*machine);

        if (cycles > 113.85f) {
            cycles = cycles - 113.85f;
            ++line;
            if (line == 224 && (machine->ppu.PpuControl & 0x80) != 0) {
                cycles = cycles + 7.0f;
                ++nmis;
            }
            if (line == 262) {
                cycles = cycles + 7.0f;
                line = 0;
            }
        }
        ASSERT_EQ(machine->clock.Scanline, line) << "turn " << turn;
        ASSERT_EQ(std::bit_cast<uint32_t>(machine->cpu.cycles), std::bit_cast<uint32_t>(cycles))
            << "turn " << turn << ": " << machine->cpu.cycles << " against " << cycles;
    }
    EXPECT_GT(nmis, 30);
    EXPECT_EQ(PeekCpu(*machine, 0x0000), nmis & 255) << "the cartridge counts its NMIs at $0000";
    CloseAllFiles(machine->platform.files);
}
