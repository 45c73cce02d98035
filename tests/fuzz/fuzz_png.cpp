// The runner's PNG reader (the pictures --diff compares) on arbitrary files. A file that is no
// readable picture, or one too large to compare, is a RunFileError; anything else escaping is a
// finding, and so is a picture whose pixels do not fill its size.
#include <cstdlib>

#include "fuzz_support.h"
#include "run_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzDirectory();
    WriteBytesTo("fuzz.png", data, size);
    try {
        RgbPicture picture = ReadPngFile("fuzz.png");
        if (picture.width <= 0 || picture.height <= 0 ||
            picture.rgb.size() !=
                static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 3)
            std::abort();
    } catch (const RunFileError&) {
    }
    return 0;
}
