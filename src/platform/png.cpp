#include "platform/png.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <png.h>

#include "platform/display.h"
#include "platform/failure.h"
#include "platform/files.h"

namespace {

struct PngImage {
    int width;
    int height;
    int colourType;             // PNG_COLOR_TYPE_PALETTE or PNG_COLOR_TYPE_RGB
    const png_color* palette;   // 16 entries for a palette picture
    const uint8_t* const* rows; // height rows of width samples (indices, or red, green, blue bytes)
};

void NoteWarning(png_structp, png_const_charp) {}

void KeepError(png_structp png, png_const_charp message) {
    auto* reason = static_cast<char*>(png_get_error_ptr(png));
    std::snprintf(reason, 128, "%s", message);
    png_longjmp(png, 1);
}

// libpng reports errors by a long jump, so this function holds nothing that needs destroying.
// False with the reason in reason[128] when the picture could not be written.
bool EncodePng(std::FILE* file, const PngImage& image, char* reason) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, reason, KeepError, NoteWarning);
    if (png == nullptr) {
        std::snprintf(reason, 128, "no memory for the picture");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        if (info == nullptr) std::snprintf(reason, 128, "no memory for the picture");
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 image.colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (image.colourType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, image.palette, 16);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(image.rows));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Writes the picture into an open file and closes it; a picture not written whole is a service
// failure (the caller removes the file).
void WriteToFile(int descriptor, const std::string& name, const PngImage& image) {
    std::FILE* file = ::fdopen(descriptor, "wb");
    if (file == nullptr) {
        int error = errno;
        ::close(descriptor);
        FailService(name, std::strerror(error));
    }
    char reason[128] = "";
    errno = 0;
    bool encoded = EncodePng(file, image, reason);
    int error = errno;
    if (encoded && std::fflush(file) != 0) {
        encoded = false;
        error = errno;
        std::snprintf(reason, sizeof reason, "%s", std::strerror(error));
    }
    if (std::fclose(file) != 0 && encoded) {
        encoded = false;
        std::snprintf(reason, sizeof reason, "%s", std::strerror(errno));
    }
    if (!encoded) {
        // libpng's own "Write Error" says less than the operating system's reason.
        if (error != 0 && std::strcmp(reason, "Write Error") == 0)
            std::snprintf(reason, sizeof reason, "%s", std::strerror(error));
        FailService(name, reason);
    }
}

// A picture at a path the user named (the runner's --screenshot and --diff): whole or not at all.
void WriteToPath(const std::string& path, const PngImage& image) {
    WriteFileWhole(path, [&](int descriptor) { WriteToFile(descriptor, path, image); });
}

uint8_t EightBitLevel(uint32_t level) {
    return static_cast<uint8_t>((level & 63) * 255 / 63);
}

struct ScreenPicture {
    png_color palette[16];
    std::vector<const uint8_t*> rows;
    PngImage image;
};

void DescribeScreen(const Display& display, ScreenPicture& picture) {
    for (int index = 0; index < 16; ++index) {
        uint32_t colour = display.palette[index];
        picture.palette[index] = {EightBitLevel(colour), EightBitLevel(colour >> 8),
                                  EightBitLevel(colour >> 16)};
    }
    for (const auto& row : display.pixels)
        picture.rows.push_back(row);
    picture.image = {ScreenWidth, ScreenHeight, PNG_COLOR_TYPE_PALETTE, picture.palette, picture.rows.data()};
}

std::vector<const uint8_t*> RgbRows(int width, int height, const uint8_t* rgb) {
    std::vector<const uint8_t*> rows;
    for (int y = 0; y < height; ++y)
        rows.push_back(rgb + static_cast<size_t>(y) * width * 3);
    return rows;
}

} // namespace

void WriteScreenPng(const Display& display, const std::string& path) {
    ScreenPicture picture;
    DescribeScreen(display, picture);
    WriteToPath(path, picture.image);
}

void WriteScreenPng(const Display& display, int file, const std::string& name) {
    ScreenPicture picture;
    DescribeScreen(display, picture);
    WriteToFile(file, name, picture.image);
}

void WriteRgbPng(int width, int height, const uint8_t* rgb, const std::string& path) {
    if (width <= 0 || height <= 0) FailService(path, "a picture needs at least one pixel");
    std::vector<const uint8_t*> rows = RgbRows(width, height, rgb);
    WriteToPath(path, {width, height, PNG_COLOR_TYPE_RGB, nullptr, rows.data()});
}

void WriteRgbPng(int width, int height, const uint8_t* rgb, int file, const std::string& name) {
    if (width <= 0 || height <= 0) {
        ::close(file);
        FailService(name, "a picture needs at least one pixel");
    }
    std::vector<const uint8_t*> rows = RgbRows(width, height, rgb);
    WriteToFile(file, name, {width, height, PNG_COLOR_TYPE_RGB, nullptr, rows.data()});
}
