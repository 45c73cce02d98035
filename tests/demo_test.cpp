// The demo cartridge as a person sees it: pictures from the headless runner after a number of frames
// and scripted keys, compared pixel for pixel with reference pictures that were looked at; and the
// demo's own machinery (the sprite-0 line it measures, no undecoded opcode) checked on a machine.
//
// To regenerate the reference pictures after a deliberate change, run the tests with
// VIRLOP_UPDATE_PICTURES=1, then look at every tests/pictures/demo_*.png before committing them.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/loop.h"
#include "core/startup.h"
#include "frontend/font.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

bool DemoBuilt() {
    return fs::exists(CartPath("demo")) && fs::exists(BuildPath("virlop-run"));
}

// The runner's picture of the demo after `frames` vertical blanks with `keys` pressed at the start.
std::string RunDemo(const TempDirectory& directory, int frames, const std::string& keys) {
    std::string picture = (directory / "screen.png").string();
    std::string command = "'";
    command += BuildPath("virlop-run");
    command += "' --dir '";
    command += (directory / "machine").string();
    command += "' ";
    command += RunnerFrames(frames);
    command += " --screenshot '";
    command += picture;
    command += "'";
    if (!keys.empty()) {
        command += " --keys '";
        command += keys;
        command += "'";
    }
    command += " '";
    command += CartPath("demo");
    command += "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return picture;
}

struct PictureCase {
    const char* name; // tests/pictures/demo_NAME.png
    int frames;
    const char* keys;
    const char* shows;
};

// Every key is pressed at the start and toggles a joypad button once: "{right}{down}" starts the
// player moving right and down, z changes its colours, x the title's palette, c starts the pan at
// once, v (Start) pauses, and p is the emulator's own switch to the NES colours.
const PictureCase PictureCases[] = {
    {"title", 30, "", "the title page with the swatches, the help and the sprites moving"},
    {"second_page", 320, "", "the second page after the pan, with the measured sprite-0 line"},
    {"mid_pan", 24, "c", "Select started the pan: half of each name table"},
    {"keys", 90, "{right}{down}zx", "the player moved right and down in new colours, the title on palette 1"},
    {"paused", 60, "v", "Start held: \"PAUSED\" and nothing has moved"},
    {"nes_colours", 30, "p", "the title page in the NES colours"},
};

TEST(DemoPictures, MatchTheReferencesThatWereLookedAt) {
    if (!DemoBuilt()) GTEST_SKIP() << "the demo cartridge or virlop-run is not built (ca65/ld65 missing?)";
    bool update = UpdatingPictures();
    for (const PictureCase& test : PictureCases) {
        SCOPED_TRACE(std::string(test.name) + ": " + test.shows);
        TempDirectory directory;
        std::string shot = RunDemo(directory, test.frames, test.keys);
        std::string reference = SourcePath(std::string("tests/pictures/demo_") + test.name + ".png");
        if (update) {
            fs::create_directories(fs::path(reference).parent_path());
            fs::copy_file(shot, reference, fs::copy_options::overwrite_existing);
            continue;
        }
        ASSERT_TRUE(fs::exists(reference)) << reference << " is missing (VIRLOP_UPDATE_PICTURES=1 makes it)";
        Picture expected = ReadPng(reference), actual = ReadPng(shot);
        ASSERT_EQ(actual.width, expected.width);
        ASSERT_EQ(actual.height, expected.height);
        PictureDifference difference = ComparePictures(expected, actual);
        EXPECT_EQ(difference.pixels, 0)
            << "pixels differ from " << reference << ", the first at (" << difference.firstX << ", "
            << difference.firstY << "); the run's picture was " << shot;
    }
    if (update) GTEST_SKIP() << "references written into tests/pictures/, look at each demo_*.png";
}

// The picture is decoded, not just hashed: a pixel of a known place has its known colour.
TEST(DemoPictures, TitleSwatchesShowTheSixteenColoursInOrder) {
    if (!DemoBuilt()) GTEST_SKIP() << "the demo cartridge or virlop-run is not built (ca65/ld65 missing?)";
    TempDirectory directory;
    Picture picture = ReadPng(RunDemo(directory, 30, ""));
    ASSERT_EQ(picture.width, 640);
    // Swatch i: tile columns 2i and 2i+1 of rows 16 and 17, under palette i / 4 with value i AND 3.
    for (int i = 0; i < 16; ++i) {
        int x = 15 + 16 * i + 8, y = 15 + 8 * 16 + 4;
        uint32_t standard = StandardPaletteEntry(i);
        const uint8_t* pixel = &picture.rgb[(y * 640 + x) * 3];
        EXPECT_EQ(pixel[0], (standard & 0xFF) * 255 / 63) << "swatch " << i;
        EXPECT_EQ(pixel[1], (standard >> 8 & 0xFF) * 255 / 63) << "swatch " << i;
        EXPECT_EQ(pixel[2], (standard >> 16 & 0xFF) * 255 / 63) << "swatch " << i;
    }
}

// The demo on a machine of the test's own, for what pictures show only indirectly.
class DemoMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(CartPath("demo")))
            GTEST_SKIP() << "the demo cartridge is not built (ca65/ld65 missing?)";
        fs::copy_file(BuildPath("share/virlop/vrl.dat"), directory / "vrl.dat");
        machine = MakeMachine();
        LoadPixelFont(*machine);
        PrepareEmulatorState(*machine);
        machine->startup.CartridgePath = CartPath("demo");
        machine->platform.host.context = &verticalBlanks;
        machine->platform.host.verticalBlank = [](void* count) { ++*static_cast<int*>(count); };
        StartGraphicsAndLoad(*machine);
    }

    void RunFrames(int frames) {
        int until = verticalBlanks + frames;
        for (long turn = 0; verticalBlanks < until; ++turn) {
            ASSERT_LT(turn, TurnsForFrames(frames)) << "the vertical blank never came";
            RunTurn(*machine);
        }
    }

    TempDirectory directory;
    std::unique_ptr<Machine> machine;
    int verticalBlanks = 0;
};

// Sprite 0 bobs up and down; the demo measures the line at which the sprite-0 flag rises and puts
// sprite 1 on it. If the flag came at another line, or never, the two would part.
TEST_F(DemoMachine, ArrowKeepsLevelWithSpriteZeroThroughItsWholeSwing) {
    RunFrames(10); // building both pages at start-up takes several frames
    int lowest = 255, highest = 0;
    for (int frame = 0; frame < 400; ++frame) {
        RunFrames(1);
        int marker = machine->memory.SpriteTable[0], arrow = machine->memory.SpriteTable[4];
        ASSERT_LE(std::abs(arrow - marker), 2)
            << "frame " << frame << ": sprite 0 at " << marker << ", the arrow at " << arrow;
        lowest = std::min(lowest, marker);
        highest = std::max(highest, marker);
    }
    EXPECT_LT(lowest, 40);
    EXPECT_GT(highest, 180);
}

// The demo uses only decoded opcodes: a run with every button toggled never falls into step mode.
TEST_F(DemoMachine, RunsOnlyDecodedOpcodes) {
    Script(*machine, "{up}{left}zxcv");
    RunFrames(120);
    Script(*machine, "v{down}{right}");
    RunFrames(600);
    EXPECT_EQ(machine->loop.StepMode, 0);
    EXPECT_STRNE(machine->loop.InstructionNote, "Unimplemented :(");
}

} // namespace
