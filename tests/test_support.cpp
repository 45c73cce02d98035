/*
 * Sets up and inspects what the tests share: a directory of their own, a machine with scripted
 * keys, cartridge images, child processes, and pictures read back from disk or screen. The
 * temporary directory becomes the process's current directory, so it has to exist before anything
 * opens a file by a bare name. Helpers that read data back report a missing file as empty content,
 * and only the PNG reader records a test failure. Lookups of optional data answer with an empty
 * string or a sentence saying what is absent.
 */
#include "test_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <png.h>

#include "memory/byte_access.h"
#include "platform/platform.h"

TempDirectory::TempDirectory() {
    previous_ = std::filesystem::current_path();
    // mkdtemp replaces the six X in place, so name is a modifiable string and is the directory's
    // real path only after the call.
    std::string name = (std::filesystem::temp_directory_path() / "virlop-test-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + name + ": " + std::strerror(errno));
    path_ = name;
    // mkdtemp makes it for its owner only; tests that drop privileges in a child need to enter it.
    std::filesystem::permissions(
        path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                   std::filesystem::perms::others_exec);
    std::filesystem::current_path(path_);
}

// Goes back before deleting, so the process is not left in a removed directory. The error_code
// overloads keep the destructor from throwing. Nested instances must end in reverse order, as each
// returns to the directory it found.
TempDirectory::~TempDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// No files are opened and no font is loaded here; a test that needs them adds them itself.
std::unique_ptr<Machine> MakeMachine() {
    auto machine = std::make_unique<Machine>();
    InitDisplay(machine->platform.display);
    machine->platform.keyboard.scripted = true;
    return machine;
}

void OpenMemoryFiles(Machine& machine, bool positionedIo) {
    Files& files = machine.platform.files;
    files.positionedIoOnly = positionedIo;
    OpenForByteAccess(files, MemoryFileNumber, MemoryFileName, WhenMissing::Create, Locking::Exclusive);
    OpenForByteAccess(files, VideoMemoryFileNumber, VideoMemoryFileName, WhenMissing::Create,
                      Locking::Exclusive);
    // One buffer of zeros serves both files: all 65536 bytes for the memory file, 32767 for the
    // video memory file.
    std::vector<uint8_t> zeros(65536, 0);
    WriteBytes(files, MemoryFileNumber, 1, zeros.data(), 65536);
    WriteBytes(files, VideoMemoryFileNumber, 1, zeros.data(), 32767);
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An empty text still creates the file, which a test can use to put a plain file where a directory
// is wanted.
void WriteTextFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A missing file gives an empty vector, just as an empty file does; a test that must tell them
// apart checks existence too.
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Built by appending, which keeps GCC 12's string warnings quiet.
std::string Quoted(const std::string& text) {
    // Within single quotes the shell expands nothing, so blanks and $ in a path reach the program
    // unchanged.
    std::string word = "'";
    word += text;
    word += "'";
    return word;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The program runs in the caller's current directory; the directory given serves as HOME and takes
// out.txt and err.txt, which each run overwrites. Environment and arguments go to the shell
// unquoted, so they may hold several words.
ProgramRun RunCommand(const std::filesystem::path& directory, const std::string& program,
                      const std::string& arguments, const RunSettings& settings) {
    std::string command = "env LC_ALL=";
    command += settings.locale;
    command += " HOME=" + Quoted(directory.string());
    if (!settings.environment.empty()) command += " " + settings.environment;
    command += " timeout " + std::to_string(settings.timeoutSeconds) + " " + Quoted(program);
    command += " " + arguments;
    command += " > " + Quoted((directory / "out.txt").string());
    command += " 2> " + Quoted((directory / "err.txt").string());
    command += " < /dev/null";
    int raw = std::system(command.c_str());
    ProgramRun run;
    // The status is -1 when the shell could not be run or did not exit normally. A run cut off by
    // timeout gives 124, that command's own status.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = ReadText(directory / "out.txt");
    run.err = ReadText(directory / "err.txt");
    return run;
}

// Keys are appended, so repeated calls queue up behind keys not yet read.
void Script(Machine& machine, const std::string& keys) {
    for (KeyCode key : ParseKeyNotation(keys))
        machine.platform.keyboard.script.push_back(key);
}

std::string SharedDirectory() {
    std::error_code error;
    if (std::filesystem::is_directory(VIRLOP_SHARED_DIR, error)) return VIRLOP_SHARED_DIR;
    return "";
}

// Stops at the first missing path and describes that one alone; an empty result means everything
// was found. The rfind at position 0 is a prefix test that picks the wording.
std::string MissingSharedData(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::error_code error;
        std::filesystem::path place = std::filesystem::path(VIRLOP_SHARED_DIR) / path;
        if (std::filesystem::exists(place, error)) continue;
        std::string kind = path.rfind("cpu-vectors", 0) == 0
                               ? "the 6502 single-instruction test vectors (converted from the public "
                                 "single-step test set)"
                               : "the third-party test cartridges (from the public collection of NES test "
                                 "programs)";
        return "needs ../shared/" + path + ", not found at " + place.lexically_normal().string() + ": " +
               kind + " are kept in ../shared beside the clone, never in the repository";
    }
    return "";
}

std::string CartPath(const std::string& name) {
    return std::string(VIRLOP_CARTS_DIR) + "/" + name + ".nes";
}
std::string BuildPath(const std::string& relative) {
    return std::string(VIRLOP_BUILD_DIR) + "/" + relative;
}
std::string SourcePath(const std::string& relative) {
    return std::string(VIRLOP_SOURCE_DIR) + "/" + relative;
}

GraphicsMachineTest::GraphicsMachineTest() {
    OpenMemoryFiles(*machine);
    EnterGraphicsMode(display);
}

// A tile takes 16 bytes and a table 4096, so table 1, tile 2 starts at 4096 + 32 = 4128. Fewer
// than 16 bytes leave the rest of the tile as it was.
void GraphicsMachineTest::PokeTile(int table, int tile, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
        PokeVideo(*machine, 4096 * table + 16 * tile + static_cast<int>(i), bytes[i]);
}

// Compared with the whole screen transcript, so the wording, the blank lines and the last newline
// all count.
const std::string ErrorExitText = "Error 666, this is vrl!\n"
                                  "If this was caused while choosing a rom to play, don't worry,be happy!.\n"
                                  "If this was caused by something else, please mail me!.\n"
                                  "\n"
                                  "\n"
                                  "VIRLOP 0.12 - report it on the project's issue tracker\n";

// The bank count goes into the header alone and does not change the length, so a test can make the
// two disagree. The image is built at no less than one full bank's size and cut to length at the
// end, which keeps the writes below within bounds even for a very short length.
std::vector<uint8_t> EndlessLoopImage(int headerBanks, size_t length) {
    constexpr size_t OneBankLength = 16 + 16384 + 8192;
    std::vector<uint8_t> image(std::max(length, OneBankLength), 0);
    const uint8_t header[] = {'N', 'E', 'S', 0x1A, static_cast<uint8_t>(headerBanks), 1};
    std::copy(std::begin(header), std::end(header), image.begin());
    // JMP $C000, placed right after the 16-byte header, where a single 16 KiB bank seen at $C000
    // begins. The vector's high byte at bank offset 0x3FFD is then $FFFD, so reset leads to this
    // jump.
    const uint8_t program[] = {0x4C, 0x00, 0xC0};
    std::copy(std::begin(program), std::end(program), image.begin() + 16);
    image[16 + 0x3FFD] = 0xC0; // reset vector high byte; low byte 0
    image.resize(length);
    return image;
}

// Read with libpng, not with the program's own writer's counterpart, so a fault of the writer
// cannot hide behind the same fault in the reader.
Picture ReadPng(const std::filesystem::path& path) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << " is missing or no PNG file: " << image.message;
        return {};
    }
    // The format must be set before the buffer is sized, because PNG_IMAGE_SIZE depends on it. RGB
    // with a row stride of 0 gives three bytes per pixel without padding, the layout
    // ComparePictures indexes.
    image.format = PNG_FORMAT_RGB;
    Picture picture;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (picture.rgb.empty() || !png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) {
        ADD_FAILURE() << path << ": the picture could not be read: " << image.message;
        png_image_free(&image);
        return {};
    }
    return picture;
}

// Compares pixels by running index up to the smaller picture's count and leaves differing sizes to
// the caller. The position comes from the expected width: at 640 wide, index 1283 is x 3, y 2.
PictureDifference ComparePictures(const Picture& expected, const Picture& actual) {
    PictureDifference difference;
    int pixels = std::min(expected.width * expected.height, actual.width * actual.height);
    for (int i = 0; i < pixels; ++i) {
        // The increment counts every differing pixel, while the body runs for the first one only.
        if (std::memcmp(&expected.rgb[i * 3], &actual.rgb[i * 3], 3) != 0 && difference.pixels++ == 0) {
            difference.firstX = i % expected.width;
            difference.firstY = i / expected.width;
        }
    }
    return difference;
}

// Draws on a fresh machine, so every lit pixel belongs to the text. lit is filled row by row from
// x up to drawn.end: in a text 20 pixels wide, row 2, column 3 is entry 43.
DrawnText DrawTextAlone(const PixelFont& font, int x, int y, const std::string& text) {
    auto scratch = MakeMachine();
    scratch->font = font;
    Display& display = scratch->platform.display;
    EnterGraphicsMode(display);
    SetForeground(display, 1);
    DrawnText drawn;
    drawn.x = x;
    drawn.y = y;
    drawn.end = x;
    DrawFontText(*scratch, drawn.end, y, text);
    for (int py = y; py < y + FontRows; ++py)
        for (int px = x; px < drawn.end; ++px) {
            bool set = GetPixel(display, px, py) != 0;
            drawn.lit.push_back(set);
            drawn.litCount += set;
        }
    return drawn;
}

// The limit is the present address space plus the given megabytes. It lowers the hard limit too,
// which an unprivileged process cannot raise again, so it suits a child process. AddressSanitizer
// reserves a huge address range for itself, so no limit is set under it.
void LimitAddressSpace(int megabytesMore) {
    if (AddressSanitized) return;
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    rlim_t bytes = static_cast<rlim_t>(pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) +
                                       (static_cast<uint64_t>(megabytesMore) << 20));
    rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
}

// An absolute limit, unlike LimitAddressSpace. ulimit -v counts KiB, so 512 gives "ulimit -v
// 524288; ", ready to stand before a shell command.
std::string MemoryLimitWords(int megabytes) {
    if (AddressSanitized) return "";
    return "ulimit -v " + std::to_string(megabytes * 1024) + "; ";
}
