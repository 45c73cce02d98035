// Labels of a cartridge's program, read from the files the cc65 linker writes: its debug-info file
// (ld65 --dbgfile) or its VICE label file (ld65 -Ln). The kind is told by the file's content.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A label file that cannot be read or understood. what() is one line: "FILE:LINE: what is wrong"
// (just "FILE: ..." when the fault is not on one line).
struct LabelFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Throws LabelFileError with "path:line: what" ("path: what" when line is 0), for both readers.
[[noreturn]] void FailLabelFile(const std::string& path, int line, const std::string& what);

struct Label {
    std::string name;
    int address = 0; // 0 to $FFFF
    // Lower is preferred when several labels share an address: 0 a global code or data label,
    // 1 a cheap local label (@name), 2 a 16-bit equate (PPUSTATUS = $2002), 3 a name the linker
    // made up (__BSS_LOAD__). 4: an equate sized for the zero page, found by name only (it is
    // more often a constant than an address).
    int rank = 0;
    bool zeroPage = false; // sized for the zero page (a .res in the ZEROPAGE segment)
};

struct LabelTable {
    std::vector<Label> labels;                 // as read, in file order
    std::map<int, size_t> byAddress;           // the preferred label of each address
    std::multimap<std::string, size_t> byName; // every label of each name
};

struct DebugInfo;

// Reads either kind of file. Throws LabelFileError.
LabelTable ReadLabelFile(const std::string& path);
// The same for text already in memory; path is only used in messages.
LabelTable ParseLabelText(const std::string& text, const std::string& path);

// The labels of a debug-info file already read (debug_info.h).
LabelTable LabelsOfDebugInfo(const DebugInfo& info);

// The preferred label at address, or nullptr.
const std::string* LabelOfAddress(const LabelTable& table, int address);

// The address of a label by name (an "@" local label by its own name, when that name is unique).
// Returns nothing for an unknown name; throws std::invalid_argument (a one-line message) when the
// name stands for several addresses.
std::optional<int> AddressOfLabel(const LabelTable& table, std::string_view name);

// How a tool reads an address written on its command line, one rule for all of them: "$BEEF" and
// "0xBEEF" are always the hexadecimal number; any other word is first looked up among the labels
// (a label wins, even one spelled like a number, such as BEEF or Add), and otherwise read as
// hexadecimal digits. The number is not checked against an address space: the caller knows which.
struct AddressWord {
    enum class Kind {
        Number,    // value: the number
        Label,     // value: the label's address
        BadNumber, // "$" or "0x" without hexadecimal digits after it (nor only digits)
        Unknown,   // no label of that name (or no labels given) and not hexadecimal digits
    };
    Kind kind = Kind::Unknown;
    int64_t value = 0; // up to 2^40: longer numbers stop there rather than overflow
};

// labels may be null (no label file given). Throws std::invalid_argument, as AddressOfLabel does,
// when the word is a label that names several addresses.
AddressWord ReadAddressWord(std::string_view word, const LabelTable* labels);
