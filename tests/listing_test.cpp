#include <memory>

#include "test_support.h"

namespace {

std::unique_ptr<Display> TextDisplay() {
    auto display = std::make_unique<Display>();
    InitDisplay(*display);
    return display;
}

std::string Row(const Display& display, int row) {
    std::string text;
    for (int column = 1; column <= TextColumns; ++column)
        text += static_cast<char>(ReadCell(display, row, column));
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string Field(const Display& display, int row, int field) {
    std::string text;
    for (int column = 18 * field + 1; column <= 18 * field + 12; ++column)
        text += static_cast<char>(ReadCell(display, row, column));
    return text;
}

std::vector<std::string> Shown(const std::vector<ListedName>& names) {
    std::vector<std::string> shown;
    for (const ListedName& name : names)
        shown.push_back(name.shown);
    return shown;
}

} // namespace

TEST(ListingLayout, HeaderNamesInFieldsOfEighteenThenFreeSpace) {
    TempDirectory directory;
    for (const char* name : {"GAME.NES", "b.nes", "Long Game Name.nes", "zelda.Nes", "e.nes", "notes.txt"})
        WriteTextFile(directory / name, name);
    std::filesystem::create_directory(directory / "folder.nes"); // only regular files are listed
    std::string given = directory.path().string() + "\\";

    auto display = TextDisplay();
    PrintDirectoryListing(*display, given + "*.NES");
    EXPECT_EQ(Row(*display, 1), given);
    EXPECT_EQ(Field(*display, 2, 0), "b       .nes");
    EXPECT_EQ(Field(*display, 2, 1), "e       .nes");
    EXPECT_EQ(Field(*display, 2, 2), "GAME    .NES");
    EXPECT_EQ(Field(*display, 2, 3), "LONGGA~1.NES");
    EXPECT_EQ(Field(*display, 3, 0), "zelda   .Nes");
    EXPECT_EQ(Row(*display, 3), "zelda   .Nes");
    std::string last = Row(*display, 4);
    EXPECT_EQ(last[0], ' ');
    EXPECT_NE(last.find_first_of("0123456789"), std::string::npos);
    EXPECT_EQ(last.substr(last.size() - 11), " Bytes free");
    EXPECT_EQ(display->cursorRow, 5);
}

TEST(ListingLayout, AHeaderLongerThanARowIsCut) {
    TempDirectory directory;
    std::string deep = std::string(90, 'd');
    std::filesystem::create_directory(directory / deep);
    WriteTextFile(directory / deep / "a.nes", "a");
    auto display = TextDisplay();
    PrintDirectoryListing(*display, directory.path().string() + "/" + deep + "/*.nes");
    EXPECT_EQ(Row(*display, 1).size(), 79u);
    EXPECT_EQ(Field(*display, 2, 0), "a       .nes");
}

TEST(ListingAliases, NamesOutsideEightDotThreeGetUniqueAliasesThatOpen) {
    TempDirectory directory;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Long Game Name.nes", "LONGGA~1.NES"},
        {"Long Game Other.nes", "LONGGA~2.NES"},
        {"a.b.nes", "AB~1.NES"},
        {"game.nes.bak", "GAMENE~1.BAK"},
        {"caf\xc3\xa9.nes", "CAF~1.NES"},
        {"LONGGA~3.NES", "LONGGA~3.NES"},
        {"Long Game Third.nes", "LONGGA~4.NES"},
        {"x.nesx", "X~1.NES"},
        {"noextensionatall", "NOEXTE~1"},
    };
    for (const auto& [real, alias] : files)
        WriteTextFile(directory / real, real);

    std::vector<ListedName> listed = ListDirectory(directory.path().string(), "*");
    ASSERT_EQ(listed.size(), files.size());
    for (const auto& [real, alias] : files) {
        auto found =
            std::find_if(listed.begin(), listed.end(), [&](const ListedName& n) { return n.real == real; });
        ASSERT_NE(found, listed.end()) << real;
        EXPECT_EQ(found->shown, alias) << real;

        // The alias, in any case and with either separator, opens the real file.
        std::string lower = alias;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        Files opened;
        OpenForByteAccess(opened, 1, directory.path().string() + "\\" + lower, WhenMissing::Fail);
        std::vector<uint8_t> bytes(real.size());
        ReadBytes(opened, 1, 1, bytes.data(), bytes.size());
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), real) << alias;
        CloseAllFiles(opened);
    }
    // The pattern is matched against the real name, without regard to case.
    EXPECT_EQ(Shown(ListDirectory(directory.path().string(), "*.NES")),
              (std::vector<std::string>{"AB~1.NES", "CAF~1.NES", "LONGGA~1.NES", "LONGGA~2.NES",
                                        "LONGGA~3.NES", "LONGGA~4.NES"}));
}

TEST(ListingAliases, TheTenthAliasKeepsEightCharacters) {
    TempDirectory directory;
    for (int i = 0; i < 10; ++i)
        WriteTextFile(directory / ("Same Prefix " + std::to_string(i) + ".nes"), "x");
    std::vector<ListedName> listed = ListDirectory(directory.path().string(), "*.nes");
    ASSERT_EQ(listed.size(), 10u);
    EXPECT_EQ(listed[0].shown, "SAMEPR~1.NES");
    EXPECT_EQ(listed[9].shown, "SAMEP~10.NES");
}

TEST(ListingPaths, BothSeparatorsAndAnyCaseReachTheFile) {
    TempDirectory directory;
    std::filesystem::create_directories(directory / "Roms" / "NTSC");
    WriteTextFile(directory / "Roms" / "NTSC" / "Game.NES", "g");
    std::string root = directory.path().string();
    EXPECT_EQ(ResolvePath(root + "\\roms\\ntsc\\game.nes"), root + "/Roms/NTSC/Game.NES");
    EXPECT_EQ(ResolvePath(root + "/ROMS\\ntsc/GAME.NES"), root + "/Roms/NTSC/Game.NES");
    EXPECT_EQ(ResolvePath(root + "\\roms\\"), root + "/Roms/");
    EXPECT_EQ(ResolvePath("Roms\\ntsc\\game.nes"), "Roms/NTSC/Game.NES");
    // Nothing matches: the path comes back with its separators turned, so that creating it works.
    EXPECT_EQ(ResolvePath("roms\\new\\MEMORY.VRL"), "Roms/new/MEMORY.VRL");
    EXPECT_EQ(ResolvePath("MEMORY.VRL"), "MEMORY.VRL");
    WriteTextFile(directory / "memory.vrl", "");
    EXPECT_EQ(ResolvePath("MEMORY.VRL"), "memory.vrl");
}

TEST(ListingFailures, NoMatchOrNoDirectoryIsAServiceFailure) {
    TempDirectory directory;
    WriteTextFile(directory / "readme.txt", "x");
    auto display = TextDisplay();
    for (std::string path :
         {directory.path().string() + "/*.nes", directory.path().string() + "/absent/*.nes"}) {
        try {
            PrintDirectoryListing(*display, path);
            ADD_FAILURE() << path << " should fail";
        } catch (const ServiceFailure& failure) {
            EXPECT_EQ(failure.operation, "listing");
            EXPECT_FALSE(failure.reason.empty());
        }
    }
}
