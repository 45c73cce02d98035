// Start-up from the banner to the first turn of the loop, its early ends, and the error exit.

#include <filesystem>
#include <string>
#include <vector>

#include "frontend/config.h"
#include "test_support.h"

namespace {

// Watches start-up through the host's tick, which every wait for a key runs first: the text screen
// at each tick, and whether graphics mode was reached. Once it was, it scripts "q" so the first
// key poll of the loop ends the program.
struct Observer {
    Machine* machine = nullptr;
    std::vector<std::string> screens;
    bool sawGraphics = false;

    static void Tick(void* context) {
        auto& observer = *static_cast<Observer*>(context);
        Platform& platform = observer.machine->platform;
        if (platform.display.mode == DisplayMode::Text) {
            observer.screens.push_back(TextScreenTranscript(platform.display));
            return;
        }
        if (!observer.sawGraphics && platform.keyboard.script.empty() && platform.keyboard.count == 0)
            platform.keyboard.script.push_back('q');
        observer.sawGraphics = true;
    }
};

class Startup : public testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::copy_file(BuildPath("share/virlop/vrl.dat"), directory / FontFileName);
        WriteTextFile(directory / ConfigFileName, "roms\\\n");
        WriteFile(directory / "loop.nes", EndlessLoopImage());
        observer.machine = machine.get();
        machine->platform.host.context = &observer;
        machine->platform.host.tick = Observer::Tick;
    }

    int Run(const std::string& commandTail) { return RunProgram(*machine, commandTail).status; }

    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();
    Observer observer;
};

TEST_F(Startup, BannerLinesComeInOrderAndAKeyCutsTheWaitsShort) {
    const std::vector<std::string> banner = {
        "VIRLOP 0.12\nLoading required files.\n",
        "VIRLOP 0.12\nLoading required files.\nLoading opcodes into memory.\n",
        "VIRLOP 0.12\nLoading required files.\nLoading opcodes into memory.\nBuilding NES Schematics.\n",
    };
    struct Case {
        const char* keys;
        std::vector<double> waits;
    } cases[] = {
        {"", {1, 1, 1}},
        // The key stays queued after ending the first wait, so it ends the others too, and it is
        // still there for the loop's first poll.
        {"q", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("keys \"") + c.keys + "\"");
        machine = MakeMachine();
        observer = Observer{};
        observer.machine = machine.get();
        machine->platform.host = {&observer, Observer::Tick, nullptr, nullptr};
        Script(*machine, c.keys);

        EXPECT_EQ(Run("loop.nes"), 0);
        ASSERT_GE(observer.screens.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(observer.screens.begin(), observer.screens.begin() + 3), banner);
        EXPECT_EQ(machine->platform.keyboard.waitsSeen, c.waits);
        EXPECT_EQ(machine->platform.display.mode, DisplayMode::Graphics);
    }
}

TEST_F(Startup, LeavesTheStateOfItsTableAndTheScreenItDrew) {
    ASSERT_EQ(Run("loop.nes"), 0);

    const MemoryState& memory = machine->memory;
    for (int index = 0; index < 256; ++index)
        ASSERT_EQ(memory.SpriteTable[index], index <= 252 ? 240 : 0) << "sprite table byte " << index;
    EXPECT_EQ(machine->cpu.p, 44);
    EXPECT_EQ(machine->cpu.sp, 255);
    EXPECT_EQ(machine->clock.FrameSkip, 2);
    EXPECT_EQ(machine->ppu.VramAddressFresh, 1);
    EXPECT_EQ(machine->ppu.JoypadShiftMask, 1);
    EXPECT_EQ(machine->startup.CartridgePath, "loop.nes");
    EXPECT_TRUE(machine->startup.errorExitArmed);

    const Display& display = machine->platform.display;
    auto inkOfColour = [&](int colour, int x1, int y1, int x2, int y2) {
        int count = 0;
        for (int y = y1; y <= y2; ++y)
            for (int x = x1; x <= x2; ++x)
                count += GetPixel(display, x, y) == colour;
        return count;
    };
    // The two captions, seven pixels high, in colour 12, and nothing of them between or below.
    EXPECT_GT(inkOfColour(12, 1, 270, 60, 276), 0) << "joypads";
    EXPECT_GT(inkOfColour(12, 1, 290, 90, 296), 0) << "pattern tables";
    EXPECT_EQ(inkOfColour(12, 0, 277, 100, 289), 0);
    EXPECT_EQ(inkOfColour(12, 0, 297, 100, 299), 0);
    // The divider: bit 15 of $5555 is 0, so the pixels at even x from 460 to 638 are drawn.
    for (int x = 455; x < ScreenWidth; ++x)
        ASSERT_EQ(GetPixel(display, x, 407), x >= 460 && x % 2 == 0 ? 8 : 0) << "x " << x;

    // q closed the memory files; they stay on disk.
    EXPECT_TRUE(std::filesystem::exists(directory / MemoryFileName));
    EXPECT_TRUE(std::filesystem::exists(directory / VideoMemoryFileName));
    EXPECT_EQ(machine->platform.files.files[MemoryFileNumber].mode, FileMode::Closed);
}

TEST_F(Startup, MissingCartridgeGoesToTheErrorExitAndIsNotCreated) {
    testing::internal::CaptureStderr();
    int status = Run("absent.nes");
    std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 1);
    const Display& display = machine->platform.display;
    EXPECT_EQ(display.mode, DisplayMode::Text);
    EXPECT_EQ(TextScreenTranscript(display), ErrorExitText);
    EXPECT_EQ(errors.rfind("virlop: ", 0), 0u) << errors;
    EXPECT_NE(errors.find("absent.nes"), std::string::npos) << errors;
    EXPECT_FALSE(std::filesystem::exists(directory / "absent.nes"));
    // The cartridge is opened before the memory files, which therefore were never made.
    EXPECT_FALSE(std::filesystem::exists(directory / MemoryFileName));
    for (const OpenFile& file : machine->platform.files.files)
        EXPECT_EQ(file.mode, FileMode::Closed);
}

TEST_F(Startup, SecondProgramInTheSameDirectoryGoesToTheErrorExit) {
    auto first = MakeMachine();
    OpenMemoryFiles(*first);

    testing::internal::CaptureStderr();
    int status = Run("loop.nes");
    std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 1);
    EXPECT_EQ(TextScreenTranscript(machine->platform.display), ErrorExitText);
    EXPECT_NE(errors.find(MemoryFileName), std::string::npos) << errors;
    CloseAllFiles(first->platform.files);
}

TEST_F(Startup, ChooserLeftWithEscapeEndsInTextModeWithoutOpeningFiles) {
    std::filesystem::create_directory(directory / "roms");
    WriteFile(directory / "roms" / "game.nes", EndlessLoopImage());
    Script(*machine, "{esc}");

    EXPECT_EQ(Run(""), 0);
    EXPECT_EQ(machine->platform.display.mode, DisplayMode::Text);
    EXPECT_FALSE(observer.sawGraphics);
    EXPECT_EQ(machine->startup.CartridgePath, "");
    EXPECT_FALSE(std::filesystem::exists(directory / MemoryFileName));
    EXPECT_FALSE(std::filesystem::exists(directory / VideoMemoryFileName));
}

TEST_F(Startup, MissingFontIsThePlatformsOwnReportAndIsNotCreated) {
    std::filesystem::remove(directory / FontFileName);

    testing::internal::CaptureStderr();
    int status = Run("loop.nes");
    std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 1);
    EXPECT_FALSE(machine->startup.errorExitArmed);
    // Neither the banner nor the error exit's text: the screen is as the program found it.
    EXPECT_EQ(TextScreenTranscript(machine->platform.display), "");
    EXPECT_EQ(errors.rfind("virlop: ", 0), 0u) << errors;
    EXPECT_NE(errors.find(FontFileName), std::string::npos) << errors;
    EXPECT_FALSE(std::filesystem::exists(directory / FontFileName));
}

} // namespace
