// virlop-run, the headless runner, as a program: its options, its ends and its outputs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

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
    // The same through the shell, after the shell words in prefix (a ulimit), bounded in time.
    ProgramRun RunLimited(const std::string& prefix, const std::string& arguments) {
        RunSettings settings;
        settings.timeoutSeconds = 20;
        return RunCommand(
            directory.path(), "sh",
            "-c " + Quoted(prefix + "exec " + Quoted(BuildPath("virlop-run")) + " " + arguments), settings);
    }
};

TEST_F(Runner, HelpExplainsEveryOption) {
    ProgramRun run = Run("--help");
    EXPECT_EQ(run.status, 0);
    for (const char* option : {"--dir",
                               "--font",
                               "--instructions",
                               "--frames",
                               "--pc",
                               "--p ",
                               "--sp",
                               "--keys",
                               "--trace",
                               "--screenshot",
                               "--hash",
                               "--keys-file",
                               "--until",
                               "--test-rom",
                               "--fail-on-unimplemented",
                               "--labels",
                               "--peek",
                               "--report",
                               "--screen",
                               "--expect-hash",
                               "--expect-screenshot",
                               "--diff",
                               "--expect-memory",
                               "--version",
                               "Exit status:",
                               "{frame N}"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    ProgramRun version = Run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string(ProgramTitle) + "\n");
}

TEST_F(Runner, UsageErrorsEndWithStatusTwo) {
    for (const char* arguments :
         {"", "--frobnicate x.nes", "--pc 10000 x.nes", "--p zz x.nes", "--instructions", "--peek 0:0 x.nes",
          "--expect-memory 6000=0 x.nes", "--expect-hash xyz x.nes", "--diff d.png x.nes", "--until C000 a b",
          // An empty value is no value: never taken as the option left out.
          "--keys-file '' x.nes", "--labels '' x.nes", "--font '' x.nes", "--trace '' x.nes",
          "--report '' x.nes", "--screenshot '' x.nes", "--until '' x.nes", "--dir '' x.nes",
          "--expect-screenshot '' x.nes", "--diff '' --expect-screenshot e.png x.nes", "''", "--frames 1 ''",
          "--trace - --report - x.nes"}) {
        SCOPED_TRACE(arguments);
        ProgramRun run = Run(arguments);
        EXPECT_EQ(run.status, 2);
        std::vector<std::string> lines = Lines(run.err);
        ASSERT_EQ(lines.size(), 2u) << run.err;
        EXPECT_EQ(lines[0].rfind("virlop-run: ", 0), 0u) << run.err;
        EXPECT_EQ(lines[1], "Try 'virlop-run --help' for more information.");
    }
    Run("--peek ppu:3F00 x.nes");
    EXPECT_NE(ReadText(directory / "err.txt").find("ppu: is a form of virlop-mem"), std::string::npos)
        << ReadText(directory / "err.txt");
    for (const auto& [peek, words] :
         {std::pair<const char*, const char*>{"0:0", "a length of 0 names no byte"},
          {"0:x", "the length \"x\" is not a hexadecimal number"}}) {
        Run(std::string("--peek ") + peek + " x.nes");
        EXPECT_NE(ReadText(directory / "err.txt").find(std::string("--peek ") + peek + ": " + words),
                  std::string::npos)
            << ReadText(directory / "err.txt");
    }
    Run("--pc 10000 x.nes");
    EXPECT_NE(ReadText(directory / "err.txt").find("--pc takes a number from 0 to $FFFF, not \"10000\""),
              std::string::npos)
        << "a hexadecimal option's bound is written in hexadecimal";
    // getopt_long's faults in the words virlop-mem and virlop-dap use.
    const std::pair<const char*, const char*> faults[] = {
        {"--frobnicate=1 x.nes", "unknown option --frobnicate"},
        {"-x x.nes", "unknown option -x"},
        {"--hash=yes x.nes", "option --hash takes no value"},
        {"x.nes --frames", "option --frames needs a value"},
    };
    for (const auto& [arguments, message] : faults) {
        ProgramRun run = Run(arguments);
        EXPECT_EQ(run.err,
                  "virlop-run: " + std::string(message) + "\nTry 'virlop-run --help' for more information.\n")
            << arguments;
    }
}

// A file the options name that cannot be read or written is no usage error: one line that says
// why, status 1. /dev/zero and files far larger than any of their kind are refused at once and in
// bounded memory (the runner runs with 256 MiB of address space; an unbounded reader dies of it).
TEST_F(Runner, FilesTheOptionsNameThatCannotBeUsedEndWithStatusOne) {
    namespace fs = std::filesystem;
    WriteTextFile(directory / "blocker", "");
    WriteTextFile(directory / "huge.keys", "");
    fs::resize_file(directory / "huge.keys", uint64_t{1} << 36); // sparse: no disk is taken
    fs::create_symlink("gone", directory / "dangling");
    const std::string path = directory.path().string() + "/";
    const std::string missing = std::strerror(ENOENT);
    const std::pair<std::string, std::string> cases[] = {
        {"--keys-file .", "virlop-run: --keys-file: cannot read " + path + ".: " + std::strerror(EISDIR)},
        {"--keys-file missing.keys",
         "virlop-run: --keys-file: cannot read " + path + "missing.keys: " + missing},
        {"--keys-file /dev/zero",
         "virlop-run: --keys-file: cannot read /dev/zero: larger than 16 MiB, the most a key file may hold"},
        {"--keys-file huge.keys", "virlop-run: --keys-file: cannot read " + path +
                                      "huge.keys: larger than 16 MiB, the most a key file may hold"},
        {"--labels missing.dbg", "virlop-run: --labels: " + path + "missing.dbg: " + missing},
        {"--labels /dev/zero",
         "virlop-run: --labels: /dev/zero: larger than 64 MiB, the most a label file may hold"},
        {"--font missing.dat", "virlop-run: the pixel font " + path + "missing.dat: " + missing},
        {"--font /dev/zero",
         "virlop-run: the pixel font /dev/zero: larger than 318 bytes, the most a pixel font may hold"},
        {"--trace blocker/trace.txt", "virlop-run: cannot write the trace: "},
        {"--dir blocker/run", "virlop-run: cannot make the directory "},
        {"--dir dangling",
         "virlop-run: --dir: " + path + "dangling: a symbolic link to gone, which does not exist"},
        {"--expect-screenshot missing.png",
         "virlop-run: --expect-screenshot: " + path + "missing.png: " + missing},
        {"--expect-screenshot blocker",
         "virlop-run: --expect-screenshot: " + path + "blocker: not a readable PNG"},
    };
    for (const auto& [arguments, line] : cases) {
        SCOPED_TRACE(arguments);
        ProgramRun run = RunLimited(MemoryLimitWords(256), arguments + " --instructions 10 " + Cartridge());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind(line, 0), 0u) << run.err;
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    }
    EXPECT_FALSE(fs::exists(directory / "virlop-run.d" / "vrl.dat")) << "no font copied from /dev/zero";
    // Every file the options name is read before the run: a picture to compare that is not there
    // leaves no trace of a run.
    ProgramRun unread =
        Run("--dir d --instructions 10 --trace trace.txt --expect-screenshot missing.png " + Cartridge());
    EXPECT_EQ(unread.status, 1);
    EXPECT_FALSE(fs::exists(directory / "trace.txt"));

    // A working directory that was removed: one line and status 1, whatever the path.
    fs::create_directory(directory / "gone");
    for (const char* arguments : {"--instructions 10 game.nes", "--dir /tmp --instructions 10 game.nes",
                                  "--dir d --instructions 10 /no/such/game.nes"}) {
        SCOPED_TRACE(arguments);
        fs::create_directory(directory / "gone");
        ProgramRun run = RunLimited("cd gone && rmdir ../gone && ", arguments);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind("virlop-run: ", 0), 0u) << run.err;
    }
}

// A debug-info file near its bound (45 MB, 600,000 symbols) is read in memory proportional to it:
// the runner reads it within 256 MiB of address space. Memory that runs out all the same is one
// line and status 1, never an abort.
TEST_F(Runner, ALargeDebugInfoIsReadInMemoryProportionalToIt) {
    if (AddressSanitized) GTEST_SKIP() << "address-space limits mean nothing under AddressSanitizer";
    {
        std::ofstream out(directory / "big.dbg");
        out << "version\tmajor=2,minor=0\n"
               "seg\tid=0,name=\"CODE\",start=0x00C000,size=0x4000,addrsize=absolute,type=ro,oname=\"big."
               "nes\",ooffs=16\n";
        char line[160];
        for (int i = 0; i < 600000; ++i) {
            std::snprintf(line, sizeof line,
                          "sym\tid=%d,name=\"s%06d\",addrsize=absolute,size=1,val=0x%X,seg=0,type=lab\n", i,
                          i, 0xC000 + i % 0x4000);
            out << line;
        }
    }
    ProgramRun run = RunLimited(MemoryLimitWords(256),
                                "--dir d --instructions 10 --labels big.dbg --peek s016385 " + Cartridge());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, 14), "C001 s016385: ") << run.out;
    ProgramRun starved =
        RunLimited(MemoryLimitWords(60), "--dir d --instructions 10 --labels big.dbg " + Cartridge());
    EXPECT_EQ(starved.status, 1);
    EXPECT_EQ(starved.err, "virlop-run: out of memory\n");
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
                                                    " --dir run --instructions 2000 " + output + " " +
                                                    Cartridge() + " >/dev/full"));
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.err, "virlop-run: standard output: No space left on device\n");
    }
}

// A cartridge that is not there: the error exit ends the run with its text on the screen.
TEST_F(Runner, TheErrorExitEndsWithStatusOne) {
    ProgramRun run = Run("--dir run --instructions 10 " + Quoted((directory / "missing.nes").string()));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Error 666, this is vrl!"), std::string::npos) << run.out;
    EXPECT_EQ(run.err,
              "virlop-run: " + (directory / "missing.nes").string() + ": No such file or directory\n")
        << "the runner's own name begins its lines";
    // With the report on standard output the text screen is one of its fields.
    ProgramRun reported =
        Run("--dir run --instructions 10 --report - " + Quoted((directory / "missing.nes").string()));
    EXPECT_EQ(reported.status, 1);
    EXPECT_EQ(reported.out.substr(0, 1), "{") << reported.out;
    EXPECT_NE(reported.out.find("\"text_screen\": \"Error 666, this is vrl!"), std::string::npos)
        << reported.out;
    // A trace of a run that never began is not left behind.
    ProgramRun traced =
        Run("--dir run --instructions 10 --trace trace.txt " + Quoted((directory / "missing.nes").string()));
    EXPECT_EQ(traced.status, 1);
    EXPECT_FALSE(std::filesystem::exists(directory / "trace.txt"));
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
    auto level = [](uint32_t colour, int shift) {
        return static_cast<int>((colour >> shift & 63) * 255 / 63);
    };
    for (FactText t : NestestMirroringFacts) {
        SCOPED_TRACE(t.text);
        DrawnText drawn = DrawTextAlone(fontMachine->font, t.x, FactTextRow, t.text);
        uint32_t ink = StandardPaletteEntry(t.colour);
        for (int y = drawn.y; y < drawn.y + FontRows; ++y)
            for (int x = drawn.x; x < drawn.end; ++x) {
                bool set = drawn.Lit(x, y);
                const uint8_t* pixel = &shot.rgb[3 * (static_cast<size_t>(y) * ScreenWidth + x)];
                int red = set ? level(ink, 0) : 0, green = set ? level(ink, 8) : 0,
                    blue = set ? level(ink, 16) : 0;
                EXPECT_TRUE(pixel[0] == red && pixel[1] == green && pixel[2] == blue) << x << ", " << y;
            }
        EXPECT_GT(drawn.litCount, 20);
    }
}

// An output that is one of the inputs, under any spelling, is refused before anything is written,
// and the input keeps its bytes; so is a cartridge that is one of the files the run writes in its
// directory (loading would zero it before reading it).
TEST_F(Runner, AnOutputThatIsAnInputIsRefused) {
    namespace fs = std::filesystem;
    fs::copy_file(CartPath("cpu_bound"), directory / "game.nes");
    fs::create_hard_link(directory / "game.nes", directory / "hard.nes");
    fs::create_directory(directory / "sub");
    fs::copy_file(CartPath("cpu_bound"), directory / "sub" / "g.nes");
    fs::copy_file(CartPath("cpu_bound"), directory / "gamewithalongname.nes");
    WriteTextFile(directory / "o", "an output named twice");
    WriteTextFile(directory / "k.keys", "z\n");
    WriteTextFile(directory / "labels.lbl", "al 00C000 .Reset\n");
    fs::copy_file(BuildPath("share/virlop/vrl.dat"), directory / "font.dat");
    ASSERT_EQ(Run("--dir d --instructions 10 --screenshot ref.png game.nes").status, 0);
    fs::copy_file(directory / "game.nes", directory / "d" / "MEMORY.VRL",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(directory / "game.nes", directory / "d" / "vrl.dat", fs::copy_options::overwrite_existing);
    const std::pair<const char*, const char*> cases[] = {
        {"--screenshot game.nes game.nes", "game.nes"},
        {"--report ./game.nes game.nes", "game.nes"},
        {"--trace hard.nes game.nes", "game.nes"},
        {"--report - --trace sub/../game.nes game.nes", "game.nes"},
        {"--trace k.keys --keys-file k.keys game.nes", "k.keys"},
        {"--report labels.lbl --labels labels.lbl game.nes", "labels.lbl"},
        {"--screenshot font.dat --font font.dat game.nes", "font.dat"},
        {"--expect-screenshot ref.png --diff ./ref.png game.nes", "ref.png"},
        {"d/MEMORY.VRL", "d/MEMORY.VRL"},
        {"d/vrl.dat", "d/vrl.dat"},
        // The cartridge as the runner finds it: without regard to case, by its short alias, with
        // "\\" between folders.
        {"--screenshot game.nes GAME.NES", "game.nes"},
        {"--report game.nes GAME.NES", "game.nes"},
        {"--trace game.nes GAME.NES", "game.nes"},
        {"--screenshot gamewithalongname.nes GAMEWI~1.NES", "gamewithalongname.nes"},
        {"--report sub/g.nes 'sub\\g.nes'", "sub/g.nes"},
        {"d/VRL.DAT", "d/vrl.dat"},
        // Two outputs naming one file, and an output naming a file the run writes in --dir.
        {"--report o --screenshot ./o game.nes", "o"},
        {"--trace o --diff sub/../o --expect-screenshot ref.png game.nes", "o"},
        {"--report d/MEMORY.VRL game.nes", "d/MEMORY.VRL"},
        {"--screenshot d/VRAM.VRL game.nes", "d/VRAM.VRL"},
    };
    for (auto [arguments, input] : cases) {
        SCOPED_TRACE(arguments);
        std::string before = ReadText(directory / input);
        ASSERT_FALSE(before.empty());
        ProgramRun run = Run(std::string("--dir d --instructions 10 ") + arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(" would be "), std::string::npos) << run.err;
        EXPECT_EQ(Lines(run.err).size(), 2u) << run.err;
        EXPECT_TRUE(ReadText(directory / input) == before) << "the input keeps its bytes";
    }
}

// A directory where a VIRLOP is running (its memory files locked) is refused before anything in
// it is touched: the font there and the memory files keep their bytes.
TEST_F(Runner, ADirectoryInUseIsLeftAsItWas) {
    namespace fs = std::filesystem;
    fs::create_directory(directory / "d");
    WriteTextFile(directory / "d" / "vrl.dat", "the running program's font");
    WriteTextFile(directory / "d" / "MEMORY.VRL", std::string(65536, '\7'));
    int held = open((directory / "d" / "MEMORY.VRL").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    ProgramRun run = Run("--dir d --instructions 10 " + Cartridge());
    // Nothing of a run that did not run: no hash, no peek of the other program's bytes, no
    // picture; the report says how it ended and no more.
    ProgramRun outputs =
        Run("--dir d --instructions 10 --hash --peek 0:4 --screenshot shot.png --report report.json " +
            Cartridge());
    close(held);
    EXPECT_EQ(outputs.status, 1);
    EXPECT_EQ(outputs.out, "");
    EXPECT_FALSE(fs::exists(directory / "shot.png"));
    nlohmann::json report = nlohmann::json::parse(ReadText(directory / "report.json"));
    EXPECT_EQ(report["end"], "error");
    EXPECT_FALSE(report.contains("peek")) << report;
    EXPECT_FALSE(report.contains("screen_hash")) << report;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "virlop-run: " + (directory / "d" / "MEMORY.VRL").string() +
                           ": in use by another program (the file is locked)\n");
    EXPECT_EQ(ReadText(directory / "d" / "vrl.dat"), "the running program's font");
    EXPECT_EQ(ReadText(directory / "d" / "MEMORY.VRL"), std::string(65536, '\7'));
    EXPECT_FALSE(fs::exists(directory / "d" / "VRAM.VRL"));
}

// A program that never gets a vertical blank (BRK, RTI and undecoded opcodes cost no cycles, so the
// clock stands still) cannot hold a run with a frame limit forever: the frames asked bound the
// instructions too, and the run ends with status 4 and says so; --instructions sets another bound.
TEST_F(Runner, AFrameLimitEndsWhenTheClockStandsStill) {
    std::vector<uint8_t> header = EndlessLoopImage(1, 16);
    const std::pair<const char*, std::vector<uint8_t>> images[] = {
        {"the header alone", header},
        {"15 bytes", EndlessLoopImage(1, 15)},
        {"cut inside its bank",
         [&] {
             std::vector<uint8_t> cut = header;
             cut.resize(16 + 1000);
             return cut;
         }()},
        {"two banks claimed, one there", EndlessLoopImage(2, 16 + 16384 + 8192)},
    };
    for (const auto& [what, image] : images) {
        SCOPED_TRACE(what);
        WriteFile(directory / "still.nes", image);
        ProgramRun run = RunLimited("", "--dir d --frames 3 --report report.json still.nes");
        EXPECT_EQ(run.status, 4);
        EXPECT_EQ(run.err, "virlop-run: the clock stood still: 0 of 3 frames came in 80000 instructions\n");
        std::string report = ReadText(directory / "report.json");
        EXPECT_NE(report.find("\"end\": \"clock-stopped\""), std::string::npos) << report;
        EXPECT_NE(report.find("\"instructions\": 80000"), std::string::npos) << report;
    }
    ProgramRun bounded = Run("--dir d --frames 3 --instructions 500 --report report.json still.nes");
    EXPECT_EQ(bounded.status, 0) << bounded.err;
    EXPECT_NE(ReadText(directory / "report.json").find("\"end\": \"limit\""), std::string::npos);
    // A script whose last keys wait for a frame is bound the same way: its q never comes here.
    ProgramRun keyed = RunLimited("", "--dir d --keys \"{frame 3}q\" --report report.json still.nes");
    EXPECT_EQ(keyed.status, 4);
    EXPECT_EQ(keyed.err, "virlop-run: the clock stood still: 0 of 3 frames came in 80000 instructions\n");
    EXPECT_NE(ReadText(directory / "report.json").find("\"end\": \"clock-stopped\""), std::string::npos);
    ProgramRun quits = RunLimited("", "--dir d --keys \"{frame 3}q\" --report report.json " + Cartridge());
    EXPECT_EQ(quits.status, 0) << quits.err;
    EXPECT_NE(ReadText(directory / "report.json").find("\"end\": \"q\""), std::string::npos);
    ProgramRun moving = Run("--dir d --frames 3 --report report.json " + Cartridge());
    EXPECT_EQ(moving.status, 0) << moving.err;
    EXPECT_NE(ReadText(directory / "report.json").find("\"frames\": 3"), std::string::npos);
}

// Under a file-size limit (ulimit -f, in blocks of 512 bytes in sh) a write past it fails as on a
// full disk: status 1 and one line, and the files the run made are removed; never death by SIGXFSZ.
TEST_F(Runner, AFileSizeLimitIsMetAsAFullDisk) {
    namespace fs = std::filesystem;
    struct Case {
        const char* limit;
        const char* arguments;
        std::vector<const char*> gone;
    };
    const Case cases[] = {
        {"ulimit -f 16; ", "--instructions 10", {"d/MEMORY.VRL", "d/VRAM.VRL"}},
        {"ulimit -f 400; ", "--instructions 20000 --trace trace.txt", {"trace.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        fs::remove_all(directory / "d");
        ProgramRun run = RunLimited(c.limit, std::string("--dir d ") + c.arguments + " " + Cartridge());
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(std::strerror(EFBIG)), std::string::npos) << run.err << run.out;
        for (const char* name : c.gone)
            EXPECT_FALSE(fs::exists(directory / name)) << name;
        for (const auto& entry : fs::recursive_directory_iterator(directory.path()))
            EXPECT_EQ(entry.path().string().find(".XXXXXX"), std::string::npos);
    }
}

// --help and --version into a full standard output end with status 1 and a line.
TEST_F(Runner, HelpThatCannotBeWrittenEndsWithStatusOne) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        ProgramRun run = RunLimited("", std::string(option) + " >/dev/full");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "virlop-run: standard output: No space left on device\n");
    }
}

// A label wins over a number spelled like it; $BEEF and 0xBEEF are always the number.
TEST_F(Runner, ALabelWinsAndADollarIsANumber) {
    WriteTextFile(directory / "f.lbl", "al 000010 .BEEF\nal 000020 .Add\n");
    ProgramRun run = Run("--dir d --instructions 10 --labels f.lbl --peek BEEF --peek '$BEEF' --peek 0xBEEF "
                         "--peek Add --peek ADD --peek 0x0010 " +
                         Cartridge());
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 6u) << run.out;
    const char* addresses[] = {"0010", "BEEF", "BEEF", "0020", "0ADD", "0010"};
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, 4), addresses[i]) << lines[i];

    // A length is hexadecimal as the address is (and as virlop-mem reads it); --pc, --p and --sp
    // take the $ as every address does.
    ProgramRun lengths =
        Run("--dir d --instructions 10 --labels f.lbl --peek 0:10 --peek '$20:$2' --peek BEEF:0x3 " +
            Cartridge());
    ASSERT_EQ(lengths.status, 0) << lengths.err;
    std::vector<std::string> peeked = Lines(lengths.out);
    ASSERT_EQ(peeked.size(), 3u) << lengths.out;
    EXPECT_EQ(peeked[0].size(), 6 + 16 * 3 - 1) << peeked[0];
    EXPECT_EQ(peeked[1].substr(0, 10), "0020 Add: ") << peeked[1];
    EXPECT_EQ(peeked[1].size(), 10 + 2 * 3 - 1) << peeked[1];
    EXPECT_EQ(peeked[2].size(), 11 + 3 * 3 - 1) << peeked[2];
    ProgramRun plain =
        Run("--dir d --instructions 3 --pc C000 --p 24 --sp FD --report plain.json " + Cartridge());
    ProgramRun dollars =
        Run("--dir d --instructions 3 --pc '$C000' --p '$24' --sp 0xFD --report dollars.json " + Cartridge());
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(dollars.status, 0) << dollars.err;
    nlohmann::json one = nlohmann::json::parse(ReadText(directory / "plain.json"));
    nlohmann::json other = nlohmann::json::parse(ReadText(directory / "dollars.json"));
    EXPECT_EQ(one["registers"], other["registers"]);
    EXPECT_EQ(one["pc"], other["pc"]);
}

// A key file of binary bytes is refused with a line of printable characters only.
TEST_F(Runner, ABinaryKeyFileGivesAPrintableMessage) {
    std::vector<uint8_t> bytes = {'z', '{'};
    for (int i = 0; i < 200; ++i)
        bytes.push_back(static_cast<uint8_t>(i * 37 % 256 == '}' ? 1 : i * 37 % 256));
    WriteFile(directory / "binary.keys", bytes);
    ProgramRun run = Run("--dir d --instructions 10 --keys-file binary.keys " + Cartridge());
    EXPECT_EQ(run.status, 2);
    EXPECT_LT(run.err.size(), 300u) << run.err;
    for (char c : run.err)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << static_cast<int>(static_cast<unsigned char>(c));
    EXPECT_NE(run.err.find("binary.keys: line "), std::string::npos) << run.err;
}

// Whether the process catches the signal (the SigCgt mask of /proc/PID/status).
bool Catches(pid_t process, int signal) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    return false;
}

// An interrupt, terminate, hang-up, quit, user signal or broken pipe at a random moment (during the font
// copy, the run and its trace, the report) ends the run with 128 + n, the report saying so and one line on
// standard error; whatever the run made is whole or gone: no NAME.XXXXXX is left, no cut line.
TEST_F(Runner, SignalsAtAnyMomentLeaveNothingHalfWritten) {
    namespace fs = std::filesystem;
    const std::string program = BuildPath("virlop-run"), cart = CartPath("cpu_bound");
    const std::set<std::string> made = {"d",         "d/vrl.dat",   "d/MEMORY.VRL", "d/VRAM.VRL",
                                        "trace.txt", "report.json", "out.txt",      "err.txt"};
    std::mt19937 random(22);
    int byReport = 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        SCOPED_TRACE(attempt);
        for (const char* name : {"d", "trace.txt", "report.json"})
            fs::remove_all(directory / name);
        int signal = std::array{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE}[attempt % 6];
        const char* name =
            std::array{"SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGPIPE"}[attempt % 6];
        // The pipe closes once the child has become the runner: the signal is sent no earlier.
        int started[2];
        ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(started[0]);
            int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            alarm(10);
            execl(program.c_str(), program.c_str(), "--dir", "d", "--instructions", "3000", "--trace",
                  "trace.txt", "--report", "report.json", cart.c_str(), nullptr);
            _exit(127);
        }
        close(started[1]);
        char byte;
        while (read(started[0], &byte, 1) > 0) {
        }
        close(started[0]);
        // And once it catches the signals (before, any program dies of them).
        for (int wait = 0; wait < 50000 && !Catches(child, signal); ++wait)
            usleep(100);
        usleep(std::uniform_int_distribution<useconds_t>(0, 12000)(random));
        kill(child, signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 0 || code == 128 + signal) << code;
        for (const auto& entry : fs::recursive_directory_iterator(directory.path()))
            EXPECT_EQ(made.count(fs::relative(entry.path(), directory.path()).string()), 1u) << entry.path();
        std::string trace = ReadText(directory / "trace.txt");
        EXPECT_TRUE(trace.empty() || trace.back() == '\n') << "a cut line";
        std::string err = ReadText(directory / "err.txt");
        if (!fs::exists(directory / "report.json")) {
            EXPECT_EQ(code, 128 + signal) << "a run that ends by itself writes its report";
            continue;
        }
        nlohmann::json report = nlohmann::json::parse(ReadText(directory / "report.json"));
        if (report["end"] != "signal") continue;
        ++byReport;
        EXPECT_EQ(code, 128 + signal);
        EXPECT_EQ(report["status"], 128 + signal);
        EXPECT_EQ(report["signal"], name);
        EXPECT_EQ(Lines(err).size(), 1u) << err;
        EXPECT_EQ(err.rfind("virlop-run: ended by ", 0), 0u) << err;
    }
    EXPECT_GT(byReport, 20) << "the signals came too late to test the run";
}

// A terminate while the runner waits on something that does not come (a FIFO nobody opens as the
// cartridge, an input or an output, a pipe nobody reads) ends it within a second: 143, one line,
// and the report when it can be written. A signal before the run began gives a report of no run.
TEST_F(Runner, ASignalEndsTheRunWhateverItWaitsOn) {
    namespace fs = std::filesystem;
    ASSERT_EQ(mkfifo((directory / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((directory / "unread").c_str(), 0600), 0);
    const std::string cart = CartPath("cpu_bound");
    struct Case {
        std::vector<std::string> arguments;
        bool reported;             // report.json is written
        bool toUnreadPipe = false; // standard output into a pipe nobody reads
    };
    const Case cases[] = {
        {{"--report", "report.json", "fifo"}, true},
        {{"--report", "report.json", "--keys-file", "fifo", cart}, true},
        {{"--report", "report.json", "--labels", "fifo", cart}, true},
        {{"--report", "report.json", "--expect-screenshot", "fifo", cart}, true},
        {{"--report", "report.json", "--trace", "fifo", cart}, true},
        {{"--report", "fifo", cart}, false},
        {{"--report", "report.json", "--screenshot", "fifo", cart}, true},
        {{"--report", "report.json", "--trace", "-", cart}, true, true},
    };
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& word : c.arguments)
            words += word + " ";
        SCOPED_TRACE(words);
        fs::remove(directory / "report.json");
        std::vector<std::string> arguments = {BuildPath("virlop-run"), "--dir", "d"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char*> argv;
        for (std::string& word : arguments)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        int started[2];
        ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(started[0]);
            int out =
                c.toUnreadPipe ? open("unread", O_RDWR) : open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            alarm(20);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(started[1]);
        char byte;
        while (read(started[0], &byte, 1) > 0) {
        }
        close(started[0]);
        for (int wait = 0; wait < 50000 && !Catches(child, SIGTERM); ++wait)
            usleep(100);
        usleep(500000); // it is blocked by now
        kill(child, SIGTERM);
        int status = 0;
        pid_t ended = 0;
        for (int wait = 0; wait < 100 && ended == 0; ++wait) {
            usleep(10000);
            ended = waitpid(child, &status, WNOHANG);
        }
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "still waiting a second after the signal";
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 143);
        std::string err = ReadText(directory / "err.txt");
        EXPECT_EQ(Lines(err).size(), 1u) << err;
        EXPECT_EQ(err.rfind("virlop-run: ended by SIGTERM", 0), 0u) << err;
        EXPECT_EQ(fs::exists(directory / "report.json"), c.reported);
        if (c.reported && fs::exists(directory / "report.json")) {
            nlohmann::json report = nlohmann::json::parse(ReadText(directory / "report.json"));
            EXPECT_EQ(report["end"], "signal");
            EXPECT_EQ(report["status"], 143);
        }
        for (const auto& entry : fs::recursive_directory_iterator(directory.path()))
            EXPECT_EQ(entry.path().string().find(".XXXXXX"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_fifo(directory / "fifo"));
}

} // namespace
