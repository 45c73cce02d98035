/*
 * Reads a whole file into a string under a byte limit and tells files apart by device and inode.
 * ReadBoundedFile opens the path, asks the open descriptor what kind of file it is, then reads it
 * in chunks; waiting with poll applies only to what is not a regular file. Failures there go
 * through Fail and leave as an InputFileError.
 */
#include "input_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/signals.h"

namespace {

constexpr size_t ReadChunk = 64 * 1024;

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
    throw InputFileError{path, what, path + ": " + what};
}

// Closes the descriptor on return and when Fail throws; -1 means the open failed and there is
// nothing to close. A copy would close the same descriptor twice.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

} // namespace

// Uses a larger unit only when it divides evenly, so a limit is told exactly: 65536 gives "64
// KiB", 1536 stays "1536 bytes".
std::string ByteCountText(uint64_t bytes) {
    constexpr uint64_t MiB = uint64_t{1} << 20;
    constexpr uint64_t KiB = uint64_t{1} << 10;
    if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
    if (bytes >= KiB && bytes % KiB == 0) return std::to_string(bytes / KiB) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string ReadBoundedFile(const std::string& path, uint64_t limit, const std::string& kind,
                            int idleSeconds) {
    auto tooLarge = [&] {
        Fail(path, "larger than " + ByteCountText(limit) + ", the most " + kind + " may hold");
    };
    // Not blocking: a pipe nobody writes into would hold the open itself.
    Descriptor file;
    for (;;) {
        file.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (file.fd >= 0 || errno != EINTR) break;
    }
    if (file.fd < 0) Fail(path, std::strerror(errno));
    struct stat status {};
    if (fstat(file.fd, &status) != 0) Fail(path, std::strerror(errno));
    if (S_ISDIR(status.st_mode)) Fail(path, std::strerror(EISDIR));
    bool regular = S_ISREG(status.st_mode);
    if (regular && static_cast<uint64_t>(status.st_size) > limit) tooLarge();

    std::string text;
    if (regular) text.reserve(static_cast<size_t>(status.st_size));
    char chunk[ReadChunk];
    for (;;) {
        if (!regular) {
            pollfd waiting{file.fd, POLLIN, 0};
            // The time limit is for one wait, not the whole read: each chunk that arrives starts
            // it afresh.
            int ready = poll(&waiting, 1, idleSeconds * 1000);
            if (ready < 0 && errno == EINTR) {
                if (EndSignal != 0) Fail(path, "reading interrupted by a signal");
                continue;
            }
            if (ready < 0) Fail(path, std::strerror(errno));
            if (ready == 0) Fail(path, "gave nothing for " + std::to_string(idleSeconds) + " seconds");
        }
        ssize_t got = read(file.fd, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) Fail(path, std::strerror(errno));
        if (got == 0) break;
        // Checked before appending, so text never exceeds limit, even when a regular file grows
        // after fstat.
        if (text.size() + static_cast<uint64_t>(got) > limit) tooLarge();
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat status {};
    if (path.empty() || stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

bool IsSameFile(const std::string& first, const std::string& second) {
    std::optional<FileIdentity> a = IdentityOf(first);
    // Without has_value, two missing files would compare equal as two empty optionals.
    return a.has_value() && a == IdentityOf(second);
}
