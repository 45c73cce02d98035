/*
 * Opens a memory file, maps it, and reads and writes ranges of its bytes; failures are thrown as
 * MemToolError. OpenMemory fills a MappedMemory step by step and, when a later step fails, hands
 * it to CloseMemory before it throws. ReadRange and WriteRange work on the mapping and go by the
 * size field, which OpenMemory sets and CheckMemorySize renews. A caller that keeps a file open
 * therefore calls CheckMemorySize before each round of access: touching a mapped page that lies
 * wholly past the end of a shrunken file raises SIGBUS.
 */
#include "mem_tool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "platform/hex.h"

namespace {

// Status 1 marks a failure; main treats status 2 as a usage error.
[[noreturn]] void Refused(const std::string& message) {
    throw MemToolError(message, 1);
}

bool SizeFits(Space space, int64_t size) {
    return space == Space::Cpu ? size == CpuSpaceSize : size == PpuSpaceSize || size == PpuSpaceSize - 1;
}

std::string WrongSize(const MappedMemory& memory, int64_t size) {
    return memory.path + ": " + std::to_string(size) + " bytes, not " +
           (memory.space == Space::Cpu ? "the 65536 of the CPU address space"
                                       : "the 32768 (or 32767) of the PPU address space");
}

} // namespace

MappedMemory OpenMemory(const std::string& directory, Space space, bool writable) {
    MappedMemory memory;
    memory.space = space;
    memory.writable = writable;
    // "run" and "run/" both give run/MEMORY.VRL; an empty directory or "." gives the bare file
    // name.
    memory.path = directory.empty() || directory == "." ? std::string(SpaceFileName(space))
                  : directory.ends_with('/')            ? directory + SpaceFileName(space)
                                                        : directory + "/" + SpaceFileName(space);
    // O_NONBLOCK: a FIFO in the file's place must not block the open; it is refused below.
    int flags = (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    memory.descriptor = open(memory.path.c_str(), flags);
    if (memory.descriptor < 0) {
        int cause = errno;
        // With O_NOFOLLOW, open reports a link as the last part of the path by ELOOP.
        if (cause == ELOOP) Refused(memory.path + ": is a symbolic link, not followed");
        if (cause == ENOENT)
            Refused(
                memory.path +
                ": No such file or directory (VIRLOP makes it where it runs; --dir names that directory)");
        Refused(memory.path + ": " + std::strerror(cause));
    }
    struct stat status {};
    if (fstat(memory.descriptor, &status) != 0) {
        // Taken before CloseMemory, whose calls may overwrite errno.
        int cause = errno;
        CloseMemory(memory);
        Refused(memory.path + ": " + std::strerror(cause));
    }
    if (!S_ISREG(status.st_mode)) {
        CloseMemory(memory);
        Refused(memory.path + ": not a regular file");
    }
    // A file of more than one name is another file's too: a write would change it under that one.
    if (writable && status.st_nlink > 1) {
        CloseMemory(memory);
        Refused(memory.path + ": " + HardLinkRefused);
    }
    if (!SizeFits(space, status.st_size)) {
        std::string message = WrongSize(memory, status.st_size);
        CloseMemory(memory);
        Refused(message);
    }
    memory.size = status.st_size;
    // The whole space is mapped; the one byte a 32767-byte VRAM.VRL lacks lies in its last page,
    // which the mapping may cover without touching the file.
    memory.mapLength = static_cast<size_t>(SpaceSize(space));
    void* map = mmap(nullptr, memory.mapLength, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED,
                     memory.descriptor, 0);
    if (map == MAP_FAILED) {
        int cause = errno;
        CloseMemory(memory);
        Refused(memory.path + ": " + std::strerror(cause));
    }
    memory.map = static_cast<uint8_t*>(map);
    return memory;
}

// Works on a half-opened MappedMemory too, and a second call does nothing, because both members
// are reset to their unset values.
void CloseMemory(MappedMemory& memory) {
    if (memory.map != nullptr) munmap(memory.map, memory.mapLength);
    if (memory.descriptor >= 0) close(memory.descriptor);
    memory.map = nullptr;
    memory.descriptor = -1;
}

LockState MemoryLockState(const MappedMemory& memory) {
    // LOCK_NB makes a held lock fail with EWOULDBLOCK instead of waiting; an error of another kind
    // says nothing about a holder.
    if (flock(memory.descriptor, LOCK_SH | LOCK_NB) == 0) {
        flock(memory.descriptor, LOCK_UN);
        return LockState::Free;
    }
    return errno == EWOULDBLOCK ? LockState::Held : LockState::Unknown;
}

void CheckMemorySize(MappedMemory& memory) {
    struct stat status {};
    if (fstat(memory.descriptor, &status) != 0) Refused(memory.path + ": " + std::strerror(errno));
    if (!SizeFits(memory.space, status.st_size)) Refused(WrongSize(memory, status.st_size) + " any more");
    memory.size = status.st_size;
}

std::vector<uint8_t> ReadRange(const MappedMemory& memory, const MemRange& range) {
    std::vector<uint8_t> bytes(static_cast<size_t>(range.length), 0);
    // For a 32767-byte file, a range of 2 from $7FFE gives 32767 - 32766 = 1 byte to copy, and the
    // second keeps its initial 0. From $7FFF nothing is copied.
    int64_t inside = std::clamp<int64_t>(memory.size - range.start, 0, range.length);
    std::memcpy(bytes.data(), memory.map + range.start, static_cast<size_t>(inside));
    return bytes;
}

void WriteRange(MappedMemory& memory, const MemRange& target, const std::vector<uint8_t>& bytes) {
    int64_t end = target.start + static_cast<int64_t>(bytes.size());
    // Checked before the copy, so a refused write changes no byte. The address in the message is
    // the first one past the end: size 32767 gives $7FFF.
    if (end > memory.size)
        Refused(memory.path + ": $" + HexDigits<int>(static_cast<int>(memory.size), 4) +
                " lies past the end of the file (" + std::to_string(memory.size) +
                " bytes), and writing it would grow the file");
    std::memcpy(memory.map + target.start, bytes.data(), bytes.size());
}
