// virlop-run, the headless runner, as a program: its options, its ends and its outputs.
#include "core/startup.h"
#include "frontend/font.h"
#include "test_support.h"

namespace {

struct Runner : testing::Test {
    TempDirectory directory;

    // Runs virlop-run with the arguments (already quoted where needed) in the test's directory.
    ProgramRun Run(const std::string& arguments) {
        return RunCommand(directory.path(), BuildPath("virlop-run"), arguments);
    }
    std::string Cartridge() { return Quoted(CartPath("cpu_bound")); }
};

TEST_F(Runner, HelpExplainsEveryOption) {
    ProgramRun run = Run("--help");
    EXPECT_EQ(run.status, 0);
    for (const char* option : {"--dir", "--font", "--instructions", "--frames", "--pc", "--p ", "--sp",
                               "--keys", "--trace", "--screenshot", "--hash", "--keys-file", "--until",
                               "--test-rom", "--fail-on-unimplemented", "--labels", "--peek", "--report",
                               "--expect-hash", "--expect-screenshot", "--diff", "--expect-memory", "--version",
                               "Exit status:", "{frame N}"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    ProgramRun version = Run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(ProgramTitle) + "\n");
}

TEST_F(Runner, UsageErrorsEndWithStatusTwo) {
    for (const char* arguments :
         {"", "--frobnicate x.nes", "--pc 10000 x.nes", "--p zz x.nes", "--instructions", "--peek 0:0 x.nes",
          "--expect-memory 6000=0 x.nes", "--expect-hash xyz x.nes", "--diff d.png x.nes", "--until C000 a b"}) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(Run(arguments).status, 2);
        EXPECT_NE(ReadText(directory / "err.txt").find("virlop-run:"), std::string::npos);
    }
    Run("--pc 10000 x.nes");
    EXPECT_NE(ReadText(directory / "err.txt").find("--pc takes a number from 0 to $FFFF, not \"10000\""),
              std::string::npos)
        << "a hexadecimal option's bound is written in hexadecimal";
}

// A file the options name that cannot be read or written is no usage error: one line, status 1.
TEST_F(Runner, FilesTheOptionsNameThatCannotBeUsedEndWithStatusOne) {
    WriteTextFile(directory / "blocker", "");
    const std::pair<const char*, const char*> cases[] = {
        {"--keys-file .", "virlop-run: --keys-file: cannot read "},
        {"--labels missing.dbg", "virlop-run: --labels: "},
        {"--trace blocker/trace.txt", "virlop-run: cannot write the trace: "},
        {"--dir blocker/run", "virlop-run: cannot make the directory "},
    };
    for (auto [arguments, line] : cases) {
        SCOPED_TRACE(arguments);
        ProgramRun run = Run(std::string(arguments) + " --instructions 10 " + Cartridge());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind(line, 0), 0u) << run.err;
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    }
}

TEST_F(Runner, TracesEachInstructionBeforeItRuns) {
    ProgramRun run = Run("--dir run --instructions 40 --trace trace.txt " + Cartridge());
    ASSERT_EQ(run.status, 0) << ReadText(directory / "err.txt");
    std::vector<std::string> trace = Lines(ReadText(directory / "trace.txt"));
    ASSERT_EQ(trace.size(), 40u);
    // The reset vector of the cartridge is $C000; start-up leaves p = $2C and sp = $FF.
    EXPECT_EQ(trace[0].substr(0, 48), "C000  78        SEI                             ");
    EXPECT_NE(trace[0].find("A:00 X:00 Y:00 P:2C SP:FF CYC:0 SL:0"), std::string::npos) << trace[0];
    EXPECT_EQ(trace[2].substr(0, 24), "C002  A2 FF     LDX #$FF");
    EXPECT_NE(trace[3].find("X:FF"), std::string::npos) << "the line shows the state before the instruction";
    EXPECT_TRUE(std::filesystem::exists(directory / "run" / "MEMORY.VRL"));
    EXPECT_TRUE(std::filesystem::exists(directory / "run" / "vrl.dat"));
}

TEST_F(Runner, OverridesTheStateAfterLoading) {
    ProgramRun run = Run("--dir run --pc C002 --p 24 --sp FD --instructions 1 --trace - " + Cartridge());
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out.substr(0, 24), "C002  A2 FF     LDX #$FF");
    EXPECT_NE(run.out.find("P:24 SP:FD"), std::string::npos) << run.out;
}

TEST_F(Runner, StopsAfterTheFramesAsked) {
    ProgramRun run = Run("--dir run " + RunnerFrames(2) + " --trace trace.txt " + Cartridge());
    ASSERT_EQ(run.status, 0);
    std::vector<std::string> trace = Lines(ReadText(directory / "trace.txt"));
    ASSERT_FALSE(trace.empty());
    // The last turn run is the one that entered the second vertical blank, at line 224.
    EXPECT_NE(trace.back().find("SL:223"), std::string::npos) << trace.back();
    EXPECT_GT(trace.size(), 10000u);
}

TEST_F(Runner, TheQuitKeyEndsTheRun) {
    ProgramRun run = Run("--dir run --instructions 1000 --keys q --trace trace.txt " + Cartridge());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(Lines(ReadText(directory / "trace.txt")).size(), 1u);
}

// Step mode and the breakpoint entry wait for keys the script does not have: the runner presses
// Esc, which no command uses, and the run goes on.
TEST_F(Runner, WaitsForKeysNeverHang) {
    for (const char* keys : {"i", "b", "b1{enter}i"}) {
        SCOPED_TRACE(keys);
        ProgramRun run = Run(std::string("--dir run --instructions 30 --trace trace.txt --keys '") + keys +
                            "' " + Cartridge());
        EXPECT_EQ(run.status, 0) << ReadText(directory / "err.txt");
        EXPECT_EQ(Lines(ReadText(directory / "trace.txt")).size(), 30u);
    }
}

// A trace or output the disk cannot take is no silent half: the run ends with status 1 and says why.
TEST_F(Runner, ATraceThatCannotBeWrittenEndsWithStatusOne) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    ProgramRun run = Run("--dir run --instructions 2000 --trace /dev/full " + Cartridge());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "virlop-run: /dev/full: No space left on device\n");
    // Standard output likewise, for the trace and for what is printed at the end.
    for (const char* output : {"--trace -", "--hash --peek 0:16"}) {
        SCOPED_TRACE(output);
        ProgramRun full = RunCommand(directory.path(), "sh",
                                     "-c " + Quoted("exec " + Quoted(BuildPath("virlop-run")) +
                                                    " --dir run --instructions 2000 " + output + " " + Cartridge() +
                                                    " >/dev/full"));
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, "virlop-run: standard output: No space left on device\n");
    }
}

// A cartridge that is not there: the error exit ends the run with its text on the screen.
TEST_F(Runner, TheErrorExitEndsWithStatusOne) {
    ProgramRun run = Run("--dir run --instructions 10 " + Quoted((directory / "missing.nes").string()));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Error 666, this is vrl!"), std::string::npos) << run.out;
    EXPECT_NE(ReadText(directory / "err.txt").find("missing.nes: No such file or directory"), std::string::npos);
}

TEST_F(Runner, HashAndScreenshotOfTheEndState) {
    std::string arguments = "--dir run --instructions 2000 --hash --screenshot shot.png " + Cartridge();
    ProgramRun first = Run(arguments);
    ProgramRun second = Run(arguments);
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(first.out.size(), 17u) << first.out;
    EXPECT_EQ(first.out, second.out);
    ProgramRun later = Run("--dir run --instructions 2000 --keys '{right}' --hash " + Cartridge());
    EXPECT_NE(later.out, first.out) << "the joypad indicator changed the screen";
    EXPECT_EQ(ReadText(directory / "shot.png").substr(1, 3), "PNG");
}

// The program's picture of nestest.nes, as the runner saves it: the facts block's "mirroring:" in
// colour 13 and "horizontal" in colour 11 at their places, pixel for pixel as the pixel font draws them.
TEST_F(Runner, ShowsTheFactsBlockOfNestest) {
    SKIP_WITHOUT_SHARED("roms/nestest.nes");
    ProgramRun run = Run("--dir run --instructions 1 --screenshot shot.png " +
                        Quoted(SharedDirectory() + "/roms/nestest.nes"));
    ASSERT_EQ(run.status, 0);
    Picture shot = ReadPng(directory / "shot.png");
    ASSERT_EQ(shot.width, ScreenWidth);

    std::filesystem::copy_file(BuildPath("share/virlop/vrl.dat"), directory / "vrl.dat");
    auto fontMachine = MakeMachine();
    LoadPixelFont(*fontMachine);
    auto level = [](uint32_t colour, int shift) { return static_cast<int>((colour >> shift & 63) * 255 / 63); };
    for (FactText t : NestestMirroringFacts) {
        SCOPED_TRACE(t.text);
        DrawnText drawn = DrawTextAlone(fontMachine->font, t.x, FactTextRow, t.text);
        uint32_t ink = StandardPaletteEntry(t.colour);
        for (int y = drawn.y; y < drawn.y + FontRows; ++y)
            for (int x = drawn.x; x < drawn.end; ++x) {
                bool set = drawn.Lit(x, y);
                const uint8_t* pixel = &shot.rgb[3 * (static_cast<size_t>(y) * ScreenWidth + x)];
                int red = set ? level(ink, 0) : 0, green = set ? level(ink, 8) : 0, blue = set ? level(ink, 16) : 0;
                EXPECT_TRUE(pixel[0] == red && pixel[1] == green && pixel[2] == blue) << x << ", " << y;
            }
        EXPECT_GT(drawn.litCount, 20);
    }
}

} // namespace
