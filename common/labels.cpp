#include "labels.h"

#include "debug_info.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "input_files.h"

[[noreturn]] void FailLabelFile(const std::string& path, int line, const std::string& what) {
    std::string text = path;
    if (line > 0) text += ":" + std::to_string(line);
    throw LabelFileError(text + ": " + what);
}

namespace {

// The hexadecimal address of a VICE label line ("00C0DF", or "0xC0DF").
std::optional<long> ParseHexAddress(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::string digits(text);
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(digits.c_str(), &end, 16);
    if (*end != '\0' || errno != 0 || value < 0 || digits[0] == '-' || digits[0] == '+') return std::nullopt;
    return value;
}

// Whether a label is preferred to another of the same address: the lower rank, and at the same
// rank, in the zero page, the label sized for the zero page (the one a zero-page operand means).
bool Preferred(const Label& label, const Label& other) {
    if (label.rank != other.rank) return label.rank < other.rank;
    return label.address < 0x100 && label.zeroPage && !other.zeroPage;
}

void Add(LabelTable& table, Label label) {
    size_t index = table.labels.size();
    auto [place, added] = table.byAddress.try_emplace(label.address, index);
    if (!added && Preferred(label, table.labels[place->second])) place->second = index;
    table.byName.emplace(label.name, index);
    table.labels.push_back(std::move(label));
}

int RankOfName(const std::string& name) {
    if (name.rfind("__", 0) == 0) return 3;
    if (name.rfind("@", 0) == 0) return 1;
    return 0;
}

bool ValidName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!std::isgraph(static_cast<unsigned char>(c))) return false;
    return true;
}

// One line of a VICE label file: "al 00C0DF .ShowByte" (the address may carry a "C:" prefix).
void ParseViceLine(LabelTable& table, std::string_view line, const std::string& path, int number) {
    std::istringstream words{std::string(line)};
    std::string command, address, name, rest;
    words >> command >> address >> name >> rest;
    if (command != "al")
        FailLabelFile(path, number, "expected \"al ADDRESS .NAME\", not \"" + std::string(line) + "\"");
    if (address.rfind("C:", 0) == 0) address.erase(0, 2);
    std::optional<long> value = ParseHexAddress(address);
    if (!value || *value > 0xFFFF) FailLabelFile(path, number, "bad address \"" + address + "\"");
    if (!name.empty() && name[0] == '.') name.erase(0, 1);
    if (!ValidName(name) || !rest.empty())
        FailLabelFile(path, number, "bad label name in \"" + std::string(line) + "\"");
    // Names the assembler makes up for a macro's local symbols hold a '-', which no source name
    // can: they name nothing a user wrote.
    if (name.find('-') != std::string::npos) return;
    int address16 = static_cast<int>(*value);
    Add(table, Label{name, address16, RankOfName(name)});
}

} // namespace

LabelTable LabelsOfDebugInfo(const DebugInfo& info) {
    LabelTable table;
    table.labels.reserve(info.symbols.size());
    for (const DebugSymbol& symbol : info.symbols) {
        if (!symbol.value || *symbol.value > 0xFFFF) continue; // an import, or no address of the 6502
        // Names the assembler makes up for a macro's local symbols hold a '-', which no source name can.
        if (symbol.name.find('-') != std::string::npos) continue;
        // The header and the character data lie outside the CPU's view: their labels name no address.
        if (symbol.segment >= 0 && !info.segments[symbol.segment].cpuSees) continue;
        Label label{symbol.name, static_cast<int>(*symbol.value), RankOfName(symbol.name),
                    symbol.zeroPageSized};
        if (symbol.local) label.rank = 1;
        if (symbol.type == "equ") {
            // An equate sized for the zero page is more often a constant than an address, so it
            // names no address in traces; it is still found by name.
            if (symbol.zeroPageSized) {
                label.rank = 4;
                table.byName.emplace(label.name, table.labels.size());
                table.labels.push_back(label);
                continue;
            }
            label.rank = 2;
        } else if (symbol.type != "lab") {
            continue;
        }
        Add(table, label);
    }
    return table;
}

LabelTable ParseLabelText(const std::string& text, const std::string& path) {
    if (LooksLikeDebugInfo(text)) return LabelsOfDebugInfo(ParseDebugInfo(text, path));
    LabelTable table;
    std::istringstream in(text);
    int number = 0;
    int read = 0; // label lines read, made-up names included
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (read == 0 && line.rfind("al ", 0) != 0)
            FailLabelFile(path, number, "neither an ld65 debug-info file nor a VICE label file");
        ParseViceLine(table, line, path, number);
        ++read;
    }
    if (number == 0 || read == 0) FailLabelFile(path, 0, "an empty label file");
    return table;
}

LabelTable ReadLabelFile(const std::string& path) {
    std::string text;
    try {
        text = ReadBoundedFile(path, LabelFileLimit, "a label file");
    } catch (const InputFileError& error) {
        throw LabelFileError(error.line);
    }
    if (!LooksLikeDebugInfo(text)) return ParseLabelText(text, path);
    // The text is let go once the debug info holds what it needs: the labels are built without it.
    DebugInfo info = ParseDebugInfo(text, path);
    std::string().swap(text);
    return LabelsOfDebugInfo(info);
}

const std::string* LabelOfAddress(const LabelTable& table, int address) {
    auto found = table.byAddress.find(address);
    return found == table.byAddress.end() ? nullptr : &table.labels[found->second].name;
}

std::optional<int> AddressOfLabel(const LabelTable& table, std::string_view name) {
    auto [first, last] = table.byName.equal_range(std::string(name));
    if (first == last) return std::nullopt;
    int address = table.labels[first->second].address;
    for (auto it = first; it != last; ++it)
        if (table.labels[it->second].address != address)
            throw std::invalid_argument("the label " + std::string(name) + " names several addresses");
    return address;
}

namespace {

// The value of hexadecimal digits; nothing when word is empty or holds anything else.
std::optional<int64_t> HexDigitsValue(std::string_view word) {
    if (word.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : word) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + digit;
        if (value > (int64_t{1} << 40)) value = int64_t{1} << 40;
    }
    return value;
}

} // namespace

AddressWord ReadAddressWord(std::string_view word, const LabelTable* labels) {
    std::string_view digits = word;
    if (digits.starts_with("$"))
        digits.remove_prefix(1);
    else if (digits.starts_with("0x") || digits.starts_with("0X"))
        digits.remove_prefix(2);
    if (digits.size() != word.size()) {
        std::optional<int64_t> value = HexDigitsValue(digits);
        return value ? AddressWord{AddressWord::Kind::Number, *value}
                     : AddressWord{AddressWord::Kind::BadNumber, 0};
    }
    if (labels != nullptr)
        if (std::optional<int> address = AddressOfLabel(*labels, word))
            return {AddressWord::Kind::Label, *address};
    std::optional<int64_t> value = HexDigitsValue(word);
    return value ? AddressWord{AddressWord::Kind::Number, *value}
                 : AddressWord{AddressWord::Kind::Unknown, 0};
}
