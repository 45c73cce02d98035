// Single-byte access to a 64 KiB MEMORY.VRL through the mapped backend and through positioned I/O:
// nanoseconds per access for each and how many times faster the mapping is.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"

namespace {

constexpr int64_t MemorySize = 65536;
volatile uint32_t Sink; // keeps the reads from being optimised away

struct Result {
    double nanosecondsPerAccess;
    uint32_t checksum;
};

// Alternates a read and a write at pseudo-random addresses, as the instruction loop does.
Result Measure(bool positionedIo, int64_t accesses) {
    Files files;
    files.positionedIoOnly = positionedIo;
    OpenForByteAccess(files, 2, "MEMORY.VRL", WhenMissing::Create, Locking::Exclusive);
    std::vector<uint8_t> zeros(MemorySize, 0);
    WriteBytes(files, 2, 1, zeros.data(), zeros.size());
    OpenFile& file = files.files[2];

    uint32_t state = 0x9E3779B9u;
    uint32_t checksum = 0;
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < accesses; i += 2) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        int64_t position = (state & (MemorySize - 1)) + 1;
        uint8_t value = ReadFileByte(file, position);
        checksum += value;
        WriteFileByte(file, ((state >> 16) & (MemorySize - 1)) + 1, static_cast<uint8_t>(value + 1));
    }
    std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    CloseAllFiles(files);
    return {elapsed.count() / static_cast<double>(accesses), checksum};
}

} // namespace

int main(int argc, char** argv) {
    int64_t accesses = argc > 1 ? std::stoll(argv[1]) : 4'000'000;
    std::string pattern = (std::filesystem::temp_directory_path() / "virlop-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror(pattern.c_str());
        return 1;
    }
    std::filesystem::path directory = pattern;
    std::filesystem::current_path(directory);

    Measure(false, accesses / 10); // warm the file cache and the code
    Result mapped = Measure(false, accesses * 10);
    Result positioned = Measure(true, accesses);
    std::filesystem::current_path("/");
    std::filesystem::remove_all(directory);

    std::printf("mapped:        %8.2f ns per access (%lld accesses)\n", mapped.nanosecondsPerAccess,
                static_cast<long long>(accesses * 10));
    std::printf("positioned io: %8.2f ns per access (%lld accesses)\n", positioned.nanosecondsPerAccess,
                static_cast<long long>(accesses));
    std::printf("ratio:         %8.1fx\n", positioned.nanosecondsPerAccess / mapped.nanosecondsPerAccess);
    Sink = mapped.checksum + positioned.checksum;
    return 0;
}
