#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(FilesOpening, ACartridgeThatMayOnlyBeReadOpensReadOnly) {
    TempDirectory directory;
    WriteFile(directory / "game.nes", {'N', 'E', 'S', 0x1A});
    chmod((directory / "game.nes").c_str(), 0444);

    // Root may write any file, so a child without privileges does the opening then.
    auto check = [&]() -> std::string {
        Files files;
        OpenForByteAccess(files, 1, "game.nes", WhenMissing::Fail);
        if (ReadFileByte(files.files[1], 4) != 0x1A) return "read gave the wrong byte";
        std::string reason = FailureReason([&] { WriteFileByte(files.files[1], 1, 0); });
        if (reason != "game.nes: Permission denied") return "write: " + reason;
        return "";
    };
    if (geteuid() != 0) {
        EXPECT_EQ(check(), "");
        return;
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        std::string problem;
        try {
            problem = check();
        } catch (const ServiceFailure& failure) {
            problem = failure.operation + ": " + failure.reason;
        }
        _exit(problem.empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges to check a read-only open";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the read-only open misbehaved in the unprivileged child";
    EXPECT_EQ(ReadFileBytes(directory / "game.nes"), (std::vector<uint8_t>{'N', 'E', 'S', 0x1A}));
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

    OpenForWritingLines(files, 10, "virlop.cfg"); // empties the file
    WriteLine(files, 10, "-");
    WriteLine(files, 10, "");
    EXPECT_EQ(FailureReason([&] { ReadLine(files, 10); }), "virlop.cfg: Bad file mode");
    CloseFile(files, 10);
    std::vector<uint8_t> written = ReadFileBytes(directory / "virlop.cfg");
    EXPECT_EQ(std::string(written.begin(), written.end()), "-\n\n");

    std::string longLine(200000, 'z');
    WriteTextFile(directory / "long.txt", longLine + "\nnext\n");
    OpenForReadingLines(files, 10, "long.txt");
    EXPECT_EQ(ReadLine(files, 10), longLine);
    EXPECT_EQ(ReadLine(files, 10), "next");
    CloseAllFiles(files);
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
