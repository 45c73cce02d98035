#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/failure.h"

namespace {

// A mapping reaches this far past the end of the file, so that a file growing by small writes is
// remapped only now and then. Only the bytes inside the file are ever touched.
constexpr int64_t MapHeadroom = 1 << 20;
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

int64_t RoundUpToPage(int64_t bytes) {
    static const int64_t page = sysconf(_SC_PAGESIZE);
    return (bytes + page - 1) / page * page;
}

void NoteMappedBytes(OpenFile& file) {
    uint64_t mapped = file.map != nullptr ? static_cast<uint64_t>(file.size) : 0;
    file.mappedForReading = mapped;
    file.mappedForWriting = file.writable ? mapped : 0;
}

// Maps capacity bytes of the file; a file that cannot be mapped keeps map null and is reached by
// positioned reads and writes instead.
void MapFile(OpenFile& file, int64_t capacity) {
    int protection = PROT_READ | (file.writable ? PROT_WRITE : 0);
    void* map = mmap(nullptr, static_cast<size_t>(capacity), protection, MAP_SHARED, file.descriptor, 0);
    if (map == MAP_FAILED) return;
    file.map = static_cast<uint8_t*>(map);
    file.mapCapacity = capacity;
    NoteMappedBytes(file);
}

void Unmap(OpenFile& file) {
    if (file.map != nullptr) munmap(file.map, static_cast<size_t>(file.mapCapacity));
    file.map = nullptr;
    file.mapCapacity = 0;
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
            if (got < 0 && errno == EINTR) continue;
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
        MapFile(file, RoundUpToPage(end + std::max(end, MapHeadroom)));
        if (file.map == nullptr) return; // positioned writes extend the file themselves
    }
    int error = posix_fallocate(file.descriptor, file.size, end - file.size);
    if (error == EOPNOTSUPP || error == EINVAL) error = ftruncate(file.descriptor, end) == 0 ? 0 : errno;
    if (error != 0) FailWithErrno(file.name, error);
    file.size = end;
    NoteMappedBytes(file);
}

void WriteRange(OpenFile& file, int64_t offset, const uint8_t* buffer, size_t count) {
    if (!file.writable) FailWithErrno(file.name, file.readWriteError != 0 ? file.readWriteError : EBADF);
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
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) FailWithErrno(file.name, put < 0 ? errno : EIO);
        done += static_cast<size_t>(put);
    }
    file.size = std::max(file.size, end);
}

void WriteAll(OpenFile& file, const char* bytes, size_t count) {
    while (count > 0) {
        ssize_t put = write(file.descriptor, bytes, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) FailWithErrno(file.name, put < 0 ? errno : EIO);
        bytes += put;
        count -= static_cast<size_t>(put);
    }
}

// Opens path with flags; a directory is refused at once rather than at the first read.
int OpenDescriptor(const std::string& operation, const std::string& path, int flags, int& error) {
    int descriptor = open(path.c_str(), flags | O_CLOEXEC, 0666);
    error = errno;
    if (descriptor < 0) return -1;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        int cause = S_ISDIR(status.st_mode) ? EISDIR : errno;
        close(descriptor);
        FailWithErrno(operation, cause);
    }
    return descriptor;
}

void OpenForLines(Files& files, int number, std::string_view path, FileMode mode, int flags) {
    CloseFile(files, number);
    OpenFile& file = files.files[number];
    std::string name(path);
    int error = 0;
    int descriptor = OpenDescriptor(name, ResolvePath(path), flags, error);
    if (descriptor < 0) FailWithErrno(name, error);
    file.mode = mode;
    file.descriptor = descriptor;
    file.name = name;
    file.writable = mode == FileMode::WriteLines;
}

} // namespace

void OpenForReadingLines(Files& files, int number, std::string_view path) {
    FileNumbered(files, number);
    OpenForLines(files, number, path, FileMode::ReadLines, O_RDONLY);
}

void OpenForWritingLines(Files& files, int number, std::string_view path) {
    FileNumbered(files, number);
    OpenForLines(files, number, path, FileMode::WriteLines, O_WRONLY | O_CREAT | O_TRUNC);
}

void OpenForByteAccess(Files& files, int number, std::string_view path, WhenMissing missing,
                       Locking locking) {
    CloseFile(files, number);
    OpenFile& file = files.files[number];
    std::string name(path);
    std::string hostPath = ResolvePath(path);

    // A file that may not be written but may be read (a read-only cartridge) opens read-only; a
    // write to it later fails with the reason read-write was refused.
    int error = 0;
    int descriptor =
        OpenDescriptor(name, hostPath, O_RDWR | (missing == WhenMissing::Create ? O_CREAT : 0), error);
    bool writable = descriptor >= 0;
    int readWriteError = 0;
    if (descriptor < 0 && (error == EACCES || error == EROFS || error == EPERM)) {
        readWriteError = error;
        int readError = 0;
        descriptor = OpenDescriptor(name, hostPath, O_RDONLY, readError);
    }
    if (descriptor < 0) FailWithErrno(name, error);

    if (locking == Locking::Exclusive && flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        int cause = errno;
        close(descriptor);
        if (cause == EWOULDBLOCK) FailService(name, "in use by another program (the file is locked)");
        FailWithErrno(name, cause);
    }

    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        int cause = errno;
        close(descriptor);
        FailWithErrno(name, cause);
    }
    file.mode = FileMode::Bytes;
    file.descriptor = descriptor;
    file.name = name;
    file.size = status.st_size;
    file.position = 1;
    file.writable = writable;
    file.readWriteError = readWriteError;
    if (!files.positionedIoOnly) MapFile(file, RoundUpToPage(file.size + MapHeadroom));
}

void CloseFile(Files& files, int number) {
    OpenFile& file = FileNumbered(files, number);
    if (file.mode == FileMode::Closed) return;
    Unmap(file);
    close(file.descriptor); // also releases the lock
    file = OpenFile{};
}

void CloseAllFiles(Files& files) {
    for (int number = 1; number < FileNumberCount; ++number)
        CloseFile(files, number);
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

std::string ReadLine(Files& files, int number) {
    OpenFile& file = OpenFileInMode(files, number, FileMode::ReadLines);
    for (;;) {
        size_t lineEnd = file.lineBuffer.find('\n', static_cast<size_t>(file.lineOffset));
        size_t start = static_cast<size_t>(file.lineOffset);
        if (lineEnd != std::string::npos) {
            size_t length = lineEnd - start;
            if (length > 0 && file.lineBuffer[lineEnd - 1] == '\r') --length;
            std::string line = file.lineBuffer.substr(start, length);
            file.lineOffset = static_cast<int64_t>(lineEnd + 1);
            return line;
        }
        // Drop the lines already read before reading on.
        file.lineBuffer.erase(0, start);
        file.lineOffset = 0;
        size_t held = file.lineBuffer.size();
        file.lineBuffer.resize(held + LineChunk);
        ssize_t got;
        do
            got = read(file.descriptor, file.lineBuffer.data() + held, LineChunk);
        while (got < 0 && errno == EINTR);
        if (got < 0) FailWithErrno(file.name, errno);
        file.lineBuffer.resize(held + static_cast<size_t>(got));
        if (got == 0) {
            if (held == 0) FailService(file.name, "Input past end of file");
            std::string last = std::move(file.lineBuffer);
            file.lineBuffer.clear();
            return last;
        }
    }
}

void WriteLine(Files& files, int number, std::string_view line) {
    OpenFile& file = OpenFileInMode(files, number, FileMode::WriteLines);
    std::string text(line);
    text += '\n';
    WriteAll(file, text.data(), text.size());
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
