// The configuration reader on arbitrary virlop.cfg contents, answered with a typed directory.
#include "frontend/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto machine = FuzzMachine();
    WriteBytesTo(ConfigFileName, data, size);
    for (KeyCode key : ParseKeyNotation("/roms{enter}"))
        machine->platform.keyboard.script.push_back(key);
    RunAllowingDescribedEnds(*machine, [&] { ConfigureRomDirectory(*machine); });
    return 0;
}
