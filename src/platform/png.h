// Pictures of the screen as PNG files: for the window's picture key and for tests of pictures.
#pragma once

#include <cstdint>
#include <string>

struct Display;

// The 640x480 graphics pixels through the current palette (0..63 scaled to 0..255 as v * 255 / 63),
// written as an indexed-colour PNG (libpng). A file at the path is replaced; a symbolic link there
// is refused. A picture that cannot be written whole is a service failure and leaves no file.
void WriteScreenPng(const Display& display, const std::string& path);
// The same into a file the caller has opened (and named, for the failure): the descriptor is
// closed here. On a failure the caller removes the file it made.
void WriteScreenPng(const Display& display, int file, const std::string& name);

// A picture of width x height pixels of red, green, blue bytes, row by row; as above.
void WriteRgbPng(int width, int height, const uint8_t* rgb, const std::string& path);
void WriteRgbPng(int width, int height, const uint8_t* rgb, int file, const std::string& name);

// FNV-1a (64 bits) over the 307200 pixel indices, row by row, then the 16 palette entries (four
// bytes each, lowest first): equal screens give equal hashes, for picture tests.
uint64_t ScreenHash(const Display& display);
