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
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct Display;

constexpr int FileNumberCount = 16; // numbers 1..15

enum class FileMode { Closed, ReadLines, WriteLines, Bytes };
// Fail: a file that is only read (the cartridge, vrl.dat): it must exist, and it is opened and
// mapped read-only. Create: a file the program writes (the memory files, the dump): a missing one
// is created, its name matches only as spelled (ResolvePathToWrite), and a symbolic or hard link in
// its place is refused, never written through.
enum class WhenMissing { Fail, Create };
enum class Locking { None, Exclusive }; // Exclusive: a second program opening the file fails at once

struct OpenFile {
    FileMode mode = FileMode::Closed;
    int descriptor = -1;
    std::string name;       // as the caller gave it, for failure reports
    std::string hostPath;   // where it was opened on the host
    bool created = false;   // this open made the file (so a write that fails may remove it again)
    int mappingSlot = -1;   // the mapping's entry among the watched mappings (see CheckMappedFiles)
    uint8_t* map = nullptr; // the shared mapping; null for positioned I/O
    int64_t mapCapacity = 0;
    int64_t size = 0; // bytes in the file
    // The bytes a single-byte read or write finds in the mapping: size while the file is mapped
    // (and, for writes, writable), 0 otherwise, so that the usual case is one comparison.
    uint64_t mappedForReading = 0;
    uint64_t mappedForWriting = 0;
    int64_t position = 1; // the current position for byte access
    bool writable = false;
    std::string lineBuffer; // reading lines: bytes read ahead
    int64_t lineOffset = 0;
    int64_t lineScanned = 0; // lineBuffer holds no line end before this offset
    // Writing lines into a regular file: the lines go into this new file beside it, which takes
    // the file's name when it is closed whole, so a failed write never costs the old contents.
    std::string passingPath;
    bool writeFailed = false;
};

// The files close with their owner (a machine that goes away without its program's end), so no
// descriptor, lock or watched mapping outlives it; a set of open files is never copied.
struct Files {
    OpenFile files[FileNumberCount];
    bool positionedIoOnly = false; // tests and benchmarks: never map

    Files() = default;
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;
    ~Files();
};

void OpenForReadingLines(Files& files, int number, std::string_view path);
// An existing file is replaced by what is written, once the file is closed: a write that fails
// leaves the old file as it was (and no new one).
void OpenForWritingLines(Files& files, int number, std::string_view path);
void OpenForByteAccess(Files& files, int number, std::string_view path, WhenMissing missing,
                       Locking locking = Locking::None);
void CloseFile(Files& files, int number);
void CloseAllFiles(Files& files);

// Gives an open byte-access file its blocks for at least its first bytes (and every hole of it),
// making it that long, so that a store into the mapping can never meet a full disk later. A file
// that cannot be allocated is a service failure; one that its open created is removed again.
void AllocateWholeFile(Files& files, int number, int64_t bytes);

// Closes a file whose writing failed half-way and removes it again when its open created it, so
// that no half-written file is left behind; a file that was there before stays.
void AbandonFile(Files& files, int number);

// A service failure if another program made a mapped file shorter while it was in use. A store or
// load into the lost part cannot be reported where it happens (the instruction loop has no room for
// a check): it lands on a page of zeros put in its place, and this check, run from the host's tick,
// ends the program.
void CheckMappedFiles(const Files& files);

// The safe open for every file the program writes, for any writer (the pictures, the runner's
// copies): flags as for open(2) (O_WRONLY or O_RDWR, with O_CREAT, O_TRUNC, O_EXCL as wanted).
// A symbolic link in the file's place is never followed: it is a service failure "<operation>: is a
// symbolic link, not written through"; an existing regular file with more than one link is refused
// the same way (HardLinkRefused). Also a failure: a directory, or any other reason open gives.
// created tells whether this open made the file, for RemoveFile after a failed write.
int OpenWrittenFile(const std::string& operation, const std::string& hostPath, int flags, bool& created);
// The reason given when a symbolic link stands where a file is to be written, and when the file
// there has other names as well (a hard link): writing it would change the file under those too.
constexpr const char* LinkRefused = "is a symbolic link, not written through";
constexpr const char* HardLinkRefused = "is a hard link (the file has other names), not written through";
// A file-size limit (ulimit -f) ends a program by SIGXFSZ at the write that crosses it. Ignored, the
// write fails with EFBIG instead, which is then a failure like a full disk: reported, and the files
// made for it removed. The safe opens below ignore it themselves; a program that writes by other
// means calls this at its start. A handler already installed for the signal stays.
void IgnoreFileSizeSignal();
// Whether the open file with this number is the file that opening path to write it would reach
// (same device and inode, however either path is spelled); a path that names nothing is no file.
bool IsSameFile(const Files& files, int number, std::string_view path);
// Removes a file this run created and could not finish; a removal that fails is ignored (the
// failure that led here is the one reported).
void RemoveFile(const std::string& hostPath);
// Writes a file at a path the user named (a picture, a report) whole or not at all: write gets a
// descriptor open for writing, writes everything, closes it, and throws a ServiceFailure when it
// cannot. A symbolic link at the path is refused. A regular file there (or none) is replaced: the
// contents go into a new file beside it under a passing name, renamed over it once complete, so a
// failure leaves the old file as it was and no new one. A regular file with other names too (a hard
// link) is refused as a symbolic link is. Anything else there (a device, a pipe) is written as it
// is, never replaced.
void WriteFileWhole(const std::string& hostPath, const std::function<void(int descriptor)>& write);

// Block transfers at a 1-based position; position 0 means the current position. Both advance it.
void ReadBytes(Files& files, int number, int64_t position, uint8_t* buffer, size_t count);
void WriteBytes(Files& files, int number, int64_t position, const uint8_t* buffer, size_t count);

// One line without its line end (CR LF or LF); reading past the last line is a service failure,
// and so is a line longer than MaxLineLength bytes (nothing the system reads has one).
constexpr size_t MaxLineLength = 65536;
std::string ReadLine(Files& files, int number);
void WriteLine(Files& files, int number, std::string_view line); // written with LF

// The slow halves of the single-byte access below: positioned I/O, reads past the end, positions
// below 1, writes that extend the file.
uint8_t ReadFileByteSlow(OpenFile& file, int64_t position);
void WriteFileByteSlow(OpenFile& file, int64_t position, uint8_t value);

// One byte at a 1-based position: a load from the mapping in the usual case.
[[gnu::always_inline]] inline uint8_t ReadFileByte(OpenFile& file, int64_t position) {
    uint64_t index = static_cast<uint64_t>(position - 1);
    if (index < file.mappedForReading) [[likely]]
        return file.map[index];
    return ReadFileByteSlow(file, position);
}

[[gnu::always_inline]] inline void WriteFileByte(OpenFile& file, int64_t position, uint8_t value) {
    uint64_t index = static_cast<uint64_t>(position - 1);
    if (index < file.mappedForWriting) [[likely]] {
        file.map[index] = value;
        return;
    }
    WriteFileByteSlow(file, position, value);
}

// Turns a DOS-style path into the host path that exists: "\" and "/" both separate directories,
// each part is matched exactly first and then without regard to case, and a last part that is a
// listing's short alias (GAMENA~1.NES) names the real file. A part typed in code page 437 also
// matches the host's UTF-8 name of it. A path that matches nothing comes back with its separators
// turned, so that creating it works.
std::string ResolvePath(std::string_view path);
// The same for a file that is made or replaced (the memory files, the dump, virlop.cfg when it is
// written): the directories are found as above, but the file's own name matches only as it is
// spelled, so that the dump of Ab.NeS never lands in another cartridge's ab.ust.
std::string ResolvePathToWrite(std::string_view path);

// Whole: the listing scrolls the page as a long one does on the PC. WithinPage: it stops where the
// output page ends, never scrolling it: the rows of names that do not fit are left out, and so is
// the free-space line when no row is left for it.
enum class ListingLength { Whole, WithinPage };

// Prints at the cursor of the output page the listing of the names matching a directory followed
// by a pattern ("/roms\*.nes"): a header line (the directory as given), the names four to a row in
// 18-column fields at columns 1, 19, 37 and 55 (base padded to 8, ".", extension padded to 3; a
// name outside the 8.3 form under its short alias), then " N Bytes free". Gives the number of names
// that match, printed or not. No match, or a directory that does not exist, is a service failure.
size_t PrintDirectoryListing(Display& display, std::string_view pathAndPattern,
                             ListingLength length = ListingLength::Whole);

// The listing's names in order with their short aliases: {alias or name as listed, real file name}.
// The pattern is matched against the real name without regard to case; no match gives an empty list.
struct ListedName {
    std::string shown; // the 8.3 form, in capitals for an alias
    std::string real;
};
std::vector<ListedName> ListDirectory(std::string_view directory, std::string_view pattern);
// The same for names held in memory (as a directory would hold them, in any order): the listing's
// aliases, matching and order without a directory.
std::vector<ListedName> ListNames(std::vector<std::string> names, std::string_view pattern);
// The listing's printing alone: the header (cut to a row), the names, the free-space line.
void PrintListing(Display& display, std::string_view header, const std::vector<ListedName>& names,
                  uint64_t freeBytes, ListingLength length);
