#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frontend/dump.h"
#include "input_files.h"
#include "memory/byte_access.h"
#include "test_support.h"

namespace {

// One step of a byte-access script, run the same way on both backends.
struct ByteStep {
    enum Kind { WriteBlock, ReadBlock, WriteSingle, ReadSingle, Reopen } kind;
    int64_t position;
    std::vector<uint8_t> bytes; // written, or the length of a read
};

struct ByteRun {
    std::vector<std::vector<uint8_t>> reads;
    std::vector<uint8_t> file;
    int64_t finalPosition = 0;
    bool mapped = false;
};

ByteRun RunSteps(const std::vector<ByteStep>& steps, bool positionedIo) {
    TempDirectory directory;
    WriteFile(directory / "DATA.BIN", {1, 2, 3, 4, 5, 6, 7, 8});
    Files files;
    files.positionedIoOnly = positionedIo;
    OpenForByteAccess(files, 3, "DATA.BIN", WhenMissing::Create);
    ByteRun run;
    run.mapped = files.files[3].map != nullptr;
    for (const ByteStep& step : steps) {
        switch (step.kind) {
        case ByteStep::WriteBlock:
            WriteBytes(files, 3, step.position, step.bytes.data(), step.bytes.size());
            break;
        case ByteStep::ReadBlock: {
            std::vector<uint8_t> got(step.bytes.size(), 0xEE);
            ReadBytes(files, 3, step.position, got.data(), got.size());
            run.reads.push_back(got);
            break;
        }
        case ByteStep::WriteSingle: WriteFileByte(files.files[3], step.position, step.bytes[0]); break;
        case ByteStep::ReadSingle: run.reads.push_back({ReadFileByte(files.files[3], step.position)}); break;
        case ByteStep::Reopen: OpenForByteAccess(files, 3, "DATA.BIN", WhenMissing::Create); break;
        }
    }
    run.finalPosition = files.files[3].position;
    CloseAllFiles(files);
    run.file = ReadFileBytes(directory / "DATA.BIN");
    return run;
}

std::vector<uint8_t> Bytes(size_t count, uint8_t value) {
    return std::vector<uint8_t>(count, value);
}

std::string FailureReason(const std::function<void()>& action) {
    try {
        action();
    } catch (const ServiceFailure& failure) {
        return failure.operation + ": " + failure.reason;
    }
    return "no failure";
}

} // namespace

TEST(FilesByteAccess, MappedAndPositionedBackendsGiveTheSameBytes) {
    using S = ByteStep;
    const std::vector<ByteStep> steps = {
        {S::ReadBlock, 1, Bytes(4, 0)}, // 1 2 3 4
        {S::ReadBlock, 0, Bytes(6, 0)}, // current position: 5 6 7 8, then two past the end: 0 0
        {S::WriteSingle, 2, {0xAA}},
        {S::ReadSingle, 2, {}},
        {S::ReadSingle, 9, {}}, // past the end: 0
        {S::ReadSingle, 1 << 30, {}},
        {S::WriteBlock, 7, {0x10, 0x11, 0x12, 0x13}}, // straddles the end: extends to 10
        {S::WriteBlock, 0, {0x14}},                   // current position 11
        {S::WriteSingle, 16, {0x55}},                 // extends with a gap of zeros
        {S::ReadBlock, 9, Bytes(10, 0)},
        {S::Reopen, 0, {}},                // contents and length kept
        {S::ReadBlock, 0, Bytes(3, 0)},    // position is 1 again
        {S::WriteSingle, 3 << 20, {0x77}}, // beyond the mapping's headroom
        {S::ReadSingle, 3 << 20, {}},
        {S::WriteBlock, 5, Bytes(3, 0x66)},
    };
    ByteRun mapped = RunSteps(steps, false);
    ByteRun positioned = RunSteps(steps, true);
    EXPECT_TRUE(mapped.mapped);
    EXPECT_FALSE(positioned.mapped);
    EXPECT_EQ(mapped.reads, positioned.reads);
    EXPECT_EQ(mapped.file, positioned.file);
    EXPECT_EQ(mapped.finalPosition, positioned.finalPosition);

    const std::vector<std::vector<uint8_t>> expectedReads = {
        {1, 2, 3, 4}, {5, 6, 7, 8, 0, 0},
        {0xAA},       {0},
        {0},          {0x12, 0x13, 0x14, 0, 0, 0, 0, 0x55, 0, 0},
        {1, 0xAA, 3}, {0x77},
    };
    EXPECT_EQ(mapped.reads, expectedReads);
    ASSERT_EQ(mapped.file.size(), size_t{3 << 20});
    EXPECT_EQ(
        std::vector<uint8_t>(mapped.file.begin(), mapped.file.begin() + 16),
        (std::vector<uint8_t>{1, 0xAA, 3, 4, 0x66, 0x66, 0x66, 0x11, 0x12, 0x13, 0x14, 0, 0, 0, 0, 0x55}));
    EXPECT_EQ(mapped.file.back(), 0x77);
    EXPECT_EQ(mapped.finalPosition, 8);
}

TEST(FilesByteAccess, PositionsBelowOneFailOnBothBackends) {
    for (bool positionedIo : {false, true}) {
        TempDirectory directory;
        Files files;
        files.positionedIoOnly = positionedIo;
        OpenForByteAccess(files, 2, "MEMORY.VRL", WhenMissing::Create);
        uint8_t buffer[4] = {};
        EXPECT_EQ(FailureReason([&] { ReadBytes(files, 2, -1, buffer, 4); }),
                  "MEMORY.VRL: position -1 is below 1");
        EXPECT_EQ(FailureReason([&] { WriteBytes(files, 2, -7, buffer, 4); }),
                  "MEMORY.VRL: position -7 is below 1");
        EXPECT_EQ(FailureReason([&] { ReadFileByte(files.files[2], 0); }),
                  "MEMORY.VRL: position 0 is below 1");
        EXPECT_EQ(FailureReason([&] { WriteFileByte(files.files[2], -3, 1); }),
                  "MEMORY.VRL: position -3 is below 1");
        EXPECT_EQ(FailureReason([&] { ReadBytes(files, 5, 1, buffer, 4); }),
                  "file 5: Bad file number (not open)");
        EXPECT_EQ(FailureReason([&] { ReadBytes(files, 16, 1, buffer, 4); }), "file 16: Bad file number");
    }
}

TEST(FilesByteAccess, MappedWritesAreSeenByOtherReadersAtOnce) {
    TempDirectory directory;
    Files files;
    OpenForByteAccess(files, 2, "MEMORY.VRL", WhenMissing::Create);
    std::vector<uint8_t> zeros(100, 0);
    WriteBytes(files, 2, 1, zeros.data(), zeros.size());
    WriteFileByte(files.files[2], 42, 0x5A);
    std::vector<uint8_t> seen = ReadFileBytes(directory / "MEMORY.VRL");
    ASSERT_EQ(seen.size(), 100u);
    EXPECT_EQ(seen[41], 0x5A);
    CloseAllFiles(files);
}

// Files a test or a machine leaves open close with it: a long run of them (a test process
// running every test) never uses up the descriptors or the watched mappings, so a later file is
// mapped as the first one was.
TEST(FilesByteAccess, FilesLeftOpenCloseWithTheirOwner) {
    TempDirectory directory;
    auto openDescriptors = [] {
        int count = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            ++count;
        return count;
    };
    int before = openDescriptors();
    for (int i = 0; i < 100; ++i) {
        Files left;
        OpenForByteAccess(left, 2, "LEFT" + std::to_string(i) + ".VRL", WhenMissing::Create,
                          Locking::Exclusive);
        const uint8_t byte = 1;
        WriteBytes(left, 2, 1, &byte, 1);
    }
    EXPECT_EQ(openDescriptors(), before);
    Files files;
    OpenForByteAccess(files, 2, "LAST.VRL", WhenMissing::Create, Locking::Exclusive);
    EXPECT_NE(files.files[2].map, nullptr) << "a file opened after them is mapped";
    // Its lock was given up with the file: another program may open it now.
    Files other;
    OpenForByteAccess(other, 2, "LEFT0.VRL", WhenMissing::Create, Locking::Exclusive);
    EXPECT_EQ(other.files[2].mode, FileMode::Bytes);
}

TEST(FilesOpening, ReadOnlyFilesAreNeverCreatedAndFailuresNameTheFile) {
    TempDirectory directory;
    Files files;
    EXPECT_EQ(FailureReason([&] { OpenForByteAccess(files, 1, "absent.nes", WhenMissing::Fail); }),
              "absent.nes: No such file or directory");
    EXPECT_EQ(FailureReason([&] { OpenForReadingLines(files, 7, "vrl.dat"); }),
              "vrl.dat: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(directory / "absent.nes"));
    EXPECT_FALSE(std::filesystem::exists(directory / "vrl.dat"));
    EXPECT_EQ(FailureReason([&] { OpenForByteAccess(files, 2, "nowhere/MEMORY.VRL", WhenMissing::Create); }),
              "nowhere/MEMORY.VRL: No such file or directory");
    std::filesystem::create_directory(directory / "adir");
    EXPECT_EQ(FailureReason([&] { OpenForByteAccess(files, 1, "adir", WhenMissing::Fail); }),
              "adir: Is a directory");

    OpenForByteAccess(files, 2, "MEMORY.VRL", WhenMissing::Create);
    EXPECT_TRUE(std::filesystem::exists(directory / "MEMORY.VRL"));
    EXPECT_EQ(std::filesystem::file_size(directory / "MEMORY.VRL"), 0u);
}

// Files that are only read follow a link (a cartridge may be one) and are opened read-only, so
// that nothing in the program can write them; their mapping is read-only too.
TEST(FilesOpening, FilesOnlyReadOpenReadOnlyEvenWhenWritable) {
    TempDirectory directory;
    WriteFile(directory / "game.bin", {'N', 'E', 'S', 0x1A});
    std::filesystem::create_symlink("game.bin", directory / "game.nes");
    WriteFile(directory / "locked.nes", {7});
    chmod((directory / "locked.nes").c_str(), 0444);
    Files files;
    for (const char* name : {"game.nes", "locked.nes"}) {
        SCOPED_TRACE(name);
        OpenForByteAccess(files, 1, name, WhenMissing::Fail);
        OpenFile& file = files.files[1];
        EXPECT_EQ(fcntl(file.descriptor, F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_NE(file.map, nullptr);
        EXPECT_EQ(file.mappedForWriting, 0u);
        EXPECT_EQ(FailureReason([&] { WriteFileByte(file, 1, 0); }),
                  std::string(name) + ": opened to be read only, not written");
        uint8_t bytes[2] = {1, 2};
        EXPECT_EQ(FailureReason([&] { WriteBytes(files, 1, 1, bytes, 2); }),
                  std::string(name) + ": opened to be read only, not written");
        CloseFile(files, 1);
    }
    EXPECT_EQ(ReadFileBytes(directory / "game.bin"), (std::vector<uint8_t>{'N', 'E', 'S', 0x1A}));
    EXPECT_EQ(ReadFileBytes(directory / "locked.nes"), (std::vector<uint8_t>{7}));
}

// Every way the program opens a file to write it, against a link to a victim file, a dangling link
// and a hard link (the victim's own file under a second name): the open fails with the one line,
// the victim keeps its bytes, and nothing is created.
TEST(FilesWritten, ALinkInTheirPlaceIsRefusedNeverWrittenThrough) {
    struct Opener {
        const char* what;
        std::function<void(Files&, const std::string&)> open;
        bool newFileOnly = false;
    };
    // An open that makes a new file only finds one there, as it finds any file there.
    const std::string exists = std::string("MEMORY.VRL: ") + std::strerror(EEXIST);
    const std::vector<Opener> openers = {
        {"byte access",
         [](Files& f, const std::string& n) { OpenForByteAccess(f, 2, n, WhenMissing::Create); }},
        {"exclusive byte access",
         [](Files& f, const std::string& n) {
             OpenForByteAccess(f, 2, n, WhenMissing::Create, Locking::Exclusive);
         }},
        {"writing lines", [](Files& f, const std::string& n) { OpenForWritingLines(f, 10, n); }},
        {"a new file of another writer",
         [](Files&, const std::string& n) {
             bool created = false;
             close(OpenWrittenFile(n, n, O_WRONLY | O_CREAT | O_EXCL, created));
         },
         true},
        {"a file replaced by another writer",
         [](Files&, const std::string& n) {
             bool created = false;
             close(OpenWrittenFile(n, n, O_WRONLY | O_CREAT | O_TRUNC, created));
         }},
        {"a file written whole (a picture)",
         [](Files&, const std::string& n) {
             WriteFileWhole(n, [](int descriptor) {
                 (void)!write(descriptor, "new", 3);
                 close(descriptor);
             });
         }},
    };
    enum class Link { ToAFile, Dangling, Hard };
    for (const Opener& opener : openers) {
        for (Link link : {Link::ToAFile, Link::Dangling, Link::Hard}) {
            const char* kinds[] = {", link to a file", ", dangling link", ", hard link"};
            SCOPED_TRACE(std::string(opener.what) + kinds[static_cast<int>(link)]);
            TempDirectory directory;
            std::filesystem::create_directory(directory / "home");
            WriteTextFile(directory / "home" / "thesis.txt", "my thesis");
            if (link == Link::Hard)
                std::filesystem::create_hard_link(directory / "home" / "thesis.txt",
                                                  directory / "MEMORY.VRL");
            else
                std::filesystem::create_symlink(
                    link == Link::Dangling ? "home/absent.txt" : "home/thesis.txt", directory / "MEMORY.VRL");
            Files files;
            // The name as the failure line says it: "virlop: MEMORY.VRL: is a symbolic link, ..."
            std::string refusal =
                link != Link::Hard ? "MEMORY.VRL: is a symbolic link, not written through"
                : opener.newFileOnly
                    ? exists
                    : "MEMORY.VRL: is a hard link (the file has other names), not written through";
            EXPECT_EQ(FailureReason([&] { opener.open(files, "MEMORY.VRL"); }), refusal);
            EXPECT_EQ(ReadFileBytes(directory / "home" / "thesis.txt"),
                      std::vector<uint8_t>({'m', 'y', ' ', 't', 'h', 'e', 's', 'i', 's'}));
            EXPECT_FALSE(std::filesystem::exists(directory / "home" / "absent.txt"));
            if (link == Link::Hard)
                EXPECT_EQ(std::filesystem::hard_link_count(directory / "MEMORY.VRL"), 2u);
            else
                EXPECT_TRUE(std::filesystem::is_symlink(directory / "MEMORY.VRL"));
            int entries = 0;
            for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory.path()))
                ++entries;
            EXPECT_EQ(entries, 2) << "nothing made beside the link";
            for (const OpenFile& file : files.files)
                EXPECT_EQ(file.mode, FileMode::Closed);
        }
    }
}

// A file that is made or replaced matches its own name exactly, whatever stands beside it in
// another case or under an alias; the directories on its way, and files only read, are found
// without regard to case.
TEST(FilesWritten, AFileMadeOrReplacedMatchesItsNameExactly) {
    TempDirectory directory;
    std::filesystem::create_directory(directory / "Roms");
    WriteFile(directory / "Roms" / "ab.ust", {1, 2, 3, 4, 5, 6, 7, 8});
    WriteFile(directory / "Roms" / "Long Game Name.ust", {9, 9, 9, 9, 9, 9, 9, 9});
    WriteTextFile(directory / "VIRLOP.CFG", "-\n");
    Files files;
    const uint8_t dump[7] = {1, 1, 1, 1, 1, 1, 1};
    for (const char* name : {"ROMS\\Ab.ust", "roms/LONGGA~1.UST"}) {
        OpenForByteAccess(files, 14, name, WhenMissing::Create);
        WriteBytes(files, 14, 0, dump, sizeof dump);
        CloseFile(files, 14);
    }
    OpenForWritingLines(files, 10, "virlop.cfg");
    WriteLine(files, 10, "roms\\");
    CloseAllFiles(files);
    EXPECT_EQ(ReadFileBytes(directory / "Roms" / "ab.ust"), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ReadFileBytes(directory / "Roms" / "Long Game Name.ust"),
              (std::vector<uint8_t>{9, 9, 9, 9, 9, 9, 9, 9}));
    EXPECT_EQ(ReadFileBytes(directory / "Roms" / "Ab.ust"), std::vector<uint8_t>(7, 1));
    EXPECT_EQ(ReadFileBytes(directory / "Roms" / "LONGGA~1.UST"), std::vector<uint8_t>(7, 1));
    EXPECT_EQ(ReadText(directory / "VIRLOP.CFG"), "-\n");
    EXPECT_EQ(ReadText(directory / "virlop.cfg"), "roms\\\n");

    // Reading stays case-blind, and finds the alias.
    std::filesystem::remove(directory / "virlop.cfg");
    OpenForReadingLines(files, 10, "virlop.cfg");
    EXPECT_EQ(ReadLine(files, 10), "-");
    OpenForByteAccess(files, 1, "ROMS\\LONG GAME NAME.UST", WhenMissing::Fail);
    EXPECT_EQ(files.files[1].size, 8);
    CloseAllFiles(files);
}

TEST(FilesWritten, TheOpenSaysWhetherItMadeTheFile) {
    TempDirectory directory;
    bool created = false;
    close(OpenWrittenFile("new", "new", O_WRONLY | O_CREAT, created));
    EXPECT_TRUE(created);
    close(OpenWrittenFile("new", "new", O_WRONLY | O_CREAT | O_TRUNC, created));
    EXPECT_FALSE(created);
    EXPECT_EQ(FailureReason([&] { OpenWrittenFile("new", "new", O_WRONLY | O_CREAT | O_EXCL, created); }),
              "new: File exists");
    EXPECT_EQ(FailureReason([&] { OpenWrittenFile("absent", "absent", O_WRONLY, created); }),
              "absent: No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(directory / "absent"));

    // A byte-access file its open made is removed when abandoned; one that was there stays.
    Files files;
    OpenForByteAccess(files, 14, "GAME.ust", WhenMissing::Create);
    AbandonFile(files, 14);
    EXPECT_FALSE(std::filesystem::exists(directory / "GAME.ust"));
    WriteFile(directory / "OLD.ust", {1, 2, 3});
    OpenForByteAccess(files, 14, "OLD.ust", WhenMissing::Create);
    AbandonFile(files, 14);
    EXPECT_EQ(ReadFileBytes(directory / "OLD.ust"), (std::vector<uint8_t>{1, 2, 3}));
}

// The memory files get every block when opened: a file with holes has none left, a new one gets
// its length, a longer one keeps it.
TEST(FilesAllocation, AWholeFileHasNoHolesLeft) {
    TempDirectory directory;
    int descriptor = open("MEMORY.VRL", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, 65536), 0);
    ASSERT_EQ(pwrite(descriptor, "\x42", 1, 1000), 1);
    close(descriptor);
    WriteFile(directory / "LONG.VRL", std::vector<uint8_t>(70000, 9));

    Files files;
    OpenForByteAccess(files, 2, "MEMORY.VRL", WhenMissing::Create);
    AllocateWholeFile(files, 2, 65536);
    OpenForByteAccess(files, 4, "VRAM.VRL", WhenMissing::Create);
    AllocateWholeFile(files, 4, 32767);
    OpenForByteAccess(files, 5, "LONG.VRL", WhenMissing::Create);
    AllocateWholeFile(files, 5, 32767);
    struct stat status {};
    ASSERT_EQ(stat("MEMORY.VRL", &status), 0);
    EXPECT_EQ(status.st_size, 65536);
    EXPECT_GE(status.st_blocks * 512, 65536) << "holes are left";
    EXPECT_EQ(ReadFileByte(files.files[2], 1001), 0x42);
    EXPECT_EQ(files.files[2].mappedForWriting, 65536u);
    EXPECT_EQ(std::filesystem::file_size(directory / "VRAM.VRL"), 32767u);
    EXPECT_EQ(files.files[4].mappedForWriting, 32767u);
    EXPECT_EQ(std::filesystem::file_size(directory / "LONG.VRL"), 70000u);
    CloseAllFiles(files);
}

// Another program makes MEMORY.VRL shorter while it is mapped: the stores and loads into the lost
// part do not crash, and the next host tick ends the program with a line that says so.
TEST(FilesAllocation, AMemoryFileShrunkWhileInUseEndsThroughAFailure) {
    for (bool shrinkToNothing : {true, false}) {
        SCOPED_TRACE(shrinkToNothing ? "shrunk to nothing" : "shrunk by half");
        TempDirectory directory;
        auto machine = MakeMachine();
        OpenMemoryFiles(*machine);
        Platform& platform = machine->platform;
        OpenFile& memory = platform.files.files[MemoryFileNumber];
        ASSERT_NE(memory.map, nullptr);
        RunHostTick(platform); // nothing wrong yet
        ASSERT_EQ(truncate(MemoryFileName, shrinkToNothing ? 0 : 32768), 0);
        WriteFileByte(memory, 40001, 0x77);
        EXPECT_EQ(ReadFileByte(memory, 60001), 0);
        EXPECT_EQ(ReadFileByte(platform.files.files[VideoMemoryFileNumber], 1), 0);
        EXPECT_EQ(FailureReason([&] { RunHostTick(platform); }),
                  "MEMORY.VRL: made shorter by another program while in use");
        CloseAllFiles(platform.files);
        // The next mapping in the same place starts without the mark.
        OpenMemoryFiles(*machine);
        RunHostTick(platform);
        CloseAllFiles(platform.files);
    }
}

// A file of the largest size the system can hold (sparse): sizes and positions near it are
// computed without overflow, and such a file is reached by positioned reads and writes.
TEST(FilesByteAccess, AFileOfTheLargestSizeIsReadWithoutOverflow) {
    TempDirectory directory;
    constexpr int64_t Largest = std::numeric_limits<int64_t>::max();
    std::filesystem::path place = directory / "huge.nes";
    int descriptor = open(place.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(descriptor, 0);
    bool made = ftruncate(descriptor, Largest) == 0;
    close(descriptor);
    if (!made) {
        // This file system holds less; a tmpfs holds that much.
        place = "/dev/shm/virlop-test-huge-" + std::to_string(getpid()) + ".nes";
        descriptor = open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        made = descriptor >= 0 && ftruncate(descriptor, Largest) == 0;
        if (descriptor >= 0) close(descriptor);
    }
    // Removed however the test ends (the folder outside the test's own needs it).
    std::unique_ptr<const std::filesystem::path, void (*)(const std::filesystem::path*)> removal(
        &place, [](const std::filesystem::path* made) {
            std::error_code ignored;
            std::filesystem::remove(*made, ignored);
        });
    if (!made) GTEST_SKIP() << "no file system here holds a file of 2^63-1 bytes";
    Files files;
    OpenForByteAccess(files, 1, place.string(), WhenMissing::Fail);
    OpenFile& file = files.files[1];
    EXPECT_EQ(file.size, Largest);
    EXPECT_EQ(file.map, nullptr);
    EXPECT_EQ(ReadFileByte(file, 1), 0);
    EXPECT_EQ(ReadFileByte(file, Largest), 0);
    uint8_t bytes[3] = {9, 9, 9};
    ReadBytes(files, 1, Largest - 3, bytes, 3);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(FailureReason([&] { ReadBytes(files, 1, Largest, bytes, 3); }),
              place.string() + ": position " + std::to_string(Largest) + " is out of range");

    OpenForByteAccess(files, 2, place.string(), WhenMissing::Create);
    WriteFileByte(files.files[2], 2, 0x5A);
    EXPECT_EQ(ReadFileByte(files.files[2], 2), 0x5A);
    EXPECT_NE(FailureReason([&] { AllocateWholeFile(files, 2, 65536); }), "no failure");
    EXPECT_TRUE(std::filesystem::exists(place)) << "a file that was there is never removed";
    CloseAllFiles(files);
}

// Runs check in a child process that is ended after the given seconds; its result, or what ended it.
std::string InAChildWithin(unsigned seconds, const std::function<std::string()>& check) {
    int report[2];
    if (pipe(report) != 0) return "no pipe";
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return "no child";
    if (child == 0) {
        close(report[0]);
        alarm(seconds);
        std::string result = check();
        ssize_t written = write(report[1], result.data(), result.size());
        _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 4);
    }
    close(report[1]);
    std::string result;
    char buffer[512];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, static_cast<size_t>(got));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child did not finish (status " + std::to_string(status) + ")";
    return result;
}

// A bus error sent by another program (kill -BUS) while the files are mapped is not taken for a
// shrunk file: it ends the program as it would without the mappings.
TEST(FilesAllocation, ABusErrorSentByKillStillEndsTheProgram) {
    TempDirectory directory;
    std::string result = InAChildWithin(10, [] {
        auto machine = MakeMachine();
        OpenMemoryFiles(*machine);
        if (machine->platform.files.files[MemoryFileNumber].map == nullptr) return std::string("not mapped");
        kill(getpid(), SIGBUS);
        return std::string("went on after the signal");
    });
    EXPECT_EQ(result.rfind("the child did not finish", 0), 0u) << result;
}

// A small file system of its own, filled up: made in a child process with a private mount
// namespace, so nothing of it outlives the test. Empty when it cannot be made (mount rights).
std::optional<std::string> InAFullSmallDisk(const std::function<std::string()>& check) {
    const std::string cannot = "the small disk cannot be made here";
    std::string result = InAChildWithin(30, [&] {
        char place[] = "/tmp/virlop-disk-XXXXXX";
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mkdtemp(place) == nullptr)
            return cannot;
        if (mount("tmpfs", place, "tmpfs", 0, "size=64k") != 0 || chdir(place) != 0) {
            rmdir(place);
            return cannot;
        }
        std::string problem;
        try {
            // The memory file with holes, made while there was room; then the disk is filled.
            int descriptor = open("MEMORY.VRL", O_WRONLY | O_CREAT, 0644);
            if (descriptor < 0 || ftruncate(descriptor, 65536) != 0) {
                problem = "the memory file with holes could not be made";
            } else {
                close(descriptor);
                descriptor = open("filler", O_WRONLY | O_CREAT, 0644);
                std::vector<char> block(4096, 'f');
                while (write(descriptor, block.data(), block.size()) > 0) {
                }
                close(descriptor);
                problem = check();
            }
        } catch (const ServiceFailure& failure) {
            problem = "unexpected: " + failure.operation + ": " + failure.reason;
        }
        if (chdir("/") == 0 && umount(place) == 0) rmdir(place); // the mount point, left in /tmp
        return problem;
    });
    if (result == cannot) return std::nullopt;
    return result;
}

// On a full disk: the memory file with holes fails at its open, not with a bus error at the first
// store into a hole, and stays; a new memory file and a new dump that cannot be written are removed.
TEST(FilesAllocation, AFullDiskIsMetWhenTheFilesAreOpened) {
    std::optional<std::string> problem = InAFullSmallDisk([]() -> std::string {
        std::string problems;
        auto expect = [&](bool holds, const std::string& what) {
            if (!holds) problems += what + "; ";
        };
        Files files;
        OpenForByteAccess(files, 2, "MEMORY.VRL", WhenMissing::Create, Locking::Exclusive);
        std::string reason = FailureReason([&] { AllocateWholeFile(files, 2, 65536); });
        expect(reason == "MEMORY.VRL: No space left on device", "MEMORY.VRL: " + reason);
        expect(files.files[2].mode == FileMode::Closed, "MEMORY.VRL is still open");
        expect(access("MEMORY.VRL", F_OK) == 0, "the user's MEMORY.VRL is gone");

        OpenForByteAccess(files, 4, "VRAM.VRL", WhenMissing::Create, Locking::Exclusive);
        reason = FailureReason([&] { AllocateWholeFile(files, 4, 32767); });
        expect(reason == "VRAM.VRL: No space left on device", "VRAM.VRL: " + reason);
        expect(access("VRAM.VRL", F_OK) != 0, "the new VRAM.VRL is left behind");

        auto machine = MakeMachine();
        machine->startup.CartridgePath = "GAME.NES";
        reason = FailureReason([&] { DumpState(*machine); });
        expect(reason == "GAME.ust: No space left on device", "dump: " + reason);
        expect(access("GAME.ust", F_OK) != 0, "the new dump is left behind");
        return problems;
    });
    if (!problem) GTEST_SKIP() << "cannot mount a small file system here (needs mount rights)";
    EXPECT_EQ(*problem, "");
}

TEST(FilesLocking, ASecondExclusiveOpenFailsAtOnceUntilTheFirstCloses) {
    TempDirectory directory;
    Files first;
    Files second;
    OpenForByteAccess(first, 2, "MEMORY.VRL", WhenMissing::Create, Locking::Exclusive);
    EXPECT_EQ(FailureReason([&] {
                  OpenForByteAccess(second, 2, "MEMORY.VRL", WhenMissing::Create, Locking::Exclusive);
              }),
              "MEMORY.VRL: in use by another program (the file is locked)");
    EXPECT_EQ(second.files[2].mode, FileMode::Closed);

    // Reopening a number closes it first, which gives the lock up too.
    OpenForByteAccess(first, 2, "OTHER.VRL", WhenMissing::Create, Locking::Exclusive);
    OpenForByteAccess(second, 2, "MEMORY.VRL", WhenMissing::Create, Locking::Exclusive);
    CloseAllFiles(second);
    CloseAllFiles(first);
    for (const OpenFile& file : first.files)
        EXPECT_EQ(file.mode, FileMode::Closed);
    OpenForByteAccess(first, 4, "MEMORY.VRL", WhenMissing::Create, Locking::Exclusive);
    CloseAllFiles(first);
}

TEST(FilesLines, ReadWithEitherLineEndAndWrittenWithLineFeed) {
    TempDirectory directory;
    WriteTextFile(directory / "virlop.cfg", "/home/me/roms\\\r\nsecond\n\r\nlast without end");
    Files files;
    OpenForReadingLines(files, 10, "virlop.cfg");
    EXPECT_EQ(ReadLine(files, 10), "/home/me/roms\\");
    EXPECT_EQ(ReadLine(files, 10), "second");
    EXPECT_EQ(ReadLine(files, 10), "");
    EXPECT_EQ(ReadLine(files, 10), "last without end");
    EXPECT_EQ(FailureReason([&] { ReadLine(files, 10); }), "virlop.cfg: Input past end of file");

    WriteTextFile(directory / "empty.cfg", "");
    OpenForReadingLines(files, 10, "empty.cfg");
    EXPECT_EQ(FailureReason([&] { ReadLine(files, 10); }), "empty.cfg: Input past end of file");

    OpenForWritingLines(files, 10, "virlop.cfg"); // replaces the file once it is closed
    WriteLine(files, 10, "-");
    WriteLine(files, 10, "");
    EXPECT_EQ(FailureReason([&] { ReadLine(files, 10); }), "virlop.cfg: Bad file mode");
    CloseFile(files, 10);
    std::vector<uint8_t> written = ReadFileBytes(directory / "virlop.cfg");
    EXPECT_EQ(std::string(written.begin(), written.end()), "-\n\n");

    CloseAllFiles(files);
}

// Lines that cannot all be written (a full disk; here the file size limit) leave the old file as it
// was and no new one beside it; lines written whole replace it, keeping its permissions.
TEST(FilesLines, AFailedRewriteKeepsTheOldFile) {
    TempDirectory directory;
    WriteTextFile(directory / "virlop.cfg", "-\n");
    chmod((directory / "virlop.cfg").c_str(), 0640);
    pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        Files files;
        int status = 0;
        try {
            OpenForWritingLines(files, 10, "virlop.cfg");
            WriteLine(files, 10, "/home/me/roms\\");
        } catch (const ServiceFailure& failure) {
            status = failure.reason == std::strerror(EFBIG) ? 3 : 4;
        }
        CloseAllFiles(files);
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "the write was to fail with the file size limit";
    EXPECT_EQ(ReadText(directory / "virlop.cfg"), "-\n");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory.path()))
        ++entries;
    EXPECT_EQ(entries, 1) << "no passing file left beside it";

    Files files;
    OpenForWritingLines(files, 10, "virlop.cfg");
    WriteLine(files, 10, "/home/me/roms\\");
    EXPECT_EQ(ReadText(directory / "virlop.cfg"), "-\n") << "replaced only when closed";
    CloseAllFiles(files);
    EXPECT_EQ(ReadText(directory / "virlop.cfg"), "/home/me/roms\\\n");
    struct stat after {};
    stat((directory / "virlop.cfg").c_str(), &after);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
}

// A line is read in time proportional to its length and refused past 64 KiB, however long the
// file goes on (a link to /dev/zero never ends).
TEST(FilesLines, ALineLongerThanTheBoundIsRefused) {
    const std::string longest(MaxLineLength, 'z');
    struct Case {
        const char* what;
        std::string text; // "" for the endless file
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the longest line", longest + "\nnext\n", false},
        {"the longest line with CR LF", longest + "\r\nnext\n", false},
        {"the longest line as the last", longest, false},
        {"one byte more", longest + "z\nnext\n", true},
        {"one byte more as the last", longest + "z", true},
        {"an endless file", "", true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        TempDirectory directory;
        if (test.text.empty())
            std::filesystem::create_symlink("/dev/zero", directory / "virlop.cfg");
        else
            WriteTextFile(directory / "virlop.cfg", test.text);
        Files files;
        OpenForReadingLines(files, 10, "virlop.cfg");
        if (test.refused) {
            // In a child with a time limit: a reader without the bound would never end on /dev/zero.
            EXPECT_EQ(InAChildWithin(20, [&] { return FailureReason([&] { ReadLine(files, 10); }); }),
                      "virlop.cfg: a line is longer than 65536 bytes");
        } else {
            EXPECT_EQ(ReadLine(files, 10), longest);
            bool more = test.text.size() > longest.size();
            EXPECT_EQ(more ? ReadLine(files, 10) : "next", "next");
            EXPECT_EQ(FailureReason([&] { ReadLine(files, 10); }), "virlop.cfg: Input past end of file");
        }
        CloseAllFiles(files);
    }
}

TEST(MemoryFilesBlocks, ReadTheBytesOfAnAddressAtItsPositionPlusOne) {
    TempDirectory directory;
    auto machine = MakeMachine();
    OpenMemoryFiles(*machine);
    PokeCpu(*machine, 0x8000, 0xA9);
    PokeCpu(*machine, 0x8001, 0x42);
    PokeVideo(*machine, 0x3F00, 0x0F);
    PokeVideo(*machine, 0x3F01, 0x30);
    uint8_t cpu[3] = {};
    uint8_t video[3] = {0xEE, 0xEE, 0xEE};
    ReadCpuBlock(*machine, 0x7FFF, cpu, 3);
    ReadVideoBlock(*machine, 0x3F00, video, 3);
    EXPECT_EQ(std::vector<uint8_t>(cpu, cpu + 3), (std::vector<uint8_t>{0, 0xA9, 0x42}));
    EXPECT_EQ(std::vector<uint8_t>(video, video + 3), (std::vector<uint8_t>{0x0F, 0x30, 0}));
    ReadVideoBlock(*machine, 0x7FFE, video, 3); // $7FFF lies past the end of a new VRAM.VRL
    EXPECT_EQ(std::vector<uint8_t>(video, video + 3), (std::vector<uint8_t>{0, 0, 0}));
    CloseAllFiles(machine->platform.files);
}

// The files a tool reads whole (key scripts, label files, the font): read within their bound, or
// refused at once, in bounded memory, with a line that names the bound or the reason. Each case in a
// child with a time limit and room for twice the bound: a reader without the bound would run out of
// either on /dev/zero or an endless pipe.
TEST(FilesReadWhole, WithinTheirBoundOrRefused) {
    TempDirectory directory;
    namespace fs = std::filesystem;
    constexpr uint64_t Limit = 1 << 20;
    const std::string tooLarge = ": larger than 1 MiB, the most a test file may hold";
    WriteTextFile(directory / "small.txt", "abc");
    WriteTextFile(directory / "exact.txt", std::string(Limit, 'x'));
    WriteTextFile(directory / "one more.txt", std::string(Limit + 1, 'x'));
    WriteTextFile(directory / "huge.txt", "");
    fs::resize_file(directory / "huge.txt", uint64_t{1} << 40); // sparse: no disk is taken
    fs::create_directory(directory / "folder");
    ASSERT_EQ(mkfifo((directory / "endless").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((directory / "short").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((directory / "silent").c_str(), 0600), 0);
    // A writer into a pipe: forever, or three bytes and then the end.
    auto writer = [&](const char* name, bool forever) {
        pid_t child = fork();
        if (child != 0) return child;
        alarm(20);
        int fd = open((directory / name).c_str(), O_WRONLY);
        std::string bytes = forever ? std::string(65536, 'y') : "end";
        do {
            if (write(fd, bytes.data(), bytes.size()) < 0) _exit(0);
        } while (forever);
        _exit(0);
    };
    struct Case {
        std::string path;
        std::string result; // the text, or the refusal
        pid_t writer = 0;
    };
    const std::string path = directory.path().string() + "/";
    std::vector<Case> cases = {
        {path + "small.txt", "abc"},
        {path + "exact.txt", std::string(Limit, 'x')},
        {path + "one more.txt", path + "one more.txt" + tooLarge},
        {path + "huge.txt", path + "huge.txt" + tooLarge},
        {"/dev/zero", "/dev/zero" + tooLarge},
        {path + "endless", path + "endless" + tooLarge, writer("endless", true)},
        {path + "short", "end", writer("short", false)},
        {path + "silent", path + "silent: gave nothing for 1 seconds"},
        {path + "folder", path + "folder: " + std::strerror(EISDIR)},
        {path + "missing", path + "missing: " + std::strerror(ENOENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(InAChildWithin(5,
                                 [&] {
                                     LimitAddressSpace(2 * Limit >> 20);
                                     try {
                                         return ReadBoundedFile(c.path, Limit, "a test file", 1);
                                     } catch (const InputFileError& error) {
                                         return error.line;
                                     }
                                 }),
                  c.result);
        if (c.writer != 0) {
            kill(c.writer, SIGKILL);
            waitpid(c.writer, nullptr, 0);
        }
    }
}

// One file under two spellings, a hard link or a symbolic link is the same file; a copy is not.
TEST(FilesIdentity, TheSameFileWhateverItsSpelling) {
    TempDirectory directory;
    namespace fs = std::filesystem;
    WriteTextFile(directory / "game.nes", "x");
    WriteTextFile(directory / "copy.nes", "x");
    fs::create_directory(directory / "sub");
    fs::create_hard_link(directory / "game.nes", directory / "hard.nes");
    fs::create_symlink("game.nes", directory / "soft.nes");
    const std::string game = (directory / "game.nes").string();
    for (std::string other : {std::string("game.nes"), std::string("./sub/../game.nes"),
                              std::string("hard.nes"), std::string("soft.nes")})
        EXPECT_TRUE(IsSameFile(game, other)) << other;
    for (std::string other : {std::string("copy.nes"), std::string("missing.nes"), std::string("")})
        EXPECT_FALSE(IsSameFile(game, other)) << other;
    EXPECT_FALSE(IsSameFile("missing.nes", "missing.nes")) << "no file, nothing to lose";
}
