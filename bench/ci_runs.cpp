// What the runner's CI options cost, as rows of the benchmark table: a coverage run and a profile
// run of the demo against the same run without them, and a suite of 200 cases with one job and
// with every processor. Each figure is the median of several runs of the program, exec to exit.

#include <cstdio>
#include <fstream>
#include <thread>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;

constexpr int Repeats = 5;
constexpr int Frames = 12000;

using bench::Row;

// The seconds the program took, or a negative number when it did not end as expected.
double RunChild(const std::vector<std::string>& arguments, int expected = 0) {
    bench::ChildRun run = bench::RunQuietChild(arguments);
    return run.status == expected ? run.seconds : -1;
}

double Median(const std::vector<std::string>& arguments, int expected = 0) {
    return bench::MedianOf(Repeats, [&] { return RunChild(arguments, expected); });
}

std::string Hex2(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

int main() {
    std::string runner = std::string(VIRLOP_BUILD_DIR) + "/virlop-run";
    std::string demo = bench::CartPath("demo"), routines = bench::CartPath("routines");
    std::string demoInfo = demo.substr(0, demo.size() - 4) + ".dbg";
    std::string routinesInfo = routines.substr(0, routines.size() - 4) + ".dbg";
    if (!fs::exists(demo) || !fs::exists(routines) || !fs::exists(runner)) {
        Row("virlop-run CI options", "not measured: build virlop-run and the carts first");
        return 1;
    }
    bench::ScratchDirectory directory("ci");
    std::string dir = (directory.path / "run").string();
    std::vector<std::string> plain = {runner,     "--dir",  dir, "--frames", std::to_string(Frames),
                                      "--labels", demoInfo, demo};
    std::vector<std::string> coverage = plain;
    coverage.insert(coverage.end() - 1, {"--coverage", (directory.path / "demo.info").string()});
    std::vector<std::string> profile = plain;
    profile.insert(profile.end() - 1,
                   {"--profile", (directory.path / "demo.folded").string(), "--expect-cycles", "nmi<=2270"});
    // The three in turn, so that a change in the machine's load meets all of them alike.
    std::vector<double> bases, counts, profiles;
    for (int i = 0; i < Repeats + 2; ++i) {
        bases.push_back(RunChild(plain));
        counts.push_back(RunChild(coverage));
        profiles.push_back(RunChild(profile));
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    double base = median(bases), counted = median(counts), profiled = median(profiles);
    Row("virlop-run, " + std::to_string(Frames) + " frames of demo.nes with its debug info",
        Format("%.3f s", base));
    Row("  the same with --coverage", Format("%.3f s", counted) + Format(" (%.2fx)", counted / base),
        "<= 1.2x");
    Row("  the same with --profile and --expect-cycles nmi<=2270",
        Format("%.3f s", profiled) + Format(" (%.2fx)", profiled / base));

    // A suite of 200 cases: routine calls and short runs of frames, as a CI suite holds them.
    std::ofstream suite(directory.path / "suite.toml");
    suite << "[defaults]\ncartridge = \"" << routines << "\"\nlabels = \"" << routinesInfo << "\"\n";
    for (int i = 0; i < 200; ++i) {
        suite << "\n[[case]]\nname = \"case " << i << "\"\n";
        if (i % 2 == 0)
            suite << "call = \"Increment16\"\npoke = [\"Counter=" << Hex2(i)
                  << "00\"]\nexpect-memory = [\"Counter=" << Hex2(i + 1) << "00\"]\n";
        else
            suite << "frames = 10\nexpect-cycles = [\"Delay<=70\"]\n";
    }
    suite.close();
    std::string suitePath = (directory.path / "suite.toml").string();
    unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    double one = Median({runner, "--suite", suitePath, "--dir", dir, "--jobs", "1"});
    double all = Median({runner, "--suite", suitePath, "--dir", dir, "--jobs", std::to_string(processors)});
    Row("virlop-run --suite of 200 cases, --jobs 1", Format("%.2f s", one));
    Row("virlop-run --suite of 200 cases, --jobs " + std::to_string(processors),
        Format("%.2f s", all) + Format(" (%.1fx faster)", one / all));
    return 0;
}
