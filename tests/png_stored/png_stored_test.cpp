// The page's PNG writer (stored deflate blocks, for a build without libpng) read back by libpng:
// every pixel as written, in pictures whose image data spans several blocks and in the smallest.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "platform/display.h"
#include "platform/failure.h"
#include "platform/png.h"

namespace {

namespace fs = std::filesystem;

struct Decoded {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    std::string error;
};

Decoded ReadWithLibpng(const std::string& path) {
    Decoded decoded;
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
        decoded.error = image.message;
        return decoded;
    }
    image.format = PNG_FORMAT_RGB;
    decoded.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr) == 0) {
        decoded.error = image.message;
        return decoded;
    }
    decoded.width = static_cast<int>(image.width);
    decoded.height = static_cast<int>(image.height);
    return decoded;
}

struct PngStored : testing::Test {
    fs::path directory;
    void SetUp() override {
        char name[] = "/tmp/virlop-png-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory = name;
    }
    void TearDown() override { fs::remove_all(directory); }
};

// The graphics screen through its palette, each index and colour where it was drawn.
TEST_F(PngStored, TheScreenReadsBackPixelForPixel) {
    auto display = std::make_unique<Display>();
    InitDisplay(*display);
    EnterGraphicsMode(*display);
    for (int y = 0; y < ScreenHeight; ++y)
        for (int x = 0; x < ScreenWidth; ++x)
            display->pixels[y][x] = static_cast<uint8_t>((x * 7 + y * 3) % 16);
    SetPaletteEntry(*display, 3, 0x01203F); // blue 1, green 32, red 63
    SetPaletteEntry(*display, 15, 0x000000);
    std::string path = (directory / "screen.png").string();
    WriteScreenPng(*display, path);
    Decoded decoded = ReadWithLibpng(path);
    ASSERT_EQ(decoded.error, "");
    ASSERT_EQ(decoded.width, ScreenWidth);
    ASSERT_EQ(decoded.height, ScreenHeight);
    int differing = 0;
    for (int y = 0; y < ScreenHeight; ++y)
        for (int x = 0; x < ScreenWidth; ++x) {
            uint32_t entry = display->palette[display->pixels[y][x]];
            const uint8_t* pixel = &decoded.rgb[(static_cast<size_t>(y) * ScreenWidth + x) * 3];
            uint8_t red = static_cast<uint8_t>((entry & 63) * 255 / 63);
            uint8_t green = static_cast<uint8_t>((entry >> 8 & 63) * 255 / 63);
            uint8_t blue = static_cast<uint8_t>((entry >> 16 & 63) * 255 / 63);
            differing += pixel[0] != red || pixel[1] != green || pixel[2] != blue;
        }
    EXPECT_EQ(differing, 0);
    // The entry set by hand, in the first row, as libpng reads it.
    for (int x = 0; x < ScreenWidth; ++x)
        if (display->pixels[0][x] == 3) {
            const uint8_t* pixel = &decoded.rgb[static_cast<size_t>(x) * 3];
            EXPECT_EQ(pixel[0], 255);
            EXPECT_EQ(pixel[1], 32 * 255 / 63);
            EXPECT_EQ(pixel[2], 255 / 63);
            break;
        }
}

// RGB pictures of one pixel, of rows that end inside a block, and of several blocks; written to a
// path and to a descriptor the caller opened.
TEST_F(PngStored, RgbPicturesOfAnySize) {
    struct Size {
        int width, height;
    } sizes[] = {{1, 1}, {3, 2}, {255, 86}, {300, 250}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        std::vector<uint8_t> rgb(static_cast<size_t>(size.width) * size.height * 3);
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = static_cast<uint8_t>(i * 131 + i / 7);
        for (bool descriptor : {false, true}) {
            std::string path = (directory / (descriptor ? "given.png" : "named.png")).string();
            if (descriptor) {
                int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ASSERT_GE(file, 0);
                WriteRgbPng(size.width, size.height, rgb.data(), file, path);
            } else {
                WriteRgbPng(size.width, size.height, rgb.data(), path);
            }
            Decoded decoded = ReadWithLibpng(path);
            ASSERT_EQ(decoded.error, "");
            EXPECT_EQ(decoded.width, size.width);
            EXPECT_EQ(decoded.height, size.height);
            EXPECT_TRUE(decoded.rgb == rgb);
        }
    }
    uint8_t none[3] = {};
    EXPECT_THROW(WriteRgbPng(0, 1, none, (directory / "empty.png").string()), ServiceFailure);
    EXPECT_FALSE(fs::exists(directory / "empty.png"));
}

} // namespace
