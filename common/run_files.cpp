/*
 * Writes a run's output files, reads and writes PNG pictures, and takes a picture or a hash of the
 * display for comparison. File faults leave here as RunFileError, whether raised directly through
 * Fail or translated from the platform's ServiceFailure. ReadPngFile and ScreenPicture fill the
 * same RgbPicture layout, three bytes a pixel from the top row down, so their results can be
 * compared byte by byte.
 */
#include "run_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/failure.h"
#include "platform/files.h"
#include "platform/png.h"
#include "video/renderer.h"

namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
    throw RunFileError{path + ": " + what};
}

} // namespace

void WriteWholeFile(const std::string& path, const std::string& contents) {
    try {
        WriteFileWhole(path, [&](int fd) {
            // write may take only part of the data, so the loop goes on from where it stopped. The
            // descriptor is closed here on success and on failure alike.
            const char* data = contents.data();
            size_t left = contents.size();
            while (left > 0) {
                ssize_t written = write(fd, data, left);
                if (written < 0 && errno == EINTR) continue;
                if (written <= 0) {
                    // A write of zero bytes sets no errno and would loop forever, so it is
                    // reported as a full disk. The error is saved first because close may
                    // overwrite errno.
                    int error = written < 0 ? errno : ENOSPC;
                    close(fd);
                    FailService(path, std::strerror(error));
                }
                data += written;
                left -= static_cast<size_t>(written);
            }
            // Some file systems report a failed write only at close, so its result counts too.
            if (close(fd) != 0) FailService(path, std::strerror(errno));
        });
    } catch (const ServiceFailure& failure) {
        throw RunFileError{failure.operation + ": " + failure.reason};
    }
}

// The caller owns the returned stream and closes it. created tells whether this call made the file
// or emptied an existing one.
std::FILE* OpenStreamFile(const std::string& path, bool& created) {
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
    // Exclusive creation comes first, as it alone shows that the file is new; only then is an
    // existing one opened and truncated.
    int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), flags | O_TRUNC);
    if (fd < 0) {
        if (errno == ELOOP) Fail(path, LinkRefused);
        Fail(path, std::strerror(errno));
    }
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        int error = errno;
        close(fd);
        // Removes only a file made by this call, never one that was there before.
        if (created) unlink(path.c_str());
        Fail(path, std::strerror(error));
    }
    return file;
}

// The limit is on the product, so 8192x2048 still passes; at three bytes a pixel the buffer stays
// within 50331648 bytes.
constexpr uint64_t MaxPicturePixels = 4096 * 4096;

RgbPicture ReadPngFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) Fail(path, std::strerror(errno));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    RgbPicture picture;
    bool read = png_image_begin_read_from_stdio(&image, file) != 0;
    // The header's size is checked before anything is allocated for it: no picture to compare with
    // a 640x480 screen needs more than 4096x4096 pixels, and a header may claim billions.
    if (read && static_cast<uint64_t>(image.width) * image.height > MaxPicturePixels) {
        std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
        png_image_free(&image);
        std::fclose(file);
        Fail(path, "a picture of " + size + " pixels is larger than any screen to compare");
    }
    if (read) {
        // The format has to be set before PNG_IMAGE_SIZE, which computes the buffer from it.
        image.format = PNG_FORMAT_RGB;
        picture.width = static_cast<int>(image.width);
        picture.height = static_cast<int>(image.height);
        picture.rgb.resize(PNG_IMAGE_SIZE(image));
        read = png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) != 0;
    }
    // Success and failure meet here, so the image and the file are released once, before Fail can
    // throw.
    std::string message = image.message;
    png_image_free(&image);
    std::fclose(file);
    if (!read) Fail(path, "not a readable PNG picture (" + message + ")");
    return picture;
}

void WritePngFile(const std::string& path, const RgbPicture& picture) {
    try {
        WriteRgbPng(picture.width, picture.height, picture.rgb.data(), path);
    } catch (const ServiceFailure& failure) {
        throw RunFileError{failure.operation + ": " + failure.reason};
    }
}

// Reads the graphics pixels whatever the display mode is; nes narrows the picture to the console's
// rectangle.
RgbPicture ScreenPicture(const Display& display, bool nes) {
    int left = nes ? PictureX : 0, top = nes ? PictureY : 0;
    int width = nes ? PictureWidth : ScreenWidth, height = nes ? PictureHeight : ScreenHeight;
    RgbPicture picture{width, height, {}};
    picture.rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    uint8_t* out = picture.rgb.data();
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x) {
            uint32_t colour = display.palette[display.pixels[y][x] & 15];
            // Red sits in the lowest byte of an entry and comes out first. A level of 21 becomes
            // 21 * 255 / 63 = 85, the same scaling the presenters use.
            for (int shift : {0, 8, 16})
                *out++ = static_cast<uint8_t>((colour >> shift & 63) * 255 / 63);
        }
    return picture;
}

uint64_t PictureHash(const Display& display, bool nes) {
    if (!nes) return ScreenHash(display);
    // The 64-bit FNV-1a hash: start value here, then xor and multiply for each byte. Changing the
    // order of the bytes fed in changes the result.
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&hash](uint8_t byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (int y = PictureY; y < PictureY + PictureHeight; ++y)
        for (int x = PictureX; x < PictureX + PictureWidth; ++x)
            mix(display.pixels[y][x]);
    // The palette counts as well, so equal pixels under other colours differ. Shifting feeds the
    // low byte first on any host.
    for (uint32_t colour : display.palette)
        for (int shift = 0; shift < 32; shift += 8)
            mix(static_cast<uint8_t>(colour >> shift));
    return hash;
}
