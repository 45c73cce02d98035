// What the unit tests share: a fresh machine in a fresh directory, and the third-party data.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/machine.h"

// A fresh temporary directory that becomes the current directory for the test's life.
class TempDirectory {
  public:
    TempDirectory();
    ~TempDirectory();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

// A fresh machine with a scripted keyboard (the display starts as the PC starts, in text mode).
std::unique_ptr<Machine> MakeMachine();

// Opens MEMORY.VRL and VRAM.VRL in the current directory as files 2 and 4, as start-up does,
// sized like after loading (65536 and 32767 zero bytes), so single bytes can be poked at once.
void OpenMemoryFiles(Machine& machine, bool positionedIo = false);

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
void WriteTextFile(const std::filesystem::path& path, const std::string& text);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
// The whole file as it is, or "" when it cannot be read.
std::string ReadText(const std::filesystem::path& path);
// A shell word: the text in single quotes (for paths and texts without a single quote of their own).
std::string Quoted(const std::string& text);
// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// How a test runs a program: the locale it gets, more of its environment ("NAME=value" words,
// quoted where needed), and the seconds `timeout` gives it before ending it.
struct RunSettings {
    std::string locale = "C";
    std::string environment;
    int timeoutSeconds = 120;
};

// What the program did: its exit status (-1 when it did not exit), its standard output and error.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `program` (a path, quoted here) with `arguments` (shell words, quoted by the caller where
// needed) in the current directory, with HOME pointed at `directory`, standard input from
// /dev/null, and standard output and error into out.txt and err.txt in `directory`, read back.
ProgramRun RunCommand(const std::filesystem::path& directory, const std::string& program,
                      const std::string& arguments, const RunSettings& settings = {});

// Keys for the scripted keyboard, in the notation of ParseKeyNotation.
void Script(Machine& machine, const std::string& keys);

// The directory of third-party data, or "" when it is absent.
std::string SharedDirectory();
// Why a test that needs these files (or directories) of the third-party data cannot run, their
// paths given inside ../shared ("roms/nestest.nes"): "" when all are there, otherwise one line naming
// the first one missing, where it was looked for, and what kind of data it is and where it comes from.
std::string MissingSharedData(const std::vector<std::string>& paths);
#define SKIP_WITHOUT_SHARED(...)                                                                             \
    do {                                                                                                     \
        std::string missingShared = MissingSharedData({__VA_ARGS__});                                        \
        if (!missingShared.empty()) GTEST_SKIP() << missingShared;                                           \
    } while (0)

// The most turns a run of `frames` vertical blanks may take. A frame is 262 lines of 113.85 cycles
// and every instruction but BRK and RTI adds 2 cycles or more, so a program that needs more turns
// has stopped getting on (BRK with I set adds nothing): the run is cut short and the test fails
// instead of hanging.
constexpr long TurnsForFrames(long frames) {
    return 20'000 * (frames + 1);
}
// The runner's options for a run of that many frames, with that cap: "--frames N --instructions M".
inline std::string RunnerFrames(long frames) {
    return "--frames " + std::to_string(frames) + " --instructions " + std::to_string(TurnsForFrames(frames));
}

// Memory bounds for a test of a program that must not grow without bound: the address space a
// process has now plus megabytes more (LimitAddressSpace, for a child of the test), or the shell's
// "ulimit -v" before a program is started (MemoryLimitWords: "ulimit -v N; "). Under
// AddressSanitizer, whose shadow memory takes terabytes of address space, neither limits anything.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool AddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool AddressSanitized = true;
#else
constexpr bool AddressSanitized = false;
#endif
#else
constexpr bool AddressSanitized = false;
#endif
void LimitAddressSpace(int megabytesMore);
std::string MemoryLimitWords(int megabytes);

// Whether the picture tests are to write their reference pictures (into tests/pictures/ of the
// source tree) instead of comparing: only with VIRLOP_UPDATE_PICTURES=1, and never in CI (CI=true),
// where a run must compare and leave the source tree alone.
inline bool UpdatingPictures() {
    const char* update = std::getenv("VIRLOP_UPDATE_PICTURES");
    const char* ci = std::getenv("CI");
    return update != nullptr && std::string(update) == "1" && !(ci != nullptr && std::string(ci) == "true");
}

// Our own cartridges, built by the build (build/carts/NAME.nes).
std::string CartPath(const std::string& name);
std::string BuildPath(const std::string& relative);
std::string SourcePath(const std::string& relative);

// A decoded picture: width x height pixels of red, green, blue.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// Reads an 8-bit PNG, indexed (colour type 3) or RGB (2), not interlaced: the kinds the screen
// pictures are. Anything else, a missing file included, fails the test and gives an empty picture.
Picture ReadPng(const std::filesystem::path& path);

// The pixels in which two pictures of the same size differ, and where the first of them is.
struct PictureDifference {
    int pixels = 0;
    int firstX = -1;
    int firstY = -1;
};
PictureDifference ComparePictures(const Picture& expected, const Picture& actual);

// What the error exit leaves on the text screen.
extern const std::string ErrorExitText;

// A cartridge image whose header claims headerBanks program banks, cut or padded with zeros to
// length. Its program is "JMP $C000" at $C000, where the reset vector of a one-bank image points.
std::vector<uint8_t> EndlessLoopImage(int headerBanks = 1, size_t length = 16 + 16384 + 8192);

// The pixels the pixel font lights for text drawn alone at (x, y) on a cleared screen: the seven
// rows from y, over the columns from x to where the text ends.
struct DrawnText {
    int x = 0;
    int y = 0;
    int end = 0;
    int litCount = 0;
    std::vector<bool> lit; // row by row, end - x to a row
    bool Lit(int px, int py) const { return lit[static_cast<size_t>((py - y) * (end - x) + (px - x))]; }
};
constexpr int FontRows = 7;
DrawnText DrawTextAlone(const PixelFont& font, int x, int y, const std::string& text);

// Two texts of nestest.nes's facts block, in row 9: "mirroring:" in colour 13 and "horizontal" in 11.
struct FactText {
    int x;
    const char* text;
    int colour;
};
constexpr int FactTextRow = 9;
constexpr FactText NestestMirroringFacts[] = {{297, "mirroring:", 13}, {340, "horizontal", 11}};

// A machine in graphics mode with zeroed memory files, and a way to lay tiles into CHR.
struct GraphicsMachineTest : ::testing::Test {
    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();
    Display& display = machine->platform.display;

    GraphicsMachineTest();

    // Writes bytes into pattern table `table` (0 or 1) from the start of tile `tile`.
    void PokeTile(int table, int tile, const std::vector<uint8_t>& bytes);
};
