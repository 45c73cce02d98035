// The ROM directory in virlop.cfg: asked for once, on the run that finds "-".
#include <filesystem>

#include "frontend/chooser.h"
#include "frontend/config.h"
#include "memory/byte_access.h"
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

// The keyboard types code page 437 ("\x94" is o with diaeresis). The directory is stored in UTF-8,
// as the host names it; the chooser then lists it and the chosen cartridge opens, and the listing's
// header shows the name in code page 437. A file written by hand in UTF-8 works the same, also with
// a letter code page 437 has no glyph for (shown as "?"), and so does one written in code page 437.
TEST_F(ConfigTest, ADirectoryWithAccentedLettersIsStoredInUtf8AndUsed) {
    struct Case {
        const char* what;
        std::string folder; // on the host, UTF-8
        std::string file;   // virlop.cfg before
        std::string typed;
        std::string stored; // virlop.cfg after
        std::string header; // the listing's first row, in code page 437
    };
    const std::string Lodz = "\xC5\x81\xC3\xB3"
                             "d\xC5\xBA"; // L with stroke has no glyph
    const std::vector<Case> cases = {
        {"typed", "j\xC3\xB6rg", "-\n", "j\x94rg\\roms{enter}", "j\xC3\xB6rg\\roms\\\n", "j\x94rg\\roms\\"},
        {"written by hand in UTF-8", Lodz, Lodz + "/roms/\n", "", Lodz + "/roms/\n",
         "?\xA2"
         "d?/roms/"},
        {"written in code page 437", "j\xC3\xB6rg", "j\x94rg\\roms\\\n", "", "j\x94rg\\roms\\\n",
         "j\x94rg\\roms\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory place;
        std::filesystem::create_directories(place.path() / c.folder / "roms");
        WriteTextFile(place.path() / c.folder / "roms" / "game.nes", "cartridge");
        WriteTextFile(ConfigFileName, c.file);
        machine = MakeMachine();
        Script(*machine, c.typed);
        ConfigureRomDirectory(*machine);
        std::vector<uint8_t> stored = ReadFileBytes(ConfigFileName);
        EXPECT_EQ(std::string(stored.begin(), stored.end()), c.stored);

        std::string directory = c.stored.substr(0, c.stored.size() - 1);
        machine = MakeMachine();
        PrintDirectoryListing(machine->platform.display, directory + "*.nes");
        std::string header;
        for (int column = 1; column <= static_cast<int>(c.header.size()); ++column)
            header += static_cast<char>(ReadCell(machine->platform.display, 1, column));
        EXPECT_EQ(header, c.header);

        machine = MakeMachine();
        Script(*machine, "{enter}");
        std::string chosen = ChooseCartridge(*machine);
        EXPECT_EQ(chosen, directory + "game.nes");
        OpenForByteAccess(machine->platform.files, CartridgeFileNumber, chosen, WhenMissing::Fail);
        EXPECT_EQ(ReadFileByte(machine->platform.files.files[CartridgeFileNumber], 1), 'c');
        CloseAllFiles(machine->platform.files);
    }
}

// A letter the PC cannot type (the window delivers it as {other}) is left out, and the screen says
// so on a line of its own, with the prompt and what was typed so far again below it to go on.
TEST_F(ConfigTest, ALetterOutsideCodePage437IsLeftOutAndTheScreenSaysSo) {
    WriteTextFile(ConfigFileName, "-\n");
    Script(*machine, "/home/j{other}rg{bs}{bs}{enter}");
    ConfigureRomDirectory(*machine);
    EXPECT_EQ(ReadText(ConfigFileName), "/home/j\\\n");
    EXPECT_EQ(Screen(), "Welcome to VIRLOP 0.12\nFULL Path to your NES rom files (*.NES):\n->/home/j\n"
                        "That letter is not in code page 437; virlop.cfg may be written by hand in UTF-8\n"
                        "->/home/j\n");
}

TEST_F(ConfigTest, AMissingOrEmptyFileFails) {
    EXPECT_THROW(ConfigureRomDirectory(*machine), ServiceFailure);
    EXPECT_FALSE(std::filesystem::exists(ConfigFileName));
    WriteTextFile(ConfigFileName, "");
    EXPECT_THROW(ConfigureRomDirectory(*machine), ServiceFailure);
}

} // namespace
