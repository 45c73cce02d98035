// Pictures of our own cartridges after a number of frames, compared pixel by pixel with reference
// pictures in tests/pictures/ (NAME-FRAMES.png) that were checked by eye. After an intended change
// of a picture, regenerate them with VIRLOP_UPDATE_PICTURES=1 and look at each one again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <zlib.h>

#include "core/loop.h"
#include "core/startup.h"
#include "frontend/font.h"
#include "platform/png.h"
#include "test_support.h"

// The screen as red, green, blue bytes through its palette, levels 0..63 scaled to 0..255.
static std::vector<uint8_t> ScreenRgb(const Display& display) {
    std::vector<uint8_t> rgb;
    rgb.reserve(ScreenWidth * ScreenHeight * 3);
    for (const auto& row : display.pixels) {
        for (uint8_t index : row) {
            uint32_t colour = display.palette[index];
            for (int shift = 0; shift <= 16; shift += 8)
                rgb.push_back(static_cast<uint8_t>(((colour >> shift) & 63) * 255 / 63));
        }
    }
    return rgb;
}

static uint32_t BigEndianWord(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

static int Paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Decodes an 8-bit indexed or RGB picture without interlacing into red, green, blue bytes.
// Anything else fails the test that reads it.
static std::vector<uint8_t> ReadPngRgb(const std::filesystem::path& path, int& width, int& height) {
    std::vector<uint8_t> file = ReadFileBytes(path);
    std::vector<uint8_t> packed, palette;
    int colourType = -1;
    width = height = 0;
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t length = BigEndianWord(&file[at]);
        std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        const uint8_t* data = &file[at + 8];
        if (type == "IHDR") {
            width = static_cast<int>(BigEndianWord(data));
            height = static_cast<int>(BigEndianWord(data + 4));
            if (data[8] != 8 || data[12] != 0) return {};
            colourType = data[9];
        } else if (type == "PLTE") {
            palette.assign(data, data + length);
        } else if (type == "IDAT") {
            packed.insert(packed.end(), data, data + length);
        }
        at += 12 + length;
    }
    int bytesPerPixel = colourType == 3 ? 1 : colourType == 2 ? 3 : 0;
    if (bytesPerPixel == 0 || width <= 0 || height <= 0) return {};
    size_t stride = static_cast<size_t>(width) * bytesPerPixel;
    std::vector<uint8_t> raw((stride + 1) * height);
    uLongf rawSize = raw.size();
    if (uncompress(raw.data(), &rawSize, packed.data(), packed.size()) != Z_OK || rawSize != raw.size())
        return {};
    std::vector<uint8_t> rows(stride * height);
    for (int y = 0; y < height; ++y) {
        int filter = raw[y * (stride + 1)];
        const uint8_t* in = &raw[y * (stride + 1) + 1];
        uint8_t* out = &rows[y * stride];
        const uint8_t* above = y > 0 ? out - stride : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            int a = i >= static_cast<size_t>(bytesPerPixel) ? out[i - bytesPerPixel] : 0;
            int b = above ? above[i] : 0;
            int c = above && i >= static_cast<size_t>(bytesPerPixel) ? above[i - bytesPerPixel] : 0;
            int predicted = filter == 1   ? a
                            : filter == 2 ? b
                            : filter == 3 ? (a + b) / 2
                            : filter == 4 ? Paeth(a, b, c)
                                          : 0;
            out[i] = static_cast<uint8_t>(in[i] + predicted);
        }
    }
    if (colourType == 2) return rows;
    std::vector<uint8_t> rgb;
    for (uint8_t index : rows) {
        if (3u * index + 2 >= palette.size()) return {};
        rgb.insert(rgb.end(), &palette[3 * index], &palette[3 * index + 3]);
    }
    return rgb;
}

// Start-up from the graphics screen on (the font from the build's run directory), then whole turns
// until the given number of vertical blanks has been entered, with the FrameSkip start-up sets.
struct PictureRun {
    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();
    int verticalBlanks = 0;

    PictureRun(const std::string& cartridge, int frames) {
        std::filesystem::copy_file(BuildPath("run/vrl.dat"), directory / "vrl.dat");
        LoadPixelFont(*machine);
        PrepareEmulatorState(*machine);
        machine->startup.CartridgePath = cartridge;
        StartGraphicsAndLoad(*machine);
        machine->platform.host.context = this;
        machine->platform.host.verticalBlank = [](void* context) {
            ++static_cast<PictureRun*>(context)->verticalBlanks;
        };
        for (long turn = 0; verticalBlanks < frames && turn < 200000L * frames; ++turn)
            RunTurn(*machine);
        EXPECT_EQ(verticalBlanks, frames) << "the cartridge stopped reaching vertical blank";
    }
};

struct PictureCase {
    const char* cartridge;
    int frames;
};

class FixturePictures : public ::testing::TestWithParam<PictureCase> {};

TEST_P(FixturePictures, MatchTheReference) {
    const PictureCase& c = GetParam();
    std::string cartridge = CartPath(c.cartridge);
    if (!std::filesystem::exists(cartridge))
        GTEST_SKIP() << "cartridge not built (ca65/ld65 missing?): " << cartridge;
    PictureRun run(cartridge, c.frames);
    std::string name = std::string(c.cartridge) + "-" + std::to_string(c.frames) + ".png";
    std::filesystem::path reference = SourcePath("tests/pictures/" + name);
    const char* update = std::getenv("VIRLOP_UPDATE_PICTURES");
    if (update != nullptr && std::string(update) == "1") {
        WriteScreenPng(run.machine->platform.display, reference.string());
        GTEST_SKIP() << "reference written, look at it: " << reference;
    }
    int width = 0, height = 0;
    std::vector<uint8_t> expected = ReadPngRgb(reference, width, height);
    ASSERT_EQ(width, ScreenWidth) << reference << " is missing or unreadable";
    ASSERT_EQ(height, ScreenHeight);
    std::vector<uint8_t> actual = ScreenRgb(run.machine->platform.display);
    size_t differing = 0, first = actual.size();
    for (size_t i = 0; i < actual.size(); i += 3) {
        if (std::memcmp(&actual[i], &expected[i], 3) != 0) {
            ++differing;
            first = std::min(first, i / 3);
        }
    }
    if (differing > 0) {
        std::filesystem::path got = std::filesystem::temp_directory_path() / ("virlop-got-" + name);
        WriteScreenPng(run.machine->platform.display, got.string());
        ADD_FAILURE() << differing << " pixels differ, the first at (" << first % ScreenWidth << ", "
                      << first / ScreenWidth << "); this run's picture: " << got;
    }
}

INSTANTIATE_TEST_SUITE_P(Cartridges, FixturePictures,
                         ::testing::Values(PictureCase{"scroll", 4}, PictureCase{"scroll", 12},
                                           PictureCase{"scroll", 20}, PictureCase{"scroll", 28},
                                           PictureCase{"attributes", 4}, PictureCase{"sprites", 4},
                                           PictureCase{"sprites16", 4}, PictureCase{"timing", 10}),
                         [](const testing::TestParamInfo<PictureCase>& info) {
                             return std::string(info.param.cartridge) + "_" +
                                    std::to_string(info.param.frames);
                         });
