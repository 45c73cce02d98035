// virlop-run's coverage, profile, cycle budgets and routine calls, judged against independent
// counts: the trace of the same run (every instruction and where the next one went) and cycles
// counted by hand from the machine's cycle table.
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "debug_info.h"
#include "input_files.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string DebugPath(const std::string& cart) {
    std::string path = CartPath(cart);
    return path.substr(0, path.size() - 4) + ".dbg";
}

// The source line of the demo that holds text (the first one from `after` on).
int LineOf(const std::string& source, const std::string& text, int after = 1) {
    std::istringstream in(ReadText(SourcePath(source)));
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
        if (number >= after && line.find(text) != std::string::npos) return number;
    ADD_FAILURE() << text << " not in " << source;
    return -1;
}

// The DA and BRDA records of one source file of a tracefile.
struct Record {
    std::map<int, long long> lines;
    std::map<std::pair<int, int>, std::string> branches; // (line, 0 taken / 1 not taken)
};
Record RecordOf(const std::string& tracefile, const std::string& source) {
    Record record;
    std::istringstream in(tracefile);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("SF:", 0) == 0) inside = line.substr(3) == source;
        if (!inside) continue;
        if (line.rfind("DA:", 0) == 0) {
            int number = 0;
            long long count = 0;
            std::sscanf(line.c_str(), "DA:%d,%lld", &number, &count);
            record.lines[number] += count;
        }
        if (line.rfind("BRDA:", 0) == 0) {
            int number = 0, block = 0, branch = 0;
            char taken[32] = {};
            std::sscanf(line.c_str(), "BRDA:%d,%d,%d,%31s", &number, &block, &branch, taken);
            record.branches[{number, branch}] = taken;
        }
    }
    return record;
}

std::set<int> HitLines(const Record& record) {
    std::set<int> hit;
    for (const auto& [line, count] : record.lines)
        if (count > 0) hit.insert(line);
    return hit;
}

bool HaveLcov() {
    return std::system("command -v lcov >/dev/null 2>&1 && command -v genhtml >/dev/null 2>&1") == 0;
}

struct RunnerCoverage : testing::Test {
    TempDirectory directory;
    ProgramRun Run(const std::string& arguments, const std::string& dir = "run") {
        return RunCommand(directory.path(), BuildPath("virlop-run"), "--dir " + dir + " " + arguments);
    }
    json Report(const std::string& name = "report.json") { return json::parse(ReadText(directory / name)); }
};

// Every line's count is the number of its instructions in the trace of the same run, and every
// branch's taken and not taken are where the trace's next line went.
TEST_F(RunnerCoverage, CountsAreTheInstructionsTheTraceShows) {
    std::string demo = Quoted(CartPath("demo")) + " --labels " + Quoted(DebugPath("demo"));
    ProgramRun run = Run(RunnerFrames(12) +
                         " --keys '{frame 4}{right}{wait 3}{right}' --coverage cov.info --trace trace.txt "
                         "--report report.json " +
                         demo);
    ASSERT_EQ(run.status, 0) << run.err;
    DebugInfo info = ParseDebugInfo(ReadText(DebugPath("demo")), DebugPath("demo"));
    std::string source = SourcePath("carts/demo/demo.s");
    // Each instruction's address and opcode; the report's pc is where the last one went.
    std::vector<std::pair<int, int>> ran;
    std::istringstream trace(ReadText(directory / "trace.txt"));
    std::string text;
    while (std::getline(trace, text))
        if (text.size() > 8 && std::isxdigit(static_cast<unsigned char>(text[0])) && text[4] == ' ')
            ran.emplace_back(std::stoi(text.substr(0, 4), nullptr, 16),
                             std::stoi(text.substr(6, 2), nullptr, 16));
    ASSERT_GT(ran.size(), 1000u);
    ran.emplace_back(Report()["pc"].get<int>(), -1);
    std::map<int, long long> lines;
    std::map<std::pair<int, int>, long long> branches; // (line, 0 taken / 1 not taken)
    std::ifstream image(CartPath("demo"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i + 1 < ran.size(); ++i) {
        auto [address, opcode] = ran[i];
        const DebugLine* line = LineOfAddress(info, address);
        if (line == nullptr || info.files[line->file] != source) continue;
        ++lines[line->line];
        if ((opcode & 0x1F) != 0x10) continue; // the conditional branches: xxx10000
        int offset = static_cast<int8_t>(bytes[16 + ((address + 1) & 0x3FFF)]);
        int fall = address + 2, target = (address + 2 + offset) & 0xFFFF;
        // Past an NMI taken after the branch, to where the program went on.
        size_t next = i + 1;
        while (next < ran.size() && ran[next].first != fall && ran[next].first != target)
            ++next;
        ASSERT_LT(next, ran.size()) << "the branch at " << address;
        ++branches[{line->line, ran[next].first == fall ? 1 : 0}];
    }
    Record record = RecordOf(ReadText(directory / "cov.info"), source);
    for (const auto& [line, count] : lines)
        EXPECT_EQ(record.lines[line], count) << "line " << line;
    for (const auto& [line, count] : record.lines)
        if (!lines.contains(line)) {
            EXPECT_EQ(count, 0) << "line " << line;
        }
    for (const auto& [key, count] : branches)
        EXPECT_EQ(record.branches[key], std::to_string(count))
            << "line " << key.first << (key.second ? " not taken" : " taken");
    EXPECT_GT(branches.size(), 20u);
    EXPECT_GT(record.lines[LineOf("carts/demo/demo.s", "inc PlayerX")], 0);
    EXPECT_EQ(record.lines[LineOf("carts/demo/demo.s", "dec PlayerY")], 0) << "Up was never pressed";
}

// lcov reads the file (its summary, an HTML rendering) and merges two runs: the lines the merge
// has run are those of one run with both key scripts.
TEST_F(RunnerCoverage, LcovReadsAndMergesTheTracefiles) {
    if (!HaveLcov()) GTEST_SKIP() << "lcov is not installed (Debian's lcov: make deps installs it)";
    std::string demo = Quoted(CartPath("demo")) + " --labels " + Quoted(DebugPath("demo"));
    const std::string right = "{frame 4}{right}{wait 3}{right}", left = "{frame 12}{left}{wait 3}{left}";
    ASSERT_EQ(Run(RunnerFrames(20) + " --keys '" + right + "' --coverage right.info " + demo).status, 0);
    ASSERT_EQ(Run(RunnerFrames(20) + " --keys '" + left + "' --coverage left.info " + demo).status, 0);
    ASSERT_EQ(Run(RunnerFrames(20) + " --keys '" + right + left + "' --coverage both.info " + demo).status,
              0);
    ProgramRun summary =
        RunCommand(directory.path(), "lcov", "--summary right.info --rc lcov_branch_coverage=1");
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE((summary.out + summary.err).find("branches"), std::string::npos);
    ProgramRun merge = RunCommand(directory.path(), "lcov",
                                  "-a right.info -a left.info -o merged.info --rc lcov_branch_coverage=1");
    ASSERT_EQ(merge.status, 0) << merge.err;
    ProgramRun html = RunCommand(directory.path(), "genhtml", "-q --branch-coverage -o html merged.info");
    EXPECT_EQ(html.status, 0) << html.err;
    EXPECT_TRUE(fs::exists(directory / "html" / "index.html"));
    std::string source = SourcePath("carts/demo/demo.s");
    Record merged = RecordOf(ReadText(directory / "merged.info"), source);
    Record both = RecordOf(ReadText(directory / "both.info"), source);
    EXPECT_EQ(HitLines(merged), HitLines(both));
    EXPECT_GT(merged.lines[LineOf("carts/demo/demo.s", "dec PlayerX")], 0);
    EXPECT_GT(merged.lines[LineOf("carts/demo/demo.s", "inc PlayerX")], 0);
    EXPECT_EQ(RecordOf(ReadText(directory / "right.info"), source)
                  .lines[LineOf("carts/demo/demo.s", "dec PlayerX")],
              0);
}

// A routine of cycles counted by hand (Delay: LDX #10 2, ten rounds of DEX 2 and BNE 2, RTS 6:
// 48; called by a JSR of 6, 54); the folded stacks add up to the run's cycles, NMIs included.
TEST_F(RunnerCoverage, TheProfileGivesTheCyclesOfTheCycleTable) {
    std::string routines = Quoted(CartPath("routines")) + " --labels " + Quoted(DebugPath("routines"));
    ProgramRun run = Run("--call Delay --profile stacks.folded --report report.json " + routines);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadText(directory / "stacks.folded"), "Reset;Delay 48\n");
    EXPECT_EQ(Report()["call"]["cycles"], 48);
    EXPECT_NE(run.err.find("Delay                             1             48             48         48"),
              std::string::npos)
        << run.err;

    // Before the first vertical blank no NMI comes between: every call is 54.
    run = Run("--instructions 3000 --expect-cycles 'Delay<=54' --report report.json " + routines);
    ASSERT_EQ(run.status, 0) << run.err;
    json budget = Report()["cycle_budgets"][0];
    EXPECT_EQ(budget["worst"]["cycles"], 54);
    EXPECT_EQ(budget["worst"]["caller"], "MainLoop");
    EXPECT_GT(budget["calls"].get<int>(), 50);
    // One cycle less fails, with the line naming the call; the report holds it.
    run = Run("--instructions 3000 --expect-cycles 'Delay<=53' --report report.json " + routines);
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find(
                  "--expect-cycles Delay<=53: the call in frame 0 took 54 cycles (called from MainLoop at $"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Report()["cycle_budgets"][0]["passed"], false);

    // Over frames: the stacks add up, the NMI's cycles under whatever it interrupted.
    run = Run(RunnerFrames(5) + " --profile stacks.folded --report report.json " + routines);
    ASSERT_EQ(run.status, 0) << run.err;
    long long total = 0, nmi = 0;
    std::istringstream folded(ReadText(directory / "stacks.folded"));
    std::string stack;
    long long cycles = 0;
    while (folded >> stack >> cycles) {
        total += cycles;
        if (stack.ends_with(";Nmi")) nmi += cycles;
    }
    EXPECT_EQ(total, std::llround(Report()["cycles"].get<double>()));
    EXPECT_EQ(nmi, 4 * 5) << "four NMIs of INC zero page (5) and RTI (0)";
}

// The demo's NMI under its worst case of a run passes at that many cycles and fails one below.
TEST_F(RunnerCoverage, TheNmiBudgetHoldsAtItsWorstCase) {
    std::string demo = Quoted(CartPath("demo")) + " --labels " + Quoted(DebugPath("demo"));
    std::string keys = " --keys '{frame 10}{right}{wait 20}{right}z{wait 2}z' ";
    ProgramRun run =
        Run(RunnerFrames(60) + keys + "--expect-cycles 'nmi<=2270' --report report.json " + demo);
    ASSERT_EQ(run.status, 0) << run.err;
    json worst = Report()["cycle_budgets"][0]["worst"];
    int most = worst["cycles"];
    EXPECT_GT(most, 1000);
    EXPECT_LE(most, 2270);
    EXPECT_EQ(
        Run(RunnerFrames(60) + keys + "--expect-cycles 'nmi<=" + std::to_string(most) + "' " + demo).status,
        0);
    run = Run(RunnerFrames(60) + keys + "--expect-cycles 'nmi<=" + std::to_string(most - 1) + "' " + demo);
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("took " + std::to_string(most) + " cycles (interrupting " +
                           worst["caller"].get<std::string>()),
              std::string::npos)
        << run.err;
}

// Routines run as units: their registers, memory and cycles afterwards.
TEST_F(RunnerCoverage, RoutinesRunAsUnits) {
    struct Case {
        const char* options;
        const char* expect; // --expect-register and --expect-memory options that must hold
        int cycles;         // from the cycle table, the RTS included
    };
    const Case cases[] = {
        {"--call AddWithCarry --set A=05 --set C=1 --poke Operand=03",
         "--expect-register A=09 --expect-memory Sum=09 --expect-register C=0", 3 + 2 + 6},
        {"--call AddWithCarry --set A=F0 --set C=0 --poke Operand=20",
         "--expect-register A=10 --expect-register C=1", 11},
        {"--call Increment16 --poke Counter=FF00", "--expect-memory Counter=0001", 5 + 2 + 5 + 6},
        {"--call Increment16 --poke Counter=3412", "--expect-memory Counter=3512", 5 + 2 + 6},
        {"--call SwapXY --set X=12 --set Y=34 --set A=56 --set SP=F0",
         "--expect-register X=34 --expect-register Y=12 --expect-register A=56 --expect-register SP=F0",
         3 + 2 + 3 + 2 + 2 + 4 + 2 + 4 + 6},
    };
    std::string routines = Quoted(CartPath("routines")) + " --labels " + Quoted(DebugPath("routines"));
    for (const Case& c : cases) {
        ProgramRun run = Run(std::string(c.options) + " " + c.expect + " --report report.json " + routines);
        EXPECT_EQ(run.status, 0) << c.options << ": " << run.err;
        json call = Report()["call"];
        EXPECT_EQ(call["returned"], true) << c.options;
        EXPECT_EQ(call["cycles"], c.cycles) << c.options;
        for (const json& expectation : call["expectations"])
            EXPECT_EQ(expectation["passed"], true) << c.options << ": " << expectation.dump();
    }
    // A wrong expectation is status 3 with its line.
    ProgramRun run = Run("--call Increment16 --poke Counter=FF00 --expect-memory Counter=0000 " + routines);
    EXPECT_EQ(run.status, 3);
    run = Run("--call SwapXY --set X=1 --expect-register Y=02 " + routines);
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("--expect-register Y=02: Y is 01"), std::string::npos) << run.err;
}

// A routine that never returns meets the bound with its own line; an NMI may come during a call
// unless --no-nmi keeps it out; --memory starts from the RAM of an earlier run (seven frames: six
// NMIs counted).
TEST_F(RunnerCoverage, CallBoundsNmiAndMemory) {
    std::string routines = Quoted(CartPath("routines")) + " --labels " + Quoted(DebugPath("routines"));
    // Three frames first: the reset routine has let the NMI in, which has counted two of them.
    ProgramRun run = Run(
        "--frames 3 --call Forever --instructions 100000 --peek NmiCount --report report.json " + routines);
    EXPECT_EQ(run.status, 3);
    EXPECT_NE(run.err.find("virlop-run: --call Forever did not return within 100000 instructions"),
              std::string::npos)
        << run.err;
    json report = Report();
    EXPECT_EQ(report["call"]["returned"], false);
    EXPECT_EQ(report["end"], "limit");
    EXPECT_NE(report["peek"][0]["bytes"], "02") << report["peek"].dump();
    run =
        Run("--frames 3 --call Forever --instructions 100000 --no-nmi --peek NmiCount --report report.json " +
            routines);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(Report()["peek"][0]["bytes"], "02");

    ASSERT_EQ(Run(RunnerFrames(7) + " " + routines, "earlier").status, 0);
    run =
        Run("--memory earlier/MEMORY.VRL --call Increment16 --no-nmi --report report.json --peek NmiCount " +
            routines);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Report()["peek"][0]["bytes"], "06");
    // The call options need --call; a register that is none is a usage error.
    EXPECT_EQ(Run("--set A=1 " + routines).status, 2);
    EXPECT_EQ(Run("--call Increment16 --set Q=1 " + routines).status, 2);
    EXPECT_EQ(Run("--call NoSuchRoutine " + routines).status, 2);
    EXPECT_EQ(Run("--coverage c.info " + Quoted(CartPath("routines"))).status, 2);
}

// The README's example of budgets, coverage and a routine test, on a repository made of the
// demo's sources with the keys of the README's first example.
TEST_F(RunnerCoverage, TheReadmesBudgetExampleWorksOnTheDemo) {
    if (!HaveLcov()) GTEST_SKIP() << "lcov is not installed (Debian's lcov: make deps installs it)";
    std::string readme = ReadText(SourcePath("README.md"));
    for (const std::string marker :
         {"<!-- ci-example: tests/start.keys -->", "<!-- ci-coverage-example: ci-budgets.sh -->"}) {
        size_t at = readme.find(marker);
        ASSERT_NE(at, std::string::npos) << marker;
        std::string name = marker.substr(marker.find(": ") + 2, marker.size() - marker.find(": ") - 6);
        size_t start = readme.find('\n', readme.find("```", at)) + 1;
        size_t close = readme.find("\n```", start);
        fs::create_directories((directory / name).parent_path());
        WriteTextFile(directory / name, readme.substr(start, close - start + 1));
    }
    fs::create_directories(directory / "src");
    fs::copy_file(SourcePath("carts/demo/demo.s"), directory / "src" / "game.s");
    for (const char* include : {"carts/nrom.inc", "carts/demo/screens.inc", "carts/demo/tiles.inc"})
        fs::copy_file(SourcePath(include), directory / "src" / fs::path(include).filename());
    fs::copy_file(SourcePath("carts/nrom.cfg"), directory / "nrom.cfg");
    RunSettings settings;
    settings.environment = "PATH=" + Quoted(BuildPath("") + ":/usr/bin:/bin");
    ProgramRun run = RunCommand(directory.path(), "sh", "ci-budgets.sh", settings);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists(directory / "build" / "coverage" / "index.html"));
    EXPECT_NE(ReadText(directory / "build" / "walk.folded").find("Reset;Nmi;ReadJoypad "), std::string::npos);
}

} // namespace
