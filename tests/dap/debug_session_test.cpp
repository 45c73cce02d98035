// The debug adapter's session on the project cartridge (carts/project: relative source names, an
// NMI and a main loop that call one routine, stores through (zp),Y and zp,X): registers over their
// whole range, hit conditions, the call stack with and without watching, steps, data breakpoints.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "debug_session.h"
#include "labels.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Drives a DebugSession in process against a built cartridge and checks registers, memory, call
// stack and stop reasons at chosen points. A fixture launches one session per test in its own
// temporary directory; its helpers set breakpoints, start a motion and resume in batches until a
// stop comes back. The rewinding tests also record whole machine states on the way forward and
// compare them with the states found on the way back. Many expected values are fixed addresses,
// instruction lengths and counter values, so they hold only while the cartridge's code and data
// keep their layout.
const fs::path Project = fs::path(VIRLOP_SOURCE_DIR) / "carts" / "project";
const fs::path Built = fs::path(VIRLOP_BUILD_DIR) / "carts" / "project" / "build";

// Gives an address in the form breakpoint targets are written in, so 0xC002 becomes "$C002". The
// buffer has room for the sign, the digits and the terminator of any 16-bit address.
std::string Hex(int address) {
    char text[8];
    std::snprintf(text, sizeof text, "$%04X", address);
    return text;
}

// The directory is declared before the session and so is destroyed after it: the run directory
// lies inside it and must outlast the session using it.
struct SessionFixture : testing::Test {
    TempDirectory directory;
    DebugSession session;

    // Built afresh on each call, so a test can change one field and launch a second session from
    // the result. Launching twice with unchanged settings means sharing one run directory, which
    // needs the first session terminated before.
    LaunchSettings Settings() {
        LaunchSettings settings;
        settings.program = (Built / "game.nes").string();
        settings.debugInfo = (Built / "game.dbg").string();
        settings.directory = (directory / "run").string();
        settings.font = (fs::path(VIRLOP_BUILD_DIR) / "share" / "virlop" / "vrl.dat").string();
        settings.sourceRoot = Project.string();
        return settings;
    }
    void SetUp() override { session.Launch(Settings()); }

    // The name must be a label of the loaded debug info, because the lookup's result is
    // dereferenced without a check.
    int Label(const std::string& name) { return *AddressOfLabel(session.Labels(), name); }

    // Runs the motion to its stop, within a bound of calls (each a batch of turns).
    DebugStop RunTo(DebugSession::Motion motion) {
        // Start only chooses the motion; the turns run in Resume, which returns None when a batch
        // ends with nothing to report. The bound of 200 turns a breakpoint that is never reached
        // into a test failure instead of an endless loop.
        session.Start(motion);
        for (int i = 0; i < 200; ++i) {
            DebugStop stop = session.Resume();
            if (stop != DebugStop::None) return stop;
        }
        ADD_FAILURE() << "no stop within 200 batches";
        return DebugStop::None;
    }
    // Sets the one breakpoint and continues to it. It stays set afterwards, so a later Continue
    // stops there again; tests that need the motion alone to end the run pass an empty list first.
    // The kind given here is also the stop reason returned, even when the target is a label.
    DebugStop BreakAt(const std::string& target, const std::string& hitCondition = "") {
        DebugSession::BreakpointRequest request;
        request.target = target;
        request.hitCondition = hitCondition;
        auto places = session.SetAddressBreakpoints(DebugStop::InstructionBreakpoint, {request});
        // A refused breakpoint comes back with address -1 and the reason in its message.
        EXPECT_GE(places[0].address, 0) << places[0].message;
        return RunTo(DebugSession::Motion::Continue);
    }
    // Routine names from the innermost frame outwards: index 0 is where the machine stands and
    // index 1 its caller.
    std::vector<std::string> Routines() {
        std::vector<std::string> names;
        for (const auto& frame : session.StackFrames())
            names.push_back(frame.routine);
        return names;
    }
};

using Registers = SessionFixture;

// An entry of 8 bits gives a highest value of 255, so 0 to 255 must read back unchanged while 256
// and -1 throw. The 64-bit arithmetic leaves room for the value one above the widest register, and
// the ASSERT ends the loop at the first mismatch.
TEST_F(Registers, HoldEveryValueOfTheirWidthAndNothingBeyond) {
    for (const RegisterName& entry : RegisterNames) {
        int64_t highest = (int64_t{1} << entry.bits) - 1;
        for (int64_t value = 0; value <= highest; ++value) {
            session.SetRegister(entry.which, value);
            ASSERT_EQ(session.RegisterValue(entry.which), value) << entry.name;
        }
        EXPECT_THROW(session.SetRegister(entry.which, highest + 1), SessionError) << entry.name;
        EXPECT_THROW(session.SetRegister(entry.which, -1), SessionError) << entry.name;
    }
}

// X is zeroed first, so $FF at the end shows that the instruction at $C002 really ran and was not
// merely passed over.
TEST_F(Registers, PcFromTheCartridgesHalfRunsTheInstructionThere) {
    // $C002 holds LDX #$FF (after SEI and CLD): one step takes it and lands on $C004.
    session.SetRegister(Register::X, 0);
    session.SetRegister(Register::PC, 0xC002);
    EXPECT_EQ(RunTo(DebugSession::Motion::StepInstruction), DebugStop::Step);
    EXPECT_EQ(session.RegisterValue(Register::PC), 0xC004);
    EXPECT_EQ(session.RegisterValue(Register::X), 0xFF);
}

TEST_F(Registers, EachFlagIsItsOwnBit) {
    const std::pair<char, int> flags[] = {{'N', 0x80}, {'V', 0x40}, {'B', 0x10}, {'D', 0x08},
                                          {'I', 0x04}, {'Z', 0x02}, {'C', 0x01}};
    for (auto [name, bit] : flags) {
        // P starts with bit 5 alone, so the checks also show that changing a flag leaves that bit
        // in place: setting N must give $A0, and clearing it must give $20 again.
        session.SetRegister(Register::P, 0x20);
        session.SetFlag(name, true);
        EXPECT_EQ(session.RegisterValue(Register::P), 0x20 | bit) << name;
        EXPECT_TRUE(session.Flag(name));
        session.SetFlag(name, false);
        EXPECT_EQ(session.RegisterValue(Register::P), 0x20) << name;
    }
    EXPECT_THROW(session.SetFlag('Q', true), SessionError);
    EXPECT_THROW(session.Flag('-'), SessionError);
}

TEST(HitConditions, StopOnTheHitsTheyName) {
    struct Case {
        const char* text;
        std::vector<int> stops; // of the hits 1 to 12
    };
    // A bare number means "at least", not "exactly", and a single equals sign means the same as
    // two. The modulo form holds on multiples of its count, so "% 4" stops on hits 4, 8 and 12.
    const Case cases[] = {
        {">= 3", {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"3", {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, // from the third hit on
        {"== 2", {2}},
        {"=2", {2}},
        {"% 4", {4, 8, 12}},
        {"> 10", {11, 12}},
        {"< 3", {1, 2}},
        {"<= 1", {1}},
    };
    for (const Case& c : cases) {
        auto condition = ParseHitCondition(c.text);
        ASSERT_TRUE(condition) << c.text;
        std::vector<int> stops;
        for (int hits = 1; hits <= 12; ++hits)
            if (HitConditionHolds(condition->first, condition->second, hits)) stops.push_back(hits);
        EXPECT_EQ(stops, c.stops) << c.text;
    }
    // Refused are a modulo of zero with or without the space, text without a number, an operator
    // without a count, a negative count and one too long for an ordinary int.
    for (const char* refused : {"% 0", "%0", "often", "", ">=", "-3", "== 99999999999999"})
        EXPECT_FALSE(ParseHitCondition(refused)) << refused;
}

using Breakpoints = SessionFixture;

// $FFFF is an address like any other: a breakpoint there stops a continue whose batch reaches it
// (a loop of 256 turns in RAM, then a jump to it).
TEST_F(Breakpoints, TheLastAddressStopsAContinue) {
    // The BNE at $0303 has offset $FD, which is -3 from the next instruction at $0305 and so leads
    // back to the INX at $0302. The bytes are poked one by one, and pc must be set before the run,
    // since the program is not the cartridge's own.
    const int program[] = {0xA2, 0x00, 0xE8, 0xD0, 0xFD, 0x4C, 0xFF, 0xFF}; // LDX #0; INX; BNE; JMP $FFFF
    for (int i = 0; i < static_cast<int>(std::size(program)); ++i)
        session.Poke(0x0300 + i, program[i]);
    session.SetRegister(Register::PC, 0x0300);
    EXPECT_EQ(BreakAt("$FFFF"), DebugStop::InstructionBreakpoint);
    EXPECT_EQ(session.RegisterValue(Register::PC), 0xFFFF);
    // X is 0 again only after 256 increments, so the stop came after the loop had finished.
    EXPECT_EQ(session.RegisterValue(Register::X), 0);
}

TEST_F(Breakpoints, AHitConditionCountsTheCallsAndModuloZeroIsRefused) {
    DebugSession::BreakpointRequest request;
    request.target = "Bump";
    request.hitCondition = "% 0";
    auto refused = session.SetAddressBreakpoints(DebugStop::FunctionBreakpoint, {request});
    EXPECT_EQ(refused[0].address, -1);
    EXPECT_NE(refused[0].message.find("is not a count"), std::string::npos);
    // Bump adds one to Counter: on its third call Counter holds 2.
    request.hitCondition = "== 3";
    auto places = session.SetAddressBreakpoints(DebugStop::FunctionBreakpoint, {request});
    ASSERT_GE(places[0].address, 0);
    ASSERT_EQ(RunTo(DebugSession::Motion::Continue), DebugStop::FunctionBreakpoint);
    // The stop comes before the instruction at Bump has run, so the increment of the third call is
    // still to come and only the first two show.
    EXPECT_EQ(session.Peek(Label("Counter")), 2);
}

// The logpoint sits on the increment and the condition on the RTS two bytes later. In the fifth
// call the logpoint therefore still reads 4, while the condition then reads 5 and stops, which
// gives five messages, 0 to 4, and not six.
TEST_F(Breakpoints, AConditionStopsOnlyWhenItHoldsAndALogpointSpeaksWithoutStopping) {
    DebugSession::BreakpointRequest logpoint;
    logpoint.target = "Bump";
    logpoint.logMessage = "Counter {[Counter]}";
    DebugSession::BreakpointRequest condition;
    condition.target = Hex(Label("Bump") + 2); // its RTS
    condition.condition = "[Counter] == 5 && X <= $FF";
    auto places = session.SetAddressBreakpoints(DebugStop::InstructionBreakpoint, {logpoint, condition});
    ASSERT_GE(places[0].address, 0) << places[0].message;
    ASSERT_GE(places[1].address, 0) << places[1].message;
    ASSERT_EQ(RunTo(DebugSession::Motion::Continue), DebugStop::InstructionBreakpoint);
    EXPECT_EQ(session.StoppedBreakpoint(), places[1].id);
    EXPECT_EQ(session.Peek(Label("Counter")), 5);
    EXPECT_EQ(session.TakeOutput(),
              (std::vector<std::string>{"Counter 0", "Counter 1", "Counter 2", "Counter 3", "Counter 4"}));
    // A syntax error leaves the breakpoint unverified with its column.
    condition.condition = "[Counter] ==";
    auto wrong = session.SetAddressBreakpoints(DebugStop::InstructionBreakpoint, {condition});
    EXPECT_EQ(wrong[0].address, -1);
    // The text "[Counter] ==" is 12 characters long, so column 13 is the place just behind it,
    // where the right-hand operand is expected.
    EXPECT_NE(wrong[0].message.find("column 13"), std::string::npos) << wrong[0].message;
}

TEST_F(Breakpoints, EvaluateReadsRegistersLabelsAndMemory) {
    session.SetRegister(Register::X, 7);
    // The low byte goes to Word and the high byte behind it, so reading with ".w" gives $1234.
    // Brackets read the memory at an address, while a bare label stands for the address itself.
    session.Poke(Label("Word") + 1, 0x12);
    session.Poke(Label("Word"), 0x34);
    EXPECT_EQ(session.Evaluate("X * 2 + 1"), 15);
    EXPECT_EQ(session.Evaluate("[Word].w"), 0x1234);
    EXPECT_EQ(session.Evaluate("Word + 1"), Label("Word") + 1);
    EXPECT_EQ(session.Evaluate("frame"), 0);
    EXPECT_THROW(session.Evaluate("Nowhere"), SessionError);
}

TEST_F(Breakpoints, SourceLinesOfBothFilesByTheirAbsolutePaths) {
    std::string main = (Project / "src" / "main.s").string();
    std::string calls = (Project / "src" / "calls.inc").string();
    ASSERT_EQ(session.FileCount(), 2);
    EXPECT_EQ(session.FilePath(0), main);
    EXPECT_EQ(session.FilePath(1), calls);
    DebugSession::BreakpointRequest line;
    line.line = 3; // inc Counter
    auto places = session.SetLineBreakpoints(calls, {line});
    EXPECT_EQ(places[0].address, Label("Bump"));
    line.line = int64_t{1} << 32; // would be a real line cut to an int
    EXPECT_EQ(session.SetLineBreakpoints(main, {line})[0].address, -1);
}

using CallStack = SessionFixture;

TEST_F(CallStack, TheNmisCallShowsTheFrameItInterrupted) {
    ASSERT_EQ(BreakAt(Hex(Label("Nmi") + 1)), DebugStop::InstructionBreakpoint); // its JSR Bump
    ASSERT_EQ(RunTo(DebugSession::Motion::StepInstruction), DebugStop::Step);
    std::vector<std::string> names = Routines();
    // An ASSERT, because names[2] is read below. Only its suffix is checked, since the NMI can
    // arrive at different points of the program and the routine it interrupts is not fixed.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "Bump");
    EXPECT_EQ(names[1], "Nmi");
    EXPECT_TRUE(names[2].ends_with(" (interrupted)")) << names[2];
}

TEST_F(CallStack, StepOverTakesTheCallWholeAndStepOutReturnsToTheCaller) {
    int mainLoop = Label("MainLoop");
    ASSERT_EQ(BreakAt(Hex(mainLoop)), DebugStop::InstructionBreakpoint); // JSR Bump
    // With the breakpoint gone, a stop can come only from the step itself. The JSR is three bytes
    // long, so stepping over it ends at MainLoop + 3.
    session.SetAddressBreakpoints(DebugStop::InstructionBreakpoint, {});
    ASSERT_EQ(RunTo(DebugSession::Motion::StepOver), DebugStop::Step);
    EXPECT_EQ(session.Pc(), mainLoop + 3);
    EXPECT_EQ(Routines(), std::vector<std::string>{"MainLoop"});
    // Into Bump from wherever it is called, and out to the instruction after that call.
    ASSERT_EQ(BreakAt("Bump"), DebugStop::InstructionBreakpoint);
    // The caller's frame holds the address of its JSR, not the return address, so the step out
    // must end three bytes further on. It is read before the run because the frame is gone
    // afterwards.
    int site = session.StackFrames().at(1).address;
    // Bump is called from the NMI as well, so a breakpoint left there could end the step out
    // early.
    session.SetAddressBreakpoints(DebugStop::InstructionBreakpoint, {});
    ASSERT_EQ(RunTo(DebugSession::Motion::StepOut), DebugStop::Step);
    EXPECT_EQ(session.Pc(), site + 3);
}

// A run without breakpoints does not watch the calls: a stop finds them on the stack page, the
// NMI's three bytes included, whichever caller the routine has.
TEST_F(CallStack, ARunWithoutBreakpointsKeepsTheCallersAndTheInterruptedFrame) {
    // The pause is requested before Resume, so each pass runs one batch of 7 turns and stops. The
    // passes go on until a stop at Bump's RTS has been seen under both callers, or 20000 have been
    // made.
    session.SetQuietBatch(7);
    bool fromNmi = false, fromMain = false;
    for (int i = 0; i < 20000 && !(fromNmi && fromMain); ++i) {
        session.Start(DebugSession::Motion::Continue);
        session.RequestPause();
        ASSERT_EQ(session.Resume(), DebugStop::Pause);
        if (session.Pc() != Label("Bump") + 2) continue; // its RTS
        std::vector<std::string> names = Routines();
        ASSERT_GE(names.size(), 2u);
        if (names[1] == "Nmi") {
            fromNmi = true;
            ASSERT_GE(names.size(), 3u);
            EXPECT_TRUE(names[2].ends_with(" (interrupted)")) << names[2];
        } else {
            fromMain = true;
            EXPECT_EQ(names, (std::vector<std::string>{"Bump", "MainLoop"}));
        }
    }
    EXPECT_TRUE(fromNmi);
    EXPECT_TRUE(fromMain);
}

// The calls a stop after a run without breakpoints finds on the stack page are those a session
// that steps each instruction keeps exactly, at every stop along the way.
TEST_F(CallStack, TheRebuiltStackIsTheOneKeptExactly) {
    // Two sessions run side by side, so the second gets a run directory of its own. It is stepped
    // instruction by instruction to serve as the reference.
    DebugSession stepped;
    LaunchSettings settings = Settings();
    settings.directory = (directory / "stepped").string();
    stepped.Launch(settings);
    auto frames = [](DebugSession& of) {
        std::vector<std::pair<std::string, int>> found;
        for (const auto& frame : of.StackFrames())
            found.emplace_back(frame.routine, frame.address);
        return found;
    };
    session.SetQuietBatch(13);
    int deeper = 0;
    for (int i = 0; i < 3000; ++i) {
        session.Start(DebugSession::Motion::Continue);
        session.RequestPause();
        ASSERT_EQ(session.Resume(), DebugStop::Pause);
        int64_t turns = session.CountersNow().instructions;
        // Each pass leaves the stepped session 13 turns behind, and it steps until the instruction
        // counts agree. The bound of 100 keeps a count that stops rising from looping forever; the
        // check after the loop then reports it.
        for (int bound = 0; stepped.CountersNow().instructions < turns && bound < 100; ++bound) {
            stepped.Start(DebugSession::Motion::StepInstruction);
            ASSERT_EQ(stepped.Resume(), DebugStop::Step);
        }
        ASSERT_EQ(stepped.CountersNow().instructions, turns);
        ASSERT_EQ(frames(session), frames(stepped)) << "after " << turns << " instructions";
        if (session.StackFrames().size() >= 3) ++deeper;
    }
    EXPECT_GT(deeper, 0); // the NMI's call and the frame it interrupted were among them
}

using DataBreakpoints = SessionFixture;

TEST_F(DataBreakpoints, StopAtTheBytesTheirInstructionsReach) {
    struct Case {
        const char* id;
        DataAccess access;
        const char* stop;
    };
    // An id is the first address, with a slash and a byte count when more than one byte is
    // watched. The stop text names the byte actually reached, so the two-byte watch at $0003
    // reports $0004.
    const Case cases[] = {
        {"0x0305", DataAccess::Write, "$0305 written"},   // sta (Pointer),y with x = 2, y = 5
        {"0x0005", DataAccess::Write, "$0005 written"},   // sta $15,x: $15 + $F0 in page zero
        {"0x0003/2", DataAccess::Write, "$0004 written"}, // Word's second byte
        {"0x01FE", DataAccess::Write, "$01FE written"},   // a JSR's or the NMI's push
        {"0x0000", DataAccess::Read, "$0000 read"},       // inc Counter reads it first
        {"0x0100", DataAccess::ReadWrite, "$0100 written"},
    };
    // Setting a watch replaces the one before, and the machine runs on from the last stop without
    // a restart. Each case must therefore be reachable from wherever the previous one ended.
    for (const Case& c : cases) {
        DebugSession::DataWatch watch;
        watch.id = c.id;
        watch.access = c.access;
        auto places = session.SetDataBreakpoints({watch});
        ASSERT_GE(places[0].address, 0) << c.id << ": " << places[0].message;
        ASSERT_EQ(RunTo(DebugSession::Motion::Continue), DebugStop::DataBreakpoint) << c.id;
        EXPECT_EQ(session.StopText(), c.stop) << c.id;
        EXPECT_EQ(session.StoppedBreakpoint(), places[0].id);
    }
}

// The size of a label becomes part of its id: Word, two bytes at $0003, gives "0x0003/2", the same
// form the watches take. An address of -1 means there is no memory to watch.
TEST_F(DataBreakpoints, ALabelWatchesAllItsBytesAndARegisterNone) {
    DebugSession::DataTarget word = session.DataTargetOf("Word", false);
    EXPECT_EQ(DebugSession::DataIdOf(word), "0x0003/2");
    EXPECT_EQ(session.DataTargetOf("A", true).address, -1);
    EXPECT_EQ(session.DataTargetOf("C", true).address, -1);
    EXPECT_EQ(session.DataTargetOf("Table", false).size, 8);
}

using Variables = SessionFixture;

// Both lists are compared whole, so a label sorted into the wrong one breaks both expectations.
TEST_F(Variables, RamAtTheStackPagesStartIsNoZeroPage) {
    auto names = [&](bool zeroPage) {
        std::vector<std::string> found;
        for (const auto& label : session.RamLabels(zeroPage))
            found.push_back(label.name);
        return found;
    };
    EXPECT_EQ(names(true), (std::vector<std::string>{"Counter", "Pointer", "Word", "Wrapped"}));
    EXPECT_EQ(names(false), (std::vector<std::string>{"Low", "Table"}));
}

TEST_F(Variables, CyclesCountFromTheStartNotWithinTheScanline) {
    ASSERT_EQ(BreakAt("Nmi", "== 2"), DebugStop::InstructionBreakpoint);
    DebugSession::Counters counters = session.CountersNow();
    EXPECT_GE(counters.frames, 2);
    // The product is about 29829 cycles. A counter that began again on each scanline would stay
    // near 114 and never come close.
    EXPECT_GT(counters.cycles, 113.85 * 262); // at least a whole frame
}

// The three paths are the program itself, a memory file of the run directory, and the program
// again through a "." component, which a plain comparison of the strings would let pass. The
// program is a copy, so the build's own file is never at stake, and its unchanged size shows that
// refusing came before any writing.
TEST(DebugSessionLaunch, AScreenshotOverAnInputIsRefused) {
    TempDirectory directory;
    fs::copy_file(Built / "game.nes", directory / "game.nes");
    auto size = fs::file_size(directory / "game.nes");
    for (std::string screenshot :
         {(directory / "game.nes").string(), (directory / "run" / "MEMORY.VRL").string(),
          (directory / "." / "game.nes").string()}) {
        DebugSession session;
        LaunchSettings settings;
        settings.program = (directory / "game.nes").string();
        settings.directory = (directory / "run").string();
        settings.font = (fs::path(VIRLOP_BUILD_DIR) / "share" / "virlop" / "vrl.dat").string();
        settings.screenshot = screenshot;
        EXPECT_THROW(session.Launch(settings), SessionError) << screenshot;
    }
    EXPECT_EQ(fs::file_size(directory / "game.nes"), size);
}

// The condition must hold a second time after the restart. Had the hit count carried on from 2,
// "== 2" could not be met again and the run would end without a stop.
TEST_F(SessionFixture, RestartRunsFromTheStartWithTheBreakpointsKept) {
    ASSERT_EQ(BreakAt("Bump", "== 2"), DebugStop::InstructionBreakpoint);
    EXPECT_EQ(session.Peek(Label("Counter")), 1);
    session.Restart();
    EXPECT_EQ(session.Instructions(), 0);
    EXPECT_EQ(session.Pc(), 0xC000);
    ASSERT_EQ(RunTo(DebugSession::Motion::Continue), DebugStop::InstructionBreakpoint);
    EXPECT_EQ(session.Peek(Label("Counter")), 1); // counted from 0 again
}

// The first session object is still alive when the second launches into the same directory, so it
// is Terminate, not the destructor, that must release it.
TEST_F(SessionFixture, TerminateLetsTheRunDirectoryGo) {
    session.Terminate();
    DebugSession next;
    EXPECT_NO_THROW(next.Launch(Settings()));
}

} // namespace

// Going back: every state of a walk back equals the one the forward run had there, key presses
// and the snapshots' edges included; a reverse run finds the previous hit; the ring keeps its bound.
struct Rewind : SessionFixture {
    // The defaulted comparison covers every field, and the cycles are compared as exact doubles,
    // so a replay must repeat the same additions and not just come close.
    struct State {
        std::vector<int64_t> registers;
        double cycles = 0;
        std::vector<int64_t> counters; // scanline, frames, instructions
        uint64_t memory = 0, video = 0;
        std::vector<std::string> ppu, frames;
        bool operator==(const State&) const = default;
        friend void PrintTo(const State& state, std::ostream* out) { *out << Text(state); }
    };
    // Hashes are kept in place of the bytes because a walk stores about a thousand states of 64
    // KiB and more. The multiplication after each byte makes the order count, and its overflow is
    // defined, since the type is unsigned.
    static uint64_t Hash(const std::vector<uint8_t>& bytes) {
        uint64_t hash = 14695981039346656037u;
        for (uint8_t byte : bytes)
            hash = (hash ^ byte) * 1099511628211u;
        return hash;
    }
    State Now() {
        State state;
        for (const RegisterName& entry : RegisterNames)
            state.registers.push_back(session.RegisterValue(entry.which));
        DebugSession::Counters counters = session.CountersNow();
        state.cycles = counters.cycles;
        // The fourth entry tells whether the instruction count is known, so a state with an
        // uncertain count never equals one with a certain count.
        state.counters = {counters.scanline, counters.frames, counters.instructions,
                          counters.instructionsKnown};
        int64_t first = 0;
        state.memory = Hash(session.ReadBytes(0, 0x10000, first));
        state.video = Hash(session.ReadBytes(0, DebugSession::VideoSpace, first, true));
        for (const auto& named : session.PpuRegisterValues())
            state.ppu.push_back(named.name + "=" + named.value);
        for (const auto& frame : session.StackFrames())
            state.frames.push_back(frame.routine + "@" + std::to_string(frame.address));
        return state;
    }
    // Used for failure messages. It leaves out the scanline and the PPU registers, so two states
    // can print alike and still differ. The counters must be filled in, as Now does, because two
    // of them are read by index.
    static std::string Text(const State& state) {
        std::string text;
        for (int64_t value : state.registers)
            text += std::to_string(value) + " ";
        text += "cycles " + std::to_string(state.cycles) + " frame " + std::to_string(state.counters[1]) +
                " instructions " + std::to_string(state.counters[2]) + " memory " +
                std::to_string(state.memory) + " video " + std::to_string(state.video) + " calls";
        for (const std::string& frame : state.frames)
            text += " " + frame;
        return text;
    }
    // A run without breakpoints stopped after exactly turns more turns.
    void RunQuietly(int64_t turns) {
        // The batch size decides where the run ends: the pause is already pending when Resume
        // starts, so it takes effect after one batch of this many turns.
        session.SetQuietBatch(turns);
        session.Start(DebugSession::Motion::Continue);
        session.RequestPause();
        ASSERT_EQ(session.Resume(), DebugStop::Pause);
    }
    void Relaunch(int64_t bytes, int64_t interval) {
        // The limits are set before the restart so that they apply from instruction 0. A size of 0
        // keeps nothing, and going back then throws.
        session.SetRewind(bytes, interval);
        session.Restart();
    }
};

TEST_F(Rewind, AThousandStepsBackRetraceTheForwardRunExactly) {
    Relaunch(DebugSession::DefaultRewindMemory, 1);
    // Where a frame begins, so that the walk crosses the snapshot taken there.
    RunQuietly(20000);
    int64_t frame = session.Frames();
    while (session.Frames() == frame)
        ASSERT_EQ(RunTo(DebugSession::Motion::StepInstruction), DebugStop::Step);
    // The instruction count at which the frame number changed. Runs repeat exactly, so the second
    // run can stop 500 instructions short of it and the 1000 steps then cross the edge halfway.
    int64_t edge = session.Instructions();
    Relaunch(DebugSession::DefaultRewindMemory, 1);
    RunQuietly(edge - 500);
    // The trace starts with the state before the first step, so trace[i] is the state after i
    // steps and the trace ends with 1001 entries. The first step back from the end must therefore
    // match trace[999].
    std::vector<State> trace{Now()};
    size_t snapshots = session.SnapshotCount();
    for (int i = 0; i < 1000; ++i) {
        if (i == 300) session.PressKeys("zx"); // taken during the walk, replayed at their count
        ASSERT_EQ(RunTo(DebugSession::Motion::StepInstruction), DebugStop::Step);
        trace.push_back(Now());
    }
    // More snapshots than before the walk prove that one was taken during it.
    EXPECT_GT(session.SnapshotCount(), snapshots);
    for (int i = 999; i >= 0; --i) {
        ASSERT_EQ(session.StepBack(), DebugStop::Step);
        State state = Now();
        ASSERT_EQ(state, trace[static_cast<size_t>(i)])
            << "step " << i << ": " << Text(state) << " against " << Text(trace[static_cast<size_t>(i)]);
    }
    // Forward again from there: the same run.
    for (int i = 1; i <= 50; ++i) {
        ASSERT_EQ(RunTo(DebugSession::Motion::StepInstruction), DebugStop::Step);
        ASSERT_EQ(Now(), trace[static_cast<size_t>(i)]) << "step " << i;
    }
}

TEST_F(Rewind, AStoreByHandMakesANewFutureAndStepsBackUndoIt) {
    Relaunch(DebugSession::DefaultRewindMemory, 1);
    RunQuietly(30000);
    State before = Now();
    ASSERT_EQ(RunTo(DebugSession::Motion::StepInstruction), DebugStop::Step);
    session.Poke(0x0300, 0xA5);
    session.SetRegister(Register::X, 0x42);
    ASSERT_EQ(RunTo(DebugSession::Motion::StepInstruction), DebugStop::Step);
    ASSERT_EQ(RunTo(DebugSession::Motion::StepInstruction), DebugStop::Step);
    // Three steps were made, with the edits after the first. Going back once lands after the
    // second step and twice lands after the first with the edits still in place; the third time
    // undoes that step and the edits together.
    session.StepBack();
    EXPECT_EQ(session.Peek(0x0300), 0xA5); // the store is in the new past
    session.StepBack();
    EXPECT_EQ(session.Peek(0x0300), 0xA5);
    EXPECT_EQ(session.RegisterValue(Register::X), 0x42);
    session.StepBack();
    EXPECT_EQ(Now(), before);
}

TEST_F(Rewind, AReverseContinueStopsAtThePreviousHitThenAtTheOldestPoint) {
    Relaunch(DebugSession::DefaultRewindMemory, 2);
    BreakAt("Nmi");
    std::vector<State> hits{Now()};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(RunTo(DebugSession::Motion::Continue), DebugStop::InstructionBreakpoint);
        hits.push_back(Now());
    }
    // The session stands on hits[4], and that hit must not be found again, so the search backwards
    // begins with hits[3].
    for (int i = 3; i >= 0; --i) {
        ASSERT_EQ(session.ReverseContinue(), DebugStop::InstructionBreakpoint) << i;
        EXPECT_EQ(Now(), hits[static_cast<size_t>(i)]) << i;
    }
    // With no earlier hit the reverse run ends at the oldest point kept and reports a plain step.
    // That point is instruction 0 here, so nothing has been dropped yet.
    EXPECT_EQ(session.ReverseContinue(), DebugStop::Step);
    EXPECT_EQ(session.Instructions(), session.OldestTurnKept());
    EXPECT_EQ(session.Instructions(), 0);

    // A data breakpoint: the write into Table+5 by the main loop.
    session.SetAddressBreakpoints(DebugStop::InstructionBreakpoint, {});
    DebugSession::DataWatch watch;
    watch.id = "0x0305";
    session.SetDataBreakpoints({watch});
    std::vector<State> writes;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(RunTo(DebugSession::Motion::Continue), DebugStop::DataBreakpoint);
        writes.push_back(Now());
    }
    ASSERT_EQ(session.ReverseContinue(), DebugStop::DataBreakpoint);
    EXPECT_EQ(session.StopText(), "$0305 written");
    // The forward run ended on writes[2], so the previous hit is writes[1].
    EXPECT_EQ(Now(), writes[1]);
}

TEST_F(Rewind, TheRingKeepsItsBoundOverALongRun) {
    // Three MiB, far less than the 400 runs of 20000 turns would fill. The bound is checked after
    // each run, and the oldest turn kept must have moved past 0.
    constexpr int64_t Bound = int64_t{3} << 20;
    Relaunch(Bound, 1);
    size_t most = 0;
    for (int i = 0; i < 400; ++i) {
        RunQuietly(20000);
        ASSERT_LE(session.RewindBytes(), static_cast<size_t>(Bound));
        most = std::max(most, session.SnapshotCount());
    }
    EXPECT_GT(session.Frames(), 800);
    EXPECT_GT(most, 5u);
    EXPECT_LT(static_cast<int64_t>(session.SnapshotCount()), session.Frames() / 2); // the oldest went
    EXPECT_GT(session.OldestTurnKept(), 0);
    State now = Now();
    // One step back and one forward must give the same state, which shows that the history is
    // still usable after old snapshots were dropped.
    session.StepBack();
    ASSERT_EQ(RunTo(DebugSession::Motion::StepInstruction), DebugStop::Step);
    EXPECT_EQ(Now(), now);
    // Nothing kept: both refuse.
    Relaunch(0, 1);
    RunQuietly(1000);
    EXPECT_THROW(session.StepBack(), SessionError);
    EXPECT_THROW(session.ReverseContinue(), SessionError);
}

// The error exit stops inside a turn: one step back is the state before it, whether the turns
// before it were counted (a step) or not (a batch).
TEST_F(Rewind, AStepBackFromTheErrorExitLandsBeforeTheFailingInstruction) {
    Relaunch(DebugSession::DefaultRewindMemory, 1);
    RunQuietly(5000);
    // The main loop's jmp goes to ldx #1 and a BNE -128 at $0042, which leaves the address space.
    session.WriteBytes(0x40, {0xA2, 0x01, 0xD0, 0x80});
    // Replaces the two operand bytes of the jmp that ends right before Nmi, low byte first, so it
    // leads to $0040. The opcode in front of them stays as it is.
    session.WriteBytes(Label("Nmi") - 2, {0x40, 0x00});
    // A batch of about a million turns makes the failure fall inside it, which leaves the
    // instruction count unknown until a step back establishes it.
    session.SetQuietBatch(int64_t{1} << 20);
    ASSERT_EQ(RunTo(DebugSession::Motion::Continue), DebugStop::ErrorExit);
    EXPECT_FALSE(session.CountersNow().instructionsKnown);
    // Before the turn whose fetch below $0000 failed, then before the BNE that went there.
    ASSERT_EQ(session.StepBack(), DebugStop::Step);
    // The BNE at $0042 counts its offset from $0044, so pc is 68 - 128 = -60. LDX #1 clears Z,
    // which is why the branch is taken.
    EXPECT_EQ(session.Pc(), 0x44 - 128);
    EXPECT_TRUE(session.CountersNow().instructionsKnown);
    State before = Now();
    ASSERT_EQ(session.StepBack(), DebugStop::Step);
    EXPECT_EQ(session.Pc(), 0x42);
    ASSERT_EQ(RunTo(DebugSession::Motion::StepInstruction), DebugStop::Step);
    EXPECT_EQ(Now(), before);
    // The same failure reached by a single step, after counted turns, must lead back to the same
    // state as the one reached within a batch.
    ASSERT_EQ(RunTo(DebugSession::Motion::StepInstruction), DebugStop::ErrorExit);
    ASSERT_EQ(session.StepBack(), DebugStop::Step);
    EXPECT_EQ(Now(), before);
    ASSERT_EQ(session.ReverseContinue(), DebugStop::Step); // no breakpoint: the oldest point
    EXPECT_EQ(session.Instructions(), session.OldestTurnKept());
}
