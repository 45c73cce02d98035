#include "platform/png.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>
#include <zlib.h>

#include "platform/display.h"
#include "platform/failure.h"

namespace {

void AppendWord(std::vector<uint8_t>& bytes, uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(word >> shift));
}

void AppendChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
    AppendWord(png, static_cast<uint32_t>(data.size()));
    size_t typeAt = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    uLong crc = crc32(0L, png.data() + typeAt, static_cast<uInt>(png.size() - typeAt));
    AppendWord(png, static_cast<uint32_t>(crc));
}

// rows holds each scanline behind its filter byte (0, none).
void WritePng(const std::string& path, int width, int height, uint8_t colourType,
              const std::vector<uint8_t>& palette, const std::vector<uint8_t>& rows) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    AppendWord(header, static_cast<uint32_t>(width));
    AppendWord(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, colourType, 0, 0, 0}); // 8 bits, deflate, filter set 0, no interlace
    AppendChunk(png, "IHDR", header);
    if (!palette.empty()) AppendChunk(png, "PLTE", palette);

    uLongf packedSize = compressBound(static_cast<uLong>(rows.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()), 6) != Z_OK)
        FailService(path, "the picture could not be compressed");
    packed.resize(packedSize);
    AppendChunk(png, "IDAT", packed);
    AppendChunk(png, "IEND", {});

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) FailService(path, std::strerror(errno));
    bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    int error = errno;
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) FailService(path, std::strerror(error));
}

uint8_t EightBitLevel(uint32_t level) {
    return static_cast<uint8_t>((level & 63) * 255 / 63);
}

} // namespace

void WriteScreenPng(const Display& display, const std::string& path) {
    std::vector<uint8_t> palette;
    for (uint32_t colour : display.palette) {
        palette.push_back(EightBitLevel(colour));
        palette.push_back(EightBitLevel(colour >> 8));
        palette.push_back(EightBitLevel(colour >> 16));
    }
    std::vector<uint8_t> rows;
    rows.reserve(static_cast<size_t>(ScreenHeight) * (ScreenWidth + 1));
    for (const auto& row : display.pixels) {
        rows.push_back(0);
        rows.insert(rows.end(), row, row + ScreenWidth);
    }
    WritePng(path, ScreenWidth, ScreenHeight, 3, palette, rows);
}

void WriteRgbPng(int width, int height, const uint8_t* rgb, const std::string& path) {
    if (width <= 0 || height <= 0) FailService(path, "a picture needs at least one pixel");
    size_t rowBytes = static_cast<size_t>(width) * 3;
    std::vector<uint8_t> rows;
    rows.reserve(static_cast<size_t>(height) * (rowBytes + 1));
    for (int y = 0; y < height; ++y) {
        rows.push_back(0);
        rows.insert(rows.end(), rgb + y * rowBytes, rgb + (y + 1) * rowBytes);
    }
    WritePng(path, width, height, 2, {}, rows);
}

uint64_t ScreenHash(const Display& display) {
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](uint8_t byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (const auto& row : display.pixels)
        for (uint8_t pixel : row)
            mix(pixel);
    for (uint32_t colour : display.palette)
        for (int shift = 0; shift < 32; shift += 8)
            mix(static_cast<uint8_t>(colour >> shift));
    return hash;
}
