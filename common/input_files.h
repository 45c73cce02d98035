// The files the tools read that the user names (a key script, a label file, the pixel font): each is
// read whole within a bound of its own, so that /dev/zero, an endless pipe or a file far larger than
// any of its kind is refused at once instead of filling memory or disk; and the identity of a file
// (its device and inode), so that an output that is one of the inputs under another spelling is
// refused before it replaces that input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// A file that cannot be read whole within its bound; line is "PATH: what is wrong" (the errno text,
// or the bound that was passed).
struct InputFileError {
    std::string path;
    std::string reason;
    std::string line; // path + ": " + reason
};

// The bounds, each far above what a file of its kind holds.
constexpr uint64_t KeyFileLimit = uint64_t{16} << 20;   // 16 MiB: hours of keys, frame by frame
constexpr uint64_t LabelFileLimit = uint64_t{64} << 20; // 64 MiB: debug info of the largest program
// A pixel font: 53 glyphs of five columns and the byte that ends each.
constexpr uint64_t FontFileLimit = 53 * 6;
// A pipe or device that gives nothing for this long is taken as one that never ends.
constexpr int InputIdleSeconds = 10;

// The whole file at path. kind names it in the refusal of one larger than limit bytes ("a key
// file": "PATH: larger than 16 MiB, the most a key file may hold"). A regular file is judged by its
// size before anything is read; a pipe or device is read until it ends, until it has given more
// than limit bytes, or until it has given nothing for idleSeconds. Throws InputFileError.
std::string ReadBoundedFile(const std::string& path, uint64_t limit, const std::string& kind,
                            int idleSeconds = InputIdleSeconds);

// A file as the system knows it, whatever the spelling of its name.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at path (links followed), or nothing when there is none to know.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// Whether both paths name one existing file: the same device and inode (a second spelling, a
// hard link, a symbolic link to it).
bool IsSameFile(const std::string& first, const std::string& second);

// A byte count as it is told: "318 bytes", "16 MiB".
std::string ByteCountText(uint64_t bytes);
