// The loader on arbitrary cartridge images.
#include "frontend/loader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto machine = FuzzMachine();
    WriteBytesTo("fuzz.nes", data, size);
    Files& files = machine->platform.files;
    RunAllowingDescribedEnds(*machine, [&] {
        EnterGraphicsMode(machine->platform.display);
        // The cartridge was written just before, so it must exist, while the two memory files are
        // made when missing. All three are open before LoadCartridge, which is handed only the
        // machine, and the wrapper closes them.
        OpenForByteAccess(files, CartridgeFileNumber, "fuzz.nes", WhenMissing::Fail);
        OpenForByteAccess(files, MemoryFileNumber, MemoryFileName, WhenMissing::Create);
        OpenForByteAccess(files, VideoMemoryFileNumber, VideoMemoryFileName, WhenMissing::Create);
        LoadCartridge(*machine);
    });
    return 0;
}
