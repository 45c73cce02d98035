// The order of one turn: opcode, dispatch, scanline clock, debugger stop while stepping, key poll,
// breakpoint test, pc + 1.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <tuple>
#include <vector>

#include "core/startup.h"
#include "cpu_fixture.h"

namespace {

// Counts the debugger stops: each one waits for a key, finds none in the script, and this host
// presses one that no command uses.
struct StopCounter {
    Machine* machine = nullptr;
    int stops = 0;
};

void PressUnusedKey(void* context) {
    auto* counter = static_cast<StopCounter*>(context);
    ++counter->stops;
    PushKey(counter->machine->platform.keyboard, '!');
}

struct LoopTest : CpuFixture {
    StopCounter counter;
    void SetUp() override {
        CpuFixture::SetUp();
        counter.machine = machine.get();
        machine->platform.host.context = &counter;
        machine->platform.host.idle = PressUnusedKey;
        machine->clock.FrameSkip = 2;
    }
    void Turn(int turns = 1) {
        for (int i = 0; i < turns; ++i)
            RunTurn(*machine);
    }
};

TEST_F(LoopTest, ATurnEndsAtTheNextOpcodesPosition) {
    Load(0x8000, {0xA9, 0x05});
    Turn();
    EXPECT_EQ(machine->loop.CurrentOpcode, 0xA9);
    EXPECT_EQ(cpu.a, 5);
    EXPECT_EQ(cpu.pc, 0x8003);
    EXPECT_EQ(cpu.cycles, 2);
    EXPECT_EQ(counter.stops, 0);
}

// The breakpoint test sees the JMP's target, so the JMP's own turn switches step mode on, and the
// first stop comes after the instruction at the target has run.
TEST_F(LoopTest, BreakpointOnAJumpTarget) {
    Load(0xC000, {0x4C, 0x00, 0xC1});
    Poke(0xC100, {0xE8, 0xE8});
    machine->loop.Breakpoint = 0xC100;
    Turn();
    EXPECT_EQ(machine->loop.StepMode, 1);
    EXPECT_EQ(counter.stops, 0);
    Turn();
    EXPECT_EQ(cpu.x, 1);
    EXPECT_EQ(counter.stops, 1);
    Turn();
    EXPECT_EQ(counter.stops, 2) << "step mode stays on";
}

TEST_F(LoopTest, TheNoteStaysUntilAnUnimplementedOpcode) {
    Load(0xC000, {0xEA, 0xA9, 0x01, 0xE8, 0x02, 0xEA});
    Turn(3);
    EXPECT_STREQ(machine->loop.InstructionNote, "NOP");
    EXPECT_EQ(counter.stops, 0);
    Turn(); // $02
    EXPECT_STREQ(machine->loop.InstructionNote, "Unimplemented :(");
    EXPECT_EQ(counter.stops, 1) << "the panel is shown in the unimplemented opcode's own turn";
    EXPECT_EQ(cpu.pc, 0xC006);
    Turn();
    EXPECT_STREQ(machine->loop.InstructionNote, "NOP");
}

// A key that moves pc acts before the breakpoint test of the same turn.
TEST_F(LoopTest, KeyJumpCountsForTheBreakpoint) {
    Load(0xC000, {0xEA});
    machine->loop.Breakpoint = 0xD054;
    Script(*machine, "j");
    Turn();
    EXPECT_EQ(machine->loop.StepMode, 1);
    EXPECT_EQ(cpu.pc, 0xD055);
}

// The NMI taken by the clock already counts for the breakpoint test, and pc + 1 applies to the
// handler's address.
TEST_F(LoopTest, NmiCountsForTheBreakpoint) {
    machine->cartridge.NmiVector = 0xE000;
    machine->ppu.PpuControl = 0x80;
    machine->clock.Scanline = VerticalBlankLine - 1;
    machine->loop.Breakpoint = 0xE000;
    cpu.cycles = CyclesPerLine;
    Load(0xC000, {0xEA});
    Turn();
    EXPECT_EQ(cpu.pc, 0xE001);
    EXPECT_EQ(machine->loop.StepMode, 1);
    EXPECT_EQ(Peek(0x01FF), 0xC0);
    EXPECT_EQ(Peek(0x01FE), 0x01) << "the NMI pushes the address of the next instruction";
    EXPECT_EQ(counter.stops, 0);
}

TEST_F(LoopTest, TheBareTurnSkipsTheClockTheKeysAndTheBreakpoint) {
    Load(0xC000, {0xEA});
    machine->loop.Breakpoint = 0xC001;
    cpu.cycles = CyclesPerLine;
    Script(*machine, "j");
    RunBareTurn(*machine);
    EXPECT_EQ(cpu.pc, 0xC002);
    EXPECT_EQ(machine->loop.StepMode, 0);
    EXPECT_EQ(machine->clock.Scanline, 0);
    EXPECT_EQ(machine->platform.keyboard.script.size(), 1u);
}

TEST_F(LoopTest, TheLoopRunsUntilTheProgramEnds) {
    Load(0xC000, {0x4C, 0x00, 0xC0});
    Script(*machine, "q");
    try {
        RunInstructionLoop(*machine);
    } catch (const ProgramEnd& end) {
        EXPECT_EQ(end.status, 0);
    }
    EXPECT_EQ(cpu.pc, 0xC000) << "q ends the program before the pc + 1 of its turn";
}

// pc beyond 2^24 follows the float's own sums: pc + 1 rounds back to 2^24, so a pc that runs on
// through the zeros behind the file (BRK, idle while I is set) stops there.
TEST_F(LoopTest, PcRunsIntoTheFloatsOwnSums) {
    cpu.p = 0x24;
    cpu.pc = 16777216.0f - 1'100'000;
    RunTurns(*machine, 1'200'000);
    EXPECT_EQ(cpu.pc, 16777216.0f);
    EXPECT_EQ(machine->loop.CurrentOpcode, 0);
}

// A batch of turns is as many single turns, whatever happens inside it: NMIs, frames, the
// breakpoint, an unimplemented opcode, debugger stops that switch step mode off with o, joypad keys,
// and a pc that starts beyond 2^24 and is brought back by the key j. The same whether the batch
// finishes its turns inside its body or between bodies (LoopState::FinishOutsideBatch).
struct BatchTest : LoopTest, testing::WithParamInterface<bool> {};

TEST_P(BatchTest, ABatchOfTurnsIsAsManySingleTurns) {
    auto prepare = [](Machine& m) {
        OpenMemoryFiles(m);
        auto poke = [&](int32_t address, std::vector<int> bytes) {
            for (int value : bytes)
                PokeCpu(m, address++, static_cast<uint8_t>(value));
        };
        // At j's target: INX; INY; BNE -4; $02; JMP $D054. The NMI handler: INC $10; RTI.
        poke(0xD054, {0xE8, 0xC8, 0xD0, 0xFC, 0x02, 0x4C, 0x54, 0xD0});
        poke(0xD000, {0xE6, 0x10, 0x40});
        m.cartridge.NmiVector = 0xD000;
        m.ppu.PpuControl = 0x80;
        m.clock.FrameSkip = 2;
        m.cpu = {.a = 0, .x = 0, .y = 0, .p = 0x24, .pc = 3.0e9f, .sp = 0xFF, .cycles = 300 * CyclesPerLine};
        m.loop.Breakpoint = 0xD058;
        m.platform.host.idle = [](void* context) {
            auto* counter = static_cast<StopCounter*>(context);
            ++counter->stops;
            PushKey(counter->machine->platform.keyboard, 'o');
        };
        Script(m, "jzxzc");
    };
    prepare(*machine);
    TempDirectory otherDirectory;
    std::unique_ptr<Machine> single = MakeMachine();
    StopCounter singleCounter{single.get(), 0};
    single->platform.host.context = &singleCounter;
    prepare(*single);

    constexpr long Turns = 200'000;
    // Batches of an odd size, so that many end on a turn that completes a scanline.
    constexpr long Batch = 997;
    machine->loop.FinishOutsideBatch = GetParam();
    long run = 0;
    while (run < Turns)
        run += RunTurns(*machine, std::min(Batch, Turns - run));
    EXPECT_EQ(run, Turns);
    for (long i = 0; i < Turns; ++i)
        RunTurn(*single);

    EXPECT_GT(counter.stops, 100);
    EXPECT_GT(Peek(0x10), 10) << "NMIs were taken";
    EXPECT_EQ(counter.stops, singleCounter.stops);
    const CpuRegisters& one = single->cpu;
    EXPECT_EQ(std::tie(cpu.a, cpu.x, cpu.y, cpu.p, cpu.pc, cpu.sp, cpu.cycles),
              std::tie(one.a, one.x, one.y, one.p, one.pc, one.sp, one.cycles));
    EXPECT_EQ(machine->loop.StepMode, single->loop.StepMode);
    EXPECT_EQ(machine->loop.CurrentOpcode, single->loop.CurrentOpcode);
    EXPECT_EQ(machine->clock.Scanline, single->clock.Scanline);
    EXPECT_EQ(machine->clock.FrameCount, single->clock.FrameCount);
    EXPECT_EQ(machine->ppu.JoypadState, single->ppu.JoypadState);
    EXPECT_EQ(machine->platform.keyboard.pollsUntilTick, single->platform.keyboard.pollsUntilTick);
    EXPECT_EQ(Peek(0x10), PeekCpu(*single, 0x10));
    CloseAllFiles(single->platform.files);
}

// The last turn of a batch is finished before the batch returns, when it is the one whose poll
// reaches the host's tick too.
TEST_P(BatchTest, ABatchEndingOnTheTickFinishesThatTurn) {
    Load(0xC000, {0xEA, 0xEA, 0xEA, 0x4C, 0x00, 0xC0});
    int ticks = 0;
    counter.stops = 0;
    machine->platform.host.context = &ticks;
    machine->platform.host.tick = [](void* context) { ++*static_cast<int*>(context); };
    machine->platform.keyboard.pollsUntilTick = 3;
    machine->loop.FinishOutsideBatch = GetParam();
    EXPECT_EQ(RunTurns(*machine, 3), 3);
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(machine->platform.keyboard.pollsUntilTick, TickInterval);
    EXPECT_EQ(cpu.pc, 0xC004) << "pc + 1 of the third turn";
}

INSTANTIATE_TEST_SUITE_P(Loop, BatchTest, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? "FinishedOutside" : "FinishedInside";
});

// The machine's state that an instruction can change, for comparing two machines.
void ExpectSameMachine(Machine& one, Machine& other) {
    const CpuRegisters& a = one.cpu;
    const CpuRegisters& b = other.cpu;
    EXPECT_EQ(std::tie(a.a, a.x, a.y, a.p, a.pc, a.sp, a.cycles),
              std::tie(b.a, b.x, b.y, b.p, b.pc, b.sp, b.cycles));
    const PpuRegisters& p = one.ppu;
    const PpuRegisters& q = other.ppu;
    EXPECT_EQ(
        std::tie(p.PpuControl, p.PpuMask, p.PpuStatus, p.OamAddress, p.VramAddress, p.VramAddressFresh),
        std::tie(q.PpuControl, q.PpuMask, q.PpuStatus, q.OamAddress, q.VramAddress, q.VramAddressFresh));
    EXPECT_EQ(
        std::tie(p.ScrollLatch, p.ScrollX, p.ScrollY, p.JoypadShiftMask, p.JoypadStrobe, p.JoypadState),
        std::tie(q.ScrollLatch, q.ScrollX, q.ScrollY, q.JoypadShiftMask, q.JoypadStrobe, q.JoypadState));
    EXPECT_EQ(std::tie(one.clock.Scanline, one.clock.FrameCount),
              std::tie(other.clock.Scanline, other.clock.FrameCount));
    EXPECT_EQ(one.loop.StepMode, other.loop.StepMode);
    EXPECT_EQ(one.loop.CurrentOpcode, other.loop.CurrentOpcode);
    EXPECT_EQ(one.platform.keyboard.pollsUntilTick, other.platform.keyboard.pollsUntilTick);
    EXPECT_TRUE(std::equal(std::begin(one.memory.SpriteTable), std::end(one.memory.SpriteTable),
                           std::begin(other.memory.SpriteTable)));
    std::vector<uint8_t> bytes(65536), otherBytes(65536);
    ReadCpuBlock(one, 0, bytes.data(), 65536);
    ReadCpuBlock(other, 0, otherBytes.data(), 65536);
    EXPECT_TRUE(bytes == otherBytes) << "MEMORY.VRL";
    ReadVideoBlock(one, 0, bytes.data(), 32767);
    ReadVideoBlock(other, 0, otherBytes.data(), 32767);
    EXPECT_TRUE(bytes == otherBytes) << "VRAM.VRL";
}

// A load or store of the mapping past the end of MEMORY.VRL (an address past $FFFF) is a bus error,
// which the file layer survives with a page of zeros and ends the program at the next host tick.
void ExpectNothingReadPastTheMapping(Machine& machine) {
    EXPECT_NO_THROW(CheckMappedFiles(machine.platform.files)) << "a mapped access past $FFFF";
}

// Turns taken the mapped way (MEMORY.VRL mapped over the whole CPU space) end as the same turns
// taken the checked way (positioned I/O: nothing mapped), for the instructions that make the loop
// fall back to the checked access and those beside them.
struct AccessCase {
    const char* what;
    int32_t at;
    std::vector<int> program;
    std::vector<std::pair<int, int>> bytes; // besides the program
    int x = 0, y = 0, sp = 0xFF;
    int turns;
};

const AccessCase AccessCases[] = {
    {"the status port, read in line",
     0xC000,
     {0x2C, 0x02, 0x20, 0xAD, 0x02, 0x20, 0xAE, 0x02, 0x20},
     {},
     0,
     0,
     0xFF,
     3},
    {"PPU ports",
     0xC000,
     {0xA9, 0x21, 0x8D, 0x06, 0x20, 0xA9, 0x08, 0x8D, 0x06, 0x20, 0xA9, 0x5A,
      0x8D, 0x07, 0x20, 0xAD, 0x07, 0x20, 0xAD, 0x07, 0x20, 0x8D, 0x05, 0x20,
      0x8D, 0x05, 0x20, 0x8D, 0x00, 0x20, 0x8D, 0x03, 0x20, 0xAD, 0x04, 0x20},
     {},
     0,
     0,
     0xFF,
     13},
    {"read-modify-write on the ports",
     0xC000,
     {0xEE, 0x02, 0x20, 0x0E, 0x07, 0x20, 0xCE, 0x16, 0x40, 0x4E, 0x00, 0x40},
     {},
     0,
     0,
     0xFF,
     4},
    {"the sprite DMA and its cycles",
     0xC000,
     {0xA9, 0x03, 0x8D, 0x14, 0x40, 0xEA},
     {{0x0310, 0x77}},
     0,
     0,
     0xFF,
     3},
    {"the joypad port",
     0xC000,
     {0xA9, 0x01, 0x8D, 0x16, 0x40, 0xA9, 0x00, 0x8D, 0x16, 0x40, 0xAD, 0x16, 0x40, 0xAE, 0x16, 0x40},
     {},
     0,
     0,
     0xFF,
     6},
    {"a pointer on the last byte",
     0xC000,
     {0x6C, 0xFF, 0xFF},
     {{0xFFFF, 0x34}, {0x0034, 0xE8}},
     0,
     0,
     0xFF,
     2},
    {"a pointer on the ports", 0xC000, {0x6C, 0x01, 0x20}, {{0x00C0, 0xE8}}, 0, 0, 0xFF, 2},
    {"the ends of the space", 0xFFFD, {0xA9, 0x07, 0xA9}, {}, 0, 0, 0xFF, 4},
    {"indexed sums that fold",
     0xC000,
     {0xBD, 0xFF, 0xFF, 0x95, 0xFF, 0xB1, 0xFF, 0x91, 0xFF},
     {{0x0001, 0x42}, {0x00FF, 0x10}, {0x0100, 0x03}},
     2,
     5,
     0xFF,
     4},
    {"the stack wraps", 0xC000, {0x48, 0x48, 0x68, 0x68, 0x20, 0x10, 0xC0}, {{0xC010, 0x60}}, 0, 0, 0x00, 6},
};

TEST(MappedAccess, TurnsEndAsTheCheckedWayEndsThem) {
    for (const AccessCase& c : AccessCases) {
        SCOPED_TRACE(c.what);
        auto prepare = [&](Machine& m, bool positionedIo) {
            OpenMemoryFiles(m, positionedIo);
            for (size_t i = 0; i < c.program.size(); ++i)
                PokeCpu(m, c.at + static_cast<int32_t>(i), static_cast<uint8_t>(c.program[i]));
            for (auto [address, value] : c.bytes)
                PokeCpu(m, address, static_cast<uint8_t>(value));
            m.cpu = {.a = 0,
                     .x = static_cast<int16_t>(c.x),
                     .y = static_cast<int16_t>(c.y),
                     .p = 0x24,
                     .pc = static_cast<float>(c.at + 1),
                     .sp = static_cast<int16_t>(c.sp),
                     .cycles = 0};
            m.ppu.PpuStatus = 0xC0;
            m.ppu.JoypadState = 0x5A;
        };
        TempDirectory mappedDirectory;
        std::unique_ptr<Machine> mapped = MakeMachine();
        prepare(*mapped, false);
        TempDirectory checkedDirectory;
        std::unique_ptr<Machine> checked = MakeMachine();
        prepare(*checked, true);
        ASSERT_TRUE(CpuSpaceMapped(*mapped));
        ASSERT_FALSE(CpuSpaceMapped(*checked));

        EXPECT_EQ(RunTurns(*mapped, c.turns), c.turns);
        EXPECT_EQ(RunTurns(*checked, c.turns), c.turns);
        ExpectSameMachine(*mapped, *checked);
        ExpectNothingReadPastTheMapping(*mapped);
        CloseAllFiles(mapped->platform.files);
        CloseAllFiles(checked->platform.files);
    }
}

// Turns in states where the mapped way and the checked way take different paths through the code:
// one batch taken the mapped way, one batch taken the checked way and the same turns one at a time
// end alike, and as the case says. A case that fails ends the same way on all three: the error
// exit, with the registers and the count of the failing turn.
struct EdgeCase {
    const char* what;
    int32_t at;
    std::vector<int> program;
    std::vector<std::pair<int, int>> bytes = {};  // besides the program
    long turns;                                   // asked for
    long run;                                     // turns the batch runs (fewer when a stop ends it)
    std::vector<std::pair<int, int>> expect = {}; // bytes of MEMORY.VRL afterwards
    int a = 0, x = 0;
    float cycles = 0;
    int32_t stop = -1;                  // an address of the host's stop set
    std::optional<float> scanline = {}; // the line the clock is on afterwards
    std::optional<float> pc = {};       // pc afterwards
    bool fails = false;
};

// clang-format off
const EdgeCase EdgeCases[] = {
    {.what = "a byte written through $2003/$2004 read back from $2004", .at = 0xC000,
     .program = {0xA9, 0x05, 0x8D, 0x03, 0x20, 0xA9, 0x9C, 0x8D, 0x04, 0x20, 0xA9, 0x05, 0x8D, 0x03, 0x20,
                 0xAD, 0x04, 0x20, 0x85, 0x10},
     .turns = 9, .run = 9, .expect = {{0x10, 0x9C}}},
    // INC $4000, DEC $4015, ASL $4017, ROL $4010, ROR $4003, DEC $2002, then $4015 and $2002 read back.
    {.what = "read-modify-write on the write-only ports", .at = 0xC000,
     .program = {0xEE, 0x00, 0x40, 0xCE, 0x15, 0x40, 0x0E, 0x17, 0x40, 0x2E, 0x10, 0x40, 0x6E, 0x03, 0x40,
                 0xCE, 0x02, 0x20, 0xAD, 0x15, 0x40, 0x85, 0x10, 0xAD, 0x02, 0x20, 0x85, 0x11},
     .bytes = {{0x11, 0x55}}, .turns = 10, .run = 10,
     .expect = {{0x10, 0x00}, {0x11, 0x40}, {0x4000, 0x00}, {0x4017, 0x00}, {0x2002, 0x00}}},
    // $4014 holds 0 in the file: DEC writes $FF, the DMA copies page $FF and adds its 513 cycles,
    // whose lines pass one a turn.
    {.what = "DEC $4014 and the sprite DMA's cycles", .at = 0xC000, .program = {0xCE, 0x14, 0x40, 0xEA, 0xEA},
     .bytes = {{0xFF10, 0x77}}, .turns = 3, .run = 3, .expect = {{0x4014, 0x00}}, .scanline = 3},
    // STA $0010, its high byte past $FFFF (0).
    {.what = "a three-byte instruction with its opcode at $FFFE", .at = 0xFFFE, .program = {0x8D, 0x10},
     .turns = 2, .run = 2, .expect = {{0x10, 0x42}}, .a = 0x42},
    // The pointer's high byte is the joypad's first report (A held: 1): INX; STX $10 at $0100.
    {.what = "JMP ($4015) after a joypad strobe", .at = 0xC000,
     .program = {0xA9, 0x01, 0x8D, 0x16, 0x40, 0xA9, 0x00, 0x8D, 0x16, 0x40, 0x6C, 0x15, 0x40},
     .bytes = {{0x0100, 0xE8}, {0x0101, 0x86}, {0x0102, 0x10}, {0x0000, 0xC8}},
     .turns = 7, .run = 7, .expect = {{0x10, 0x01}}},
    // LDA # at $2003 (its operand the sprite table's byte 7), STA $10 behind it.
    {.what = "an immediate operand at $2004", .at = 0xC000,
     .program = {0xA9, 0x07, 0x8D, 0x03, 0x20, 0xA9, 0x66, 0x8D, 0x04, 0x20, 0xA9, 0x07, 0x8D, 0x03, 0x20,
                 0x4C, 0x03, 0x20},
     .bytes = {{0x2003, 0xA9}, {0x2004, 0x11}, {0x2005, 0x85}, {0x2006, 0x10}},
     .turns = 9, .run = 9, .expect = {{0x10, 0x66}}},
    // LDA # at $2006 (its operand VRAM $2108, read right after the address was set).
    {.what = "an immediate operand at $2007", .at = 0xC000,
     .program = {0xA9, 0x21, 0x8D, 0x06, 0x20, 0xA9, 0x08, 0x8D, 0x06, 0x20, 0xA9, 0x5A, 0x8D, 0x07, 0x20,
                 0xA9, 0x21, 0x8D, 0x06, 0x20, 0xA9, 0x08, 0x8D, 0x06, 0x20, 0x4C, 0x06, 0x20},
     .bytes = {{0x2006, 0xA9}, {0x2007, 0x11}, {0x2008, 0x85}, {0x2009, 0x10}},
     .turns = 13, .run = 13, .expect = {{0x10, 0x5A}}},
    // LDA # at $4015 (its operand the joypad's first report after a strobe).
    {.what = "an immediate operand at $4016", .at = 0xC000,
     .program = {0xA9, 0x01, 0x8D, 0x16, 0x40, 0xA9, 0x00, 0x8D, 0x16, 0x40, 0x4C, 0x15, 0x40},
     .bytes = {{0x4015, 0xA9}, {0x4016, 0x33}, {0x4017, 0x85}, {0x4018, 0x10}},
     .turns = 7, .run = 7, .expect = {{0x10, 0x01}}},
    // The second NOP brings the count exactly to 113.85: no line is complete yet.
    {.what = "a count that lands exactly on a line", .at = 0xC000, .program = {0xEA, 0xEA, 0xEA},
     .turns = 2, .run = 2, .cycles = CyclesPerLine - 4, .scanline = 0},
    {.what = "the same count one turn later", .at = 0xC000, .program = {0xEA, 0xEA, 0xEA},
     .turns = 3, .run = 3, .cycles = CyclesPerLine - 4, .scanline = 1},
    // INX; BNE -3 until x wraps to 0, then NOP: the stop at the NOP ends the batch after 512 turns.
    {.what = "a stop address reached inside a quiet batch", .at = 0xC000, .program = {0xE8, 0xD0, 0xFD, 0xEA},
     .turns = 2000, .run = 512, .stop = 0xC003, .pc = 0xC004},
    // DEX; BNE -3 from x = 20, then BEQ -128 to -107: the next opcode's read fails, and pc is that
    // turn's, -107 + 1.
    {.what = "a quiet loop that runs pc below 0", .at = 0x0010, .program = {0xCA, 0xD0, 0xFD, 0xF0, 0x80},
     .turns = 2000, .run = 0, .x = 20, .pc = -106, .fails = true},
};
// clang-format on

TEST(MappedAccess, EdgeCasesEndAsTheCheckedWayAndSingleTurnsEndThem) {
    for (const EdgeCase& c : EdgeCases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> stops(8192);
        if (c.stop >= 0) stops[c.stop >> 3] = static_cast<uint8_t>(1 << (c.stop & 7));
        auto prepare = [&](Machine& m, bool positionedIo) {
            OpenMemoryFiles(m, positionedIo);
            for (size_t i = 0; i < c.program.size(); ++i)
                PokeCpu(m, c.at + static_cast<int32_t>(i), static_cast<uint8_t>(c.program[i]));
            for (auto [address, value] : c.bytes)
                PokeCpu(m, address, static_cast<uint8_t>(value));
            m.cpu = {.a = static_cast<int16_t>(c.a),
                     .x = static_cast<int16_t>(c.x),
                     .y = 0,
                     .p = 0x24,
                     .pc = static_cast<float>(c.at + 1),
                     .sp = 0xFF,
                     .cycles = c.cycles};
            m.ppu.PpuStatus = 0xC0;
            m.ppu.JoypadState = 0x5B;
            if (c.stop >= 0) m.loop.StopAddresses = stops.data();
        };
        // Gives the turns run, or -1 for the error exit.
        auto run = [&](Machine& m, bool single) -> long {
            long done = 0;
            try {
                if (!single) return RunTurns(m, c.turns);
                for (; done < c.turns && !m.loop.EndBatch; ++done)
                    RunTurn(m);
            } catch (const ServiceFailure&) {
                return -1;
            }
            return done;
        };
        TempDirectory mappedDirectory;
        std::unique_ptr<Machine> mapped = MakeMachine();
        prepare(*mapped, false);
        TempDirectory checkedDirectory;
        std::unique_ptr<Machine> checked = MakeMachine();
        prepare(*checked, true);
        TempDirectory singleDirectory;
        std::unique_ptr<Machine> single = MakeMachine();
        prepare(*single, false);
        ASSERT_TRUE(CpuSpaceMapped(*mapped));
        ASSERT_FALSE(CpuSpaceMapped(*checked));

        long expected = c.fails ? -1 : c.run;
        EXPECT_EQ(run(*mapped, false), expected);
        EXPECT_EQ(run(*checked, false), expected);
        EXPECT_EQ(run(*single, true), expected);
        {
            SCOPED_TRACE("the mapped batch against the checked batch");
            ExpectSameMachine(*mapped, *checked);
        }
        {
            SCOPED_TRACE("the mapped batch against single turns");
            ExpectSameMachine(*mapped, *single);
        }
        ExpectNothingReadPastTheMapping(*mapped);
        ExpectNothingReadPastTheMapping(*single);
        for (auto [address, value] : c.expect)
            EXPECT_EQ(PeekCpu(*mapped, address), value) << "at " << address;
        EXPECT_EQ(mapped->clock.Scanline, c.scanline.value_or(mapped->clock.Scanline));
        EXPECT_EQ(mapped->cpu.pc, c.pc.value_or(mapped->cpu.pc));
        for (Machine* m : {mapped.get(), checked.get(), single.get()})
            CloseAllFiles(m->platform.files);
    }
}

// A register that holds no byte keeps the turns to the checked way, so that a stack pointer
// below 0 is a failure there instead of a store outside the mapping.
TEST_F(LoopTest, ARegisterThatIsNoByteKeepsTheCheckedWay) {
    ASSERT_TRUE(CpuSpaceMapped(*machine));
    Load(0xC000, {0x48});
    cpu.sp = -300;
    EXPECT_THROW(RunTurns(*machine, 1), ServiceFailure);
}

// Whole cartridges: many frames in odd batches, the mapped way against the checked way.
struct CartridgeAccess : testing::TestWithParam<std::string> {};

TEST_P(CartridgeAccess, RunsAsTheCheckedWayRunsIt) {
    const std::string& cartridge = GetParam();
    if (!std::filesystem::exists(cartridge)) {
        if (cartridge.rfind(VIRLOP_CARTS_DIR, 0) == 0)
            GTEST_SKIP() << "cartridge not built (ca65/ld65 missing?): " << cartridge;
        GTEST_SKIP() << MissingSharedData({"roms/" + std::filesystem::path(cartridge).filename().string()});
    }
    auto start = [&](bool positionedIo) {
        std::unique_ptr<Machine> m = MakeMachine();
        m->platform.files.positionedIoOnly = positionedIo;
        PrepareEmulatorState(*m);
        m->startup.CartridgePath = cartridge;
        StartGraphicsAndLoad(*m);
        return m;
    };
    TempDirectory mappedDirectory;
    std::unique_ptr<Machine> mapped = start(false);
    TempDirectory checkedDirectory;
    std::unique_ptr<Machine> checked = start(true);
    ASSERT_TRUE(CpuSpaceMapped(*mapped));
    ASSERT_FALSE(CpuSpaceMapped(*checked));
    int frames = 0;
    mapped->platform.host.context = &frames;
    mapped->platform.host.verticalBlank = [](void* count) { ++*static_cast<int*>(count); };
    constexpr long Turns = 300'000;
    for (long run = 0; run < Turns; run += 997) {
        RunTurns(*mapped, 997);
        RunTurns(*checked, 997);
    }
    EXPECT_GT(frames, 10);
    ExpectSameMachine(*mapped, *checked);
    CloseAllFiles(mapped->platform.files);
    CloseAllFiles(checked->platform.files);
}

INSTANTIATE_TEST_SUITE_P(Loop, CartridgeAccess,
                         testing::Values(CartPath("demo"), CartPath("sprites"),
                                         VIRLOP_SHARED_DIR "/roms/nestest.nes",
                                         VIRLOP_SHARED_DIR "/roms/tutor.nes"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return std::filesystem::path(info.param).stem().string();
                         });

} // namespace
