// The font loader on arbitrary vrl.dat bytes, then every character through the drawing.
#include <string>

#include "frontend/font.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto machine = FuzzMachine();
    WriteBytesTo(FontFileName, data, size);
    RunAllowingDescribedEnds(*machine, [&] {
        LoadPixelFont(*machine);
        EnterGraphicsMode(machine->platform.display);
        std::string every;
        for (int c = 1; c < 256; ++c)
            every.push_back(static_cast<char>(c));
        int x = 600;
        DrawFontText(*machine, x, 470, every);
    });
    return 0;
}
