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
#include <zlib.h>

#include "core/loop.h"
#include "core/startup.h"
#include "frontend/font.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A decoded picture: width x height pixels of red, green, blue.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

uint32_t BigEndian32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

int Paeth(int left, int up, int upLeft) {
    int estimate = left + up - upLeft;
    int toLeft = std::abs(estimate - left), toUp = std::abs(estimate - up), toUpLeft = std::abs(estimate - upLeft);
    if (toLeft <= toUp && toLeft <= toUpLeft) return left;
    return toUp <= toUpLeft ? up : upLeft;
}

// Reads an 8-bit PNG, indexed (colour type 3) or RGB (2), not interlaced: the kinds the screen
// pictures are. Fails the test on anything else.
Picture ReadPng(const std::string& path) {
    std::vector<uint8_t> file = ReadFileBytes(path);
    Picture picture;
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0) {
        ADD_FAILURE() << path << " is no PNG file";
        return picture;
    }
    int colourType = -1;
    std::vector<uint8_t> palette, packed;
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t length = BigEndian32(&file[at]);
        std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        const uint8_t* data = &file[at + 8];
        if (at + 12 + length > file.size()) break;
        if (type == "IHDR") {
            picture.width = static_cast<int>(BigEndian32(data));
            picture.height = static_cast<int>(BigEndian32(data + 4));
            colourType = data[9];
            if (data[8] != 8 || (colourType != 2 && colourType != 3) || data[12] != 0) {
                ADD_FAILURE() << path << ": only 8-bit indexed or RGB pictures without interlace are read";
                return {};
            }
        } else if (type == "PLTE") {
            palette.assign(data, data + length);
        } else if (type == "IDAT") {
            packed.insert(packed.end(), data, data + length);
        }
        at += 12 + length;
    }
    int channels = colourType == 2 ? 3 : 1;
    size_t stride = static_cast<size_t>(picture.width) * channels;
    std::vector<uint8_t> rows(picture.height * (stride + 1));
    uLongf rowsSize = static_cast<uLongf>(rows.size());
    if (uncompress(rows.data(), &rowsSize, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
        rowsSize != rows.size()) {
        ADD_FAILURE() << path << ": the picture data does not inflate to its size";
        return {};
    }
    std::vector<uint8_t> samples(picture.height * stride);
    for (int y = 0; y < picture.height; ++y) {
        uint8_t filter = rows[y * (stride + 1)];
        const uint8_t* in = &rows[y * (stride + 1) + 1];
        uint8_t* out = &samples[y * stride];
        const uint8_t* above = y > 0 ? out - stride : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            int left = i >= static_cast<size_t>(channels) ? out[i - channels] : 0;
            int up = above ? above[i] : 0;
            int upLeft = above && i >= static_cast<size_t>(channels) ? above[i - channels] : 0;
            int predictor = filter == 1 ? left
                            : filter == 2 ? up
                            : filter == 3 ? (left + up) / 2
                            : filter == 4 ? Paeth(left, up, upLeft)
                                          : 0;
            out[i] = static_cast<uint8_t>(in[i] + predictor);
        }
    }
    picture.rgb.resize(static_cast<size_t>(picture.width) * picture.height * 3);
    for (size_t i = 0; i < static_cast<size_t>(picture.width) * picture.height; ++i) {
        for (int c = 0; c < 3; ++c) {
            if (colourType == 2) {
                picture.rgb[i * 3 + c] = samples[i * 3 + c];
            } else {
                size_t entry = samples[i] * 3u + c;
                picture.rgb[i * 3 + c] = entry < palette.size() ? palette[entry] : 0;
            }
        }
    }
    return picture;
}

bool DemoBuilt() { return fs::exists(CartPath("demo")) && fs::exists(BuildPath("virlop-run")); }

// The runner's picture of the demo after `frames` vertical blanks with `keys` pressed at the start.
std::string RunDemo(const TempDirectory& directory, int frames, const std::string& keys) {
    std::string picture = (directory / "screen.png").string();
    std::string command = "'";
    command += BuildPath("virlop-run");
    command += "' --dir '";
    command += (directory / "machine").string();
    command += "' --frames ";
    command += std::to_string(frames);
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
    const char* name;  // tests/pictures/demo_NAME.png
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
    bool update = std::getenv("VIRLOP_UPDATE_PICTURES") != nullptr;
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
        int differing = 0, firstX = -1, firstY = -1;
        for (int i = 0; i < expected.width * expected.height; ++i) {
            if (std::memcmp(&expected.rgb[i * 3], &actual.rgb[i * 3], 3) != 0) {
                if (differing++ == 0) firstX = i % expected.width, firstY = i / expected.width;
            }
        }
        EXPECT_EQ(differing, 0) << "pixels differ from " << reference << ", the first at (" << firstX << ", "
                                << firstY << "); the run's picture was " << shot;
    }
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
        if (!fs::exists(CartPath("demo"))) GTEST_SKIP() << "the demo cartridge is not built (ca65/ld65 missing?)";
        fs::copy_file(BuildPath("run/vrl.dat"), directory / "vrl.dat");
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
        while (verticalBlanks < until) RunTurn(*machine);
    }

    TempDirectory directory;
    std::unique_ptr<Machine> machine;
    int verticalBlanks = 0;
};

// Sprite 0 bobs up and down; the demo measures the line at which the sprite-0 flag rises and puts
// sprite 1 on it. If the flag came at another line, or never, the two would part.
TEST_F(DemoMachine, ArrowKeepsLevelWithSpriteZeroThroughItsWholeSwing) {
    RunFrames(10);  // building both pages at start-up takes several frames
    int lowest = 255, highest = 0;
    for (int frame = 0; frame < 400; ++frame) {
        RunFrames(1);
        int marker = machine->memory.SpriteTable[0], arrow = machine->memory.SpriteTable[4];
        ASSERT_LE(std::abs(arrow - marker), 2) << "frame " << frame << ": sprite 0 at " << marker
                                               << ", the arrow at " << arrow;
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
