// The ROM directory in virlop.cfg: asked for once, on the run that finds "-".
#include <filesystem>

#include "frontend/config.h"
#include "test_support.h"

namespace {

struct ConfigTest : ::testing::Test {
    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();

    std::string Screen() { return TextScreenTranscript(machine->platform.display); }
};

TEST_F(ConfigTest, AskedOnlyWhenTheFirstLineIsExactlyAMinus) {
    struct Case {
        std::string file;
        std::string typed;
        std::string stored; // the whole file afterwards
        bool asked;
    };
    const Case cases[] = {
        {"-\n", "/home/me/roms{enter}", "/home/me/roms\\\n", true},
        {"-\nC:\\OLD\\\nmore\n", "C:\\ROMS\\{enter}", "C:\\ROMS\\\n", true},
        {"-\r\n", "roms{enter}", "roms\\\n", true},
        {"-", "{enter}", "\\\n", true},
        {"-\n", " My Roms {enter}", " My Roms \\\n", true},
        {"-\n", "ab{bs}c\\\\{enter}", "ac\\\\\n", true},
        {" -\n", "", " -\n", false},
        {"- \n", "", "- \n", false},
        {"C:\\ROMS\\\n-\n", "", "C:\\ROMS\\\n-\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        machine = MakeMachine();
        WriteTextFile(ConfigFileName, c.file);
        Script(*machine, c.typed);
        ConfigureRomDirectory(*machine);
        std::vector<uint8_t> stored = ReadFileBytes(ConfigFileName);
        EXPECT_EQ(std::string(stored.begin(), stored.end()), c.stored);
        EXPECT_EQ(Screen().find("FULL Path to your NES rom files (*.NES):") != std::string::npos, c.asked);
        EXPECT_TRUE(machine->platform.keyboard.script.empty());
        for (const OpenFile& file : machine->platform.files.files)
            EXPECT_EQ(file.mode, FileMode::Closed);
    }
}

TEST_F(ConfigTest, ThePromptIsShownInColourFourWithTheEchoedAnswer) {
    WriteTextFile(ConfigFileName, "-\n");
    Script(*machine, "D:\\NES{enter}");
    ConfigureRomDirectory(*machine);
    EXPECT_EQ(Screen(), "Welcome to VIRLOP 0.12\nFULL Path to your NES rom files (*.NES):\n->D:\\NES\n");
    const TextPage& page = machine->platform.display.pages[0];
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(page.cells[row][0].foreground, 4) << "row " << row + 1;

    // The next run finds the directory and asks nothing.
    auto next = MakeMachine();
    ConfigureRomDirectory(*next);
    EXPECT_EQ(TextScreenTranscript(next->platform.display), "");
}

TEST_F(ConfigTest, AMissingOrEmptyFileFails) {
    EXPECT_THROW(ConfigureRomDirectory(*machine), ServiceFailure);
    EXPECT_FALSE(std::filesystem::exists(ConfigFileName));
    WriteTextFile(ConfigFileName, "");
    EXPECT_THROW(ConfigureRomDirectory(*machine), ServiceFailure);
}

} // namespace
