// The whole benchmark table in one run, as `make bench` prints it: the instruction loop (full turn,
// bare turn, positioned-I/O turn), the frame renderer, emulated frames per second of our cartridges
// and of the third-party ones when ../shared is there, start-up to the first instruction, and peak
// memory, and the headless runner against the loop it runs. Every figure is the median of several
// runs. The output is a Markdown table.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "bench_support.h"
#include "core/startup.h"
#include "frontend/config.h"
#include "video/renderer.h"
#ifdef VIRLOP_BENCH_ADAPTER
#include "debug_session.h"
#endif

namespace fs = std::filesystem;
using bench::Clock;

namespace {

constexpr int Repeats = 5;
// The instruction loop in many short batches: on a shared machine a burst of other work then
// spoils a few of them, not the median.
constexpr int LoopRepeats = 15;
constexpr long LoopInstructions = 20'000'000;
constexpr long FramesPerRun = 600;

using bench::Row;

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string MachineName() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

void MeasureLoop() {
    double full = 0, bare = 0, slowRate = 0;
    {
        bench::ScratchDirectory directory("loop");
        auto machine = bench::LoadMachine(bench::CartPath("cpu_bound"));
        full = bench::InstructionsPerSecond(*machine, RunTurns, LoopInstructions, LoopRepeats);
        bare = bench::InstructionsPerSecond(*machine, RunBareTurns, LoopInstructions, LoopRepeats);
        CloseAllFiles(machine->platform.files);
    }
    {
        bench::ScratchDirectory directory("loop-positioned");
        auto slow = bench::LoadMachine(bench::CartPath("cpu_bound"), true);
        slowRate = bench::InstructionsPerSecond(*slow, RunTurns, LoopInstructions / 40, Repeats);
        CloseAllFiles(slow->platform.files);
    }

    Row("full turn, cpu_bound.nes", Format("%.0f million instructions/s", full / 1e6), ">= 200");
    Row("bare turn (no clock, panel, key or breakpoint step)",
        Format("%.0f million instructions/s", bare / 1e6));
    Row("full turn on positioned I/O", Format("%.2f million instructions/s", slowRate / 1e6));
    Row("full / bare", Format("%.0f %%", 100 * full / bare), ">= 60 %");
    Row("full / positioned I/O", Format("%.0f x", full / slowRate), ">= 20 x");
}

void MeasureRenderer() {
    bench::ScratchDirectory directory("render");
    auto machine = bench::LoadMachine(bench::CartPath("sprites"));
    bench::MakePictureBusy(*machine);
    const int calls = 10000;
    double seconds = bench::MedianOf(Repeats, [&] {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < calls; ++i)
            RenderFrame(*machine);
        return bench::SecondsSince(start);
    });
    Row("RenderFrame, every tile and 64 sprites", Format("%.1f us", seconds * 1e6 / calls), "< 50 us");
    CloseAllFiles(machine->platform.files);
}

void MeasureFrames(const std::string& label, const std::string& cartridge) {
    if (!fs::exists(cartridge)) {
        Row(label, "not measured: " + cartridge + " is absent");
        return;
    }
    for (int frameSkip : {2, 1}) {
        bench::ScratchDirectory directory("frames");
        auto machine = bench::LoadMachine(cartridge);
        machine->clock.FrameSkip = static_cast<float>(frameSkip);
        double fps = bench::MedianOf(
            Repeats, [&] { return bench::MeasureFrames(*machine, FramesPerRun).framesPerSecond; });
        Row(label + ", FrameSkip " + std::to_string(frameSkip), Format("%.0f frames/s", fps),
            frameSkip == 2 ? ">= 8000" : ">= 4000");
        CloseAllFiles(machine->platform.files);
    }
}

// Start-up as the program runs it, from the banner to the first instruction: a q waiting in the
// queue cuts the banner's waits short and ends the program in the first turn.
void MeasureStartup() {
    bench::ScratchDirectory directory("startup");
    fs::copy_file(std::string(VIRLOP_BUILD_DIR) + "/share/virlop/vrl.dat", directory.path / "vrl.dat");
    std::ofstream(directory.path / ConfigFileName) << directory.path.string() << "\\\n";
    double seconds = bench::MedianOf(Repeats, [&] {
        auto machine = std::make_unique<Machine>();
        InitDisplay(machine->platform.display);
        machine->platform.keyboard.scripted = true;
        machine->platform.keyboard.script.push_back('q');
        Clock::time_point start = Clock::now();
        RunProgram(*machine, bench::CartPath("demo"));
        return bench::SecondsSince(start);
    });
    Row("start-up to the first instruction (in process, banner cut short)", Format("%.1f ms", seconds * 1e3),
        "< 50 ms");
}

// The chooser's listing of a ROM directory of 20,000 long names, every one under a short alias
// (they share their first letters, so the aliases run to five digits), printed on a text page.
void MeasureListing() {
    bench::ScratchDirectory directory("listing");
    constexpr int Names = 20'000;
    for (int i = 0; i < Names; ++i)
        std::ofstream(directory.path / ("long cartridge name " + std::to_string(i) + ".nes"));
    std::string given = directory.path.string() + "\\*.nes";
    double seconds = bench::MedianOf(Repeats, [&] {
        Display display;
        InitDisplay(display);
        Clock::time_point start = Clock::now();
        PrintDirectoryListing(display, given);
        return bench::SecondsSince(start);
    });
    Row("listing of 20,000 long names with their aliases", Format("%.0f ms", seconds * 1e3), "< 1000 ms");
}

// A child process: the headless runner from exec to its first instruction and out, and the peak
// resident memory of a longer run. A run that fails gives no figure: its time would be that of
// the failure.
double RunChild(const std::vector<std::string>& arguments, long* peakKilobytes) {
    bench::ChildRun run = bench::RunQuietChild(arguments);
    if (run.status < 0) FailService("fork", std::strerror(errno));
    if (run.status != 0) {
        std::string command;
        for (const std::string& argument : arguments)
            command += (command.empty() ? "" : " ") + argument;
        FailService(command, "ended with status " + std::to_string(run.status));
    }
    if (peakKilobytes != nullptr) *peakKilobytes = run.peakKilobytes;
    return run.seconds;
}

void MeasureProcess() {
    bench::ScratchDirectory directory("process");
    std::string runner = std::string(VIRLOP_BUILD_DIR) + "/virlop-run";
    std::string dir = (directory.path / "run").string();
    double seconds = bench::MedianOf(Repeats, [&] {
        return RunChild({runner, "--dir", dir, "--instructions", "1", bench::CartPath("demo")}, nullptr);
    });
    Row("process start to the first instruction (virlop-run, exec to exit)", Format("%.1f ms", seconds * 1e3),
        "< 50 ms");
    long peak = 0;
    RunChild({runner, "--dir", dir, "--frames", "600", bench::CartPath("demo")}, &peak);
    Row("peak resident memory, 600 frames of demo.nes", Format("%.1f MiB", peak / 1024.0), "< 64 MiB");
    // The program as built (not stripped), as a CI image or a package carries it.
    std::error_code error;
    auto bytes = fs::file_size(runner, error);
    if (!error)
        Row("virlop-run's size, as built", Format("%.2f MB", static_cast<double>(bytes) / 1e6), "< 1.0 MB");
}

// The headless runner against the loop it runs, side by side: the runner from exec to exit for
// RunnerFrames frames, and in process the same cartridge from a fresh load, its turns in batches
// that the vertical-blank hook ends at the same frame.
constexpr long RunnerFrames = 6000;

double InProcessFramesPerSecond(const std::string& cartridge) {
    bench::ScratchDirectory directory("batched");
    auto machine = bench::LoadMachine(cartridge);
    struct Count {
        Machine* machine;
        long frames;
    } count{machine.get(), 0};
    machine->platform.host.context = &count;
    machine->platform.host.verticalBlank = [](void* context) {
        Count& c = *static_cast<Count*>(context);
        if (++c.frames >= RunnerFrames) c.machine->loop.EndBatch = true;
    };
    Clock::time_point start = Clock::now();
    while (count.frames < RunnerFrames) {
        machine->loop.EndBatch = false;
        RunTurns(*machine, 1L << 30);
    }
    double seconds = bench::SecondsSince(start);
    CloseAllFiles(machine->platform.files);
    return static_cast<double>(RunnerFrames) / seconds;
}

// Gives the runner's frames/s (0 when not measured); against, when given, is a runner figure
// this one is shown as a share of.
double MeasureRunner(const std::string& label, const std::string& cartridge, bool inProcess,
                     double against = 0, const std::string& target = "") {
    if (!fs::exists(cartridge)) {
        Row(label, "not measured: " + cartridge + " is absent");
        return 0;
    }
    bench::ScratchDirectory directory("runner");
    std::string runner = std::string(VIRLOP_BUILD_DIR) + "/virlop-run";
    std::string dir = (directory.path / "run").string();
    std::vector<double> runnerRates, loopRates;
    for (int i = 0; i < Repeats; ++i) {
        runnerRates.push_back(
            RunnerFrames /
            RunChild({runner, "--dir", dir, "--frames", std::to_string(RunnerFrames), cartridge}, nullptr));
        if (inProcess) loopRates.push_back(InProcessFramesPerSecond(cartridge));
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    double runnerRate = median(runnerRates);
    if (!inProcess) {
        std::string share = against > 0 ? Format(" (%.0f %% of demo.nes's)", 100 * runnerRate / against) : "";
        Row(label, Format("%.0f frames/s", runnerRate) + share, target);
        return runnerRate;
    }
    double loopRate = median(loopRates);
    Row(label,
        Format("%.0f frames/s", runnerRate) + Format(" against %.0f in process", loopRate) +
            Format(" (%.0f %%)", 100 * runnerRate / loopRate),
        ">= 95 %");
    return runnerRate;
}

} // namespace

#ifdef VIRLOP_BENCH_ADAPTER
// The debug adapter's session between two stops against the runner's session it runs on, side by
// side, in process, from a fresh load each, with the demo's debug info: continue without a
// breakpoint (the runner's batches) and with breakpoints (batches to the breakpoints and the
// instructions that change the call stack, each of those run on its own).
constexpr long AdapterFrames = 3000;

double SessionFramesPerSecond(const std::string& cartridge) {
    bench::ScratchDirectory directory("session");
    Session session;
    session.settings.font = std::string(VIRLOP_BUILD_DIR) + "/share/virlop/" + FontFileName;
    session.settings.directory = directory.path / "run";
    session.settings.cartridge = cartridge;
    OpenSession(session);
    Clock::time_point start = Clock::now();
    RunSession(session, {.turns = {}, .untilFrame = AdapterFrames, .leaveAddress = false, .beforeTurn = {}});
    double seconds = bench::SecondsSince(start);
    CloseSession(session);
    return AdapterFrames / seconds;
}

// With a condition, one more breakpoint at the NMI's entry (met every frame) carries it, false
// every time.
double AdapterFramesPerSecond(const std::string& cartridge, int breakpoints,
                              const std::string& condition = "", int64_t rewindMemory = 0) {
    bench::ScratchDirectory directory("adapter");
    DebugSession session;
    session.SetRewind(rewindMemory);
    LaunchSettings settings;
    settings.program = cartridge;
    settings.debugInfo = cartridge.substr(0, cartridge.size() - 4) + ".dbg";
    settings.directory = (directory.path / "run").string();
    settings.font = std::string(VIRLOP_BUILD_DIR) + "/share/virlop/" + FontFileName;
    session.Launch(settings);
    std::vector<DebugSession::BreakpointRequest> requests;
    for (int i = 0; i < breakpoints; ++i) {
        requests.emplace_back();
        requests.back().target = std::to_string(1000 + i); // in RAM, where the demo runs no code
    }
    if (!condition.empty()) {
        requests.emplace_back();
        requests.back().target = "Nmi";
        requests.back().condition = condition;
    }
    session.SetAddressBreakpoints(DebugStop::InstructionBreakpoint, requests);
    session.Start(DebugSession::Motion::Continue);
    Clock::time_point start = Clock::now();
    while (session.Frames() < AdapterFrames && session.Running())
        session.Resume();
    return static_cast<double>(session.Frames()) / bench::SecondsSince(start);
}

void MeasureAdapter() {
    std::string demo = bench::CartPath("demo");
    std::vector<double> base, free, watched, conditioned;
    for (int i = 0; i < Repeats; ++i) {
        base.push_back(SessionFramesPerSecond(demo));
        free.push_back(AdapterFramesPerSecond(demo, 0));
        watched.push_back(AdapterFramesPerSecond(demo, 8));
        conditioned.push_back(AdapterFramesPerSecond(demo, 7, "[Frame] == 300 && A > $FF"));
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    double session = median(base), none = median(free), eight = median(watched);
    Row("virlop-dap continue, no breakpoint, demo.nes",
        Format("%.0f frames/s", none) + Format(" against %.0f in the runner's session", session) +
            Format(" (%.0f %%)", 100 * none / session),
        ">= 95 %");
    Row("virlop-dap continue, 8 breakpoints, demo.nes",
        Format("%.0f frames/s", eight) +
            Format(" (%.1f x slower than the runner's session)", session / eight),
        "<= 5 x");
    double condition = median(conditioned);
    Row("virlop-dap continue, 7 breakpoints and a condition met every frame, demo.nes",
        Format("%.0f frames/s", condition) +
            Format(" (%.2f x the time of 8 plain breakpoints)", eight / condition),
        "<= 2 x");
}

// The record of the past: continue with it and without (no breakpoint, and 8), the time of a
// stepBack at frame 6,000 (from stops after runs without breakpoints), the ring's bytes over
// 100,000 frames against its bound, and a reverse continue that finds no hit.
void MeasureRewind() {
    std::string demo = bench::CartPath("demo");
    constexpr int64_t Bound = DebugSession::DefaultRewindMemory;
    std::vector<double> off, on, offWatched, onWatched;
    for (int i = 0; i < Repeats; ++i) {
        off.push_back(AdapterFramesPerSecond(demo, 0));
        on.push_back(AdapterFramesPerSecond(demo, 0, "", Bound));
        offWatched.push_back(AdapterFramesPerSecond(demo, 8));
        onWatched.push_back(AdapterFramesPerSecond(demo, 8, "", Bound));
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    Row("virlop-dap continue recording the past (64 MiB), no breakpoint, demo.nes",
        Format("%.0f frames/s", median(on)) + Format(" (%.2f x the time without)", median(off) / median(on)),
        "<= 1.3 x");
    Row("virlop-dap continue recording the past (64 MiB), 8 breakpoints, demo.nes",
        Format("%.0f frames/s", median(onWatched)) +
            Format(" (%.2f x the time without)", median(offWatched) / median(onWatched)),
        "<= 1.3 x");

    bench::ScratchDirectory directory("rewind");
    DebugSession session;
    LaunchSettings settings;
    settings.program = demo;
    settings.debugInfo = demo.substr(0, demo.size() - 4) + ".dbg";
    settings.directory = (directory.path / "run").string();
    settings.font = std::string(VIRLOP_BUILD_DIR) + "/share/virlop/" + FontFileName;
    session.Launch(settings);
    size_t most = 0;
    auto runTo = [&](int64_t frames) {
        while (session.Frames() < frames && session.Running()) {
            session.Resume();
            most = std::max(most, session.RewindBytes());
        }
        session.RequestPause();
        while (session.Resume() == DebugStop::None) {
        }
    };
    // Stops at 30 places around frame 6,000, two frames apart, so that the turns run again from
    // the newest snapshot before each cover the whole interval between two.
    session.SetQuietBatch(5000);
    std::vector<double> latencies;
    for (int i = 0; i < 30; ++i) {
        session.Start(DebugSession::Motion::Continue);
        runTo(6000 + 2 * i);
        Clock::time_point start = Clock::now();
        session.StepBack();
        latencies.push_back(bench::SecondsSince(start) * 1000);
    }
    session.SetQuietBatch(int64_t{1} << 21);
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    Row("virlop-dap stepBack at frame 6,000, demo.nes",
        Format("%.1f ms", sorted[sorted.size() / 2]) + Format(" (the slowest of 30 %.1f ms)", sorted.back()),
        "<= 50 ms");
    session.Start(DebugSession::Motion::Continue);
    runTo(100'000);
    Row("virlop-dap record of the past over 100,000 frames, demo.nes",
        Format("at most %.1f MiB", static_cast<double>(most) / (1 << 20)) + " in " +
            std::to_string(session.SnapshotCount()) + " snapshots, the oldest at frame " +
            std::to_string(session.OldestFrameKept()) + " of " + std::to_string(session.Frames()),
        "<= 64 MiB");
    // A reverse continue that finds no hit runs the whole record again, to the oldest point.
    std::vector<DebugSession::BreakpointRequest> never(1);
    never[0].target = "1000"; // in RAM, where the demo runs no code
    session.SetAddressBreakpoints(DebugStop::InstructionBreakpoint, never);
    int64_t from = session.Frames();
    Clock::time_point start = Clock::now();
    session.ReverseContinue();
    Row("virlop-dap reverseContinue through the whole record, no hit, demo.nes",
        Format("%.0f ms", bench::SecondsSince(start) * 1000) +
            Format(" back over %.0f frames", static_cast<double>(from - session.Frames())),
        "");
}
#endif

int main() {
    std::printf("VIRLOP benchmarks on %s, %ld cores; medians of %d runs (instruction loop: of %d batches of "
                "%ld million; frames: of runs of %ld frames)\n\n",
                MachineName().c_str(), sysconf(_SC_NPROCESSORS_ONLN), Repeats, LoopRepeats,
                LoopInstructions / 1'000'000, FramesPerRun);
    std::printf("| what | measured | target |\n|---|---|---|\n");
    try {
        MeasureLoop();
        MeasureRenderer();
        MeasureFrames("cpu_bound.nes (ours)", bench::CartPath("cpu_bound"));
        MeasureFrames("scroll.nes (ours)", bench::CartPath("scroll"));
        MeasureFrames("sprites.nes (ours)", bench::CartPath("sprites"));
        MeasureFrames("demo.nes (ours)", bench::CartPath("demo"));
        for (const char* rom : {"nestest.nes", "tutor.nes", "SPRITE.NES", "spritecans.nes"})
            MeasureFrames(rom, bench::RomPath(rom));
        MeasureStartup();
        // A child's peak resident memory counts the pages this process holds when it forks, so the
        // runner's is measured before the listing's 20,000 names have grown this process.
        MeasureProcess();
        MeasureListing();
        double demo =
            MeasureRunner("virlop-run, " + std::to_string(RunnerFrames) + " frames of demo.nes, exec to exit",
                          bench::CartPath("demo"), true);
        MeasureRunner("virlop-run, " + std::to_string(RunnerFrames) + " frames of tutor.nes, exec to exit",
                      bench::RomPath("tutor.nes"), true);
        MeasureRunner("virlop-run, undecoded.nes (a debugger stop answered every frame)",
                      bench::CartPath("undecoded"), false, demo);
        MeasureRunner("virlop-run, undecoded_many.nes (32 stops answered a frame, 4,096 distinct addresses)",
                      bench::CartPath("undecoded_many"), false, demo, ">= 50 %");
#ifdef VIRLOP_BENCH_ADAPTER
        MeasureAdapter();
        MeasureRewind();
#endif
    } catch (const ServiceFailure& failure) {
        std::fprintf(stderr, "%s\n", FailureLine(failure).c_str());
        return 1;
    } catch (const ProgramEnd& end) {
        std::fprintf(stderr, "bench_summary: the program ended with status %d\n", end.status);
        return 1;
    }
    return 0;
}
