// What the headless runner writes and reads besides the memory files: its outputs, never written
// through a symbolic link and never left half-written, and the pictures it compares.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/display.h"

// A fault of the runner's own files; line is the one line to show.
struct RunFileError {
    std::string line;
};

// Writes the whole contents as path: into a new file beside it that then takes the name, so a
// failure leaves any earlier file as it was and no new one. A symbolic link at path is refused.
void WriteWholeFile(const std::string& path, const std::string& contents);

// Opens path for a stream of text (the trace), refusing a symbolic link; created says whether
// this call made the file.
std::FILE* OpenStreamFile(const std::string& path, bool& created);

// A picture of width x height pixels of red, green, blue bytes, row by row.
struct RgbPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// The screen's red, green and blue, each palette level 0..63 scaled to 0..255: the whole 640x480
// screen, or with nes the 256x240 NES picture alone (what --screen nes takes).
RgbPicture ScreenPicture(const Display& display, bool nes);
// The screen's hash (ScreenHash), or with nes that of the NES picture's pixels and the palette.
uint64_t PictureHash(const Display& display, bool nes);

// The PNG file as red, green, blue (any colour type and depth; alpha is dropped).
RgbPicture ReadPngFile(const std::string& path);
// The picture as a PNG (replacing a file at path, refusing a link, leaving nothing half-written).
void WritePngFile(const std::string& path, const RgbPicture& picture);
