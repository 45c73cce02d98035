// Pictures of our own cartridges after a number of frames, taken by the runner
// (virlop-run --frames N --screenshot FILE CARTRIDGE) and compared pixel by pixel with reference
// pictures in tests/pictures/ (NAME-FRAMES.png) that were checked by eye. After an intended change
// of a picture, regenerate them with VIRLOP_UPDATE_PICTURES=1 and look at each one again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <zlib.h>

#include <cstdio>

#include "platform/display.h"
#include "test_support.h"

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

// Runs the headless runner on a cartridge for a number of vertical blanks, in memory files of its
// own; the picture and the printed screen hash come back. The runner runs what the program runs
// from graphics mode on, with the FrameSkip start-up sets.
struct RunnerResult {
    int status = -1;
    std::string output;
};

static RunnerResult RunRunner(const std::string& arguments) {
    RunnerResult result;
    std::string command = BuildPath("virlop-run") + " " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        result.output += buffer;
    result.status = pclose(pipe);
    return result;
}

#define SKIP_WITHOUT_RUNNER()                                                                                \
    do {                                                                                                     \
        if (!std::filesystem::exists(BuildPath("virlop-run")))                                               \
            GTEST_SKIP() << "the runner is not built: " << BuildPath("virlop-run");                          \
    } while (0)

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
    SKIP_WITHOUT_RUNNER();
    TempDirectory directory;
    std::string name = std::string(c.cartridge) + "-" + std::to_string(c.frames) + ".png";
    std::filesystem::path picture = directory / name;
    RunnerResult run =
        RunRunner("--dir " + (directory / "run").string() + " --frames " + std::to_string(c.frames) +
                  " --screenshot " + picture.string() + " " + cartridge);
    ASSERT_EQ(run.status, 0) << run.output;

    std::filesystem::path reference = SourcePath("tests/pictures/" + name);
    const char* update = std::getenv("VIRLOP_UPDATE_PICTURES");
    if (update != nullptr && std::string(update) == "1") {
        std::filesystem::copy_file(picture, reference, std::filesystem::copy_options::overwrite_existing);
        GTEST_SKIP() << "reference written, look at it: " << reference;
    }
    int width = 0, height = 0;
    std::vector<uint8_t> expected = ReadPngRgb(reference, width, height);
    ASSERT_EQ(width, ScreenWidth) << reference << " is missing or unreadable";
    ASSERT_EQ(height, ScreenHeight);
    std::vector<uint8_t> actual = ReadPngRgb(picture, width, height);
    ASSERT_EQ(actual.size(), expected.size()) << "the runner's picture is unreadable";
    size_t differing = 0, first = actual.size();
    for (size_t i = 0; i < actual.size(); i += 3) {
        if (std::memcmp(&actual[i], &expected[i], 3) != 0) {
            ++differing;
            first = std::min(first, i / 3);
        }
    }
    if (differing > 0) {
        std::filesystem::path kept = std::filesystem::temp_directory_path() / ("virlop-got-" + name);
        std::filesystem::copy_file(picture, kept, std::filesystem::copy_options::overwrite_existing);
        ADD_FAILURE() << differing << " pixels differ, the first at (" << first % ScreenWidth << ", "
                      << first / ScreenWidth << "); this run's picture: " << kept;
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

// A third-party cartridge, so only the hash of its screen is kept here. Checked by eye on the
// runner's picture (--screenshot) after 60 frames: the picture area is black, because the game
// writes its background into name table 1 ($2400) while showing name table 0, and name tables are
// never mirrored; one sprite stands near (75, 131).
TEST(ThirdPartyPictures, TutorAfterSixtyFrames) {
    SKIP_WITHOUT_SHARED();
    SKIP_WITHOUT_RUNNER();
    TempDirectory directory;
    RunnerResult run = RunRunner("--dir " + (directory / "run").string() + " --frames 60 --hash " +
                                 SharedDirectory() + "/roms/tutor.nes");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "0c149ae3a9940377\n");
}
