#include "platform/places.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "platform/failure.h"
#include "platform/file_names.h"
#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

// The font counts when its name is there exactly or without regard to case, as the program's own
// file lookup finds it.
bool HoldsFont(const fs::path& directory) {
    std::error_code error;
    if (fs::is_regular_file(directory / FontFileName, error)) return true;
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error))
        if (strcasecmp(entry->path().filename().c_str(), FontFileName) == 0 && entry->is_regular_file(error))
            return true;
    return false;
}

[[noreturn]] void Fail(const fs::path& path, int error) {
    FailService(path.string(), std::strerror(error));
}

// Writes a new file, never through a link and never over an existing one; a file that cannot be
// written whole is removed again.
void WriteNewFile(const fs::path& path, const std::vector<char>& bytes) {
    bool created = false;
    int file = OpenWrittenFile(path.string(), path.string(), O_WRONLY | O_CREAT | O_EXCL, created);
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t count = ::write(file, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            int error = count < 0 ? errno : ENOSPC;
            ::close(file);
            ::unlink(path.c_str());
            Fail(path, error);
        }
        written += static_cast<size_t>(count);
    }
    if (::close(file) != 0) {
        int error = errno;
        ::unlink(path.c_str());
        Fail(path, error);
    }
}

std::vector<char> ReadWholeFile(const fs::path& path) {
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) Fail(path, errno);
    std::vector<char> bytes;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(file, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            int error = errno;
            ::close(file);
            Fail(path, error);
        }
        if (count == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
    ::close(file);
    return bytes;
}

void MakeUserDirectory(const fs::path& directory, const fs::path& programData) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) FailService(directory.string(), error.message());
    // A configuration already there (even a link) is the user's and stays as it is. The font comes
    // last: a directory with it counts as made.
    fs::path config = directory / ConfigFileName;
    if (!fs::exists(fs::symlink_status(config, error))) WriteNewFile(config, {'-', '\n'});
    WriteNewFile(directory / FontFileName, ReadWholeFile(programData / FontFileName));
}

} // namespace

fs::path RunningProgramPath(const char* argv0) {
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) program = fs::absolute(argv0 != nullptr ? argv0 : "", error);
    return program;
}

fs::path ProgramDataDirectory(const fs::path& programPath) {
    fs::path beside = programPath.parent_path();
    for (const fs::path& candidate :
         {beside.parent_path() / "share" / "virlop", beside / "share" / "virlop"}) {
        std::error_code error;
        if (fs::is_regular_file(candidate / FontFileName, error)) return candidate.lexically_normal();
    }
    return {};
}

fs::path UserDataDirectory(const char* xdgDataHome, const char* home) {
    // A relative XDG_DATA_HOME is not valid and is ignored, as for any other XDG variable.
    if (xdgDataHome != nullptr && xdgDataHome[0] == '/') return fs::path(xdgDataHome) / "virlop";
    if (home != nullptr && home[0] != '\0') return fs::path(home) / ".local" / "share" / "virlop";
    return {};
}

WorkingPlace ChooseWorkingDirectory(const fs::path& current, const fs::path& userDirectory,
                                    const fs::path& programData) {
    if (HoldsFont(current)) return {PlaceKind::Current, current};
    if (!userDirectory.empty()) {
        if (HoldsFont(userDirectory)) return {PlaceKind::User, userDirectory};
        if (!programData.empty() && HoldsFont(programData)) {
            MakeUserDirectory(userDirectory, programData);
            return {PlaceKind::User, userDirectory};
        }
    }
    return {PlaceKind::Neither, current};
}

std::string AbsoluteCartridgePath(const std::string& path, const fs::path& startDirectory) {
    if (path.empty() || path[0] == '/' || path[0] == '\\') return path;
    std::string start = startDirectory.string();
    if (start.empty() || start.back() != '/') start += '/';
    return start + path;
}
