// The session of the machine below the runner and the debug adapter: stop addresses, single turns
// against batches, the limits, the stops it answers or reports, and the error exit.
#include "cpu/registers.h"
#include "labels.h"
#include "memory/byte_access.h"
#include "platform/png.h"
#include "session.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

int LabelOf(const std::string& cart, const std::string& name) {
    std::string path = CartPath(cart);
    std::optional<int> address =
        AddressOfLabel(ReadLabelFile(path.substr(0, path.size() - 4) + ".lbl"), name);
    EXPECT_TRUE(address.has_value()) << name;
    return address.value_or(-1);
}

struct SessionTest : testing::Test {
    TempDirectory directory;
    std::vector<std::string> said;

    // A session of the cartridge in a directory of its own, opened.
    std::unique_ptr<Session> Open(const std::string& cart, const std::string& dir = "run") {
        auto session = std::make_unique<Session>();
        session->settings.font = BuildPath("share/virlop/vrl.dat");
        session->settings.directory = directory / dir;
        session->settings.cartridge = CartPath(cart);
        session->settings.say = [this](const std::string& line) { said.push_back(line); };
        OpenSession(*session);
        return session;
    }
};

// Breakpoints of a debug adapter: the run stops before the instruction at any address of the set,
// goes on from there when asked to leave it, and runs to its limit once the set is empty.
TEST_F(SessionTest, StopsAtEveryAddressOfTheSet) {
    int nmi = LabelOf("undecoded", "nmi"), undecoded = LabelOf("undecoded", "Undecoded");
    auto session = Open("undecoded");
    ASSERT_EQ(session->Results().end, StopReason::None);
    AddStopAddress(*session, nmi);
    AddStopAddress(*session, undecoded);
    EXPECT_TRUE(IsStopAddress(*session, nmi));
    RunRequest cont;
    cont.untilFrame = 5;
    cont.leaveAddress = true;
    const std::pair<int, int64_t> stops[] = {{nmi, 1}, {undecoded, 1}, {nmi, 2}, {undecoded, 2}};
    for (auto [address, frames] : stops) {
        ASSERT_EQ(RunSession(*session, cont), StopReason::Address);
        EXPECT_EQ(NextInstructionAddress(*session), address);
        EXPECT_EQ(session->Results().verticalBlanks, frames);
    }
    // Without leaving, the stop is at once and no turn runs.
    int64_t turns = session->Results().turns;
    EXPECT_EQ(RunSession(*session, RunRequest{}), StopReason::Address);
    EXPECT_EQ(session->Results().turns, turns);

    RemoveStopAddress(*session, nmi);
    EXPECT_FALSE(IsStopAddress(*session, nmi));
    ASSERT_EQ(RunSession(*session, cont), StopReason::Address);
    EXPECT_EQ(NextInstructionAddress(*session), undecoded);
    EXPECT_EQ(session->Results().verticalBlanks, 3);
    ClearStopAddresses(*session);
    EXPECT_EQ(session->machine->loop.StopAddresses, nullptr) << "the loop's plain variant runs again";
    EXPECT_EQ(RunSession(*session, cont), StopReason::FrameLimit);
    EXPECT_EQ(session->Results().verticalBlanks, 5);
    CloseSession(*session);
}

// Single turns (a debug adapter's steps) end where one batch of as many turns ends.
TEST_F(SessionTest, SingleTurnsEndAsABatchDoes) {
    auto batched = Open("demo", "batched");
    auto stepped = Open("demo", "stepped");
    RunRequest many;
    many.turns = 30000;
    ASSERT_EQ(RunSession(*batched, many), StopReason::InstructionLimit);
    RunRequest one;
    one.turns = 1;
    for (int i = 0; i < 30000; ++i)
        ASSERT_EQ(RunSession(*stepped, one), StopReason::InstructionLimit) << i;
    EXPECT_EQ(batched->Results().turns, 30000);
    EXPECT_EQ(stepped->Results().turns, 30000);
    EXPECT_EQ(batched->Results().verticalBlanks, stepped->Results().verticalBlanks);
    EXPECT_GT(batched->Results().verticalBlanks, 0);
    const CpuRegisters &a = batched->machine->cpu, &b = stepped->machine->cpu;
    EXPECT_EQ(a.pc, b.pc);
    EXPECT_EQ(a.a, b.a);
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(ScreenHash(batched->machine->platform.display), ScreenHash(stepped->machine->platform.display));
    CloseSession(*batched);
    CloseSession(*stepped);
}

// An undecoded opcode is answered (step mode left, said once) or, when asked, stops the run.
TEST_F(SessionTest, UndecodedOpcodesAnsweredOrReported) {
    int undecoded = LabelOf("undecoded", "Undecoded");
    char line[64];
    std::snprintf(line, sizeof line, "unimplemented opcode $02 at $%04X", undecoded);
    auto answered = Open("undecoded", "answered");
    RunRequest frames;
    frames.untilFrame = 6;
    EXPECT_EQ(RunSession(*answered, frames), StopReason::FrameLimit);
    ASSERT_EQ(answered->Results().undecoded.size(), 1u);
    EXPECT_EQ(answered->Results().undecoded[0].count, 5);
    EXPECT_EQ(answered->machine->loop.StepMode, 0);
    EXPECT_EQ(said, std::vector<std::string>{std::string(line) + "; left step mode"});
    CloseSession(*answered);

    said.clear();
    auto stopping = Open("undecoded", "stopping");
    stopping->settings.stopOnUndecoded = true;
    EXPECT_EQ(RunSession(*stopping, frames), StopReason::Undecoded);
    EXPECT_EQ(stopping->Results().verticalBlanks, 1);
    EXPECT_EQ(said, std::vector<std::string>{line});
    CloseSession(*stopping);
}

// A cartridge that cannot be loaded is the error exit: the session ends, and stays ended.
TEST_F(SessionTest, TheErrorExitEndsTheSession) {
    auto session = std::make_unique<Session>();
    session->settings.font = BuildPath("share/virlop/vrl.dat");
    session->settings.directory = directory / "run";
    session->settings.cartridge = directory / "missing.nes";
    OpenSession(*session);
    EXPECT_EQ(session->Results().end, StopReason::ErrorExit);
    EXPECT_EQ(session->Results().exitStatus, 1);
    EXPECT_NE(session->Results().errorLine.find("missing.nes"), std::string::npos)
        << session->Results().errorLine;
    RunRequest one;
    one.turns = 1;
    EXPECT_EQ(RunSession(*session, one), StopReason::ErrorExit);
    EXPECT_EQ(session->Results().turns, 0);
    CloseSession(*session);

    Session blocked;
    WriteTextFile(directory / "file", "");
    blocked.settings.directory = directory / "file" / "run";
    EXPECT_THROW(OpenSession(blocked), SessionFailure);
}

} // namespace

namespace {

// The test protocol's reset button as a console's: pc from the reset vector, the I flag set, the
// stack pointer 3 lower, PPUCTRL and PPUMASK cleared, memory kept; and once for each time the
// status becomes $81, however long the program then keeps it.
TEST_F(SessionTest, TheResetButtonOfTheTestProtocol) {
    auto session = Open("test_reset");
    session->settings.testRom = true;
    Machine& machine = *session->machine;
    const SessionResults& results = session->Results();
    RunRequest frame;
    while (results.test.status != 0x81 && results.verticalBlanks < 60) {
        frame.untilFrame = results.verticalBlanks + 1;
        ASSERT_EQ(RunSession(*session, frame), StopReason::FrameLimit);
    }
    ASSERT_EQ(results.test.status, 0x81) << "the cartridge never asked for the reset button";
    // The reset is due TestResetDelayFrames after $81 was first seen, and made before the next turn.
    frame.untilFrame = results.verticalBlanks + TestResetDelayFrames;
    ASSERT_EQ(RunSession(*session, frame), StopReason::FrameLimit);
    EXPECT_EQ(results.test.resets, 0);
    machine.ppu.PpuMask = 0x1E;
    machine.ppu.PpuControl = 0x80;
    machine.cpu.sp = 0x01;
    machine.cpu.p = 0x24 & ~FlagI;
    int a = machine.cpu.a;
    uint8_t stage = PeekCpu(machine, 0x0300);
    RunRequest none;
    none.turns = 0;
    ASSERT_EQ(RunSession(*session, none), StopReason::InstructionLimit);
    ASSERT_EQ(results.test.resets, 1);
    int vector = PeekCpu(machine, 0xFFFC) | PeekCpu(machine, 0xFFFD) << 8;
    EXPECT_EQ(NextInstructionAddress(*session), vector);
    EXPECT_EQ(machine.cpu.sp, 0xFE) << "3 lower, within the stack page";
    EXPECT_NE(machine.cpu.p & FlagI, 0);
    EXPECT_EQ(machine.ppu.PpuMask, 0);
    EXPECT_EQ(machine.ppu.PpuControl, 0);
    EXPECT_EQ(machine.cpu.a, a);
    EXPECT_EQ(PeekCpu(machine, 0x0300), stage);

    // The program keeps $81 from now on (it waits where the first start waited): no second reset.
    machine.cpu.pc = static_cast<float>(LabelOf("test_reset", "Waiting") + 1);
    frame.untilFrame = results.verticalBlanks + 4 * TestResetDelayFrames;
    ASSERT_EQ(RunSession(*session, frame), StopReason::FrameLimit);
    EXPECT_EQ(results.test.status, 0x81);
    EXPECT_EQ(results.test.resets, 1);
    CloseSession(*session);
}

// A run that q ends counts every turn, the one q ends among them, and stops where a run of as
// many turns stops: whether q is let go inside a batch (at a frame) or before the first turn.
TEST_F(SessionTest, ARunThatQEndsCountsItsTurns) {
    auto limited = Open("cpu_bound", "limited");
    RunRequest frames;
    frames.untilFrame = 3;
    ASSERT_EQ(RunSession(*limited, frames), StopReason::FrameLimit);
    int64_t toFrame = limited->Results().turns;
    ASSERT_GT(toFrame, 1000);
    CloseSession(*limited);

    struct Case {
        const char* keys;
        int64_t turns; // 0: as many as the frames take, and one
    } cases[] = {{"{frame 3}q", 0}, {"{frame 3}zq", 0}, {"q", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        int64_t expected = c.turns != 0 ? c.turns : toFrame + 1;
        auto quit = std::make_unique<Session>();
        quit->settings.font = BuildPath("share/virlop/vrl.dat");
        quit->settings.directory = directory / "quit";
        quit->settings.cartridge = CartPath("cpu_bound");
        quit->settings.keys = ParseTimedKeys(c.keys);
        OpenSession(*quit);
        ASSERT_EQ(RunSession(*quit, RunRequest{}), StopReason::Quit);
        EXPECT_TRUE(quit->Results().countKnown);
        EXPECT_EQ(quit->Results().turns, expected);
        int32_t pc = NextInstructionAddress(*quit);
        CloseSession(*quit);

        auto counted = Open("cpu_bound", "counted");
        RunRequest turns;
        turns.turns = expected;
        ASSERT_EQ(RunSession(*counted, turns), StopReason::InstructionLimit);
        EXPECT_EQ(NextInstructionAddress(*counted), pc);
        CloseSession(*counted);
    }
}

} // namespace
