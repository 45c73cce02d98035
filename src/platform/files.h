// The DOS file system as the system uses it: files known by small numbers.
//
// Byte access maps the file into memory (a shared mapping), so every emulated byte is one load or
// store on the operating system's file cache, which stays the only copy of the emulated address
// spaces. Where a file cannot be mapped, byte access falls back to positioned reads and writes with
// the same results. Positions are 1-based. A read at or beyond the end yields 0; a write beyond the
// end extends the file; a position below 1 is a service failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Display;

constexpr int FileNumberCount = 16;  // numbers 1..15

enum class FileMode { Closed, ReadLines, WriteLines, Bytes };
enum class WhenMissing { Fail, Create };
enum class Locking { None, Exclusive };  // Exclusive: a second program opening the file fails at once

struct OpenFile {
    FileMode mode = FileMode::Closed;
    int descriptor = -1;
    std::string name;       // as the caller gave it, for failure reports
    uint8_t* map = nullptr;  // the shared mapping; null for positioned I/O
    int64_t mapCapacity = 0;
    int64_t size = 0;      // bytes in the file
    // The bytes a single-byte read or write finds in the mapping: size while the file is mapped
    // (and, for writes, writable), 0 otherwise, so that the usual case is one comparison.
    uint64_t mappedForReading = 0;
    uint64_t mappedForWriting = 0;
    int64_t position = 1;  // the current position for byte access
    bool writable = false;
    int readWriteError = 0;  // opened read-only: why read-write was refused (errno), for a later write
    std::string lineBuffer;  // reading lines: bytes read ahead
    int64_t lineOffset = 0;
};

struct Files {
    OpenFile files[FileNumberCount];
    bool positionedIoOnly = false;  // tests and benchmarks: never map
};

void OpenForReadingLines(Files& files, int number, std::string_view path);
void OpenForWritingLines(Files& files, int number, std::string_view path);  // an existing file is emptied
void OpenForByteAccess(Files& files, int number, std::string_view path, WhenMissing missing,
                       Locking locking = Locking::None);
void CloseFile(Files& files, int number);
void CloseAllFiles(Files& files);

// Block transfers at a 1-based position; position 0 means the current position. Both advance it.
void ReadBytes(Files& files, int number, int64_t position, uint8_t* buffer, size_t count);
void WriteBytes(Files& files, int number, int64_t position, const uint8_t* buffer, size_t count);

// One line without its line end (CR LF or LF); reading past the last line is a service failure.
std::string ReadLine(Files& files, int number);
void WriteLine(Files& files, int number, std::string_view line);  // written with LF

// The slow halves of the single-byte access below: positioned I/O, reads past the end, positions
// below 1, writes that extend the file.
uint8_t ReadFileByteSlow(OpenFile& file, int64_t position);
void WriteFileByteSlow(OpenFile& file, int64_t position, uint8_t value);

// One byte at a 1-based position: a load from the mapping in the usual case.
inline uint8_t ReadFileByte(OpenFile& file, int64_t position) {
    uint64_t index = static_cast<uint64_t>(position - 1);
    if (index < file.mappedForReading) [[likely]]
        return file.map[index];
    return ReadFileByteSlow(file, position);
}

inline void WriteFileByte(OpenFile& file, int64_t position, uint8_t value) {
    uint64_t index = static_cast<uint64_t>(position - 1);
    if (index < file.mappedForWriting) [[likely]] {
        file.map[index] = value;
        return;
    }
    WriteFileByteSlow(file, position, value);
}

// Turns a DOS-style path into the host path that exists: "\" and "/" both separate directories,
// each part is matched exactly first and then without regard to case, and a last part that is a
// listing's short alias (GAMENA~1.NES) names the real file. A path that matches nothing comes back
// with its separators turned, so that creating it works.
std::string ResolvePath(std::string_view path);

// Prints at the cursor of the output page the listing of the names matching a directory followed
// by a pattern ("/roms\*.nes"): a header line (the directory as given), the names four to a row in
// 18-column fields at columns 1, 19, 37 and 55 (base padded to 8, ".", extension padded to 3; a
// name outside the 8.3 form under its short alias), then " N Bytes free". No match, or a directory
// that does not exist, is a service failure.
void PrintDirectoryListing(Display& display, std::string_view pathAndPattern);

// The listing's names in order with their short aliases: {alias or name as listed, real file name}.
// The pattern is matched against the real name without regard to case; no match gives an empty list.
struct ListedName {
    std::string shown;  // the 8.3 form, in capitals for an alias
    std::string real;
};
std::vector<ListedName> ListDirectory(std::string_view directory, std::string_view pattern);
