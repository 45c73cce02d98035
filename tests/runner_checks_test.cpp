// virlop-run as a test bench: timed keys, expectations and their statuses, stop conditions, the
// test-result protocol, the JSON report, labels in the trace, batches against single turns, and
// its answer to debugger stops.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "core/loop.h"
#include "core/startup.h"
#include "cpu/fetch.h"
#include "labels.h"
#include "memory/byte_access.h"
#include "platform/png.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string LabelsPath(const std::string& cart, const char* kind = ".lbl") {
    std::string path = CartPath(cart);
    return path.substr(0, path.size() - 4) + kind;
}

int LabelAddress(const std::string& cart, const std::string& name) {
    std::optional<int> address = AddressOfLabel(ReadLabelFile(LabelsPath(cart)), name);
    EXPECT_TRUE(address.has_value()) << name;
    return address.value_or(-1);
}

std::string Hex4Of(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

struct RunnerChecks : testing::Test {
    TempDirectory directory;

    // virlop-run with the arguments (quoted where needed), in a fixed locale and home, bounded in
    // time; every run of a test has a memory directory of its own unless it names one.
    ProgramRun Run(const std::string& arguments, const std::string& dir = "run") {
        return RunCommand(directory.path(), BuildPath("virlop-run"), "--dir " + dir + " " + arguments);
    }
    json Report(const std::string& name = "report.json") { return json::parse(ReadText(directory / name)); }
};

// A press of Right held for ten frames moves the demo's player ten pixels; the same script gives
// the same screen every time, from --keys and from a key file alike.
TEST_F(RunnerChecks, TimedKeysLandOnTheFramesAsked) {
    std::string demo = Quoted(CartPath("demo")) + " --labels " + Quoted(LabelsPath("demo"));
    ProgramRun still = Run("--frames 60 --peek PlayerX --hash " + demo);
    ASSERT_EQ(still.status, 0) << still.err;
    const std::string press = "{frame 20}{right}{wait 10}{right}";
    ProgramRun moved = Run("--frames 60 --peek PlayerX --hash --keys '" + press + "' " + demo);
    ASSERT_EQ(moved.status, 0) << moved.err;
    std::vector<std::string> before = Lines(still.out), after = Lines(moved.out);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    // "000F PlayerX: 78": the label beside the address.
    ASSERT_EQ(before[1].substr(0, 14), "000F PlayerX: ");
    int x0 = std::stoi(before[1].substr(14), nullptr, 16), x1 = std::stoi(after[1].substr(14), nullptr, 16);
    EXPECT_EQ(x1 - x0, 10) << still.out << moved.out;

    // Held for five frames more is five pixels more: the release lands on its frame too.
    ProgramRun longer = Run("--frames 60 --peek PlayerX --keys '{frame 20}{right}{wait 15}{right}' " + demo);
    EXPECT_EQ(std::stoi(Lines(longer.out)[0].substr(14), nullptr, 16) - x0, 15);

    WriteTextFile(directory / "keys.txt",
                  "# the player walks right\n{frame 20}{right}  # held\n{wait 10}\n{right}\n");
    ProgramRun fromFile = Run("--frames 60 --peek PlayerX --hash --keys-file keys.txt " + demo);
    ProgramRun again = Run("--frames 60 --peek PlayerX --hash --keys '" + press + "' " + demo);
    EXPECT_EQ(fromFile.out, moved.out);
    EXPECT_EQ(again.out, moved.out);
    EXPECT_NE(before[0], after[0]) << "the picture changed";

    for (const char* bad : {"{frame x}", "{wait -1}", "{frame 3", "{nokey}"}) {
        ProgramRun refused = Run(std::string("--frames 1 --keys '") + bad + "' " + demo);
        EXPECT_EQ(refused.status, 2) << bad;
        EXPECT_EQ(Lines(refused.err).size(), 2u) << refused.err;
        EXPECT_EQ(refused.err.rfind("virlop-run: --keys: ", 0), 0u) << refused.err;
    }
}

// Every expectation passes with status 0 and fails with status 3 and one line; a picture mismatch
// writes the diff picture with exactly the differing pixels marked.
TEST_F(RunnerChecks, ExpectationsPassAndFail) {
    std::string cart = Quoted(CartPath("demo"));
    ProgramRun reference = Run("--frames 30 --hash --screenshot ref.png " + cart);
    ASSERT_EQ(reference.status, 0) << reference.err;
    std::string hash = reference.out.substr(0, 16);
    ProgramRun later = Run("--frames 40 --screenshot later.png " + cart);
    ASSERT_EQ(later.status, 0);
    PictureDifference changed =
        ComparePictures(ReadPng(directory / "ref.png"), ReadPng(directory / "later.png"));
    ASSERT_GT(changed.pixels, 0) << "frame 40 differs from frame 30";

    struct Case {
        std::string arguments;
        int status;
        std::string err; // the start of the line on standard error, when it fails
    };
    std::string wrongHash = hash.substr(0, 15) + (hash[15] == '0' ? "1" : "0");
    const Case cases[] = {
        {"--frames 30 --expect-hash " + hash, 0, ""},
        {"--frames 40 --expect-hash " + hash, 3, "virlop-run: the screen hash is "},
        {"--frames 30 --expect-hash " + wrongHash, 3, "virlop-run: the screen hash is " + hash + ", not "},
        {"--frames 30 --expect-screenshot ref.png --diff diff.png", 0, ""},
        {"--frames 40 --expect-screenshot ref.png --diff diff.png", 3,
         "virlop-run: the screen differs from " + (directory / "ref.png").string() + " in " +
             std::to_string(changed.pixels) + " pixels"},
        {"--frames 30 --expect-memory 6000=00", 0, ""},
        {"--frames 30 --expect-memory 0000=0102 --expect-memory 0000=FF", 3,
         "virlop-run: memory at $0000 holds "},
        {"--frames 30 --labels " + Quoted(LabelsPath("demo")) + " --expect-memory PlayerX=FF", 3,
         "virlop-run: memory at $" + Hex4Of(LabelAddress("demo", "PlayerX")) + " (PlayerX) holds "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        fs::remove(directory / "diff.png");
        ProgramRun ran = Run(c.arguments + " " + cart);
        EXPECT_EQ(ran.status, c.status) << ran.err;
        if (c.status == 0) {
            EXPECT_EQ(ran.err, "");
            EXPECT_FALSE(fs::exists(directory / "diff.png"));
            continue;
        }
        EXPECT_EQ(ran.err.rfind(c.err, 0), 0u) << ran.err;
        if (c.arguments.find("--diff") == std::string::npos) continue;
        Picture diff = ReadPng(directory / "diff.png");
        Picture laterShot = ReadPng(directory / "later.png");
        ASSERT_EQ(diff.rgb.size(), laterShot.rgb.size());
        int marked = 0;
        for (size_t i = 0; i < diff.rgb.size(); i += 3) {
            bool magenta = diff.rgb[i] == 255 && diff.rgb[i + 1] == 0 && diff.rgb[i + 2] == 255;
            marked += magenta ? 1 : 0;
            if (!magenta) {
                EXPECT_EQ(diff.rgb[i], laterShot.rgb[i] / 3) << "a pixel that matches is dimmed";
            }
            if (testing::Test::HasFailure()) break;
        }
        EXPECT_EQ(marked, changed.pixels);
    }

    // A picture whose header claims 100000 x 100000 pixels is refused before anything is made for it.
    auto chunk = [](const std::string& type, const std::string& data) {
        auto word = [](uint32_t v) {
            return std::string{char(v >> 24), char(v >> 16 & 255), char(v >> 8 & 255), char(v & 255)};
        };
        std::string body = type + data;
        auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
        return word(static_cast<uint32_t>(data.size())) + body + word(crc);
    };
    std::string size = {0, 1, char(0x86), char(0xA0), 0, 1, char(0x86), char(0xA0)}; // 100000, 100000
    WriteTextFile(directory / "huge.png", std::string("\x89PNG\r\n\x1a\n", 8) +
                                              chunk("IHDR", size + std::string("\x08\x02\0\0\0", 5)) +
                                              chunk("IDAT", "x") + chunk("IEND", ""));
    ProgramRun huge = Run("--frames 1 --expect-screenshot huge.png " + cart);
    EXPECT_EQ(huge.status, 1);
    EXPECT_NE(huge.err.find("huge.png: a picture of 100000x100000 pixels is larger than any screen"),
              std::string::npos)
        << huge.err;
}

// --until stops before the instruction at the address runs, by number and by label; --peek and the
// report show the state there.
TEST_F(RunnerChecks, UntilStopsBeforeTheInstruction) {
    int handler = LabelAddress("undecoded", "nmi");
    std::string cart = Quoted(CartPath("undecoded")) + " --labels " + Quoted(LabelsPath("undecoded", ".dbg"));
    char number[8];
    std::snprintf(number, sizeof number, "$%04X", handler);
    for (std::string until : {std::string(number), std::string("nmi")}) {
        SCOPED_TRACE(until);
        ProgramRun ran =
            Run("--frames 100 --until " + Quoted(until) + " --peek frames --report report.json " + cart);
        ASSERT_EQ(ran.status, 0) << ran.err;
        json report = Report();
        EXPECT_EQ(report["end"], "until");
        EXPECT_EQ(report["pc"], handler);
        EXPECT_EQ(report["frames"], 1) << "the first NMI comes with the first vertical blank";
        EXPECT_EQ(ran.out, "0000 frames: 00\n")
            << "the handler has not counted yet; the label beside the address";
        EXPECT_EQ(Report()["peek"][0]["label"], "frames");
    }
    ProgramRun traced = Run("--frames 100 --until nmi --trace trace.txt " + cart);
    std::vector<std::string> trace = Lines(ReadText(directory / "trace.txt"));
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().find("nmi:"), std::string::npos) << "the instruction at the address did not run";

    ProgramRun unknown = Run("--frames 1 --until Nowhere " + cart);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("\"Nowhere\""), std::string::npos) << unknown.err;
}

// The test-result protocol: the text and status 0 for a result of 0, 3 for another result or none.
TEST_F(RunnerChecks, TheTestProtocolEndsTheRun) {
    std::string cart = Quoted(CartPath("test_result"));
    struct Case {
        const char* arguments;
        int status;
        const char* out;
        int result;
        const char* err;
    };
    const Case cases[] = {
        {"--test-rom --frames 50", 0, "Passed\n", 0, ""},
        {"--test-rom --frames 50 --keys z", 3, "Failed: A was held\n", 1,
         "virlop-run: test result $01: Failed: A was held\n"},
        {"--test-rom --frames 2", 3, "", -1,
         "virlop-run: the test gave no result before the run ended: $80, still running: \"\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        ProgramRun ran = Run(std::string(c.arguments) + " --report report.json " + cart);
        EXPECT_EQ(ran.status, c.status) << ran.err;
        EXPECT_EQ(ran.out, c.out);
        EXPECT_EQ(ran.err, c.err);
        json report = Report();
        if (c.result < 0) {
            EXPECT_EQ(report["end"], "limit");
            continue;
        }
        EXPECT_EQ(report["end"], "test-rom");
        EXPECT_EQ(report["test_rom"]["result"], c.result);
        EXPECT_LT(report["frames"].get<int>(), 10) << "the run ends at the result, not at the limit";
    }
}

// The report, parsed back: each field against what the run did.
TEST_F(RunnerChecks, TheReportDescribesTheRun) {
    std::string cart = Quoted(CartPath("undecoded"));
    ProgramRun ran = Run("--frames 12 --hash --peek 0:3 --report - " + cart);
    ASSERT_EQ(ran.status, 0) << ran.err;
    json report = json::parse(ran.out); // standard output holds the report alone
    ProgramRun printed = Run("--frames 12 --hash --peek 0:3 " + cart);
    std::string hash = printed.out.substr(0, 16);
    EXPECT_EQ(report["end"], "limit");
    EXPECT_EQ(report["status"], 0);
    EXPECT_EQ(report["frames"], 12);
    EXPECT_GT(report["instructions"].get<int64_t>(), 1000);
    EXPECT_EQ(report["screen_hash"], hash);
    EXPECT_EQ(report["registers"]["sp"], 0xFC) << "inside MainLoop, the NMI's frame popped";
    for (const char* reg : {"a", "x", "y", "p"})
        EXPECT_TRUE(report["registers"][reg].is_number_integer()) << reg;
    // Cycles since the start: the twelfth vertical blank is entered at line 224 of frame 12.
    double lines = 11 * 262 + 224;
    EXPECT_GE(report["cycles"].get<double>(), lines * 113.85);
    EXPECT_LT(report["cycles"].get<double>(), (lines + 1) * 113.85 + 7);
    EXPECT_LT(report["scanline_cycles"].get<double>(), 113.85 + 7) << "the current line's own count";
    EXPECT_TRUE(report["wall_seconds"].is_number());
    EXPECT_EQ(report["step_mode"], false);
    ASSERT_EQ(report["peek"].size(), 1u);
    EXPECT_EQ(report["peek"][0]["address"], 0);
    std::string peeked = report["peek"][0]["bytes"];
    EXPECT_EQ(peeked.substr(0, 2), "0B") << "frames: the twelfth NMI has not run yet";
    EXPECT_EQ(printed.out.substr(17, 4 + 2 + 8),
              "0000: " + peeked.substr(0, 2) + " " + peeked.substr(2, 2) + " " + peeked.substr(4, 2));
    // The loop's undecoded byte met once per frame after the first.
    ASSERT_EQ(report["undecoded"].size(), 1u);
    EXPECT_EQ(report["undecoded"][0]["address"], LabelAddress("undecoded", "Undecoded"));
    EXPECT_EQ(report["undecoded"][0]["opcode"], 2);
    EXPECT_EQ(report["undecoded"][0]["count"], 11);
    EXPECT_EQ(std::stoi(peeked.substr(2, 2), nullptr, 16), 11) << "passes counted after each";

    // The error exit, met inside a turn: a folder stands where the dump would be written.
    fs::copy_file(CartPath("undecoded"), directory / "game.nes");
    fs::create_directory(directory / "game.ust");
    ProgramRun broken = Run("--keys s --instructions 10 --report report.json game.nes");
    EXPECT_EQ(broken.status, 1);
    json failed = Report();
    EXPECT_EQ(failed["end"], "error");
    EXPECT_EQ(failed["error"], Lines(broken.err).at(0));
    EXPECT_EQ(failed["instructions"], 0) << "the turn that failed is not counted";
}

// The demo's trace with its labels names what the source names: the label line before the
// instruction at its address, and the targets and operands of the source's own instructions.
TEST_F(RunnerChecks, ALabelledTraceOfTheDemo) {
    ProgramRun ran = Run("--frames 8 --trace trace.txt --labels " + Quoted(LabelsPath("demo", ".dbg")) + " " +
                         Quoted(CartPath("demo")));
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::string source = ReadText(SourcePath("carts/demo/demo.s"));
    LabelTable labels = ReadLabelFile(LabelsPath("demo"));
    std::vector<std::string> trace = Lines(ReadText(directory / "trace.txt"));
    std::map<std::string, int> seen;
    for (size_t i = 0; i + 1 < trace.size(); ++i) {
        const std::string& line = trace[i];
        if (line.back() == ':') {
            std::string name = line.substr(0, line.size() - 1);
            const std::string* label =
                LabelOfAddress(labels, std::stoi(trace[i + 1].substr(0, 4), nullptr, 16));
            ASSERT_NE(label, nullptr) << trace[i + 1];
            EXPECT_EQ(*label, name);
            EXPECT_NE(source.find("\n" + name + ":"), std::string::npos) << name;
            ++seen["label line"];
            continue;
        }
        for (const char* mnemonic : {"JSR ", "LDA ", "BNE "}) {
            if (line.compare(16, 4, mnemonic) != 0 || line[20] == '#' || line[20] == '$' || line[20] == '(')
                continue;
            std::string operand = line.substr(20, line.find_first_of(" ,", 20) - 20);
            std::string lower = mnemonic;
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            EXPECT_NE(source.find(lower + operand), std::string::npos) << line;
            ++seen[mnemonic];
        }
    }
    EXPECT_GT(seen["label line"], 10);
    EXPECT_GT(seen["JSR "], 5);
    EXPECT_GT(seen["LDA "], 5);
    EXPECT_GT(seen["BNE "], 5);
    bool readJoypad = false, buttons = false;
    for (const std::string& line : trace) {
        readJoypad = readJoypad || line.find("JSR ReadJoypad") != std::string::npos;
        buttons = buttons || line.find("LDA Buttons = ") != std::string::npos;
    }
    EXPECT_TRUE(readJoypad);
    EXPECT_TRUE(buttons);
}

// Batches and single turns (a trace forces those) end in the same state: registers, memory files
// and screen, on every cartridge of ours and on the shared ones.
struct BatchedRuns : RunnerChecks, testing::WithParamInterface<std::string> {};

TEST_P(BatchedRuns, EndAsSingleTurnsDo) {
    const std::string& cart = GetParam();
    if (!fs::exists(cart)) GTEST_SKIP() << MissingSharedData({"roms/" + fs::path(cart).filename().string()});
    for (const char* limits : {"--frames 40 --keys '{frame 5}v{wait 3}v{right}'", "--instructions 123457"}) {
        SCOPED_TRACE(cart + " " + limits);
        std::string arguments = std::string(limits) + " --report report.json " + Quoted(cart);
        ASSERT_EQ(Run(arguments, "batched").status, 0);
        json batched = Report();
        ASSERT_EQ(Run("--trace /dev/null " + arguments, "single").status, 0);
        json single = Report();
        for (const char* field : {"end", "frames", "instructions", "registers", "pc", "cycles",
                                  "scanline_cycles", "screen_hash", "undecoded", "step_mode"})
            EXPECT_EQ(batched[field], single[field]) << field;
        for (const char* file : {"MEMORY.VRL", "VRAM.VRL"})
            EXPECT_TRUE(ReadText(directory / "batched" / file) == ReadText(directory / "single" / file))
                << file;
    }
}

// Every cartridge of ours in the build, then the shared ROMs; each is a test of its own, so that
// they run side by side.
std::vector<std::string> CartridgesToCompare() {
    std::vector<std::string> carts;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(VIRLOP_CARTS_DIR, error))
        if (entry.path().extension() == ".nes") carts.push_back(entry.path().string());
    std::sort(carts.begin(), carts.end());
    for (const char* rom : {"nestest.nes", "tutor.nes", "SPRITE.NES", "spritecans.nes"})
        carts.push_back(std::string(VIRLOP_SHARED_DIR) + "/roms/" + rom);
    return carts;
}

INSTANTIATE_TEST_SUITE_P(Cartridges, BatchedRuns, testing::ValuesIn(CartridgesToCompare()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             std::string name = fs::path(info.param).stem().string();
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(BatchedRunsOf, EveryCartridgeOfOurs) {
    EXPECT_GE(CartridgesToCompare().size(), 4u + 8u) << "the cartridges of ours are not built";
}

// A debugger stop with an empty script leaves step mode and says so once; keys in the
// script answer stops first; the end state is that of a person pressing o at each stop.
TEST_F(RunnerChecks, DebuggerStopsWithAnEmptyScript) {
    std::string cart = Quoted(CartPath("undecoded"));
    int undecoded = LabelAddress("undecoded", "Undecoded");
    char line[96];
    std::snprintf(line, sizeof line, "virlop-run: unimplemented opcode $02 at $%04X; left step mode\n",
                  undecoded);
    ProgramRun ran = Run("--frames 200 --report report.json " + cart);
    ASSERT_EQ(ran.status, 0);
    EXPECT_EQ(ran.err,
              line + std::string("virlop-run: unimplemented opcode $02 met 199 times at 1 address\n"));
    json report = Report();
    EXPECT_EQ(report["step_mode"], false);
    EXPECT_EQ(report["undecoded"][0]["count"], 199);

    ProgramRun failing = Run("--frames 200 --fail-on-unimplemented --report report.json " + cart);
    EXPECT_EQ(failing.status, 3);
    std::snprintf(line, sizeof line, "virlop-run: unimplemented opcode $02 at $%04X\n", undecoded);
    EXPECT_EQ(failing.err, line);
    EXPECT_EQ(Report()["end"], "unimplemented");
    EXPECT_EQ(Report()["frames"], 1);

    // Step mode by key: with keys left in the script they answer the stops, and step mode stays.
    ProgramRun keyed = Run("--instructions 4 --report report.json --keys iddddddd " + cart);
    EXPECT_EQ(keyed.err, "");
    EXPECT_EQ(Report()["step_mode"], true);
    ProgramRun emptied = Run("--instructions 4 --report report.json --keys i " + cart);
    EXPECT_EQ(emptied.err, "virlop-run: step mode switched on by a key at $C002; left step mode\n");
    EXPECT_EQ(Report()["step_mode"], false);
    // A stop answered by the script's b: the breakpoint entry that follows gets Esc, and only the
    // next stop, which finds the script empty, is left.
    ProgramRun entry = Run("--instructions 6 --report report.json --keys ibb " + cart);
    EXPECT_EQ(entry.err, "virlop-run: step mode switched on by a key at $C004; left step mode\n");
    EXPECT_EQ(Report()["step_mode"], false);
    EXPECT_EQ(Report()["instructions"], 6);

    // The same 200 frames in process, with o pressed at each stop's wait.
    ProgramRun reference = Run("--frames 200 --hash --report report.json " + cart, "runner");
    json runner = Report();
    fs::create_directories(directory / "hand");
    fs::current_path(directory / "hand");
    fs::copy_file(BuildPath("share/virlop/vrl.dat"), directory / "hand" / "vrl.dat");
    auto machine = MakeMachine();
    struct Hand {
        Machine* machine;
        long frames;
    } hand{machine.get(), 0};
    Platform& platform = machine->platform;
    platform.host.context = &hand;
    platform.host.idle = [](void* context) {
        PushKey(static_cast<Hand*>(context)->machine->platform.keyboard, 'o');
    };
    platform.host.verticalBlank = [](void* context) {
        Hand& h = *static_cast<Hand*>(context);
        if (++h.frames >= 200) h.machine->loop.EndBatch = true;
    };
    LoadPixelFont(*machine);
    PrepareEmulatorState(*machine);
    machine->startup.CartridgePath = CartPath("undecoded");
    StartGraphicsAndLoad(*machine);
    while (hand.frames < 200)
        RunTurn(*machine);
    EXPECT_EQ(machine->loop.StepMode, 0);
    char hash[20];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(ScreenHash(platform.display)));
    EXPECT_EQ(reference.out.substr(0, 16), hash);
    EXPECT_EQ(runner["registers"]["a"], machine->cpu.a);
    EXPECT_EQ(runner["scanline_cycles"], machine->cpu.cycles);
    EXPECT_EQ(runner["pc"], WholeAddress(machine->cpu.pc - 1));
    CloseAllFiles(platform.files);
    EXPECT_TRUE(ReadText(directory / "hand" / "MEMORY.VRL") == ReadText(directory / "runner" / "MEMORY.VRL"));
    fs::current_path(directory.path());
}

// Operands at registers show no value in the trace: the file byte is not what they read or write.
TEST_F(RunnerChecks, RegisterOperandsShowNoValue) {
    ProgramRun ran = Run("--instructions 16 --trace - " + Quoted(CartPath("undecoded")));
    ASSERT_EQ(ran.status, 0);
    std::map<std::string, std::string> disassembly;
    for (const std::string& line : Lines(ran.out))
        disassembly[line.substr(6, 8)] = line.substr(16, 32);
    EXPECT_EQ(disassembly["AD 02 20"], "LDA $2002                       ");
    EXPECT_EQ(disassembly["8D 07 20"], "STA $2007                       ");
    EXPECT_EQ(disassembly["8D 06 20"], "STA $2006                       ");
    EXPECT_EQ(disassembly["85 00   "], "STA $00 = 00                    ")
        << "memory operands keep their value";
}

// Outputs are never written through a symbolic link, and a refused one leaves the link's target as
// it was.
TEST_F(RunnerChecks, OutputsRefuseSymbolicLinks) {
    WriteTextFile(directory / "precious.txt", "keep me");
    fs::create_symlink(directory / "precious.txt", directory / "link");
    std::string cart = Quoted(CartPath("undecoded"));
    const std::pair<const char*, int> cases[] = {
        {"--screenshot link", 1},
        {"--report link", 1},
        {"--trace link", 1},
        {"--frames 31 --expect-screenshot shot.png --diff link", 1}, // the diff cannot be written
    };
    ASSERT_EQ(Run("--frames 30 --screenshot shot.png " + cart).status, 0);
    for (auto [arguments, status] : cases) {
        SCOPED_TRACE(arguments);
        ProgramRun ran = Run(std::string("--instructions 1000 ") + arguments + " " + cart);
        EXPECT_EQ(ran.status, status);
        EXPECT_NE(ran.err.find("is a symbolic link, not written through"), std::string::npos) << ran.err;
        EXPECT_EQ(ReadText(directory / "precious.txt"), "keep me");
        EXPECT_TRUE(fs::is_symlink(directory / "link"));
    }
    // Nothing is left behind beside the refused outputs.
    int files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory.path()))
        ++files;
    EXPECT_EQ(files, 6) << "precious.txt, link, shot.png, out.txt, err.txt, run";
}

} // namespace

namespace {

// The README's example for a homebrew repository, block for block, on a repository made of our
// demo's sources: the picture is made, the test passes, and with other keys it fails with status
// 3 and a diff picture.
TEST_F(RunnerChecks, TheReadmesCiExampleWorksOnTheDemo) {
    std::string readme = ReadText(SourcePath("README.md"));
    const std::string marker = "<!-- ci-example: ";
    int blocks = 0;
    for (size_t at = readme.find(marker); at != std::string::npos; at = readme.find(marker, at + 1)) {
        size_t nameEnd = readme.find(" -->", at);
        std::string name = readme.substr(at + marker.size(), nameEnd - at - marker.size());
        size_t open = readme.find("```", nameEnd);
        size_t start = readme.find('\n', open) + 1;
        size_t close = readme.find("\n```", start);
        ASSERT_NE(close, std::string::npos) << name;
        fs::create_directories((directory / name).parent_path());
        WriteTextFile(directory / name, readme.substr(start, close - start + 1));
        ++blocks;
    }
    ASSERT_EQ(blocks, 3);
    fs::create_directories(directory / "src");
    fs::copy_file(SourcePath("carts/demo/demo.s"), directory / "src" / "game.s");
    for (const char* include : {"carts/nrom.inc", "carts/demo/screens.inc", "carts/demo/tiles.inc"})
        fs::copy_file(SourcePath(include), directory / "src" / fs::path(include).filename());
    fs::copy_file(SourcePath("carts/nrom.cfg"), directory / "nrom.cfg");

    auto shell = [&](const std::string& script) {
        RunSettings settings;
        settings.environment = "PATH=" + Quoted(BuildPath("") + ":/usr/bin:/bin");
        return RunCommand(directory.path(), "sh", script, settings).status;
    };
    ASSERT_EQ(shell("make-picture.sh"), 0) << ReadText(directory / "err.txt");
    ASSERT_TRUE(fs::exists(directory / "tests" / "walked.png"));
    EXPECT_EQ(shell("ci-test.sh"), 0) << ReadText(directory / "err.txt");
    EXPECT_EQ(Report("build/report.json")["end"], "limit");
    EXPECT_FALSE(fs::exists(directory / "build" / "walked-diff.png"));

    // The walk shows: without it the same test fails.
    WriteTextFile(directory / "tests" / "start.keys", "{frame 30} v {wait 1} v\n");
    EXPECT_EQ(shell("ci-test.sh"), 3);
    EXPECT_EQ(ReadText(directory / "err.txt").rfind("virlop-run: the screen differs from ", 0), 0u)
        << ReadText(directory / "err.txt");
    EXPECT_TRUE(fs::exists(directory / "build" / "walked-diff.png"));
}

} // namespace

// A report sent into a pipe (or a device) is written into it, never renamed over it.
TEST_F(RunnerChecks, AReportIntoAPipeIsWrittenThrough) {
    fs::path pipe = directory / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ProgramRun ran = Run("--instructions 10 --report pipe " + Quoted(CartPath("demo")));
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(fs::is_fifo(pipe));
    std::string report(65536, '\0');
    ssize_t got = read(reader, report.data(), report.size());
    close(reader);
    ASSERT_GT(got, 0);
    report.resize(static_cast<size_t>(got));
    EXPECT_EQ(json::parse(report)["end"], "limit");
}
