#include "frontend/dump.h"

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "core/machine.h"

namespace {

constexpr size_t DumpLength = 7;

// A register value that does not fit in its byte cannot be dumped.
uint8_t DumpByte(const char* what, long long value) {
    if (value < 0 || value > 255)
        FailService("register dump", std::string(what) + " value " + std::to_string(value) + " is no byte");
    return static_cast<uint8_t>(value);
}

} // namespace

// The cartridge path with its last four characters (normally ".NES") replaced by ".ust". When those
// four reach into the directory part (a cartridge named "abc"), replacing them would put the dump
// outside the cartridge's folder, so the whole path is followed by ".ust" instead.
std::string DumpFileName(const std::string& cartridgePath) {
    if (cartridgePath.size() < 4)
        FailService("register dump", "cartridge path \"" + cartridgePath + "\" is shorter than 4 characters");
    std::string_view replaced = std::string_view(cartridgePath).substr(cartridgePath.size() - 4);
    if (replaced.find_first_of("/\\") != std::string_view::npos) return cartridgePath + ".ust";
    return cartridgePath.substr(0, cartridgePath.size() - 4) + ".ust";
}

// Writes a, x, y, p, sp and pc (high byte first, unlike the 6502's own order) over the first seven
// bytes of the dump file; anything after them stays.
void DumpState(Machine& machine) {
    const CpuRegisters& cpu = machine.cpu;
    std::string name = DumpFileName(machine.startup.CartridgePath);
    long long pc = static_cast<long long>(cpu.pc);
    if (pc < 0 || pc > 65535)
        FailService("register dump", "pc value " + std::to_string(pc) + " is no address");
    const uint8_t bytes[DumpLength] = {
        DumpByte("a", cpu.a),           DumpByte("x", cpu.x),   DumpByte("y", cpu.y),
        DumpByte("p", cpu.p),           DumpByte("sp", cpu.sp), static_cast<uint8_t>(pc / 256),
        static_cast<uint8_t>(pc & 255),
    };
    // A cartridge named as its own dump would be ("game.ust") would lose its first bytes to it.
    struct stat dump {};
    struct stat cartridge {};
    std::string dumpPath = ResolvePathToWrite(name);
    std::string cartridgePath = ResolvePath(machine.startup.CartridgePath);
    if (stat(dumpPath.empty() ? "." : dumpPath.c_str(), &dump) == 0 &&
        stat(cartridgePath.empty() ? "." : cartridgePath.c_str(), &cartridge) == 0 &&
        dump.st_dev == cartridge.st_dev && dump.st_ino == cartridge.st_ino)
        FailService(name, "is the cartridge itself, which the dump would overwrite");
    Files& files = machine.platform.files;
    OpenForByteAccess(files, DumpFileNumber, name, WhenMissing::Create);
    try {
        WriteBytes(files, DumpFileNumber, 0, bytes, DumpLength);
        CheckMappedFiles(files);
    } catch (const ServiceFailure&) {
        AbandonFile(files, DumpFileNumber); // a dump this run began and could not finish is removed
        throw;
    }
    CloseFile(files, DumpFileNumber);
}
