/*
 * Parses the ranges, addresses and bytes a user writes for a memory tool, checks where a write may
 * go, and turns bytes into text or JSON. ParseRange and ParseAddress take off the space prefix
 * with SpaceOf and resolve what is left through AddressTerm, which relies on ReadAddressWord for
 * labels and hexadecimal. RenderRange keeps the changed columns beside each line instead of in its
 * text, and PlainText then turns them into asterisks. The bytes come from the caller, and problems
 * with the input are thrown as MemToolError.
 */
#include "memory_view.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "labels.h"
#include "platform/hex.h"

namespace {

// Passes 2 for text that cannot be understood, where Refused passes 1 for a write that is
// understood but turned down. Neither returns, so callers go on to use their values without
// another check.
[[noreturn]] void BadInput(std::string_view text, const std::string& what) {
    throw MemToolError(std::string(text) + ": " + what, 2);
}

[[noreturn]] void Refused(const std::string& message) {
    throw MemToolError(message, 1);
}

const char* SpaceName(Space space) {
    return space == Space::Cpu ? "CPU" : "PPU";
}

std::string SpaceLimits(Space space) {
    return std::string("the ") + SpaceName(space) + " address space ($0000-$" +
           HexDigits<int>(SpaceSize(space) - 1, 4) + ")";
}

// A hexadecimal number with an optional "$" or "0x"; nothing when text is not written as one, and
// -1 when the prefix promises a number that does not follow. Values beyond the address spaces come
// back as they are, up to a bound that cannot overflow.
std::optional<int64_t> HexNumber(std::string_view text) {
    // Null labels keep lengths and byte values purely numeric: a label named "10" cannot change
    // what the 10 in "C000:10" means.
    AddressWord word = ReadAddressWord(text, nullptr);
    if (word.kind == AddressWord::Kind::BadNumber) return -1;
    if (word.kind != AddressWord::Kind::Number) return std::nullopt;
    return word.value;
}

// An address in space: a label, or a number (the labels' rule: a label wins over digits, "$" or
// "0x" makes the number). whole is the range it stands in, for messages.
int AddressTerm(std::string_view term, std::string_view whole, Space space, const LabelTable* labels) {
    if (term.empty()) BadInput(whole, "an address is missing");
    // The caller cuts at the first separator only, so a second one ends up in a term: "10-20-30"
    // leaves "20-30" here, which is refused. A label holding ':' or '-' can't be named for the
    // same reason.
    if (term.find_first_of(":-") != std::string_view::npos)
        BadInput(whole, "\"" + std::string(term) + "\" is not an address");
    AddressWord word;
    try {
        // A label that stands for several addresses throws std::invalid_argument; it is rethrown
        // as a MemToolError that quotes the whole range.
        word = ReadAddressWord(term, labels);
    } catch (const std::invalid_argument& error) {
        BadInput(whole, error.what());
    }
    if (word.kind == AddressWord::Kind::BadNumber)
        BadInput(whole, "\"" + std::string(term) + "\" is not a hexadecimal number");
    if (word.kind == AddressWord::Kind::Unknown) {
        if (labels == nullptr)
            BadInput(whole, "\"" + std::string(term) +
                                "\" is not a hexadecimal address (a label needs --labels FILE)");
        BadInput(whole, "no label \"" + std::string(term) + "\" in the labels file");
    }
    int64_t value = word.value;
    // The value can be as large as 2^40, so the message caps it at $FFFFFFF before the cast to
    // int, and the return below casts only values under the space's size.
    if (value >= SpaceSize(space))
        BadInput(whole, "$" + HexDigits<int>(static_cast<int>(std::min<int64_t>(value, 0xFFFFFFF)), 4) +
                            " lies beyond " + SpaceLimits(space));
    return static_cast<int>(value);
}

// Splits "ppu:" off; the rest is in the returned view.
std::string_view SpaceOf(std::string_view text, Space& space) {
    space = Space::Cpu;
    // Only these two spellings are taken off. With any other, the colon stays in the text and
    // ParseRange takes it as the mark before a length.
    if (text.starts_with("ppu:") || text.starts_with("PPU:")) {
        space = Space::Ppu;
        text.remove_prefix(4);
    }
    return text;
}

} // namespace

int SpaceSize(Space space) {
    return space == Space::Cpu ? CpuSpaceSize : PpuSpaceSize;
}

// Accepts a named range, a lone address, START-END with the end included, or START:LENGTH.
// "C000-C00F" and "C000:10" both cover 16 bytes, since the length is hexadecimal too.
MemRange ParseRange(std::string_view text, const LabelTable* labels, int oamPage) {
    if (text.empty()) throw MemToolError("an empty range", 2);
    MemRange range;
    range.name = std::string(text);
    std::string_view rest = SpaceOf(text, range.space);
    // Compared with the whole rest and before any label lookup, so these words win over labels of
    // the same name, while "stack:10" still looks for a label "stack".
    if (rest == "zp" || rest == "stack" || rest == "oam") {
        if (range.space == Space::Ppu)
            BadInput(text, "zp, stack and oam are ranges of the CPU address space");
        // The OAM range is one page of CPU memory: an oamPage of 2 starts it at $0200.
        range.start = rest == "zp" ? 0x0000 : rest == "stack" ? 0x0100 : oamPage * 256;
        range.length = 256;
        range.sprites = rest == "oam";
        return range;
    }
    size_t split = rest.find_first_of(":-");
    range.start = AddressTerm(rest.substr(0, split), text, range.space, labels);
    if (split == std::string_view::npos) return range;

    std::string_view second = rest.substr(split + 1);
    int size = SpaceSize(range.space);
    if (rest[split] == '-') {
        // AddressTerm has already held the end within the space, so only the order of the two is
        // left to check.
        int end = AddressTerm(second, text, range.space, labels);
        if (end < range.start) BadInput(text, "the end comes before the start");
        range.length = end - range.start + 1;
        return range;
    }
    std::optional<int64_t> length = HexNumber(second);
    // HexNumber gives nothing for a word that is no number and -1 for a bare "$"; both are refused
    // here.
    if (!length || *length < 0)
        BadInput(text, "the length \"" + std::string(second) + "\" is not a hexadecimal number");
    if (*length == 0) BadInput(text, "a length of 0 names no byte");
    // The sum is 64-bit, so a huge length is caught before it is narrowed to int. A range may end
    // exactly at the last byte of the space.
    if (range.start + *length > size) BadInput(text, "runs past the end of " + SpaceLimits(range.space));
    range.length = static_cast<int>(*length);
    return range;
}

// The words zp, stack and oam mean nothing special here; they are looked up as labels like any
// other word.
MemRange ParseAddress(std::string_view text, const LabelTable* labels) {
    if (text.empty()) throw MemToolError("an empty address", 2);
    MemRange target;
    target.name = std::string(text);
    std::string_view rest = SpaceOf(text, target.space);
    // AddressTerm would refuse these characters too, but this message tells the user that a range
    // was given where one address is wanted.
    if (rest.find_first_of(":-") != std::string_view::npos)
        BadInput(text, "one address, not a range, is written to");
    target.start = AddressTerm(rest, text, target.space, labels);
    return target;
}

// Digits are hexadecimal even without a prefix: "10" is 16, and "100" is 256 and refused.
uint8_t ParseByte(std::string_view text) {
    std::optional<int64_t> value = HexNumber(text);
    if (!value || *value < 0 || *value > 0xFF)
        BadInput(text, "not a byte (a hexadecimal number from 00 to FF)");
    return static_cast<uint8_t>(*value);
}

void CheckWritable(const MemRange& target, int count) {
    int end = target.start + count; // after the last byte
    if (end > SpaceSize(target.space))
        Refused("writing " + std::to_string(count) + " bytes at $" + HexDigits<int>(target.start, 4) +
                " runs past the end of " + SpaceLimits(target.space));
    if (target.space != Space::Cpu) return;
    for (auto [low, high] : {std::pair{0x2000, 0x2007}, std::pair{0x4000, 0x4017}}) {
        // high is included but end is not. Two bytes at $1FFF give an end of $2001 and are
        // refused, naming $2000 as the register hit; one byte there ends at $2000 and passes.
        if (target.start <= high && end > low) {
            int hit = std::max(target.start, low);
            Refused("$" + HexDigits<int>(hit, 4) +
                    " is a register of the machine ($2000-$2007, $4000-$4017): its byte in " +
                    "MEMORY.VRL is not what the register holds, so nothing was written");
        }
    }
}

const char* SpaceFileName(Space space) {
    return space == Space::Cpu ? "MEMORY.VRL" : "VRAM.VRL";
}

// One byte at $7FFF ends at $8000 and stays below the ROM; two bytes reach it.
bool ReachesProgramRom(const MemRange& target, int count) {
    return target.space == Space::Cpu && target.start + count > 0x8000;
}

// The heading is built from range.length but the rows from now.size(), so now should hold exactly
// the range's bytes.
std::vector<ViewLine> RenderRange(const MemRange& range, const std::vector<uint8_t>& now,
                                  const std::vector<uint8_t>& before) {
    std::vector<ViewLine> lines;
    std::string where = std::string(SpaceName(range.space)) + " $" + HexDigits<int>(range.start, 4);
    if (range.length > 1) where += "-$" + HexDigits<int>(range.start + range.length - 1, 4);
    std::string heading = range.name + "  " + where;
    if (range.sprites) heading += ": " + std::to_string(range.length / 4) + " sprites";
    lines.push_back({heading, {}});
    // An empty before means there is nothing to compare with, and bytes past the end of a shorter
    // one are never marked.
    auto changed = [&](size_t i) { return !before.empty() && i < before.size() && before[i] != now[i]; };

    if (range.sprites) {
        lines.push_back({"  #  y  t  a  x", {}});
        // Only complete groups of four bytes become sprites; a shorter remainder is left out.
        for (size_t sprite = 0; sprite * 4 + 3 < now.size(); ++sprite) {
            ViewLine line;
            line.text = (sprite < 10 ? "  " : " ") + std::to_string(sprite) + " ";
            for (size_t k = 0; k < 4; ++k) {
                size_t i = sprite * 4 + k;
                line.text += " ";
                // Recorded after the separating space is added, so the pair spans just the two
                // digits, its end excluded, and a space stands in front for PlainText to
                // overwrite.
                if (changed(i)) line.changed.emplace_back(line.text.size(), line.text.size() + 2);
                line.text += HexDigits<int>(now[i], 2);
            }
            uint8_t y = now[sprite * 4], tile = now[sprite * 4 + 1], attributes = now[sprite * 4 + 2],
                    x = now[sprite * 4 + 3];
            char decoded[96];
            // Attributes of $63 print as "palette 3  h-flip  behind". The longest text is 66
            // characters, which fits the buffer.
            std::snprintf(decoded, sizeof decoded, "   at %3d,%3d  tile $%02X  palette %d%s%s%s%s", x, y,
                          tile, attributes & 3, attributes & 0x40 ? "  h-flip" : "",
                          attributes & 0x80 ? "  v-flip" : "", attributes & 0x20 ? "  behind" : "",
                          y >= 240 ? "  hidden" : "");
            line.text += decoded;
            lines.push_back(std::move(line));
        }
        return lines;
    }

    // Rows count from range.start and are not aligned to 16: a range at $C005 has its second row
    // at $C015.
    for (size_t offset = 0; offset < now.size(); offset += 16) {
        ViewLine line;
        line.text = HexDigits<int>(range.start + static_cast<int>(offset), 4) + " ";
        std::string ascii;
        for (size_t k = 0; k < 16; ++k) {
            size_t i = offset + k;
            if (k == 8) line.text += " ";
            // Three spaces stand for a missing byte, as wide as a space and two digits, so the
            // characters of a short last row still line up with those above.
            if (i >= now.size()) {
                line.text += "   ";
                continue;
            }
            line.text += " ";
            if (changed(i)) line.changed.emplace_back(line.text.size(), line.text.size() + 2);
            line.text += HexDigits<int>(now[i], 2);
            ascii += now[i] >= 0x20 && now[i] < 0x7F ? static_cast<char>(now[i]) : '.';
        }
        line.text += "  " + ascii;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string PlainText(const std::vector<ViewLine>& lines) {
    std::string text;
    for (const ViewLine& line : lines) {
        // The asterisk replaces the space before the digits, so columns don't shift: a changed
        // first byte reads "0010 *FF".
        std::string marked = line.text;
        for (auto [first, after] : line.changed)
            if (first > 0) marked[static_cast<size_t>(first - 1)] = '*';
        text += marked;
        text += '\n';
    }
    return text;
}

// bytes runs parallel to ranges and needs an entry for each. Numbers come out in decimal, so a
// start of $0200 is written as 512, and dump() without an indent puts everything on one line.
std::string RangesAsJson(const std::vector<MemRange>& ranges,
                         const std::vector<std::vector<uint8_t>>& bytes) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (size_t r = 0; r < ranges.size(); ++r) {
        const MemRange& range = ranges[r];
        nlohmann::ordered_json entry = {{"name", range.name},
                                        {"space", range.space == Space::Cpu ? "cpu" : "ppu"},
                                        {"start", range.start},
                                        {"length", range.length},
                                        {"bytes", bytes[r]}};
        // Sprites are added beside the raw bytes, not in place of them, and grouped by four as in
        // RenderRange.
        if (range.sprites) {
            nlohmann::ordered_json sprites = nlohmann::ordered_json::array();
            for (size_t i = 0; i + 3 < bytes[r].size(); i += 4)
                sprites.push_back({{"y", bytes[r][i]},
                                   {"tile", bytes[r][i + 1]},
                                   {"attributes", bytes[r][i + 2]},
                                   {"x", bytes[r][i + 3]}});
            entry["sprites"] = sprites;
        }
        list.push_back(entry);
    }
    return nlohmann::ordered_json{{"ranges", list}}.dump();
}
