/*
 * Turns the text of a label file, VICE "al" lines or ld65 debug info, into a LabelTable and
 * answers lookups in it by address and by name. ParseLabelText settles the format from the first
 * line that is not blank and passes the lines after that to one line parser, which checks the
 * fields and stores a label with a rank. The table's labels vector holds the labels, while
 * byAddress and byName hold indexes into it, so entries must not be removed or reordered. A
 * malformed line ends the parse with a LabelFileError naming the path and line. ReadAddressWord
 * builds on the name lookup to read an address typed as a number or a label.
 */
#include "labels.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "input_files.h"

namespace {

[[noreturn]] void Fail(const std::string& path, int line, const std::string& what) {
    std::string text = path;
    if (line > 0) text += ":" + std::to_string(line);
    throw LabelFileError(text + ": " + what);
}

// A hexadecimal or decimal number as the linker writes it ("0xC0DF", "00C0DF" in hex mode).
std::optional<long> ParseNumber(std::string_view text, int base) {
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    else if (base == 0 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    } else if (base == 0) {
        // Base 0 must not reach strtol, which would read a leading zero as octal: "010" is ten
        // here.
        base = 10;
    }
    // The length is counted after the prefix is gone, so "0x0000C0DF" still fits.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::string digits(text);
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(digits.c_str(), &end, base);
    // strtol accepts a sign, and "-0" would pass the test for negative values, so the first
    // character is checked as well.
    if (*end != '\0' || errno != 0 || value < 0 || digits[0] == '-' || digits[0] == '+') return std::nullopt;
    return value;
}

// The lowest rank names an address, and on a tie the earlier label stays. With "__RUN__" (3),
// "main" (0) and "start" (0) all at $C000, "main" replaces "__RUN__" and "start" changes nothing.
void Add(LabelTable& table, Label label) {
    size_t index = table.labels.size();
    auto [place, added] = table.byAddress.try_emplace(label.address, index);
    if (!added && table.labels[place->second].rank > label.rank) place->second = index;
    // The name has to be copied into byName before the label is moved away on the next line.
    table.byName.emplace(label.name, index);
    table.labels.push_back(std::move(label));
}

// Lower is better. ParseDebugLine adds 2 for absolute equates and 4 for equates kept out of
// byAddress.
int RankOfName(const std::string& name) {
    if (name.rfind("__", 0) == 0) return 3;
    if (name.rfind("@", 0) == 0) return 1;
    return 0;
}

// The cast is needed because isgraph is undefined for negative char values.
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
    // Missing words stay empty and fail the checks below; a fifth word lands in rest and is
    // refused too.
    words >> command >> address >> name >> rest;
    if (command != "al") Fail(path, number, "expected \"al ADDRESS .NAME\", not \"" + std::string(line) + "\"");
    if (address.rfind("C:", 0) == 0) address.erase(0, 2);
    std::optional<long> value = ParseNumber(address, 16);
    if (!value || *value > 0xFFFF) Fail(path, number, "bad address \"" + address + "\"");
    // Only one dot goes, so ".@loop" becomes "@loop" and gets the rank of a "@" name.
    if (!name.empty() && name[0] == '.') name.erase(0, 1);
    if (!ValidName(name) || !rest.empty()) Fail(path, number, "bad label name in \"" + std::string(line) + "\"");
    int address16 = static_cast<int>(*value);
    Add(table, Label{name, address16, RankOfName(name)});
}

// The key=value fields of a debug-info line after its tab; quoted values may hold commas.
std::map<std::string, std::string> Fields(std::string_view text, const std::string& path, int number) {
    std::map<std::string, std::string> fields;
    size_t i = 0;
    while (i < text.size()) {
        size_t equals = text.find('=', i);
        if (equals == std::string_view::npos) Fail(path, number, "a field without \"=\"");
        std::string key(text.substr(i, equals - i));
        std::string value;
        size_t j = equals + 1;
        if (j < text.size() && text[j] == '"') {
            size_t close = text.find('"', j + 1);
            if (close == std::string_view::npos) Fail(path, number, "an unclosed quote");
            value = text.substr(j + 1, close - j - 1);
            j = close + 1;
        } else {
            size_t comma = text.find(',', j);
            if (comma == std::string_view::npos) comma = text.size();
            value = text.substr(j, comma - j);
            j = comma;
        }
        // Only a quoted value can get here with text left over, since an unquoted one runs to the
        // next comma or the end.
        if (j < text.size() && text[j] != ',') Fail(path, number, "text after the quoted value of " + key);
        fields[key] = value;
        // Steps over the comma. For name="a,b",val=0xC000 the second round starts at "val".
        i = j + 1;
    }
    return fields;
}

// One line of a debug-info file. Only "sym" lines with a value give labels: code and data labels,
// and equates of 16-bit addresses (an equate sized for the zero page is more often a constant
// than an address, so it names no address in traces; it is still found by name).
void ParseDebugLine(LabelTable& table, std::string_view line, const std::string& path, int number) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) Fail(path, number, "expected \"KIND<tab>FIELDS\"");
    if (line.substr(0, tab) != "sym") return;
    auto fields = Fields(line.substr(tab + 1), path, number);
    auto value = fields.find("val");
    if (value == fields.end()) return;  // an import: its export carries the value
    std::optional<long> address = ParseNumber(value->second, 0);
    if (!address) Fail(path, number, "bad value \"" + value->second + "\"");
    if (*address > 0xFFFF) return;  // not an address of the 6502
    // A missing name becomes an empty string, which ValidName refuses. The reference survives the
    // later insertions into fields because std::map does not move its elements.
    const std::string& name = fields["name"];
    if (!ValidName(name)) Fail(path, number, "bad label name \"" + name + "\"");
    // Names the assembler makes up for a macro's local symbols hold a '-', which no source name can.
    if (name.find('-') != std::string::npos) return;
    std::string type = fields["type"];
    int rank = RankOfName(name);
    if (fields.count("parent") != 0) rank = 1;
    if (type == "equ") {
        if (fields["addrsize"] != "absolute") {
            // Bypasses Add so that byAddress gets no entry; the index is taken before the
            // push_back that fills it.
            table.byName.emplace(name, table.labels.size());
            table.labels.push_back(Label{name, static_cast<int>(*address), 4});
            return;
        }
        rank = 2;
    } else if (type != "lab") {
        return;
    }
    Add(table, Label{name, static_cast<int>(*address), rank});
}

} // namespace

LabelTable ParseLabelText(const std::string& text, const std::string& path) {
    LabelTable table;
    enum class Kind { Unknown, Vice, Debug } kind = Kind::Unknown;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (kind == Kind::Unknown) {
            if (line.rfind("version\tmajor=", 0) == 0) {
                // The comma after the 2 keeps a major version such as 20 from matching.
                if (line.rfind("version\tmajor=2,", 0) != 0)
                    Fail(path, number, "a debug-info version this program does not read: " + line.substr(8));
                kind = Kind::Debug;
                continue;
            }
            // Unlike the version line, this first line is already a label, so it goes on to the
            // parser below.
            if (line.rfind("al ", 0) == 0)
                kind = Kind::Vice;
            else
                Fail(path, number, "neither an ld65 debug-info file nor a VICE label file");
        }
        if (kind == Kind::Vice)
            ParseViceLine(table, line, path, number);
        else
            ParseDebugLine(table, line, path, number);
    }
    if (kind == Kind::Unknown) Fail(path, 0, "an empty label file");
    return table;
}

// Read faults are rethrown as LabelFileError, so a caller handles unreadable and malformed files
// alike.
LabelTable ReadLabelFile(const std::string& path) {
    try {
        return ParseLabelText(ReadBoundedFile(path, LabelFileLimit, "a label file"), path);
    } catch (const InputFileError& error) {
        throw LabelFileError(error.line);
    }
}

// The pointer leads into the table and holds only while the table lives and its labels are not
// changed.
const std::string* LabelOfAddress(const LabelTable& table, int address) {
    auto found = table.byAddress.find(address);
    return found == table.byAddress.end() ? nullptr : &table.labels[found->second].name;
}

// A name may occur more than once if its entries agree on the address; otherwise the lookup throws
// instead of picking one.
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
std::optional<long> HexDigitsValue(std::string_view word) {
    if (word.empty()) return std::nullopt;
    long value = 0;
    for (char c : word) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + digit;
        // Holding the value at 2^40 keeps a long word from overflowing, yet leaves it far above
        // $FFFF for a caller's range check. Later characters are still checked as digits.
        if (value > (1L << 40)) value = 1L << 40;
    }
    return value;
}

}  // namespace

// A "$" or "0x" prefix forces a number, and "$" alone is a BadNumber. Without a prefix a label
// wins over hex digits: "FACE" is the label if there is one, otherwise $FACE. The range is not
// checked, so "$12345" comes back as a Number.
AddressWord ReadAddressWord(std::string_view word, const LabelTable* labels) {
    std::string_view digits = word;
    if (digits.starts_with("$"))
        digits.remove_prefix(1);
    else if (digits.starts_with("0x") || digits.starts_with("0X"))
        digits.remove_prefix(2);
    if (digits.size() != word.size()) {
        std::optional<long> value = HexDigitsValue(digits);
        return value ? AddressWord{AddressWord::Kind::Number, *value} : AddressWord{AddressWord::Kind::BadNumber, 0};
    }
    if (labels != nullptr)
        if (std::optional<int> address = AddressOfLabel(*labels, word)) return {AddressWord::Kind::Label, *address};
    std::optional<long> value = HexDigitsValue(word);
    return value ? AddressWord{AddressWord::Kind::Number, *value} : AddressWord{AddressWord::Kind::Unknown, 0};
}
