#include "test_support.h"

#include <fstream>
#include <iterator>
#include <random>

#include "platform/platform.h"

TempDirectory::TempDirectory() {
    std::random_device random;
    previous_ = std::filesystem::current_path();
    path_ = std::filesystem::temp_directory_path() /
            ("virlop-test-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::unique_ptr<Machine> MakeMachine() {
    auto machine = std::make_unique<Machine>();
    InitDisplay(machine->platform.display);
    machine->platform.keyboard.scripted = true;
    return machine;
}

void OpenMemoryFiles(Machine& machine, bool positionedIo) {
    Files& files = machine.platform.files;
    files.positionedIoOnly = positionedIo;
    OpenForByteAccess(files, MemoryFileNumber, MemoryFileName, WhenMissing::Create, Locking::Exclusive);
    OpenForByteAccess(files, VideoMemoryFileNumber, VideoMemoryFileName, WhenMissing::Create,
                      Locking::Exclusive);
    std::vector<uint8_t> zeros(65536, 0);
    WriteBytes(files, MemoryFileNumber, 1, zeros.data(), 65536);
    WriteBytes(files, VideoMemoryFileNumber, 1, zeros.data(), 32767);
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteTextFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Script(Machine& machine, const std::string& keys) {
    for (KeyCode key : ParseKeyNotation(keys))
        machine.platform.keyboard.script.push_back(key);
}

std::string SharedDirectory() {
    std::error_code error;
    if (std::filesystem::is_directory(VIRLOP_SHARED_DIR, error))
        return VIRLOP_SHARED_DIR;
    return "";
}

std::string CartPath(const std::string& name) { return std::string(VIRLOP_CARTS_DIR) + "/" + name + ".nes"; }
std::string BuildPath(const std::string& relative) { return std::string(VIRLOP_BUILD_DIR) + "/" + relative; }
std::string SourcePath(const std::string& relative) { return std::string(VIRLOP_SOURCE_DIR) + "/" + relative; }
