// The ROM chooser on directories of cartridges made by the test.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "frontend/chooser.h"
#include "frontend/config.h"
#include "test_support.h"

namespace {

// The two shades alternate over the frame and the window fill alike: an even screen column is Dark
// and an odd one Medium, so column 12 of the border is Dark and column 13, the window's first, is
// Medium.
constexpr uint8_t Dark = 178;
constexpr uint8_t Medium = 177;

std::string Repeat(const std::string& keys, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += keys;
    return all;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A listing's shown name may hold blanks that a chosen path does not, so the tests strip them
// before comparing the two.
std::string WithoutBlanks(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

// A ROM directory, the configuration that names it, and the machine of the latest run. The three
// path members are each built from the one before, so their declaration order matters. Choose
// makes the machine; Cell, Text, ShownName and HighlightedRow read the screen that run left
// behind.
struct ChooserTest : ::testing::Test {
    TempDirectory directory;
    std::filesystem::path roms = directory / "roms";
    std::string romDirectory = roms.string() + "\\"; // as a user would configure it
    // Null until the first Choose, so no screen helper may be called before it; each Choose
    // replaces it, and references that Cell returned earlier then dangle.
    std::unique_ptr<Machine> machine;

    ChooserTest() {
        std::filesystem::create_directory(roms);
        WriteTextFile(ConfigFileName, romDirectory + "\n");
    }

    // Each cartridge holds its own real name, so a chosen path shows which file it opens.
    void MakeCartridges(const std::vector<std::string>& names) {
        for (const std::string& name : names)
            WriteTextFile(roms / name, name);
    }

    // Adds GAME001.NES up to GAME followed by count. The zero padding makes name order equal
    // number order up to 999, so entry n of the list is file n. Files already in the directory
    // stay there.
    void Numbered(int count) {
        std::vector<std::string> names;
        for (int i = 1; i <= count; ++i) {
            // An int prints as at most 11 characters, so the longest name takes 4 + 11 + 4 and the
            // ending zero, 20 bytes.
            char name[24];
            std::snprintf(name, sizeof name, "GAME%03d.NES", i);
            names.push_back(name);
        }
        MakeCartridges(names);
    }

    // Runs the chooser once on a new machine, so no scroll offset or highlight carries over from
    // an earlier run. The result is the chosen path, or empty after Esc.
    std::string Choose(const std::string& keys) {
        machine = MakeMachine();
        Script(*machine, keys);
        std::string chosen = ChooseCartridge(*machine);
        // Keys left in the script mean that the chooser ended before it had read them all, so a
        // case cannot pass on a part of its keys.
        EXPECT_TRUE(machine->platform.keyboard.script.empty()) << keys;
        return chosen;
    }

    // The entry Enter gives after Down n times.
    std::string Entry(int downs) {
        std::string chosen = Choose(Repeat("{down}", downs) + "{enter}");
        // This check does not stop the helper: with an empty result the substr below throws
        // std::out_of_range, which fails the test as well.
        EXPECT_EQ(chosen.substr(0, romDirectory.size()), romDirectory);
        return chosen.substr(romDirectory.size());
    }

    // The whole captured list, entry by entry, up to where Down is refused.
    std::vector<std::string> Captured() {
        // Each entry takes a run of its own with one Down more than the last. The end shows as a
        // repeated name: with nine cartridges the tenth run presses Down nine times and gets the
        // ninth name again. This relies on neighbouring entries having different names.
        std::vector<std::string> names;
        for (int downs = 0;; ++downs) {
            std::string name = Entry(downs);
            if (!names.empty() && name == names.back()) return names;
            names.push_back(name);
        }
    }

    // Rows and columns count from 1, as in the tests' numbers, while the page's cells count from
    // 0. Only page 0 is read.
    const TextCell& Cell(int row, int column) {
        return machine->platform.display.pages[0].cells[row - 1][column - 1];
    }

    std::string Text(int row, int column, int length) {
        std::string text;
        for (int c = column; c < column + length; ++c)
            text += static_cast<char>(Cell(row, c).character);
        return text;
    }

    // The name shown in window row r (1..18): from column 14 up to the first shade character.
    std::string ShownName(int r) {
        // Window row 1 is screen row 3, hence r + 2. A row past the end of the list has a shade in
        // column 14 already and gives an empty name.
        std::string name;
        for (int column = 14; column <= 41; ++column) {
            uint8_t character = Cell(r + 2, column).character;
            if (character == Dark || character == Medium) break;
            name += static_cast<char>(character);
        }
        return name;
    }

    // The window row drawn in 15 on 15, or 0 when there is none.
    int HighlightedRow() {
        // Column 13 is looked at because it lies left of the names and so is a fill cell in every
        // window row; its colours tell the highlight from the 1 on 15 of the other rows.
        int found = 0;
        for (int r = 1; r <= 18; ++r)
            if (Cell(r + 2, 13).foreground == 15 && Cell(r + 2, 13).background == 15) {
                EXPECT_EQ(found, 0) << "two highlighted rows";
                found = r;
            }
        return found;
    }
};

TEST_F(ChooserTest, CapturesTheListingAndEachNameLoadsItsCartridge) {
    const std::vector<std::string> names = {"Super Mario Bros.nes",
                                            "The Legend of Zelda.NES",
                                            "a.b.c.nes",
                                            "VeryLongCartridgeName.nes",
                                            "UPPER.NES",
                                            "lower.nes",
                                            "MiXeD.Nes",
                                            "x y.nes",
                                            "12345678.nes"};
    MakeCartridges(names);
    // Neither of these two may be listed: one has another extension, the other has the letters but
    // no dot. If one were, its contents would not be found in names below.
    WriteTextFile(roms / "notes.txt", "not a cartridge");
    WriteTextFile(roms / "nes", "no extension");

    std::vector<std::string> captured = Captured();
    std::vector<std::string> listed;
    for (const ListedName& name : ListDirectory(romDirectory, "*.nes"))
        listed.push_back(WithoutBlanks(name.shown));
    EXPECT_EQ(captured, listed);

    std::set<std::string> loaded;
    for (const std::string& name : captured) {
        // Twelve is eight characters, a dot and three more: longer file names are listed under a
        // short alias, which ResolvePath must lead back to the real file.
        EXPECT_LE(name.size(), 12u) << name;
        EXPECT_EQ(name.find(' '), std::string::npos) << name;
        std::string contents = ReadWhole(ResolvePath(romDirectory + name));
        EXPECT_TRUE(std::find(names.begin(), names.end(), contents) != names.end()) << name;
        loaded.insert(contents);
    }
    // A set drops duplicates, so nine different contents prove that no two listed names open the
    // same file and that no cartridge is missing.
    EXPECT_EQ(loaded.size(), names.size());
}

TEST_F(ChooserTest, DrawsTheFrameWindowAndMenuOnPageZero) {
    Numbered(5);
    EXPECT_EQ(Choose("{down}{down}{esc}"), "");
    // Row 2 is checked character by character and then serves as the pattern for rows 21 and 23.
    const std::string border = Text(2, 12, 31);
    for (int i = 0; i < 31; ++i)
        EXPECT_EQ(static_cast<uint8_t>(border[i]), i % 2 == 0 ? Dark : Medium) << "column " << 12 + i;
    for (int row : {2, 21, 23})
        EXPECT_EQ(Text(row, 12, 31), border) << "row " << row;
    for (int row = 2; row <= 23; ++row)
        for (int column : {12, 42}) {
            EXPECT_EQ(Cell(row, column).character, Dark) << row << "," << column;
            EXPECT_EQ(Cell(row, column).foreground, 4);
            EXPECT_EQ(Cell(row, column).background, 7);
        }
    // The pattern line fills columns 13 to 41 between the borders: 6 characters and 23 blanks make
    // 29.
    EXPECT_EQ(Text(22, 13, 29), " *.nes" + std::string(23, ' '));
    EXPECT_EQ(Cell(22, 14).foreground, 4);
    EXPECT_EQ(Cell(22, 14).background, 7);

    // The window: highlighted row 3 in 15 on 15, the others 1 on 15; rows past the list fill only.
    EXPECT_EQ(HighlightedRow(), 3);
    for (int r = 1; r <= 18; ++r) {
        SCOPED_TRACE(r);
        for (int column = 13; column <= 41; ++column) {
            const TextCell& cell = Cell(r + 2, column);
            EXPECT_EQ(cell.foreground, r == 3 ? 15 : 1);
            EXPECT_EQ(cell.background, 15);
            // Column 25 is left out here, as the 11-character names end in column 24; on the name
            // rows ShownName needs a shade there to stop at the right length.
            if (r > 5 || column == 13 || column > 25) {
                EXPECT_EQ(cell.character, (column - 13) % 2 == 0 ? Medium : Dark) << "column " << column;
            }
        }
        EXPECT_EQ(ShownName(r), r <= 5 ? "GAME00" + std::to_string(r) + ".NES" : "");
    }

    EXPECT_EQ(Text(2, 46, 11), "VIRLOP 0.12");
    EXPECT_EQ(Cell(2, 46).foreground, 15);
    EXPECT_EQ(Text(4, 46, 35), "(Q)uit                        (ESC)");
    EXPECT_EQ(Text(5, 46, 35), "(L)oad ROM                  (Enter)");
    EXPECT_EQ(Cell(4, 80).foreground, 12); // Esc lit the quit line
    EXPECT_EQ(Cell(5, 80).foreground, 4);
    EXPECT_EQ(Cell(4, 46).background, 0);
    // Outside the frame and the menu the screen is blank; page 0 shows what was drawn on page 3.
    EXPECT_EQ(Text(1, 1, 80), std::string(80, ' '));
    EXPECT_EQ(Text(24, 1, 80), std::string(80, ' '));
    EXPECT_EQ(machine->platform.display.outputPage, 0);
}

TEST_F(ChooserTest, EnterLightsTheLoadLine) {
    Numbered(1);
    EXPECT_EQ(Choose("{down}{enter}"), romDirectory + "GAME001.NES");
    EXPECT_EQ(Cell(4, 46).foreground, 4);
    EXPECT_EQ(Cell(5, 46).foreground, 12);
    // With a single entry Down is refused, so the highlight is still on row 1.
    EXPECT_EQ(HighlightedRow(), 1);
}

TEST_F(ChooserTest, KeysStayWithinAShortList) {
    Numbered(5);
    struct Case {
        const char* keys;
        const char* chosen;
    };
    // Page Down would go from entry 1 to entry 19, which five names do not have, so it is refused
    // instead of stopping at the last name. Down and Up stop at the ends: six Downs still give
    // entry 5.
    const Case cases[] = {
        {"{enter}", "GAME001.NES"},
        {"{up}{enter}", "GAME001.NES"},
        {"{down}{down}{down}{down}{down}{down}{enter}", "GAME005.NES"},
        {"{down}{down}{down}{down}{up}{enter}", "GAME004.NES"},
        {"{pgdn}{enter}", "GAME001.NES"},
        {"{pgup}{enter}", "GAME001.NES"},
        {"{down}{left}{right}{home}Ql {enter}", "GAME002.NES"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Choose(c.keys), romDirectory + c.chosen) << c.keys;
        EXPECT_EQ(Cell(4, 46).foreground, 4) << "Q is no key";
    }
    EXPECT_EQ(Choose("{down}{esc}"), "");
}

// The name Numbered gives file n, and so the name of entry n; the two formats must stay the same.
std::string game(int n) {
    char name[24];
    std::snprintf(name, sizeof name, "GAME%03d.NES", n);
    return name;
}

TEST_F(ChooserTest, ScrollsThroughThirtyNames) {
    Numbered(30);
    // Down 20 times: row 18 highlighted, offset 3, entries 4 to 21 shown; Page Down is refused.
    EXPECT_EQ(Choose(Repeat("{down}", 20) + "{pgdn}{enter}"), romDirectory + game(21));
    EXPECT_EQ(HighlightedRow(), 18);
    for (int r = 1; r <= 18; ++r)
        EXPECT_EQ(ShownName(r), game(r + 3));

    struct Case {
        std::string keys;
        int chosen;
        int firstShown; // the entry in window row 1
    };
    // A page moves the offset by 18 and keeps the window row. Page Down, two Downs and Page Up go
    // from entry 1 to 19, 21 and 3. Up from window row 1 scrolls by one: after Page Down it shows
    // entry 18 at the top.
    const Case cases[] = {
        {"{pgdn}{enter}", 19, 19},
        {"{pgdn}{pgdn}{enter}", 19, 19}, // entry 37 is empty
        {"{pgdn}{down}{down}{pgup}{enter}", 3, 1},
        {"{pgdn}{up}{enter}", 18, 18},
        {Repeat("{down}", 29) + "{down}{enter}", 30, 13},
        // Page Up with only 3 entries above the window stops at the top.
        {Repeat("{down}", 20) + "{pgup}{enter}", 18, 1},
        {Repeat("{down}", 20) + "{pgup}{pgup}{enter}", 18, 1},
        {Repeat("{down}", 20) + Repeat("{up}", 20) + "{enter}", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        EXPECT_EQ(Choose(c.keys), romDirectory + game(c.chosen));
        EXPECT_EQ(ShownName(1), game(c.firstShown));
        // Were no row highlighted, ShownName(0) would read the border in screen row 2 and give an
        // empty name, so the comparison would fail.
        EXPECT_EQ(ShownName(HighlightedRow()), game(c.chosen));
    }
}

// Page Down and Page Up where the list ends a page or less away, and Page Up at the top.
TEST_F(ChooserTest, PagesAtTheEdgesOfTheList) {
    struct Case {
        int names;
        std::string keys;
        int chosen;
        int firstShown;
    };
    // Whether Page Down is taken depends on the entry 18 places below the highlighted one: with 36
    // names it goes from 18 to 36, and the next, to 54, is refused.
    const Case cases[] = {
        {18, "{pgdn}{enter}", 1, 1}, // entry 19 is empty: no page below
        {18, Repeat("{down}", 17) + "{pgdn}{enter}", 18, 1},
        {18, "{pgup}{enter}", 1, 1},
        {19, "{pgdn}{enter}", 19, 19},
        {19, "{down}{pgdn}{enter}", 2, 1}, // entry 20 is empty
        {19, "{pgdn}{pgup}{enter}", 1, 1},
        {36, Repeat("{down}", 17) + "{pgdn}{enter}", 36, 19},
        {36, Repeat("{down}", 17) + "{pgdn}{pgdn}{enter}", 36, 19},
        {36, "{pgdn}{pgup}{pgup}{down}{enter}", 2, 1},
        {36, Repeat("{down}", 5) + "{pgup}{enter}", 6, 1}, // Page Up at offset 0 changes nothing
    };
    // Numbered only adds files, so the cases must stay in rising order of names; a smaller count
    // after a larger one would still list the larger.
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.names << " names, " << c.keys);
        if (c.names != made) Numbered(made = c.names);
        EXPECT_EQ(Choose(c.keys), romDirectory + game(c.chosen));
        EXPECT_EQ(ShownName(1), game(c.firstShown));
        EXPECT_EQ(ShownName(HighlightedRow()), game(c.chosen));
    }
}

// The list holds what the listing page holds, 96 names, and they are the first 96 of the listing:
// the first and the last of them can be chosen, and a directory with more says how many it left out.
TEST_F(ChooserTest, ALongListKeepsTheFirstNinetySixAndSaysWhatItLeftOut) {
    struct Case {
        int names;
        std::string errors;
    };
    const Case cases[] = {
        {93, ""},
        {96, ""},
        {100, "virlop: chooser: 4 of the 100 cartridges in " + romDirectory +
                  " are left out (it shows the first 96); a sub-directory or a second ROM directory serves "
                  "them\n"},
        {1000, "virlop: chooser: 904 of the 1000 cartridges in " + romDirectory +
                   " are left out (it shows the first 96); a sub-directory or a second ROM directory serves "
                   "them\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        // Starting from an empty directory keeps the number of cartridges exact, which the
        // message's counts depend on.
        std::filesystem::remove_all(roms);
        std::filesystem::create_directory(roms);
        // Long names among them, so that aliases take part in the order too.
        std::vector<std::string> names;
        for (int i = 1; i <= c.names; ++i)
            names.push_back((i % 3 == 0 ? "Long Game Name " : "g") + std::to_string(i) + ".nes");
        MakeCartridges(names);
        std::vector<std::string> listed;
        std::vector<std::string> real;
        for (const ListedName& name : ListDirectory(romDirectory, "*.nes")) {
            listed.push_back(WithoutBlanks(name.shown));
            real.push_back(name.real);
        }
        size_t kept = std::min<size_t>(listed.size(), 96);

        // Only this first run has its message compared. The second capture keeps the messages of
        // the later runs out of the test's output; one capture must be closed before the next is
        // opened.
        testing::internal::CaptureStderr();
        EXPECT_EQ(Entry(0), listed.front());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Entry(static_cast<int>(kept) - 1), listed[kept - 1]);
        EXPECT_EQ(Entry(static_cast<int>(kept) + 5), listed[kept - 1]) << "Down stops at the last kept";
        // Page Down reaches entries 19, 37, 55, 73 and 91, and the other five are refused since
        // entry 109 is past the kept names. Down then gives entry 92, index 91, which even the
        // case of 93 names has.
        EXPECT_EQ(Choose(Repeat("{pgdn}", 10) + "{down}{enter}"), romDirectory + listed[91]);
        testing::internal::GetCapturedStderr();
        // Each name chosen opens its own cartridge.
        for (size_t i : {size_t{0}, kept / 2, kept - 1})
            EXPECT_EQ(ReadWhole(ResolvePath(romDirectory + listed[i])), real[i]) << listed[i];
    }
}

TEST_F(ChooserTest, ADirectoryWithoutCartridgesOrThatDoesNotExistFails) {
    WriteTextFile(roms / "readme.txt", "no cartridges here");
    machine = MakeMachine();
    Script(*machine, "{enter}");
    EXPECT_THROW(ChooseCartridge(*machine), ServiceFailure);

    // The configuration is rewritten before the next machine is made, so that the run looks for a
    // directory that is not there, where the run above found one without cartridges.
    WriteTextFile(ConfigFileName, (directory / "missing").string() + "\\\n");
    machine = MakeMachine();
    Script(*machine, "{enter}");
    EXPECT_THROW(ChooseCartridge(*machine), ServiceFailure);
}

} // namespace
