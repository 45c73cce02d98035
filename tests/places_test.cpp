// Where the program works: the current directory with vrl.dat, the user's own directory made from
// the program's data, or neither; and cartridge paths made absolute against the starting directory.
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "platform/places.h"
#include "test_support.h"

namespace fs = std::filesystem;

// The cases run in table order on one temporary tree: the second makes home/virlop, and the third,
// which passes no program data, succeeds only because that directory is already there.
TEST(Places, WorkingDirectoryIsTheCurrentOneTheUsersOrNeither) {
    TempDirectory directory;
    fs::path data = directory / "install/share/virlop";
    fs::create_directories(data);
    WriteTextFile(data / "vrl.dat", "font bytes");
    fs::create_directories(directory / "with-font");
    // The upper-case name shows that the search for the font ignores case, even on a file system
    // that tells case apart.
    WriteTextFile(directory / "with-font/VRL.DAT", "mine");
    fs::create_directories(directory / "empty");

    struct Case {
        const char* name;
        const char* current;
        const char* user;
        bool programData;
        PlaceKind kind;
        const char* directory;
    };
    const Case cases[] = {
        {"current directory with vrl.dat (any case)", "with-font", "home/virlop", true, PlaceKind::Current,
         "with-font"},
        {"no vrl.dat here: the user's directory, made", "empty", "home/virlop", true, PlaceKind::User,
         "home/virlop"},
        {"the user's directory made before is taken as it is", "empty", "home/virlop", false, PlaceKind::User,
         "home/virlop"},
        {"no font anywhere", "empty", "nobody/virlop", false, PlaceKind::Neither, "empty"},
        {"no user directory known", "empty", "", true, PlaceKind::Neither, "empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty name must become an empty path. Joining it to the temporary directory would
        // give that directory itself, and the case without a user directory would then have one.
        fs::path user = c.user[0] != '\0' ? directory / c.user : fs::path();
        WorkingPlace place =
            ChooseWorkingDirectory(directory / c.current, user, c.programData ? data : fs::path());
        EXPECT_EQ(place.kind, c.kind);
        // For PlaceKind::Neither the answer is still a usable directory, namely the current one.
        EXPECT_EQ(place.directory, directory / c.directory);
    }
    // Made once, with the program's font and a configuration that asks for the ROM directory.
    EXPECT_EQ(ReadText(directory / "home/virlop/vrl.dat"), "font bytes");
    EXPECT_EQ(ReadText(directory / "home/virlop/virlop.cfg"), "-\n");
    // A place that could not be set up leaves nothing behind, and the font is never copied into
    // the current directory, even when program data is at hand.
    EXPECT_FALSE(fs::exists(directory / "nobody"));
    EXPECT_FALSE(fs::exists(directory / "empty/vrl.dat"));
}

TEST(Places, TheUsersDirectoryKeepsItsConfigurationAndRefusesLinks) {
    TempDirectory directory;
    fs::path data = directory / "data";
    fs::create_directories(data);
    WriteTextFile(data / "vrl.dat", "font bytes");
    fs::create_directories(directory / "here");

    // A configured file in a directory that lost its font stays as it is; the font comes back.
    fs::create_directories(directory / "user");
    // The text is /roms, one backslash and a newline. It differs from the "-" of a newly made
    // configuration, so an overwrite would show.
    WriteTextFile(directory / "user/virlop.cfg", "/roms\\\n");
    ChooseWorkingDirectory(directory / "here", directory / "user", data);
    EXPECT_EQ(ReadText(directory / "user/virlop.cfg"), "/roms\\\n");
    EXPECT_EQ(ReadText(directory / "user/vrl.dat"), "font bytes");

    // A link where the font is to be written is not written through.
    fs::create_directories(directory / "linked");
    // The link dangles, since its target does not exist. A check that follows links would take the
    // font for missing, and a plain write would then create the target.
    fs::create_symlink(directory / "elsewhere", directory / "linked/vrl.dat");
    try {
        ChooseWorkingDirectory(directory / "here", directory / "linked", data);
        // ADD_FAILURE records the failure without throwing or returning, so the checks after the
        // try block still run.
        ADD_FAILURE() << "the font was written through a link";
    } catch (const ServiceFailure& failure) {
        EXPECT_EQ(failure.operation, (directory / "linked/vrl.dat").string());
        EXPECT_EQ(failure.reason, "is a symbolic link, not written through");
    }
    EXPECT_FALSE(fs::exists(directory / "elsewhere"));

    // A user directory that cannot be made is a failure that names it.
    WriteTextFile(directory / "file", "");
    // The parent is a regular file, so creating the directory must fail whatever rights the user
    // has. Only the path in the failure is compared, not its reason.
    try {
        ChooseWorkingDirectory(directory / "here", directory / "file/virlop", data);
        ADD_FAILURE() << "a directory was made under a file";
    } catch (const ServiceFailure& failure) {
        EXPECT_EQ(failure.operation, (directory / "file/virlop").string());
    }
}

// The two arguments are the values of XDG_DATA_HOME and HOME, with a null pointer for an unset
// variable. They are passed in, so the test need not touch the environment.
TEST(Places, UserDirectoryFollowsXdgDataHomeThenHome) {
    EXPECT_EQ(UserDataDirectory("/data", "/home/me"), fs::path("/data/virlop"));
    EXPECT_EQ(UserDataDirectory(nullptr, "/home/me"), fs::path("/home/me/.local/share/virlop"));
    // The XDG rules accept absolute paths only, so a relative value counts as unset and HOME
    // decides, just as for the empty value below.
    EXPECT_EQ(UserDataDirectory("relative", "/home/me"), fs::path("/home/me/.local/share/virlop"));
    EXPECT_EQ(UserDataDirectory("", "/home/me"), fs::path("/home/me/.local/share/virlop"));
    // With neither value usable the result is an empty path, which ChooseWorkingDirectory takes as
    // no user directory known.
    EXPECT_EQ(UserDataDirectory(nullptr, nullptr), fs::path());
    EXPECT_EQ(UserDataDirectory(nullptr, ""), fs::path());
}

TEST(Places, ProgramDataLiesBesideTheProgramInstalledOrInTheBuildTree) {
    TempDirectory directory;
    fs::create_directories(directory / "prefix/bin");
    fs::create_directories(directory / "prefix/share/virlop");
    WriteTextFile(directory / "prefix/share/virlop/vrl.dat", "");
    fs::create_directories(directory / "build/share/virlop");
    WriteTextFile(directory / "build/share/virlop/vrl.dat", "");
    fs::create_directories(directory / "bare/bin");

    // The same share/virlop is found from two layouts: one level above bin for an installed
    // program, and directly beside the program in a build tree. The bare prefix has neither, so
    // its answer is empty.
    EXPECT_EQ(ProgramDataDirectory(directory / "prefix/bin/virlop"), directory / "prefix/share/virlop");
    EXPECT_EQ(ProgramDataDirectory(directory / "build/virlop"), directory / "build/share/virlop");
    EXPECT_EQ(ProgramDataDirectory(directory / "bare/bin/virlop"), fs::path());
    // The running test program is in the build tree, beside the data the build made.
    EXPECT_EQ(ProgramDataDirectory(RunningProgramPath("")),
              fs::path(BuildPath("share/virlop")).lexically_normal());
}

// The starting directory is put in front as plain text: ".." is not resolved and backslashes are
// not converted. A leading slash or backslash marks a path as absolute, and an empty path stays
// empty.
TEST(Places, RelativeCartridgePathsCountFromTheStartingDirectory) {
    struct Case {
        const char* given;
        const char* expected;
    };
    const Case cases[] = {
        {"game.nes", "/start/here/game.nes"},
        {"roms/game.nes", "/start/here/roms/game.nes"},
        {"roms\\game.nes", "/start/here/roms\\game.nes"},
        {"../game.nes", "/start/here/../game.nes"},
        {"my game.nes", "/start/here/my game.nes"},
        {"/abs/game.nes", "/abs/game.nes"},
        {"\\abs\\game.nes", "\\abs\\game.nes"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AbsoluteCartridgePath(c.given, "/start/here"), c.expected) << c.given;
    // The root already ends in a slash, so none is added; simple joining would give //game.nes.
    EXPECT_EQ(AbsoluteCartridgePath("game.nes", "/"), "/game.nes");
}
