// The directory listing and the chooser's capture on arbitrary file names: the input is split at
// newlines into names, which become empty cartridge files of a fresh ROM directory; the chooser
// then takes the second name, and the returned path must open.
#include <string>
#include <vector>

#include "frontend/chooser.h"
#include "fuzz_support.h"

// Enough names for the listing's aliases to run to four and five digits.
constexpr int MaxNames = 5000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto machine = FuzzMachine();
    std::filesystem::path roms = FuzzDirectory() / "roms";
    std::error_code ignored;
    std::filesystem::remove_all(roms, ignored);
    std::filesystem::create_directories(roms);

    std::string name;
    int made = 0;
    auto make = [&] {
        // A file name cannot hold "/" or NUL, and "." and ".." are not files.
        if (!name.empty() && name != "." && name != ".." && name.size() < 200 && made < MaxNames) {
            std::ofstream(roms / (name + ".nes"));
            ++made;
        }
        name.clear();
    };
    for (size_t i = 0; i < size; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\n') make();
        else if (c != '/' && c != '\0') name.push_back(c);
    }
    make();

    std::string config = roms.string() + "\\\n";
    WriteBytesTo("virlop.cfg", reinterpret_cast<const uint8_t*>(config.data()), config.size());
    for (KeyCode key : ParseKeyNotation("{down}{enter}"))
        machine->platform.keyboard.script.push_back(key);
    RunAllowingDescribedEnds(*machine, [&] {
        std::string chosen = ChooseCartridge(*machine);
        if (!chosen.empty())
            OpenForByteAccess(machine->platform.files, CartridgeFileNumber, chosen, WhenMissing::Fail);
    });
    return 0;
}
