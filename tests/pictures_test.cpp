// Pictures of our own cartridges after a number of frames, taken by the runner
// (virlop-run --frames N --screenshot FILE CARTRIDGE) and compared pixel by pixel with reference
// pictures in tests/pictures/ (NAME-FRAMES.png) that were checked by eye. After an intended change
// of a picture, regenerate them with VIRLOP_UPDATE_PICTURES=1 and look at each one again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <cstdio>

#include "platform/display.h"
#include "test_support.h"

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

// The switch that makes the picture tests write their references: "1" only, and never in CI.
TEST(PictureReferences, AreWrittenOnlyOnRequestAndNeverInCi) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    Saved saved[] = {{"VIRLOP_UPDATE_PICTURES", {}}, {"CI", {}}};
    for (Saved& s : saved)
        if (const char* value = std::getenv(s.name)) s.value = value;
    auto set = [](const char* name, const char* value) {
        if (value == nullptr)
            unsetenv(name);
        else
            setenv(name, value, 1);
    };
    struct Case {
        const char* update;
        const char* ci;
        bool updating;
    };
    const Case cases[] = {{nullptr, nullptr, false}, {"0", nullptr, false}, {"", nullptr, false},
                          {"yes", nullptr, false},   {"1", nullptr, true},  {"1", "false", true},
                          {"1", "true", false},      {"0", "true", false}};
    for (const Case& c : cases) {
        set("VIRLOP_UPDATE_PICTURES", c.update);
        set("CI", c.ci);
        EXPECT_EQ(UpdatingPictures(), c.updating)
            << "VIRLOP_UPDATE_PICTURES " << (c.update ? c.update : "unset") << ", CI "
            << (c.ci ? c.ci : "unset");
    }
    for (const Saved& s : saved)
        set(s.name, s.value ? s.value->c_str() : nullptr);
}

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
    RunnerResult run = RunRunner("--dir " + (directory / "run").string() + " " + RunnerFrames(c.frames) +
                                 " --screenshot " + picture.string() + " " + cartridge);
    ASSERT_EQ(run.status, 0) << run.output;

    std::filesystem::path reference = SourcePath("tests/pictures/" + name);
    if (UpdatingPictures()) {
        std::filesystem::copy_file(picture, reference, std::filesystem::copy_options::overwrite_existing);
        GTEST_SKIP() << "reference written, look at it: " << reference;
    }
    Picture expected = ReadPng(reference);
    ASSERT_EQ(expected.width, ScreenWidth) << reference << " is missing or unreadable";
    ASSERT_EQ(expected.height, ScreenHeight);
    Picture actual = ReadPng(picture);
    ASSERT_EQ(actual.rgb.size(), expected.rgb.size()) << "the runner's picture is unreadable";
    PictureDifference difference = ComparePictures(expected, actual);
    if (difference.pixels > 0) {
        std::filesystem::path kept = std::filesystem::temp_directory_path() / ("virlop-got-" + name);
        std::filesystem::copy_file(picture, kept, std::filesystem::copy_options::overwrite_existing);
        ADD_FAILURE() << difference.pixels << " pixels differ, the first at (" << difference.firstX << ", "
                      << difference.firstY << "); this run's picture: " << kept;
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
    SKIP_WITHOUT_SHARED("roms/tutor.nes");
    SKIP_WITHOUT_RUNNER();
    TempDirectory directory;
    RunnerResult run = RunRunner("--dir " + (directory / "run").string() + " " + RunnerFrames(60) +
                                 " --hash " + SharedDirectory() + "/roms/tutor.nes");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "0c149ae3a9940377\n");
}
