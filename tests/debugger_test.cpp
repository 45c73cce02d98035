// The debugger: the trace window while single-stepping, and the breakpoint entry.
#include <deque>
#include <filesystem>

#include "core/keys.h"
#include "core/loop.h"
#include "frontend/debugger.h"
#include "test_support.h"

namespace {

// A user at the keyboard: each wait that finds no key gets the next group of presses, typed while
// the program waits. Keys in the script instead would all be waiting at once, as if typed ahead.
struct Typist {
    Machine* machine = nullptr;
    std::deque<std::string> presses;
};

void TypeWhileWaiting(void* context) {
    Typist& typist = *static_cast<Typist*>(context);
    if (typist.presses.empty()) return;
    for (KeyCode key : ParseKeyNotation(typist.presses.front()))
        PushKey(typist.machine->platform.keyboard, key);
    typist.presses.pop_front();
}

using Pixels = std::vector<uint8_t>;

// The pixels of a rectangle, corners inclusive, row by row.
Pixels Region(const Display& display, int left, int top, int right, int bottom) {
    Pixels pixels;
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x)
            pixels.push_back(static_cast<uint8_t>(GetPixel(display, x, y)));
    return pixels;
}

// The 14 rows of one instruction's pair of lines, with its top at y.
Pixels Pair(const Display& display, int top) {
    return Region(display, 460, top, 639, top + 13);
}

struct DebuggerTest : ::testing::Test {
    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();
    std::unique_ptr<Machine> scratch = MakeMachine(); // draws what the screen should show
    Display& display = machine->platform.display;
    Typist typist;

    DebuggerTest() {
        std::filesystem::copy_file(BuildPath("share/virlop/vrl.dat"), directory / FontFileName);
        LoadPixelFont(*machine);
        scratch->font = machine->font;
        EnterGraphicsMode(display);
        EnterGraphicsMode(scratch->platform.display);
        typist.machine = machine.get();
        machine->platform.host.context = &typist;
        machine->platform.host.idle = TypeWhileWaiting;
    }

    void Draw(int x, int y, int colour, const std::string& text) {
        SetForeground(scratch->platform.display, colour);
        DrawFontText(*scratch, x, y, text);
    }

    // The opcode line as it should stand at (460, 409).
    Pixels OpcodeLine(const std::string& text) {
        FillRect(scratch->platform.display, 460, 409, 639, 415, 0);
        Draw(460, 409, 9, text);
        return Region(scratch->platform.display, 460, 409, 639, 415);
    }

    // A program of one-byte instructions from $8000 on; the turn starts at its first opcode.
    void LoadProgram(const std::vector<uint8_t>& bytes) {
        OpenMemoryFiles(*machine);
        WriteBytes(machine->platform.files, MemoryFileNumber, 0x8001, bytes.data(), bytes.size());
        machine->cpu.pc = 0x8001;
        machine->cpu.sp = 0xFD;
        machine->clock.FrameSkip = 2;
    }
};

TEST_F(DebuggerTest, PanelShowsTheInstructionAndRegistersInLowerCaseAndLeavesTheKeyWaiting) {
    CpuRegisters& cpu = machine->cpu;
    cpu.a = 0x10;
    cpu.x = 0;
    cpu.y = 0x30;
    cpu.sp = 0xFD;
    cpu.p = 0;
    cpu.pc = 0xC003;
    machine->loop.CurrentOpcode = 0xEA;
    machine->loop.InstructionNote = "NOP";
    typist.presses = {"z"};

    ShowDebuggerPanel(*machine);

    Draw(460, 409, 9, "$ea nop");
    Draw(460, 416, 9, "a:$10 x:$0 y:$30 sp:$fd pc:$c003");
    const std::pair<const char*, int> flags[] = {{"s", 608}, {"v", 613}, {"b", 618}, {"d", 623},
                                                 {"i", 628}, {"z", 630}, {"c", 635}};
    for (auto [letter, x] : flags)
        Draw(x, 416, 8, letter);
    EXPECT_EQ(Region(display, 460, 409, 639, 423), Region(scratch->platform.display, 460, 409, 639, 423));
    EXPECT_EQ(PollKey(machine->platform), 'z');
}

TEST_F(DebuggerTest, FlagLettersAreLitForSetBitsOnly) {
    struct Case {
        int p;
        const char* lit; // the letters in colour 7
    };
    const Case cases[] = {{0x24, "i"}, {0x00, ""}, {0xFF, "svbdizc"}, {0x20, ""}, {0xC3, "svzc"}};
    // Each letter's columns, up to where the next one starts.
    const struct {
        char letter;
        int left, right;
    } letters[] = {{'s', 608, 612}, {'v', 613, 617}, {'b', 618, 622}, {'d', 623, 627},
                   {'i', 628, 629}, {'z', 630, 634}, {'c', 635, 639}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p);
        EnterGraphicsMode(display);
        machine->cpu.p = static_cast<int16_t>(c.p);
        typist.presses = {" "};
        ShowDebuggerPanel(*machine);
        PollKey(machine->platform);
        for (const auto& letter : letters) {
            int expected = std::string(c.lit).find(letter.letter) != std::string::npos ? 7 : 8;
            int lit = 0;
            for (int y = 416; y <= 422; ++y)
                for (int x = letter.left; x <= letter.right; ++x)
                    if (int colour = GetPixel(display, x, y); colour != 0) {
                        EXPECT_EQ(colour, expected) << letter.letter << " at " << x << "," << y;
                        ++lit;
                    }
            EXPECT_GT(lit, 0) << letter.letter;
        }
    }
}

TEST_F(DebuggerTest, ScrollMovesTheHistoryUpAndLeavesTheDividerRows) {
    // Every row of the window in its own colour, so each row's destination is visible.
    for (int y = 266; y <= 423; ++y)
        FillRect(display, 460, y, 639, y, y % 15 + 1);
    Pixels before = Region(display, 0, 0, 639, 479);
    ScrollTraceWindow(*machine);
    for (int y = 266; y <= 391; ++y)
        EXPECT_EQ(GetPixel(display, 500, y), before[(y + 14) * 640 + 500]) << "row " << y;
    for (int y = 392; y <= 406; ++y)
        EXPECT_EQ(GetPixel(display, 639, y), before[(y + 17) * 640 + 639]) << "row " << y;
    for (int y : {407, 408})
        EXPECT_EQ(GetPixel(display, 460, y), before[y * 640 + 460]) << "row " << y;
    EXPECT_EQ(Region(display, 460, 409, 639, 423), Pixels(180 * 15, 0));
    // Nothing outside the window moves.
    EXPECT_EQ(GetPixel(display, 459, 300), before[300 * 640 + 459]);
    EXPECT_EQ(Region(display, 0, 0, 639, 265), Pixels(before.begin(), before.begin() + 266 * 640));
}

// Through whole turns: eleven stops fill the window, the first pair at the top; the twelfth pushes it out.
TEST_F(DebuggerTest, ElevenStopsFillTheTraceWindowAndTheTwelfthDropsTheOldest) {
    LoadProgram(std::vector<uint8_t>(12, 0xEA));
    DrawLine(display, 459, 407, 639, 407, 8, 0x5555);
    SetPixel(display, 500, 408, 13);
    Pixels divider = Region(display, 459, 407, 639, 408);
    machine->loop.StepMode = 1;

    std::vector<Pixels> stops; // the current pair as each stop showed it
    for (int stop = 1; stop <= 12; ++stop) {
        typist.presses = {" "};
        RunTurn(*machine);
        stops.push_back(Pair(display, 409));
        if (stop == 11) {
            for (int k = 0; k < 10; ++k)
                EXPECT_EQ(Pair(display, 266 + 14 * k), stops[k]) << "stop " << k + 1;
        }
    }
    EXPECT_NE(stops[0], stops[1]);
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(Pair(display, 266 + 14 * k), stops[k + 1]) << "stop " << k + 2;
    EXPECT_EQ(Region(display, 459, 407, 639, 408), divider);
    EXPECT_EQ(machine->cpu.pc, 0x8001 + 12);
}

TEST_F(DebuggerTest, TheNoteOfAnUndecodedOpcodeStaysUntilTheNextNop) {
    // $FF (undecoded), LDA #$05, NOP, LDA #$07.
    LoadProgram({0xFF, 0xA9, 0x05, 0xEA, 0xA9, 0x07});
    const char* lines[] = {"$ff unimplemented :(", "$a9 unimplemented :(", "$ea nop", "$a9 nop"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        typist.presses = {" "};
        RunTurn(*machine);
        EXPECT_EQ(machine->loop.StepMode, 1);
        EXPECT_EQ(Region(display, 460, 409, 639, 415), OpcodeLine(line));
    }
    EXPECT_EQ(machine->cpu.a, 7);
}

TEST_F(DebuggerTest, ACommandKeyAtAStopStepsAndActs) {
    LoadProgram({0xEA, 0xEA, 0xEA});
    machine->loop.StepMode = 1;
    typist.presses = {"z"};
    RunTurn(*machine);
    EXPECT_EQ(machine->ppu.JoypadState, 1);
    EXPECT_EQ(machine->cpu.pc, 0x8002);
    EXPECT_EQ(machine->loop.StepMode, 1);

    // "o" at a stop leaves step mode: the next turn runs without waiting (the typist has no more keys,
    // so a wait would fail).
    typist.presses = {"o"};
    RunTurn(*machine);
    EXPECT_EQ(machine->loop.StepMode, 0);
    RunTurn(*machine);
    EXPECT_EQ(machine->cpu.pc, 0x8004);
}

TEST_F(DebuggerTest, StepModeSwitchedOnWhileRunningStopsAfterTheNextInstruction) {
    LoadProgram({0xEA, 0xEA, 0xEA});
    Script(*machine, "o");
    RunTurn(*machine);
    EXPECT_EQ(machine->loop.StepMode, 1);
    EXPECT_EQ(Region(display, 460, 409, 639, 415), Pixels(180 * 7, 0));
    typist.presses = {" "};
    RunTurn(*machine);
    EXPECT_EQ(Region(display, 460, 409, 639, 415), OpcodeLine("$ea nop"));
    EXPECT_THROW(RunTurn(*machine), ServiceFailure); // the third stop waits for a key nobody types
}

TEST_F(DebuggerTest, ASecondKeyPressedAtAStopIsDiscardedAtTheNext) {
    LoadProgram({0xEA, 0xEA, 0xEA});
    machine->loop.StepMode = 1;
    typist.presses = {"zz", "x"};
    RunTurn(*machine);
    RunTurn(*machine);
    // The second z was thrown away at the second stop, which then waited for the x.
    EXPECT_EQ(machine->ppu.JoypadState, 1 + 2);
    EXPECT_EQ(machine->cpu.pc, 0x8003);
}

TEST_F(DebuggerTest, BreakpointEntryDialsFourDigits) {
    struct Case {
        std::string keys;
        float before;
        float after;
        const char* digits; // shown at (450, 1), or null when no digit key was pressed
    };
    const Case cases[] = {
        {"1111{enter}", 7, 0x4000, "4000"},
        {std::string(17, '4') + "{enter}", 7, 1, "0001"},
        {"{enter}", 0x1234, 0, nullptr},
        {"12{esc}", 0x1234, 0x1234, "1100"},
        {std::string(16, '1') + "2{enter}", 7, 0x0100, "0100"},
        {"3x5{f1}Q3{enter}", 7, 0x20, "0020"},
        {"3333333333{enter}", 7, 0xA0, "00a0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Display& expected = scratch->platform.display;
        // Poison where the digits go, to see them drawn over a fill.
        for (Display* screen : {&display, &expected}) {
            EnterGraphicsMode(*screen);
            FillRect(*screen, 440, 0, 480, 10, 5);
        }
        Draw(400, 1, 14, "breakpoint:");
        if (c.digits != nullptr) {
            FillRect(expected, 450, 1, 470, 9, 0);
            Draw(450, 1, 14, c.digits);
        }
        float breakpoint = c.before;
        Script(*machine, c.keys);
        EnterBreakpoint(*machine, breakpoint);
        EXPECT_EQ(breakpoint, c.after);
        EXPECT_EQ(Region(display, 380, 0, 490, 12), Region(expected, 380, 0, 490, 12));
        EXPECT_TRUE(machine->platform.keyboard.script.empty());
    }
}

TEST_F(DebuggerTest, BreakpointEntryWaitsForKeysTypedLater) {
    float breakpoint = 0;
    typist.presses = {"4", "3", "{enter}"};
    EnterBreakpoint(*machine, breakpoint);
    EXPECT_EQ(breakpoint, 0x11);
    typist.presses = {};
    EXPECT_THROW(EnterBreakpoint(*machine, breakpoint), ServiceFailure);
    EXPECT_EQ(breakpoint, 0x11);
}

} // namespace
