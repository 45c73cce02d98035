// The label reader on arbitrary text, as either kind of file (the linker's debug-info file or a
// VICE label file). A file it cannot read is a LabelFileError; anything else escaping is a finding,
// and so is a table whose labels cannot be found again by address or by name.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "labels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LabelTable table;
    try {
        table = ParseLabelText(std::string(reinterpret_cast<const char*>(data), size), "fuzz.dbg");
    } catch (const LabelFileError&) {
        return 0;
    }
    for (const Label& label : table.labels) {
        if (label.address < 0 || label.address > 0xFFFF || label.name.empty()) std::abort();
        // Every label but a zero-page equate names its address (its own or a preferred one).
        if (label.rank != 4 && LabelOfAddress(table, label.address) == nullptr) std::abort();
        try {
            std::optional<int> address = AddressOfLabel(table, label.name);
            if (!address || *address != label.address) std::abort();
        } catch (const std::invalid_argument&) {
        }
    }
    return 0;
}
