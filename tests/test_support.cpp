#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include <zlib.h>

#include "memory/byte_access.h"
#include "platform/platform.h"

TempDirectory::TempDirectory() {
    std::random_device random;
    previous_ = std::filesystem::current_path();
    path_ = std::filesystem::temp_directory_path() /
            ("virlop-test-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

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
    std::vector<uint8_t> zeros(65536, 0);
    WriteBytes(files, MemoryFileNumber, 1, zeros.data(), 65536);
    WriteBytes(files, VideoMemoryFileNumber, 1, zeros.data(), 32767);
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteTextFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Script(Machine& machine, const std::string& keys) {
    for (KeyCode key : ParseKeyNotation(keys))
        machine.platform.keyboard.script.push_back(key);
}

std::string SharedDirectory() {
    std::error_code error;
    if (std::filesystem::is_directory(VIRLOP_SHARED_DIR, error))
        return VIRLOP_SHARED_DIR;
    return "";
}

std::string CartPath(const std::string& name) { return std::string(VIRLOP_CARTS_DIR) + "/" + name + ".nes"; }
std::string BuildPath(const std::string& relative) { return std::string(VIRLOP_BUILD_DIR) + "/" + relative; }
std::string SourcePath(const std::string& relative) { return std::string(VIRLOP_SOURCE_DIR) + "/" + relative; }

GraphicsMachineTest::GraphicsMachineTest() {
    OpenMemoryFiles(*machine);
    EnterGraphicsMode(display);
}

void GraphicsMachineTest::PokeTile(int table, int tile, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
        PokeVideo(*machine, 4096 * table + 16 * tile + static_cast<int>(i), bytes[i]);
}

const std::string ErrorExitText = "Error 666, this is vrl!\n"
                                  "If this was caused while choosing a rom to play, don't worry,be happy!.\n"
                                  "If this was caused by something else, please mail me!.\n"
                                  "\n"
                                  "\n"
                                  "VIRLOP 0.12 - report it on the project's issue tracker\n";

std::vector<uint8_t> EndlessLoopImage(int headerBanks, size_t length) {
    constexpr size_t OneBankLength = 16 + 16384 + 8192;
    std::vector<uint8_t> image(std::max(length, OneBankLength), 0);
    const uint8_t header[] = {'N', 'E', 'S', 0x1A, static_cast<uint8_t>(headerBanks), 1};
    std::copy(std::begin(header), std::end(header), image.begin());
    const uint8_t program[] = {0x4C, 0x00, 0xC0};
    std::copy(std::begin(program), std::end(program), image.begin() + 16);
    image[16 + 0x3FFD] = 0xC0; // reset vector high byte; low byte 0
    image.resize(length);
    return image;
}

namespace {

uint32_t BigEndian32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

int Paeth(int left, int up, int upLeft) {
    int estimate = left + up - upLeft;
    int toLeft = std::abs(estimate - left), toUp = std::abs(estimate - up),
        toUpLeft = std::abs(estimate - upLeft);
    if (toLeft <= toUp && toLeft <= toUpLeft) return left;
    return toUp <= toUpLeft ? up : upLeft;
}

} // namespace

Picture ReadPng(const std::filesystem::path& path) {
    std::vector<uint8_t> file = ReadFileBytes(path);
    Picture picture;
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0) {
        ADD_FAILURE() << path << " is missing or no PNG file";
        return {};
    }
    int colourType = -1;
    std::vector<uint8_t> palette, packed;
    for (size_t at = 8; at + 12 <= file.size();) {
        uint32_t length = BigEndian32(&file[at]);
        std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
        const uint8_t* data = &file[at + 8];
        if (at + 12 + length > file.size()) break;
        if (type == "IHDR") {
            picture.width = static_cast<int>(BigEndian32(data));
            picture.height = static_cast<int>(BigEndian32(data + 4));
            colourType = data[9];
            if (data[8] != 8 || (colourType != 2 && colourType != 3) || data[12] != 0) {
                ADD_FAILURE() << path << ": only 8-bit indexed or RGB pictures without interlace are read";
                return {};
            }
        } else if (type == "PLTE") {
            palette.assign(data, data + length);
        } else if (type == "IDAT") {
            packed.insert(packed.end(), data, data + length);
        }
        at += 12 + length;
    }
    if (colourType < 0 || picture.width <= 0 || picture.height <= 0) {
        ADD_FAILURE() << path << ": no picture header, or an empty picture";
        return {};
    }
    int channels = colourType == 2 ? 3 : 1;
    size_t stride = static_cast<size_t>(picture.width) * channels;
    std::vector<uint8_t> rows(picture.height * (stride + 1));
    uLongf rowsSize = static_cast<uLongf>(rows.size());
    if (uncompress(rows.data(), &rowsSize, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
        rowsSize != rows.size()) {
        ADD_FAILURE() << path << ": the picture data does not inflate to its size";
        return {};
    }
    std::vector<uint8_t> samples(picture.height * stride);
    for (int y = 0; y < picture.height; ++y) {
        uint8_t filter = rows[y * (stride + 1)];
        const uint8_t* in = &rows[y * (stride + 1) + 1];
        uint8_t* out = &samples[y * stride];
        const uint8_t* above = y > 0 ? out - stride : nullptr;
        for (size_t i = 0; i < stride; ++i) {
            int left = i >= static_cast<size_t>(channels) ? out[i - channels] : 0;
            int up = above ? above[i] : 0;
            int upLeft = above && i >= static_cast<size_t>(channels) ? above[i - channels] : 0;
            int predictor = filter == 1   ? left
                            : filter == 2 ? up
                            : filter == 3 ? (left + up) / 2
                            : filter == 4 ? Paeth(left, up, upLeft)
                                          : 0;
            out[i] = static_cast<uint8_t>(in[i] + predictor);
        }
    }
    if (colourType == 2) {
        picture.rgb = std::move(samples);
        return picture;
    }
    picture.rgb.reserve(samples.size() * 3);
    for (uint8_t index : samples) {
        if (3u * index + 2 >= palette.size()) {
            ADD_FAILURE() << path << ": a pixel's colour index " << int{index} << " is past the palette";
            return {};
        }
        picture.rgb.insert(picture.rgb.end(), &palette[3 * index], &palette[3 * index + 3]);
    }
    return picture;
}

PictureDifference ComparePictures(const Picture& expected, const Picture& actual) {
    PictureDifference difference;
    int pixels = std::min(expected.width * expected.height, actual.width * actual.height);
    for (int i = 0; i < pixels; ++i) {
        if (std::memcmp(&expected.rgb[i * 3], &actual.rgb[i * 3], 3) != 0 && difference.pixels++ == 0) {
            difference.firstX = i % expected.width;
            difference.firstY = i / expected.width;
        }
    }
    return difference;
}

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
