// virlop-mem's ranges, addresses and byte values on arbitrary text. The input's first line is the
// text; the rest, when there is any, is a label file whose labels the range may name. Bad input
// is a MemToolError; anything else escaping is a finding, and so is a range that reaches outside
// its address space.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "labels.h"
#include "memory_view.h"

namespace {

int SpaceBytes(Space space) {
    return space == Space::Cpu ? CpuSpaceSize : PpuSpaceSize;
}

void CheckInside(const MemRange& range) {
    if (range.start < 0 || range.length < 1 || range.start + range.length > SpaceBytes(range.space))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t newline = input.find('\n');
    std::string text = input.substr(0, newline);
    LabelTable table;
    bool labelled = false;
    if (newline != std::string::npos) {
        try {
            table = ParseLabelText(input.substr(newline + 1), "fuzz.dbg");
            labelled = true;
        } catch (const LabelFileError&) {
        }
    }
    const LabelTable* labels = labelled ? &table : nullptr;
    try {
        CheckInside(ParseRange(text, labels, data[0]));
    } catch (const MemToolError&) {
    }
    try {
        MemRange target = ParseAddress(text, labels);
        CheckInside(target);
        CheckWritable(target, 1 + data[0] % 8);
    } catch (const MemToolError&) {
    }
    try {
        ParseByte(text);
    } catch (const MemToolError&) {
    }
    return 0;
}
