// Interrupt, terminate and hang-up end the program at the next host tick wherever it is (the
// banner, the ROM-directory prompt, the loop), with status 128 + the signal and the files closed,
// the memory files keeping what the run wrote.
#include <csignal>
#include <filesystem>
#include <string>

#include "frontend/config.h"
#include "platform/signals.h"
#include "test_support.h"

namespace {

enum class Where { Banner, Prompt, Loop };

// Raises the signal's flag, as the handler would, once start-up has come to the place.
struct Raiser {
    Machine* machine = nullptr;
    Where where = Where::Banner;
    int signal = 0;
    bool raised = false;

    static void Tick(void* context) {
        auto& raiser = *static_cast<Raiser*>(context);
        const Display& display = raiser.machine->platform.display;
        bool there = raiser.where == Where::Banner ||
                     (raiser.where == Where::Prompt &&
                      TextScreenTranscript(display).find("->") != std::string::npos) ||
                     (raiser.where == Where::Loop && display.mode == DisplayMode::Graphics);
        if (there && !raiser.raised) {
            raiser.raised = true;
            EndSignal = raiser.signal;
        }
    }
};

} // namespace

TEST(Signals, AnEndSignalEndsTheProgramAtTheNextTickWithItsStatus) {
    struct Case {
        const char* name;
        Where where;
        int signal;
        const char* config;
    };
    const Case cases[] = {
        {"terminate in the banner", Where::Banner, SIGTERM, "roms\\\n"},
        {"interrupt at the prompt", Where::Prompt, SIGINT, "-\n"},
        {"hang-up in the loop", Where::Loop, SIGHUP, "roms\\\n"},
        {"interrupt in the loop", Where::Loop, SIGINT, "roms\\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory directory;
        std::filesystem::copy_file(BuildPath("share/virlop/vrl.dat"), directory / FontFileName);
        WriteTextFile(directory / ConfigFileName, c.config);
        WriteFile(directory / "loop.nes", EndlessLoopImage());
        auto machine = MakeMachine();
        Raiser raiser{machine.get(), c.where, c.signal};
        machine->platform.host = {&raiser, Raiser::Tick, nullptr, nullptr};
        // A key for the banner's waits and the prompt, which the scripted keyboard never waits for.
        Script(*machine, c.where == Where::Prompt ? "" : " ");

        int status = RunProgram(*machine, "loop.nes").status;
        EndSignal = 0;
        EXPECT_TRUE(raiser.raised);
        EXPECT_EQ(status, 128 + c.signal);
        bool loaded = std::filesystem::exists(directory / "MEMORY.VRL");
        EXPECT_EQ(loaded, c.where == Where::Loop);
        if (loaded) {
            // The loader's copy of the program at $C000 stays in the file: JMP $C000.
            std::vector<uint8_t> memory = ReadFileBytes(directory / "MEMORY.VRL");
            ASSERT_EQ(memory.size(), 65536u);
            EXPECT_EQ(std::vector<uint8_t>(memory.begin() + 0xC000, memory.begin() + 0xC003),
                      (std::vector<uint8_t>{0x4C, 0x00, 0xC0}));
        }
        EXPECT_EQ(ReadFileBytes(directory / ConfigFileName).size(), std::string(c.config).size());
    }
}

// A signal the program was started with ignored (nohup ignores hang-up) is left ignored; the others
// are caught.
TEST(Signals, ASignalIgnoredAtStartStaysIgnored) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved[3] = {};
    for (int i = 0; i < 3; ++i)
        sigaction(signals[i], nullptr, &saved[i]);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);

    CatchEndSignals();
    struct sigaction now[3] = {};
    for (int i = 0; i < 3; ++i)
        sigaction(signals[i], nullptr, &now[i]);
    for (int i = 0; i < 3; ++i)
        sigaction(signals[i], &saved[i], nullptr);

    EXPECT_EQ(now[2].sa_handler, SIG_IGN) << "hang-up, ignored at start";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(signals[i]);
        EXPECT_NE(now[i].sa_handler, SIG_DFL);
        EXPECT_NE(now[i].sa_handler, SIG_IGN);
    }
}
