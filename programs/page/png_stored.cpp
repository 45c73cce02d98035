// The pictures of platform/png.h for the web page's build, where neither libpng nor zlib is at hand
// for the WebAssembly compiler: the same pictures (an indexed-colour PNG of the graphics screen, an
// RGB one otherwise), their image data kept in stored (uncompressed) deflate blocks. Every PNG
// reader takes them; they are larger than libpng's, and the page's pictures are few.

#include "platform/png.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/failure.h"
#include "platform/files.h"

namespace {

// The register is inverted on entry and on return, so passing an earlier result as crc continues
// the sum over the next bytes; zero bytes with the default give 0.
uint32_t Crc32(const uint8_t* bytes, size_t count, uint32_t crc = 0) {
    static uint32_t table[256];
    // Entry 0 stays 0 even in a filled table, so entry 1, which is never 0 once computed, tells
    // whether the table is built.
    if (table[1] == 0)
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
    crc = ~crc;
    for (size_t i = 0; i < count; ++i)
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void PutBig32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// Type must have at least four characters, of which exactly four are taken. The length field
// counts the data alone, while the CRC covers type and data, which is why start is taken after the
// length is written.
void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    PutBig32(out, static_cast<uint32_t>(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBig32(out, Crc32(out.data() + start, out.size() - start));
}

// A zlib stream of stored blocks: each row gets filter byte 0 before its samples.
std::vector<uint8_t> StoredImageData(int width, int height, int samplesPerPixel, const uint8_t* samples) {
    std::vector<uint8_t> raw;
    size_t rowBytes = static_cast<size_t>(width) * samplesPerPixel;
    raw.reserve((rowBytes + 1) * height);
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), samples + y * rowBytes, samples + (y + 1) * rowBytes);
    }
    // Read as one big-endian number, these two bytes must be a multiple of 31: 0x7801 is 30721, or
    // 31 * 991.
    std::vector<uint8_t> out = {0x78, 0x01};
    constexpr size_t MaxBlock = 65535;
    // A stored block's length has 16 bits, hence the split. A 640 by 480 indexed picture has 641 *
    // 480 = 307680 raw bytes: four blocks of 65535 and a last one of 45540. The test for at == 0
    // lets empty data still yield one final block.
    for (size_t at = 0; at < raw.size() || at == 0;) {
        size_t length = std::min(MaxBlock, raw.size() - at);
        bool last = at + length == raw.size();
        out.push_back(last ? 1 : 0);
        // Deflate wants the length low byte first, then its complement, unlike the big-endian
        // numbers of PNG.
        out.push_back(static_cast<uint8_t>(length));
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(~length));
        out.push_back(static_cast<uint8_t>(~length >> 8));
        out.insert(out.end(), raw.begin() + static_cast<long>(at),
                   raw.begin() + static_cast<long>(at + length));
        at += length;
        if (last) break;
    }
    // Adler-32 runs over the raw rows with their filter bytes, not over the block headers.
    // Reducing at every step keeps both sums below 65521, so each fits its 16 bits.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBig32(out, b << 16 | a);
    return out;
}

// An empty palette selects RGB with three bytes a pixel; otherwise each sample is one palette
// index. Rows must follow each other without padding.
std::vector<uint8_t> EncodePng(int width, int height, const std::vector<uint8_t>& palette,
                               const uint8_t* samples) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBig32(header, static_cast<uint32_t>(width));
    PutBig32(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, static_cast<uint8_t>(palette.empty() ? 2 : 3), 0, 0, 0});
    PutChunk(out, "IHDR", header);
    if (!palette.empty()) PutChunk(out, "PLTE", palette);
    PutChunk(out, "IDAT", StoredImageData(width, height, palette.empty() ? 3 : 1, samples));
    PutChunk(out, "IEND", {});
    return out;
}

// Takes over the descriptor and closes it on success and on failure alike, so callers must not
// close it again.
void WriteAll(int descriptor, const std::string& name, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as a full disk, or the loop would never end. The error
        // is saved first because close may change errno.
        if (written <= 0) {
            int error = written < 0 ? errno : ENOSPC;
            ::close(descriptor);
            FailService(name, std::strerror(error));
        }
        done += static_cast<size_t>(written);
    }
    if (::close(descriptor) != 0) FailService(name, std::strerror(errno));
}

std::vector<uint8_t> ScreenPng(const Display& display) {
    std::vector<uint8_t> palette;
    // Each component has 6 bits, red lowest, and is stretched to 8: 63 becomes 255 and 32 becomes
    // 129.
    for (uint32_t colour : display.palette)
        for (int shift : {0, 8, 16})
            palette.push_back(static_cast<uint8_t>((colour >> shift & 63) * 255 / 63));
    return EncodePng(ScreenWidth, ScreenHeight, palette, &display.pixels[0][0]);
}

std::vector<uint8_t> RgbPng(int width, int height, const uint8_t* rgb, const std::string& name) {
    if (width <= 0 || height <= 0) FailService(name, "a picture needs at least one pixel");
    return EncodePng(width, height, {}, rgb);
}

} // namespace

// The picture is encoded in full before WriteFileWhole is called.
void WriteScreenPng(const Display& display, const std::string& path) {
    std::vector<uint8_t> bytes = ScreenPng(display);
    WriteFileWhole(path, [&](int descriptor) { WriteAll(descriptor, path, bytes); });
}

void WriteScreenPng(const Display& display, int file, const std::string& name) {
    WriteAll(file, name, ScreenPng(display));
}

void WriteRgbPng(int width, int height, const uint8_t* rgb, const std::string& path) {
    std::vector<uint8_t> bytes = RgbPng(width, height, rgb, path);
    WriteFileWhole(path, [&](int descriptor) { WriteAll(descriptor, path, bytes); });
}

void WriteRgbPng(int width, int height, const uint8_t* rgb, int file, const std::string& name) {
    WriteAll(file, name, RgbPng(width, height, rgb, name));
}
