// The directory listing and the chooser's capture on arbitrary file names, all in memory: the
// input's first byte is the number of Down presses before Enter, the rest is split at newlines into
// names of cartridges (".nes" added). They are listed as a directory's names are (aliases, order,
// cut to the page), printed onto the listing page and read back by the chooser, whose choice must
// be the listing's entry it moved to, the last of the first 96 at most.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/chooser.h"
#include "fuzz_support.h"

namespace {

// Enough names for the listing's aliases to run to four digits; more would spend an input's time
// on sorting alone (the unit tests list thousands).
constexpr size_t MaxNames = 1200;
constexpr size_t PageNames = 96;
constexpr const char* Directory = "roms\\";

std::string WithoutBlanks(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t downs = data[0] % 128;
    std::vector<std::string> names;
    std::string name;
    auto take = [&] {
        // A file name cannot hold "/" or NUL, and "." and ".." are not files; a directory holds a
        // name once.
        if (!name.empty() && name != "." && name != ".." && name.size() < 200 && names.size() < MaxNames)
            names.push_back(name + ".nes");
        name.clear();
    };
    for (size_t i = 1; i < size; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\n')
            take();
        else if (c != '/' && c != '\0')
            name.push_back(c);
    }
    take();
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    std::vector<ListedName> listed = ListNames(names, "*.nes");
    auto machine = FuzzMachine();
    for (size_t i = 0; i < downs; ++i)
        machine->platform.keyboard.script.push_back(KeyDown);
    machine->platform.keyboard.script.push_back(KeyEnter);
    std::string chosen;
    try {
        chosen = ChooseCartridgeFrom(
            *machine, Directory,
            [&](Display& display) {
                PrintListing(display, Directory, listed, 123456789, ListingLength::WithinPage);
                return listed.size();
            },
            false);
    } catch (const ServiceFailure&) {
        return 0;
    }
    if (listed.empty()) return 0;
    size_t entry = std::min({downs, listed.size() - 1, PageNames - 1});
    if (chosen != Directory + WithoutBlanks(listed[entry].shown)) std::abort();
    return 0;
}
