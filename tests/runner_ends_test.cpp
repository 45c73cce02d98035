// How virlop-run's runs end: the exit status of every verdict, $FFFF as an address like any
// other, q, a signal, the error exit and a refused image, and the memory expectations.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

#include <nlohmann/json.hpp>

#include "../programs/run/verdict.h"
#include "run_files.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The exit status table: a signal over everything, a file or the program failing over the clock,
// the clock over a failed check.
TEST(RunVerdict, TheExitStatusOfEveryEnd) {
    struct Case {
        RunVerdict verdict;
        int status;
    } cases[] = {
        {{}, 0},
        {{.expectationsFailed = true}, 3},
        {{.resultFailed = true}, 3},
        {{.clockStood = true}, 4},
        {{.clockStood = true, .resultFailed = true, .expectationsFailed = true}, 4},
        {{.errorExit = true}, 1},
        {{.fileFailed = true}, 1},
        {{.fileFailed = true, .clockStood = true, .expectationsFailed = true}, 1},
        {{.errorExit = true, .clockStood = true}, 1},
        {{.signal = 15}, 143},
        {{.signal = 2, .fileFailed = true, .errorExit = true, .clockStood = true, .resultFailed = true}, 130},
        {{.signal = 1, .expectationsFailed = true}, 129},
    };
    for (const Case& c : cases) {
        const RunVerdict& v = c.verdict;
        SCOPED_TRACE(testing::Message() << "signal " << v.signal << " file " << v.fileFailed << " error "
                                        << v.errorExit << " clock " << v.clockStood << " result "
                                        << v.resultFailed << " expectations " << v.expectationsFailed);
        EXPECT_EQ(ExitStatusOf(v), c.status);
    }
}

struct RunnerEnds : testing::Test {
    TempDirectory directory;

    ProgramRun Run(const std::string& arguments) {
        return RunCommand(directory.path(), BuildPath("virlop-run"), arguments);
    }
    json Reported(const std::string& arguments, ProgramRun& run) {
        run = Run("--dir run --report - " + arguments);
        return json::parse(run.out, nullptr, false);
    }
    // The bytes of the run's memory file as it ended.
    std::vector<uint8_t> Memory() { return ReadFileBytes(directory / "run" / "MEMORY.VRL"); }
};

std::string Hex2Of(int value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

// $FFFF is the last address of the space, not "no address": a stop there, a byte read there, the
// whole space read from 0, an expectation of it.
TEST_F(RunnerEnds, TheLastAddressIsAnAddress) {
    std::string cart = Quoted(CartPath("cpu_bound"));
    std::vector<uint8_t> image = ReadFileBytes(CartPath("cpu_bound"));
    ASSERT_GT(image.size(), 16u + 16384u * image[4]);
    int last =
        image[16 + 16384 * image[4] - 1]; // the last program bank's last byte: the IRQ vector's high byte

    ProgramRun run;
    json until = Reported("--pc FFFF --until FFFF --instructions 10 " + cart, run);
    ASSERT_TRUE(until.is_object()) << run.out << run.err;
    EXPECT_EQ(until["end"], "until");
    EXPECT_EQ(until["pc"], 0xFFFF);
    EXPECT_EQ(until["instructions"], 0);

    run = Run("--dir run --instructions 10 --peek FFFF --peek 0:10000 " + cart);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "FFFF: " + Hex2Of(last));
    std::vector<uint8_t> memory = Memory();
    ASSERT_EQ(memory.size(), 0x10000u);
    std::string whole = "0000: ";
    for (size_t i = 0; i < memory.size(); ++i) {
        if (i > 0) whole += ' ';
        whole += Hex2Of(memory[i]);
    }
    EXPECT_EQ(lines[1], whole) << "every byte of the space, $FFFF the last";

    struct Expectation {
        std::string bytes;
        int status;
    } expectations[] = {{Hex2Of(last), 0}, {Hex2Of(last ^ 0x5A), 3}};
    for (const Expectation& e : expectations) {
        SCOPED_TRACE(e.bytes);
        run = Run("--dir run --instructions 10 --expect-memory FFFF=" + e.bytes + " " + cart);
        EXPECT_EQ(run.status, e.status) << run.err;
        if (e.status != 0) {
            EXPECT_EQ(run.err,
                      "virlop-run: memory at $FFFF holds " + Hex2Of(last) + ", not " + e.bytes + "\n");
        }
    }
}

// An expectation compares the bytes from its own address on: at an address whose next byte
// differs, its byte holds and the next byte's does not.
TEST_F(RunnerEnds, AnExpectationComparesItsOwnBytes) {
    std::string cart = Quoted(CartPath("cpu_bound"));
    ProgramRun first = Run("--dir run --instructions 10 " + cart);
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<uint8_t> memory = Memory();
    ASSERT_EQ(memory.size(), 0x10000u);
    size_t at = 0xC000;
    while (at + 2 < memory.size() && memory[at] == memory[at + 1])
        ++at;
    char address[16];
    std::snprintf(address, sizeof address, "%04X", static_cast<unsigned>(at));
    std::string pair = Hex2Of(memory[at]) + Hex2Of(memory[at + 1]);
    struct Case {
        std::string bytes;
        int status;
    } cases[] = {{Hex2Of(memory[at]), 0},
                 {pair, 0},
                 {Hex2Of(memory[at + 1]), 3},
                 {Hex2Of(memory[at + 1]) + Hex2Of(memory[at + 2]), 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(address) + "=" + c.bytes);
        ProgramRun run = Run("--dir run --instructions 10 --expect-memory " + std::string(address) + "=" +
                             c.bytes + " " + cart);
        EXPECT_EQ(run.status, c.status) << run.err;
    }
}

// q ends a run where the same run stops a turn after its frame, with every turn counted.
TEST_F(RunnerEnds, QReportsTheTurnsItRan) {
    std::string cart = Quoted(CartPath("cpu_bound"));
    ProgramRun run;
    json framed = Reported("--frames 3 " + cart, run);
    ASSERT_TRUE(framed.is_object()) << run.err;
    int64_t turns = framed["instructions"].get<int64_t>();
    ASSERT_GT(turns, 0);
    json quit = Reported("--keys '{frame 3}q' " + cart, run);
    ASSERT_TRUE(quit.is_object()) << run.err;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(quit["end"], "q");
    EXPECT_EQ(quit["frames"], 3);
    EXPECT_EQ(quit["instructions"], turns + 1);
    json counted = Reported("--instructions " + std::to_string(turns + 1) + " " + cart, run);
    EXPECT_EQ(quit["pc"], counted["pc"]) << "the instruction after the last one run";
    EXPECT_EQ(quit["cycles"], counted["cycles"]);

    json first = Reported("--keys q " + cart, run);
    EXPECT_EQ(first["instructions"], 1);
    EXPECT_EQ(first["pc"], Reported("--instructions 1 " + cart, run)["pc"]);
}

bool Catches(pid_t process, int signal) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    return false;
}

// A signal ends a run of batched turns (no trace) as its own end: status 128 + n, one line that
// says where, and the report's pc and the test's text so far as they were.
TEST_F(RunnerEnds, ASignalEndsABatchedRun) {
    const std::string program = BuildPath("virlop-run"), cart = CartPath("test_silent");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        alarm(30); // a run the signal does not end fails by this one
        execl(program.c_str(), program.c_str(), "--dir", "d", "--test-rom", "--frames", "50000000",
              "--report", "report.json", cart.c_str(), nullptr);
        _exit(127);
    }
    for (int wait = 0; wait < 50000 && !Catches(child, SIGTERM); ++wait)
        usleep(100);
    usleep(100000); // well into the run
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 143);
    json report = json::parse(ReadText(directory / "report.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << ReadText(directory / "report.json");
    EXPECT_EQ(report["end"], "signal");
    EXPECT_EQ(report["signal"], "SIGTERM");
    EXPECT_EQ(report["status"], 143);
    // A tenth of a second is a few hundred frames at most; the end of a batch of 2^30 turns would
    // be tens of thousands.
    EXPECT_GT(report["frames"].get<int64_t>(), 0);
    EXPECT_LT(report["frames"].get<int64_t>(), 20000) << "the signal waited for the end of a batch";
    EXPECT_EQ(report["test_rom"]["status"], 0x80);
    EXPECT_EQ(report["test_rom"]["text"], "B5 still testing");
    std::vector<std::string> err = Lines(ReadText(directory / "err.txt"));
    ASSERT_EQ(err.size(), 1u) << ReadText(directory / "err.txt");
    char pc[16];
    std::snprintf(pc, sizeof pc, "%04X", report["pc"].get<unsigned>());
    EXPECT_EQ(err[0].rfind(std::string("virlop-run: ended by SIGTERM at $") + pc + " after ", 0), 0u)
        << err[0];
    EXPECT_NE(err[0].find(" and " + std::to_string(report["frames"].get<int64_t>()) + " frames"),
              std::string::npos)
        << err[0];
}

// A test run that meets the error exit says the error's line alone, and a cartridge the loader
// refuses says why on standard error whether or not the report holds the text screen.
TEST_F(RunnerEnds, AFailedTestRunSaysItsOneLine) {
    fs::copy_file(CartPath("test_silent"), directory / "game.nes");
    fs::create_directory(directory / "game.ust"); // where the dump of s would be written
    ProgramRun broken = Run("--dir run --test-rom --keys s --frames 5 game.nes");
    EXPECT_EQ(broken.status, 1);
    std::vector<std::string> lines = Lines(broken.err);
    ASSERT_EQ(lines.size(), 1u) << broken.err;
    EXPECT_NE(lines[0].find("game.ust"), std::string::npos) << lines[0];

    WriteFile(directory / "refused.nes", std::vector<uint8_t>(16, 0));
    const std::string refusal = "virlop-run: Non-supported mapper#, or not a Valid NES Rom Image.\n";
    for (const char* report : {"", "--report - ", "--report r.json "}) {
        SCOPED_TRACE(report);
        ProgramRun run = Run(std::string("--dir run --test-rom ") + report + "refused.nes");
        EXPECT_EQ(run.status, 1);
        if (std::string(report) == "--report - ")
            EXPECT_EQ(run.err, refusal);
        else
            EXPECT_EQ(run.err, "") << "the text screen on standard output says it";
    }
}

// A whole write that fails (here past the file-size limit, as on a full disk) leaves the file it
// replaces as it was and nothing beside it: neither the new bytes nor their temporary file.
TEST(RunFiles, AFailedWholeWriteLeavesNothingBeside) {
    TempDirectory directory;
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> write;
    } cases[] = {
        {"report.json", [](const std::string& path) { WriteWholeFile(path, std::string(64 * 1024, 'x')); }},
        {"shot.png",
         [](const std::string& path) {
             RgbPicture picture;
             picture.width = 256;
             picture.height = 256;
             picture.rgb.resize(256 * 256 * 3);
             std::mt19937 noise(7); // no compression brings it under the limit
             for (uint8_t& byte : picture.rgb)
                 byte = static_cast<uint8_t>(noise());
             WritePngFile(path, picture);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = (directory / c.name).string();
        WriteTextFile(path, "before");
        rlimit saved = {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        bool failed = false;
        try {
            c.write(path);
        } catch (const RunFileError& failure) {
            failed = true;
            EXPECT_EQ(failure.line.rfind(path + ": ", 0), 0u) << failure.line;
        }
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_TRUE(failed);
        EXPECT_TRUE(ReadText(path) == "before") << "the file it was to replace is kept";
        int files = 0;
        for (const auto& entry : fs::directory_iterator(directory.path())) {
            ++files;
            EXPECT_EQ(entry.path().filename(), c.name);
        }
        EXPECT_EQ(files, 1);
        fs::remove(path);
    }
}

} // namespace
