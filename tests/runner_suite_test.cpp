// virlop-run --suite: cases of a TOML file run in parallel, reported as TAP, JSON and JUnit XML
// (checked against the JUnit schema kept beside the tests), the same with one job as with eight;
// a bad suite file is a usage error naming its file, line and key.
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Swaps the last four characters of the cart's path for .dbg, so the path must end in a dot and
// three letters: routines.nes gives routines.dbg.
std::string DebugPath(const std::string& cart) {
    std::string path = CartPath(cart);
    return path.substr(0, path.size() - 4) + ".dbg";
}

// Passing, failing and never-ending cases: the last two end by their own bounds.
std::string MixedSuite() {
    // The order of the cases matters: the TAP numbers, the statuses array and the results indexes
    // in the first test all follow it. The first case pokes the bytes FF 00, which is $00FF low
    // byte first, and one more is $0100, stored as 00 01. The second adds 01 and 01 with carry
    // clear, which gives 02, so its expectation of 03 has to fail; its name carries <&> to
    // exercise the XML escaping. The last two cases override the cartridge and labels from
    // [defaults].
    return "[defaults]\n"
           "cartridge = \"" +
           CartPath("routines") +
           "\"\n"
           "labels = \"" +
           DebugPath("routines") +
           "\"\n"
           "\n[[case]]\nname = \"increment across a page\"\ncall = \"Increment16\"\n"
           "poke = [\"Counter=FF00\"]\nexpect-memory = [\"Counter=0001\"]\n"
           "\n[[case]]\nname = \"a wrong sum <&>\"\ncall = \"AddWithCarry\"\nset = [\"A=01\", \"C=0\"]\n"
           "poke = \"Operand=01\"\nexpect-register = [\"A=03\"]\n"
           "\n[[case]]\nname = \"never returns\"\ncall = \"Forever\"\ninstructions = 20000\n"
           "\n[[case]]\nname = \"runs until its frames\"\ncartridge = \"" +
           CartPath("cpu_bound") +
           "\"\n"
           "labels = \"" +
           DebugPath("cpu_bound") +
           "\"\nframes = 20\n"
           "\n[[case]]\nname = \"the demo's NMI in budget\"\ncartridge = \"" +
           CartPath("demo") +
           "\"\n"
           "labels = \"" +
           DebugPath("demo") +
           "\"\nframes = 30\nexpect-cycles = [\"nmi<=2270\"]\n"
           "keys = \"{frame 5}{right}{wait 5}{right}\"\n";
}

struct RunnerSuite : testing::Test {
    TempDirectory directory;
    ProgramRun Run(const std::string& arguments) {
        return RunCommand(directory.path(), BuildPath("virlop-run"), arguments);
    }
};

// Runs one suite with 1, 8 and 3 jobs, each into its own --dir. The first output is checked in
// full and then serves as the reference for the second, while the third run checks the JSON.
TEST_F(RunnerSuite, CasesGiveTapJunitAndTheSameResultsWithAnyJobs) {
    WriteTextFile(directory / "suite.toml", MixedSuite());
    ProgramRun one = Run("--suite suite.toml --jobs 1 --dir one --junit one.xml");
    // Two failed cases make the whole suite end with 3, although the other three passed.
    EXPECT_EQ(one.status, 3) << one.err;
    EXPECT_EQ(one.out, "TAP version 13\n1..5\n"
                       "ok 1 - increment across a page\n"
                       "not ok 2 - a wrong sum <&>\n  ---\n  status: 3\n  stderr: |\n"
                       "    virlop-run: --expect-register A=03: A is 02\n  ...\n"
                       "not ok 3 - never returns\n  ---\n  status: 3\n  stderr: |\n"
                       "    virlop-run: --call Forever did not return within 20000 instructions\n  ...\n"
                       "ok 4 - runs until its frames\n"
                       "ok 5 - the demo's NMI in budget\n");
    ProgramRun eight = Run("--suite suite.toml --jobs 8 --dir eight --junit eight.xml");
    EXPECT_EQ(eight.status, 3);
    // Byte for byte the same text, so results come in the order of the suite file even when a
    // later case finishes first.
    EXPECT_EQ(eight.out, one.out);

    // The JUnit files: valid by the schema, one testcase per case with its failure and stderr.
    if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
        for (const char* file : {"one.xml", "eight.xml"}) {
            ProgramRun valid =
                RunCommand(directory.path(), "xmllint",
                           "--noout --schema " + Quoted(SourcePath("tests/junit.xsd")) + " " + file);
            EXPECT_EQ(valid.status, 0) << file << ": " << valid.err;
        }
    } else {
        // Without xmllint the test fails instead of quietly passing with the schema unchecked.
        ADD_FAILURE() << "xmllint is not installed (Debian's libxml2-utils: make deps installs it)";
    }
    std::string junit = ReadText(directory / "one.xml");
    // The searched text stops before the tag's closing bracket, which leaves room for further
    // attributes.
    EXPECT_NE(junit.find("<testsuite name=\"suite\" tests=\"5\" failures=\"2\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("<testcase name=\"a wrong sum &lt;&amp;&gt;\""), std::string::npos) << junit;
    EXPECT_NE(
        junit.find("<failure message=\"virlop-run: --call Forever did not return within 20000 instructions\" "
                   "type=\"status 3\">"),
        std::string::npos);
    EXPECT_NE(junit.find("<system-err>virlop-run: --expect-register A=03: A is 02\n</system-err>"),
              std::string::npos);

    // The JSON on standard output alone: each case's status and report, from a directory of its own.
    ProgramRun report = Run("--suite suite.toml --jobs 3 --dir three --report -");
    EXPECT_EQ(report.status, 3);
    // This parse throws on anything besides one JSON value, so a stray TAP line on standard output
    // would fail the test.
    json results = json::parse(report.out);
    EXPECT_EQ(results["passed"], 3);
    EXPECT_EQ(results["failed"], 2);
    // A set drops duplicates, so five entries at the end prove that no two cases shared a
    // directory.
    std::set<std::string> directories;
    const int statuses[] = {0, 3, 3, 0, 0};
    for (size_t i = 0; i < 5; ++i) {
        const json& result = results["results"][i];
        EXPECT_EQ(result["status"], statuses[i]) << result.dump();
        directories.insert(result["directory"].get<std::string>());
        EXPECT_TRUE(fs::exists(fs::path(result["directory"].get<std::string>()) / "MEMORY.VRL"));
    }
    EXPECT_EQ(directories.size(), 5u);
    EXPECT_EQ(results["results"][0]["report"]["call"]["cycles"], 18);
    // Running out of frames is a normal end with status 0, while a call that runs out of
    // instructions, as in the third case, gives 3.
    EXPECT_EQ(results["results"][3]["report"]["end"], "limit");
}

TEST_F(RunnerSuite, ABadSuiteFileNamesItsFileLineAndKey) {
    const std::string cart = "cartridge = \"" + CartPath("routines") + "\"\n";
    // Line numbers count from the top of each text: with [[case]] on 1, name on 2, cartridge on 3
    // and frames on 4, bogus is on 5. A case without a name or a bound is reported at its [[case]]
    // line, a repeated name at the second name's line.
    const std::pair<std::string, std::string> cases[] = {
        {"title = 1\n[[case]]\nname = \"a\"\n", "bad.toml:1: key title: no such key"},
        {"[[case]]\nname = \"a\"\n" + cart + "frames = 1\nbogus = 2\n", "bad.toml:5: key bogus: no such key"},
        {"[[case]]\nname = \"a\"\n" + cart + "frames = \"ten\"\n",
         "bad.toml:4: key frames: takes a whole number"},
        {"[[case]]\nname = \"a\"\n" + cart + "frames = 1\nset = [1]\n",
         "bad.toml:5: key set: takes a string"},
        {"[[case]]\nname = \"a\"\n" + cart, "bad.toml:1: case \"a\" has no bound"},
        {"[[case]]\n" + cart + "frames = 1\n", "bad.toml:1: key name: each [[case]] needs a name"},
        {"[[case]]\nname = \"a\"\n" + cart + "frames = 1\n[[case]]\nname = \"a\"\n" + cart + "frames = 1\n",
         "bad.toml:6: key name: a second case \"a\""},
        {"[[case]]\nname = \"a\n", "bad.toml:2: "},
        {"[defaults]\n" + cart, "bad.toml: no [[case]] in the suite"},
    };
    for (const auto& [text, message] : cases) {
        WriteTextFile(directory / "bad.toml", text);
        ProgramRun run = Run("--suite bad.toml --dir d");
        EXPECT_EQ(run.status, 2) << text;
        // Only the start of the message is compared, so the unclosed string's entry pins the file
        // and line but not the wording after them.
        EXPECT_EQ(run.err.rfind("virlop-run: " + message, 0), 0u) << text << "\n" << run.err;
        EXPECT_TRUE(run.out.empty());
        // A refused suite must not even create its run directory.
        EXPECT_FALSE(fs::exists(directory / "d")) << text;
    }
    // This suite is valid, so each status 2 below comes from the options: a run's own bound beside
    // --suite, zero jobs, and a JUnit file that would overwrite the suite.
    WriteTextFile(directory / "suite.toml", MixedSuite());
    EXPECT_EQ(Run("--suite suite.toml --frames 3").status, 2);
    EXPECT_EQ(Run("--suite suite.toml --jobs 0").status, 2);
    EXPECT_EQ(Run("--suite suite.toml --junit suite.toml").status, 2);
}

// A signal to the suite ends the cases running too, each as a signal ends a run (its report
// written), and the suite with 128 + n; nothing is left running.
TEST_F(RunnerSuite, ASignalEndsTheCasesRunning) {
    std::string cases;
    for (const char* name : {"first", "second"})
        cases += "[[case]]\nname = \"" + std::string(name) + "\"\ncartridge = \"" + CartPath("cpu_bound") +
                 "\"\nframes = 100000000\n";
    // The huge frame bound keeps both cases running past the script's one-second sleep, and --jobs
    // 2 lets them run at once.
    WriteTextFile(directory / "long.toml", cases);
    // The shell puts the suite in the background to learn its process id, then wait hands back its
    // exit status, 128 + 15 = 143 for SIGTERM.
    WriteTextFile(directory / "kill.sh", Quoted(BuildPath("virlop-run")) +
                                             " --suite long.toml --jobs 2 --dir d & p=$!\n"
                                             "sleep 1\nkill -TERM $p\nwait $p\necho $?\n");
    ProgramRun run = RunCommand(directory.path(), "sh", "kill.sh");
    EXPECT_EQ(run.out, "143\n") << run.err;
    EXPECT_NE(run.err.find("virlop-run: the suite was ended by SIGTERM, and the cases running with it"),
              std::string::npos)
        << run.err;
    // A case's folder is its position in three digits, a dash and its name.
    for (const char* folder : {"001-first", "002-second"}) {
        json report = json::parse(ReadText(directory / "d" / folder / "report.json"));
        EXPECT_EQ(report["end"], "signal") << folder;
    }
}

} // namespace
