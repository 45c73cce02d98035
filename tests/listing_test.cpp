/*
 * Checks the directory listing against real files made in a temporary directory, and the way back
 * from a listed name to its file. ListDirectory pairs each real name with the name shown,
 * PrintDirectoryListing puts the shown names on a text display, and the tests read them back from
 * its cells. ResolvePath and OpenForByteAccess then have to accept those shown names, in any case
 * and with either separator. The helpers restate the field layout and the alias rule on their own,
 * so a change to either rule in the program has to be repeated here.
 */
#include <map>
#include <memory>
#include <set>

#include "test_support.h"

namespace {

std::unique_ptr<Display> TextDisplay() {
    auto display = std::make_unique<Display>();
    InitDisplay(*display);
    return display;
}

// Columns count from 1. Trailing blanks are dropped; on a blank row find_last_not_of gives npos,
// and npos + 1 wraps to 0, so the result is an empty string.
std::string Row(const Display& display, int row) {
    std::string text;
    for (int column = 1; column <= TextColumns; ++column)
        text += static_cast<char>(ReadCell(display, row, column));
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Fields count from 0 and start 18 columns apart: field 1 covers columns 19 to 30. The 12
// characters are a name padded to eight, the dot and three of extension; blanks are kept so that
// the padding is compared too.
std::string Field(const Display& display, int row, int field) {
    std::string text;
    for (int column = 18 * field + 1; column <= 18 * field + 12; ++column)
        text += static_cast<char>(ReadCell(display, row, column));
    return text;
}

// The alias of a number as the listing forms it: the base cut so that base, "~" and the number
// fit in eight characters, and at most six of the base.
std::string ShortAliasFor(const std::string& base, int number) {
    // The tail grows with the number and the base gives way: for GAMENAME, 2 gives GAMENA~2, 10
    // gives GAMEN~10 and 3003 gives GAM~3003. The subtraction is unsigned, so the tail must not
    // exceed eight characters.
    std::string tail(1, '~');
    tail += std::to_string(number);
    return base.substr(0, std::min<size_t>(6, 8 - tail.size())) + tail;
}

std::string Capitals(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
    // Five of these match: four fill row 2 and the fifth starts row 3. Their order ignores case,
    // so "b" and "e" come before "GAME". A name that fits eight-dot-three keeps its own spelling;
    // the long one becomes a capital alias.
    for (const char* name : {"GAME.NES", "b.nes", "Long Game Name.nes", "zelda.Nes", "e.nes", "notes.txt"})
        WriteTextFile(directory / name, name);
    std::filesystem::create_directory(directory / "folder.nes"); // only regular files are listed
    std::string given = directory.path().string() + "\\";

    auto display = TextDisplay();
    PrintDirectoryListing(*display, given + "*.NES");
    // The header is the directory part as typed, backslash included, without the pattern.
    EXPECT_EQ(Row(*display, 1), given);
    EXPECT_EQ(Field(*display, 2, 0), "b       .nes");
    EXPECT_EQ(Field(*display, 2, 1), "e       .nes");
    EXPECT_EQ(Field(*display, 2, 2), "GAME    .NES");
    EXPECT_EQ(Field(*display, 2, 3), "LONGGA~1.NES");
    EXPECT_EQ(Field(*display, 3, 0), "zelda   .Nes");
    EXPECT_EQ(Row(*display, 3), "zelda   .Nes");
    // The amount depends on the host's disk, so only its form is checked: a leading space, some
    // digit and the closing words, 11 characters with their space.
    std::string last = Row(*display, 4);
    EXPECT_EQ(last[0], ' ');
    EXPECT_NE(last.find_first_of("0123456789"), std::string::npos);
    EXPECT_EQ(last.substr(last.size() - 11), " Bytes free");
    EXPECT_EQ(display->cursorRow, 5);
}

TEST(ListingLayout, AHeaderLongerThanARowIsCut) {
    TempDirectory directory;
    // These 90 letters alone are longer than a row, whatever the temporary directory is called.
    // The header is cut at 79 characters, so the names still begin in row 2.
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
    // Spaces, inner dots and the two bytes of the accented letter drop out of the base, and the
    // extension is cut to three: "a.b.nes" gives AB~1.NES. LONGGA~3.NES is a real name that holds
    // number 3, so "Long Game Third.nes" moves on to 4. "x.nesx" is shown with .NES, yet the
    // pattern "*.NES" at the end does not list it.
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
    // Each file contains its own name, so the bytes read back prove which file an alias opened.
    for (const auto& [real, alias] : files)
        WriteTextFile(directory / real, real);

    std::vector<ListedName> listed = ListDirectory(directory.path().string(), "*");
    ASSERT_EQ(listed.size(), files.size());
    for (const auto& [real, alias] : files) {
        const std::string& wanted = real; // clang 14 lambdas cannot capture a structured binding
        auto found =
            std::find_if(listed.begin(), listed.end(), [&](const ListedName& n) { return n.real == wanted; });
        ASSERT_NE(found, listed.end()) << real;
        EXPECT_EQ(found->shown, alias) << real;

        // The alias, in any case and with either separator, opens the real file.
        std::string lower = alias;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        Files opened;
        OpenForByteAccess(opened, 1, directory.path().string() + "\\" + lower, WhenMissing::Fail);
        std::vector<uint8_t> bytes(real.size());
        // File number 1, read from position 1, which is the first byte.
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
    // "~10" takes three of the eight characters, so the base shrinks from SAMEPR to SAMEP. Numbers
    // follow the sorted names: the one ending in 9 is tenth.
    EXPECT_EQ(listed[9].shown, "SAMEP~10.NES");
}

TEST(ListingPaths, BothSeparatorsAndAnyCaseReachTheFile) {
    TempDirectory directory;
    std::filesystem::create_directories(directory / "Roms" / "NTSC");
    WriteTextFile(directory / "Roms" / "NTSC" / "Game.NES", "g");
    std::string root = directory.path().string();
    EXPECT_EQ(ResolvePath(root + "\\roms\\ntsc\\game.nes"), root + "/Roms/NTSC/Game.NES");
    EXPECT_EQ(ResolvePath(root + "/ROMS\\ntsc/GAME.NES"), root + "/Roms/NTSC/Game.NES");
    // A trailing separator survives, turned like the others.
    EXPECT_EQ(ResolvePath(root + "\\roms\\"), root + "/Roms/");
    EXPECT_EQ(ResolvePath("Roms\\ntsc\\game.nes"), "Roms/NTSC/Game.NES");
    // Nothing matches: the path comes back with its separators turned, so that creating it works.
    EXPECT_EQ(ResolvePath("roms\\new\\MEMORY.VRL"), "Roms/new/MEMORY.VRL");
    EXPECT_EQ(ResolvePath("MEMORY.VRL"), "MEMORY.VRL");
    // The same name resolved to itself just above; once a file differing only in case exists,
    // ResolvePath returns that file's spelling, while ResolvePathToWrite keeps the typed one.
    WriteTextFile(directory / "memory.vrl", "");
    EXPECT_EQ(ResolvePath("MEMORY.VRL"), "memory.vrl");
    // A file to be made or replaced: its directories are found so, its own name only as spelled.
    EXPECT_EQ(ResolvePathToWrite("MEMORY.VRL"), "MEMORY.VRL");
    EXPECT_EQ(ResolvePathToWrite("memory.vrl"), "memory.vrl");
    EXPECT_EQ(ResolvePathToWrite("roms\\ntsc\\game.nes"), "Roms/NTSC/game.nes");
    EXPECT_EQ(ResolvePathToWrite("roms\\ntsc\\Game.NES"), "Roms/NTSC/Game.NES");
}

// Parts typed on the PC are code page 437 ("\x94" is o with diaeresis), the
// host's names UTF-8; a host name that is not UTF-8 (Latin-1 here) is still reached as it is.
TEST(ListingPaths, APartTypedInCodePage437FindsTheHostsUtf8Name) {
    TempDirectory directory;
    // The bytes C3 B6 are the UTF-8 form of the letter that code page 437 has at 94 and Latin-1 at
    // F6. A hex escape swallows every hex digit after it, so these literals work only because the
    // next character, such as "r", is none.
    std::filesystem::create_directories(directory / "j\xC3\xB6rg" / "roms");
    WriteTextFile(directory / "j\xC3\xB6rg" / "roms" / "game.nes", "g");
    WriteTextFile(directory / "latin-\xF6.nes", "l");
    // The last row names a file that does not exist: its directory is still translated to the
    // host's spelling, and the new name is kept as typed.
    const std::pair<std::string, std::string> cases[] = {
        {"j\x94rg\\roms\\game.nes", "j\xC3\xB6rg/roms/game.nes"},
        {"J\x94RG\\ROMS\\GAME.NES", "j\xC3\xB6rg/roms/game.nes"},
        {"j\xC3\xB6rg/roms/game.nes", "j\xC3\xB6rg/roms/game.nes"},
        {"latin-\xF6.nes", "latin-\xF6.nes"},
        {"j\x94rg\\new.ust", "j\xC3\xB6rg/new.ust"},
    };
    for (const auto& [typed, host] : cases)
        EXPECT_EQ(ResolvePath(typed), host) << typed;
}

TEST(ListingFailures, NoMatchOrNoDirectoryIsAServiceFailure) {
    TempDirectory directory;
    WriteTextFile(directory / "readme.txt", "x");
    auto display = TextDisplay();
    // The first directory exists but holds no match, the second does not exist; both have to end
    // in the same kind of failure.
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

// Thousands of long names sharing their first letters, among real names that take some of the
// aliases: each gets the smallest number still free, the base giving way as the number grows, and
// every alias opens its own file.
TEST(ListingAliases, ThousandsOfLongNamesGetTheSmallestFreeNumbers) {
    TempDirectory directory;
    constexpr int Count = 3000;
    std::vector<std::string> longNames;
    for (int i = 1; i <= Count; ++i) {
        std::string number = std::to_string(i);
        // Padding to four digits makes the sorted order the numeric one; unpadded, "10" would sort
        // before "2". The unsigned 4 - number.size() limits Count to 9999.
        longNames.push_back("gamename " + std::string(4 - number.size(), '0') + number + ".nes");
        WriteTextFile(directory / longNames.back(), longNames.back());
    }
    // One number of each length from one to three digits, taken by real files GAMENA~2, GAMEN~10
    // and GAME~999.
    const std::set<int> taken = {2, 10, 999};
    for (int number : taken) {
        std::string alias = ShortAliasFor("GAMENAME", number);
        WriteTextFile(directory / (alias + ".nes"), "real");
    }
    std::vector<ListedName> names = ListDirectory(directory.path().string() + "/", "*.nes");
    ASSERT_EQ(names.size(), Count + taken.size());

    std::map<std::string, std::string> aliasOf;
    for (const ListedName& name : names)
        aliasOf[name.real] = name.shown;
    std::set<std::string> shown;
    // Compared in capitals because the real files end in ".nes" and the aliases in ".NES":
    // GAMENA~2 in both spellings would be one name to whoever types it.
    for (const ListedName& name : names)
        EXPECT_TRUE(shown.insert(Capitals(name.shown)).second) << name.shown << " is shown twice";
    int number = 0;
    for (const std::string& name : longNames) {
        // Steps to the next number no real file holds: the first name gets 1, the second skips 2
        // and gets 3, and the last, with three skipped in all, gets 3003.
        do
            ++number;
        while (taken.count(number));
        ASSERT_EQ(aliasOf[name], ShortAliasFor("GAMENAME", number) + ".NES") << name;
    }
    for (size_t i : {size_t{0}, size_t{Count / 2}, size_t{Count - 1}})
        EXPECT_EQ(ResolvePath(directory.path().string() + "/" + aliasOf[longNames[i]]),
                  directory.path().string() + "/" + longNames[i]);
}
