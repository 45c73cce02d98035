// The order of one turn: opcode, dispatch, scanline clock, debugger stop while stepping, key poll,
// breakpoint test, pc + 1.
#include <algorithm>
#include <tuple>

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

INSTANTIATE_TEST_SUITE_P(Loop, BatchTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "FinishedOutside" : "FinishedInside"; });

} // namespace
