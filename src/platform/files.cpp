#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/failure.h"
#include "platform/signals.h"

namespace {

// A mapping reaches this far past the end of the file, so that a file growing by small writes is
// remapped only now and then. Only the bytes inside the file are ever touched.
constexpr int64_t MapHeadroom = 1 << 20;
// Files longer than this are reached by positioned reads and writes: no sum of a size and its
// headroom can then overflow, and the address space is never asked for more than it can give.
constexpr int64_t MaxMappedBytes = int64_t{1} << 40;
constexpr size_t LineChunk = 65536;

[[noreturn]] void FailWithErrno(const std::string& operation, int error) {
    FailService(operation, std::strerror(error));
}

std::string Operation(const OpenFile& file) {
    return file.name.empty() ? "file" : file.name;
}

OpenFile& FileNumbered(Files& files, int number) {
    if (number < 1 || number >= FileNumberCount)
        FailService("file " + std::to_string(number), "Bad file number");
    return files.files[number];
}

OpenFile& OpenFileInMode(Files& files, int number, FileMode mode) {
    OpenFile& file = FileNumbered(files, number);
    if (file.mode == FileMode::Closed)
        FailService("file " + std::to_string(number), "Bad file number (not open)");
    if (file.mode != mode) FailService(file.name, "Bad file mode");
    return file;
}

const int64_t PageSize = sysconf(_SC_PAGESIZE);

int64_t RoundUpToPage(int64_t bytes) {
    return (bytes + PageSize - 1) / PageSize * PageSize;
}

// The capacity of a mapping that holds end bytes with room to grow, or 0 when the file is too long
// to be mapped. Both terms stay below 2^41, so the sum never overflows.
int64_t MapCapacity(int64_t end, int64_t headroom) {
    if (end < 0 || end > MaxMappedBytes) return 0;
    return RoundUpToPage(end + std::min(headroom, MaxMappedBytes));
}

// The mappings in use, for the bus-error handler: a store or load into a page that lies wholly past
// the end of a mapped file (another program made it shorter) raises SIGBUS. The handler puts a page
// of zeros there, so that the instruction goes on, and marks the mapping; CheckMappedFiles, run from
// the host's tick, then ends the program with a line that says what happened. Plain atomics, so the
// handler may read them at any moment.
struct WatchedMapping {
    std::atomic<uintptr_t> start{0};
    std::atomic<uintptr_t> length{0};
    std::atomic<int> shrunk{0};
};
constexpr int WatchedMappingCount = 64;
WatchedMapping WatchedMappings[WatchedMappingCount];
struct sigaction PreviousBusAction {};

void OnBusError(int signal, siginfo_t* info, void* context) {
    // Only a fault of an access has an address; a bus error sent by kill(2) has none.
    bool fault = info->si_code > 0;
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (WatchedMapping& mapping : WatchedMappings) {
        if (!fault) break;
        uintptr_t start = mapping.start.load();
        if (start == 0 || address - start >= mapping.length.load()) continue;
        void* page = reinterpret_cast<void*>(address & ~static_cast<uintptr_t>(PageSize - 1));
        if (mmap(page, static_cast<size_t>(PageSize), PROT_READ | PROT_WRITE,
                 MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
            break;
        mapping.shrunk.store(1);
        return;
    }
    // Not a mapped file: whoever handled bus errors before, or the default (a fault recurs; a
    // signal that was sent is sent again, since returning would lose it).
    if ((PreviousBusAction.sa_flags & SA_SIGINFO) != 0 && PreviousBusAction.sa_sigaction != nullptr) {
        PreviousBusAction.sa_sigaction(signal, info, context);
        return;
    }
    if (PreviousBusAction.sa_handler != SIG_DFL && PreviousBusAction.sa_handler != SIG_IGN) {
        PreviousBusAction.sa_handler(signal);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    if (!fault) raise(signal);
}

void WatchBusErrors() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &PreviousBusAction);
        return true;
    }();
    (void)installed;
}

// A free entry for a new mapping, or -1 (the file is then reached by positioned I/O).
int WatchMapping(uint8_t* map, int64_t capacity) {
    WatchBusErrors();
    for (int slot = 0; slot < WatchedMappingCount; ++slot) {
        WatchedMapping& mapping = WatchedMappings[slot];
        uintptr_t none = 0; // a free entry's length is 0 already, so the handler skips it until set
        if (!mapping.start.compare_exchange_strong(none, reinterpret_cast<uintptr_t>(map))) continue;
        mapping.shrunk.store(0);
        mapping.length.store(static_cast<uintptr_t>(capacity));
        return slot;
    }
    return -1;
}

void ForgetMapping(int slot) {
    if (slot < 0) return;
    WatchedMappings[slot].length.store(0);
    WatchedMappings[slot].shrunk.store(0);
    WatchedMappings[slot].start.store(0);
}

void NoteMappedBytes(OpenFile& file) {
    uint64_t mapped = file.map != nullptr ? static_cast<uint64_t>(file.size) : 0;
    file.mappedForReading = mapped;
    file.mappedForWriting = file.writable ? mapped : 0;
}

// Maps capacity bytes of the file; a file that cannot be mapped keeps map null and is reached by
// positioned reads and writes instead.
void MapFile(OpenFile& file, int64_t capacity) {
    if (capacity <= 0) return;
    int protection = PROT_READ | (file.writable ? PROT_WRITE : 0);
    void* map = mmap(nullptr, static_cast<size_t>(capacity), protection, MAP_SHARED, file.descriptor, 0);
    if (map == MAP_FAILED) return;
    int slot = WatchMapping(static_cast<uint8_t*>(map), capacity);
    if (slot < 0) {
        munmap(map, static_cast<size_t>(capacity));
        return;
    }
    file.map = static_cast<uint8_t*>(map);
    file.mapCapacity = capacity;
    file.mappingSlot = slot;
    NoteMappedBytes(file);
}

void Unmap(OpenFile& file) {
    if (file.map != nullptr) {
        ForgetMapping(file.mappingSlot);
        munmap(file.map, static_cast<size_t>(file.mapCapacity));
    }
    file.map = nullptr;
    file.mapCapacity = 0;
    file.mappingSlot = -1;
    NoteMappedBytes(file);
}

int64_t StartPosition(const OpenFile& file, int64_t position, size_t count) {
    int64_t start = position == 0 ? file.position : position;
    if (start < 1) FailService(Operation(file), "position " + std::to_string(start) + " is below 1");
    if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - start))
        FailService(Operation(file), "position " + std::to_string(start) + " is out of range");
    return start;
}

// Reads count bytes from 0-based offset; bytes at or beyond the end are 0.
void ReadRange(OpenFile& file, int64_t offset, uint8_t* buffer, size_t count) {
    size_t done = 0;
    if (file.map != nullptr) {
        if (offset < file.size) {
            done = static_cast<size_t>(std::min<int64_t>(file.size - offset, static_cast<int64_t>(count)));
            std::memcpy(buffer, file.map + offset, done);
        }
    } else {
        while (done < count) {
            ssize_t got =
                pread(file.descriptor, buffer + done, count - done, offset + static_cast<int64_t>(done));
            if (got < 0 && errno == EINTR) {
                EndIfInterrupted();
                continue;
            }
            if (got < 0) FailWithErrno(file.name, errno);
            if (got == 0) break;
            done += static_cast<size_t>(got);
        }
    }
    std::memset(buffer + done, 0, count - done);
}

// Makes the file end at least at end, with its blocks allocated, so that a store into the mapping
// can never meet a full disk (which would be a bus error instead of a failure we can report).
void ExtendMappedFile(OpenFile& file, int64_t end) {
    if (end > file.mapCapacity) {
        Unmap(file);
        MapFile(file, MapCapacity(end, std::max(end, MapHeadroom)));
        if (file.map == nullptr) return; // positioned writes extend the file themselves
    }
    int error = posix_fallocate(file.descriptor, file.size, end - file.size);
    if (error == EOPNOTSUPP || error == EINVAL) error = ftruncate(file.descriptor, end) == 0 ? 0 : errno;
    if (error != 0) FailWithErrno(file.name, error);
    file.size = end;
    NoteMappedBytes(file);
}

void WriteRange(OpenFile& file, int64_t offset, const uint8_t* buffer, size_t count) {
    if (!file.writable) FailService(file.name, "opened to be read only, not written");
    int64_t end = offset + static_cast<int64_t>(count);
    if (file.map != nullptr && end > file.size) ExtendMappedFile(file, end);
    if (file.map != nullptr) {
        std::memcpy(file.map + offset, buffer, count);
        return;
    }
    size_t done = 0;
    while (done < count) {
        ssize_t put =
            pwrite(file.descriptor, buffer + done, count - done, offset + static_cast<int64_t>(done));
        if (put < 0 && errno == EINTR) {
            EndIfInterrupted();
            continue;
        }
        if (put <= 0) FailWithErrno(file.name, put < 0 ? errno : EIO);
        done += static_cast<size_t>(put);
    }
    file.size = std::max(file.size, end);
}

mode_t CurrentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void WriteAll(OpenFile& file, const char* bytes, size_t count) {
    while (count > 0) {
        ssize_t put = write(file.descriptor, bytes, count);
        if (put < 0 && errno == EINTR) {
            EndIfInterrupted();
            continue;
        }
        if (put <= 0) FailWithErrno(file.name, put < 0 ? errno : EIO);
        bytes += put;
        count -= static_cast<size_t>(put);
    }
}

// A directory is refused at once rather than at the first read or write.
void RefuseDirectory(const std::string& operation, int descriptor) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        int cause = S_ISDIR(status.st_mode) ? EISDIR : errno;
        close(descriptor);
        FailWithErrno(operation, cause);
    }
}

// Opens a file that is only read; links are followed (a cartridge may well be one).
int OpenReadFile(const std::string& operation, const std::string& path) {
    int descriptor;
    for (;;) {
        descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor >= 0 || errno != EINTR) break;
        EndIfInterrupted(); // a FIFO nobody writes into holds the open until a signal
    }
    if (descriptor < 0) FailWithErrno(operation, errno);
    RefuseDirectory(operation, descriptor);
    return descriptor;
}

// Opens a file to write lines into. A regular file (or none) gets its lines in a new file beside
// it, renamed over it when it is closed whole; anything else (a device) is written as it is.
int OpenLinesToWrite(const std::string& name, const std::string& hostPath, std::string& passingPath) {
    bool created = false;
    int descriptor = OpenWrittenFile(name, hostPath, O_WRONLY | O_CREAT, created);
    struct stat status {};
    if (fstat(descriptor, &status) == 0 && !S_ISREG(status.st_mode)) {
        if (ftruncate(descriptor, 0) != 0 && errno != EINVAL) FailWithErrno(name, errno);
        return descriptor;
    }
    close(descriptor);
    if (created) RemoveFile(hostPath); // made only to check the place; the passing file takes it
    mode_t keep = created ? 0666 & ~CurrentUmask() : status.st_mode & 07777;
    passingPath = (hostPath.empty() ? std::string(".") : hostPath) + ".XXXXXX";
    descriptor = mkstemp(passingPath.data());
    if (descriptor < 0) {
        int cause = errno;
        passingPath.clear();
        FailWithErrno(name, cause);
    }
    fchmod(descriptor, keep);
    return descriptor;
}

void OpenForLines(Files& files, int number, std::string_view path, FileMode mode) {
    CloseFile(files, number);
    OpenFile& file = files.files[number];
    std::string name(path);
    std::string hostPath = mode == FileMode::WriteLines ? ResolvePathToWrite(path) : ResolvePath(path);
    bool created = false;
    std::string passingPath;
    int descriptor = mode == FileMode::WriteLines ? OpenLinesToWrite(name, hostPath, passingPath)
                                                  : OpenReadFile(name, hostPath);
    file.passingPath = passingPath;
    file.mode = mode;
    file.descriptor = descriptor;
    file.name = name;
    file.hostPath = hostPath;
    file.created = created;
    file.writable = mode == FileMode::WriteLines;
}

} // namespace

void OpenForReadingLines(Files& files, int number, std::string_view path) {
    FileNumbered(files, number);
    OpenForLines(files, number, path, FileMode::ReadLines);
}

void OpenForWritingLines(Files& files, int number, std::string_view path) {
    FileNumbered(files, number);
    OpenForLines(files, number, path, FileMode::WriteLines);
}

void OpenForByteAccess(Files& files, int number, std::string_view path, WhenMissing missing,
                       Locking locking) {
    CloseFile(files, number);
    OpenFile& file = files.files[number];
    std::string name(path);
    bool writable = missing == WhenMissing::Create;
    std::string hostPath = writable ? ResolvePathToWrite(path) : ResolvePath(path);

    bool created = false;
    int descriptor =
        writable ? OpenWrittenFile(name, hostPath, O_RDWR | O_CREAT, created) : OpenReadFile(name, hostPath);

    // A file this open made and cannot keep is removed again (a lock held by a program that opened
    // it in the meantime is not broken: only this run's own new file goes).
    auto fail = [&](int cause, const char* reason) {
        close(descriptor);
        if (created) RemoveFile(hostPath);
        if (reason != nullptr) FailService(name, reason);
        FailWithErrno(name, cause);
    };
    if (locking == Locking::Exclusive && flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        int cause = errno;
        created = false; // the other program's file
        fail(cause, cause == EWOULDBLOCK ? "in use by another program (the file is locked)" : nullptr);
    }

    struct stat status {};
    if (fstat(descriptor, &status) != 0) fail(errno, nullptr);
    file.mode = FileMode::Bytes;
    file.descriptor = descriptor;
    file.name = name;
    file.hostPath = hostPath;
    file.created = created;
    file.size = status.st_size;
    file.position = 1;
    file.writable = writable;
    if (!files.positionedIoOnly) MapFile(file, MapCapacity(file.size, MapHeadroom));
}

void AllocateWholeFile(Files& files, int number, int64_t bytes) {
    OpenFile& file = OpenFileInMode(files, number, FileMode::Bytes);
    int64_t end = std::max(file.size, bytes);
    if (end <= 0) return;
    int error = posix_fallocate(file.descriptor, 0, end);
    // A file system that cannot allocate ahead still gets the length; its holes stay.
    if ((error == EOPNOTSUPP || error == EINVAL) && end > file.size)
        error = ftruncate(file.descriptor, end) == 0 ? 0 : errno;
    else if (error == EOPNOTSUPP || error == EINVAL)
        error = 0;
    if (error != 0) {
        std::string name = file.name;
        AbandonFile(files, number);
        FailWithErrno(name, error);
    }
    file.size = end;
    if (file.map != nullptr && end > file.mapCapacity) {
        Unmap(file);
        MapFile(file, MapCapacity(end, MapHeadroom));
    }
    NoteMappedBytes(file);
}

void AbandonFile(Files& files, int number) {
    OpenFile& file = FileNumbered(files, number);
    std::string hostPath = file.hostPath;
    bool created = file.created;
    CloseFile(files, number);
    if (created) RemoveFile(hostPath);
}

void CheckMappedFiles(const Files& files) {
    for (const OpenFile& file : files.files)
        if (file.mappingSlot >= 0 && WatchedMappings[file.mappingSlot].shrunk.load() != 0)
            FailService(Operation(file), "made shorter by another program while in use");
}

int OpenWrittenFile(const std::string& operation, const std::string& hostPath, int flags, bool& created) {
    IgnoreFileSizeSignal();
    created = false;
    // An existing file is emptied only once it is known to be one to write (see below).
    int access = flags & ~(O_CREAT | O_EXCL | O_TRUNC);
    const char* path = hostPath.empty() ? "." : hostPath.c_str();
    for (;;) {
        // An existing file first; only then a new one, made so that nothing can stand in its place.
        int descriptor = -1;
        if ((flags & O_EXCL) == 0) descriptor = open(path, access | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0 && (flags & O_EXCL) == 0 && errno != ENOENT) {
            int cause = errno;
            if (cause == EINTR) {
                EndIfInterrupted();
                continue;
            }
            struct stat status {};
            if (cause == ELOOP && lstat(path, &status) == 0 && S_ISLNK(status.st_mode))
                FailService(operation, LinkRefused);
            FailWithErrno(operation, cause);
        }
        if (descriptor < 0) {
            if ((flags & O_CREAT) == 0) FailWithErrno(operation, ENOENT);
            descriptor = open(path, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (descriptor < 0) {
                int cause = errno;
                if (cause == EINTR) {
                    EndIfInterrupted();
                    continue;
                }
                struct stat status {};
                bool link = cause == EEXIST && lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
                if (link) FailService(operation, LinkRefused);
                if (cause == EEXIST && (flags & O_EXCL) == 0) continue; // made meanwhile: open that one
                FailWithErrno(operation, cause);
            }
            created = true;
        }
        RefuseDirectory(operation, descriptor);
        // A file of more than one name is another file's too: writing it would change that one.
        struct stat status {};
        if (!created && fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
            if (status.st_nlink > 1) {
                close(descriptor);
                FailService(operation, HardLinkRefused);
            }
            if ((flags & O_TRUNC) != 0 && ftruncate(descriptor, 0) != 0) {
                int cause = errno;
                close(descriptor);
                FailWithErrno(operation, cause);
            }
        }
        return descriptor;
    }
}

void IgnoreFileSizeSignal() {
    // A handler someone installed is theirs; only the default, which ends the program, goes.
    struct sigaction previous {};
    if (sigaction(SIGXFSZ, nullptr, &previous) == 0 && (previous.sa_flags & SA_SIGINFO) == 0 &&
        previous.sa_handler == SIG_DFL)
        signal(SIGXFSZ, SIG_IGN);
}

bool IsSameFile(const Files& files, int number, std::string_view path) {
    if (number < 1 || number >= FileNumberCount || files.files[number].mode == FileMode::Closed) return false;
    struct stat opened {};
    struct stat named {};
    std::string hostPath = ResolvePathToWrite(path);
    if (fstat(files.files[number].descriptor, &opened) != 0) return false;
    if (stat(hostPath.empty() ? "." : hostPath.c_str(), &named) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void RemoveFile(const std::string& hostPath) {
    if (!hostPath.empty()) unlink(hostPath.c_str());
}

void WriteFileWhole(const std::string& hostPath, const std::function<void(int descriptor)>& write) {
    IgnoreFileSizeSignal();
    struct stat status {};
    bool present = lstat(hostPath.c_str(), &status) == 0;
    if (present && S_ISLNK(status.st_mode)) FailService(hostPath, LinkRefused);
    if (present && S_ISREG(status.st_mode) && status.st_nlink > 1) FailService(hostPath, HardLinkRefused);
    if (present && !S_ISREG(status.st_mode)) {
        int descriptor;
        for (;;) {
            descriptor = open(hostPath.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (descriptor >= 0 || errno != EINTR) break;
            EndIfInterrupted(); // a FIFO nobody reads holds the open until a signal
        }
        if (descriptor < 0) FailWithErrno(hostPath, errno);
        write(descriptor);
        return;
    }
    std::string passing = hostPath + ".XXXXXX";
    int descriptor = mkstemp(passing.data());
    if (descriptor < 0) FailWithErrno(hostPath, errno);
    // The new file gets the permissions a plain creation would give it.
    fchmod(descriptor, 0666 & ~CurrentUmask());
    try {
        write(descriptor);
    } catch (const ServiceFailure&) {
        unlink(passing.c_str());
        throw;
    }
    if (rename(passing.c_str(), hostPath.c_str()) != 0) {
        int cause = errno;
        unlink(passing.c_str());
        FailWithErrno(hostPath, cause);
    }
}

void CloseFile(Files& files, int number) {
    OpenFile& file = FileNumbered(files, number);
    if (file.mode == FileMode::Closed) return;
    Unmap(file);
    bool closed = close(file.descriptor) == 0; // also releases the lock
    if (!file.passingPath.empty()) {
        // The new lines take the file's name only when all of them reached the disk.
        if (file.writeFailed || !closed || rename(file.passingPath.c_str(), file.hostPath.c_str()) != 0)
            unlink(file.passingPath.c_str());
    }
    file = OpenFile{};
}

void CloseAllFiles(Files& files) {
    for (int number = 1; number < FileNumberCount; ++number)
        CloseFile(files, number);
}

Files::~Files() {
    CloseAllFiles(*this);
}

void ReadBytes(Files& files, int number, int64_t position, uint8_t* buffer, size_t count) {
    OpenFile& file = OpenFileInMode(files, number, FileMode::Bytes);
    int64_t start = StartPosition(file, position, count);
    ReadRange(file, start - 1, buffer, count);
    file.position = start + static_cast<int64_t>(count);
}

void WriteBytes(Files& files, int number, int64_t position, const uint8_t* buffer, size_t count) {
    OpenFile& file = OpenFileInMode(files, number, FileMode::Bytes);
    int64_t start = StartPosition(file, position, count);
    WriteRange(file, start - 1, buffer, count);
    file.position = start + static_cast<int64_t>(count);
}

// Each byte is looked at once: the search for the line end goes on where the previous chunk's
// search stopped, and a line is refused once it is longer than MaxLineLength.
std::string ReadLine(Files& files, int number) {
    OpenFile& file = OpenFileInMode(files, number, FileMode::ReadLines);
    auto tooLong = [&] {
        FailService(file.name, "a line is longer than " + std::to_string(MaxLineLength) + " bytes");
    };
    for (;;) {
        size_t start = static_cast<size_t>(file.lineOffset);
        size_t from = std::max(start, static_cast<size_t>(file.lineScanned));
        size_t lineEnd = file.lineBuffer.find('\n', from);
        if (lineEnd != std::string::npos) {
            size_t length = lineEnd - start;
            if (length > 0 && file.lineBuffer[lineEnd - 1] == '\r') --length;
            if (length > MaxLineLength) tooLong();
            std::string line = file.lineBuffer.substr(start, length);
            file.lineOffset = static_cast<int64_t>(lineEnd + 1);
            return line;
        }
        // Room for a line end after the longest line and its CR; anything longer is refused.
        if (file.lineBuffer.size() - start > MaxLineLength + 1) tooLong();
        // Drop the lines already read before reading on.
        file.lineBuffer.erase(0, start);
        file.lineOffset = 0;
        size_t held = file.lineBuffer.size();
        file.lineScanned = static_cast<int64_t>(held);
        file.lineBuffer.resize(held + LineChunk);
        ssize_t got;
        for (;;) {
            got = read(file.descriptor, file.lineBuffer.data() + held, LineChunk);
            if (got >= 0 || errno != EINTR) break;
            EndIfInterrupted();
        }
        if (got < 0) FailWithErrno(file.name, errno);
        file.lineBuffer.resize(held + static_cast<size_t>(got));
        if (got == 0) {
            if (held == 0) FailService(file.name, "Input past end of file");
            if (held > MaxLineLength) tooLong();
            std::string last = std::move(file.lineBuffer);
            file.lineBuffer.clear();
            file.lineScanned = 0;
            return last;
        }
    }
}

void WriteLine(Files& files, int number, std::string_view line) {
    OpenFile& file = OpenFileInMode(files, number, FileMode::WriteLines);
    std::string text(line);
    text += '\n';
    try {
        WriteAll(file, text.data(), text.size());
    } catch (const ServiceFailure&) {
        file.writeFailed = true; // closing it then drops the new lines and keeps the old file
        throw;
    }
}

// Single bytes take explicit positions only: position 0 here is an address below 0, not "current".
uint8_t ReadFileByteSlow(OpenFile& file, int64_t position) {
    if (file.mode != FileMode::Bytes)
        FailService(Operation(file),
                    file.mode == FileMode::Closed ? "Bad file number (not open)" : "Bad file mode");
    if (position < 1) FailService(Operation(file), "position " + std::to_string(position) + " is below 1");
    uint8_t value = 0;
    ReadRange(file, position - 1, &value, 1);
    return value;
}

void WriteFileByteSlow(OpenFile& file, int64_t position, uint8_t value) {
    if (file.mode != FileMode::Bytes)
        FailService(Operation(file),
                    file.mode == FileMode::Closed ? "Bad file number (not open)" : "Bad file mode");
    if (position < 1) FailService(Operation(file), "position " + std::to_string(position) + " is below 1");
    WriteRange(file, position - 1, &value, 1);
}
