/*
 * Turns the text of an ld65 debug-info file into a DebugInfo and answers lookups on it by address,
 * line, path and routine. ParseDebugInfo reads the records twice: first it checks them and files
 * their ids in Reader's index, then it resolves them kind by kind into vectors, where references
 * have become positions. The ids are known by then, so a record may refer to one further down the
 * file. Derive runs last and builds the tables that the lookups by address and line read.
 */
#include "debug_info.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "cpu/opcode_table.h"
#include "labels.h"
#include "memory/byte_access.h"

namespace {

// A hexadecimal or decimal number as the linker writes it ("0xC0DF", "16").
std::optional<long> ParseNumber(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // Eight digits keep the value at or below 0xFFFFFFFF; where long is too narrow for that,
    // strtol sets errno and the number is refused below.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::string digits(text);
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(digits.c_str(), &end, base);
    // strtol by itself would take a sign or a leading space, as in "-5" or "0x-5", so the first
    // character is checked too.
    if (*end != '\0' || errno != 0 || value < 0 || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ')
        return std::nullopt;
    return value;
}

// The key=value fields of a debug-info line after its tab, as views into the file's text (a quoted
// value without its quotes): a record takes no memory of its own while the file is read.
struct FieldList {
    std::vector<std::pair<std::string_view, std::string_view>> items;

    const std::string_view* Find(std::string_view key) const {
        for (const auto& [name, value] : items)
            if (name == key) return &value;
        return nullptr;
    }
    bool Has(std::string_view key) const { return Find(key) != nullptr; }
    // The value, or "" when the field is not there.
    std::string Get(std::string_view key) const {
        const std::string_view* value = Find(key);
        return value != nullptr ? std::string(*value) : std::string();
    }
};

// Quoted values may hold commas. A key given twice keeps its last value.
FieldList Fields(std::string_view text, const std::string& path, int number) {
    // i stands at the start of a field, and j ends at the comma after it or at the end of the
    // text. From id=3,name="a,b" come id with 3 and name with a,b.
    FieldList fields;
    size_t i = 0;
    while (i < text.size()) {
        size_t equals = text.find('=', i);
        if (equals == std::string_view::npos) FailLabelFile(path, number, "a field without \"=\"");
        std::string_view key = text.substr(i, equals - i);
        std::string_view value;
        size_t j = equals + 1;
        if (j < text.size() && text[j] == '"') {
            size_t close = text.find('"', j + 1);
            if (close == std::string_view::npos) FailLabelFile(path, number, "an unclosed quote");
            value = text.substr(j + 1, close - j - 1);
            j = close + 1;
        } else {
            size_t comma = text.find(',', j);
            if (comma == std::string_view::npos) comma = text.size();
            value = text.substr(j, comma - j);
            j = comma;
        }
        if (j < text.size() && text[j] != ',')
            FailLabelFile(path, number, "text after the quoted value of " + std::string(key));
        // Only the fields a record here is read by are kept (at most one each), so that a line of
        // a million fields costs no more than one of a few.
        static constexpr std::string_view Used[] = {"id",    "name",   "start", "size",    "type",
                                                    "oname", "ooffs",  "seg",   "file",    "line",
                                                    "span",  "parent", "val",   "addrsize"};
        if (std::find(std::begin(Used), std::end(Used), key) == std::end(Used)) {
            i = j + 1;
            continue;
        }
        bool replaced = false;
        for (auto& item : fields.items)
            if (item.first == key) {
                item.second = value;
                replaced = true;
            }
        if (!replaced) fields.items.emplace_back(key, value);
        i = j + 1;
    }
    return fields;
}

// A record as read: its line number and its fields (parsed again when the record is resolved,
// so that only the file's text holds them meanwhile).
struct RecordLine {
    int number = 0;
    std::string_view body; // the text after the tab
};

// A record being resolved.
struct Record {
    int number = 0;
    FieldList fields;
};

// The ids of one kind of record: the linker numbers them 0, 1, 2, ..., which a table indexed by
// id holds in 4 bytes each; an id beyond the number of lines of the file (no linker writes one)
// goes into a map instead, so that no id makes the table larger than the file.
struct IdIndex {
    std::vector<int> dense; // position + 1, 0 for none
    std::unordered_map<long, int> sparse;
    size_t denseLimit = 0;

    bool Add(long id, int position) {
        if (id >= 0 && static_cast<size_t>(id) < denseLimit) {
            // Growing to at least double the size keeps ids that rise by one cheap: the table goes
            // 1, 2, 4, 8 instead of being copied for each id.
            if (dense.size() <= static_cast<size_t>(id))
                dense.resize(std::max<size_t>(id + 1, dense.size() * 2), 0);
            if (dense[id] != 0) return false;
            dense[id] = position + 1;
            return true;
        }
        return sparse.emplace(id, position).second;
    }
    std::optional<int> Find(long id) const {
        if (id >= 0 && static_cast<size_t>(id) < dense.size()) {
            if (dense[id] != 0) return dense[id] - 1;
            return std::nullopt;
        }
        auto found = sparse.find(id);
        if (found == sparse.end()) return std::nullopt;
        return found->second;
    }
};

// Turns fields into numbers and ids into positions. The position filed for an id is the record's
// rank within its kind, which is also its place in the matching vector of DebugInfo. The path
// string must outlive the Reader.
struct Reader {
    const std::string& path;
    IdIndex index[6]; // id -> position, by kind
    enum Kind { File, Segment, Span, Line, Scope, Symbol };

    // A negative fallback marks the field as required. A field that is there but malformed fails
    // even when a fallback is given.
    long Number(const Record& record, const std::string& key, long fallback = -1) const {
        const std::string_view* found = record.fields.Find(key);
        if (found == nullptr) {
            if (fallback >= 0) return fallback;
            FailLabelFile(path, record.number, "a record without " + key);
        }
        std::optional<long> value = ParseNumber(*found);
        if (!value) FailLabelFile(path, record.number, "bad " + key + " \"" + std::string(*found) + "\"");
        return *value;
    }
    void Add(Kind kind, const Record& record, int position) {
        if (!index[kind].Add(Number(record, "id"), position))
            FailLabelFile(path, record.number, "a second record with id " + record.fields.Get("id"));
    }
    int Resolve(Kind kind, const Record& record, long id) const {
        std::optional<int> found = index[kind].Find(id);
        if (!found)
            FailLabelFile(path, record.number, "refers to a record that is not there: " + std::to_string(id));
        return *found;
    }
    // "span=12+13": the spans, resolved.
    std::vector<int> Spans(const Record& record) const {
        std::vector<int> spans;
        const std::string_view* found = record.fields.Find("span");
        if (found == nullptr) return spans;
        std::string_view list = *found;
        // For "12+13" the first turn reads 12 and cuts the text to "13"; the second finds no plus
        // and stops after it. A missing or empty field gives no spans.
        while (!list.empty()) {
            size_t plus = list.find('+');
            std::optional<long> id = ParseNumber(list.substr(0, plus));
            if (!id) FailLabelFile(path, record.number, "bad span list \"" + std::string(*found) + "\"");
            spans.push_back(Resolve(Span, record, *id));
            if (plus == std::string_view::npos) break;
            list.remove_prefix(plus + 1);
        }
        return spans;
    }
};

bool ValidName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!std::isgraph(static_cast<unsigned char>(c))) return false;
    return true;
}

// The derived lookups. Each address takes the line of the smallest span that covers it among the
// lines of the source as written, then among the others; "next free" links skip addresses
// already taken, so every address is visited once whatever the spans.
void Derive(DebugInfo& info) {
    info.lineOfAddress.assign(0x10000, -1);
    // Pass 0 takes the lines of kind 0 and pass 1 the rest, so a line of another kind gets an
    // address just where no line of kind 0 has taken it, even if its span is smaller.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::pair<int, int>> order; // span, line
        for (int l = 0; l < static_cast<int>(info.lines.size()); ++l) {
            const DebugLine& line = info.lines[l];
            if ((line.kind == 0) != (pass == 0)) continue;
            for (int s : line.spans)
                if (info.segments[info.spans[s].segment].cpuSees) order.emplace_back(s, l);
        }
        // The smallest spans claim first: with 2 bytes at 0xC002 inside 6 bytes at 0xC000, the
        // inner line gets 0xC002 and 0xC003 and the outer line the other four. The stable sort
        // leaves equal sizes in line order, so the earlier line wins.
        std::stable_sort(order.begin(), order.end(),
                         [&](auto a, auto b) { return info.spans[a.first].size < info.spans[b.first].size; });
        // nextFree[a] is a itself while a is free, else a step towards the next free address. The
        // extra entry 0x10000 is never taken, so a search past the last address ends there.
        std::vector<int> nextFree(0x10001);
        std::iota(nextFree.begin(), nextFree.end(), 0);
        for (int a = 0; a < 0x10000; ++a)
            if (info.lineOfAddress[a] >= 0) nextFree[a] = a + 1;
        auto find = [&](int a) {
            int root = a;
            while (nextFree[root] != root)
                root = nextFree[root];
            while (nextFree[a] != root) {
                int next = nextFree[a];
                nextFree[a] = root;
                a = next;
            }
            return root;
        };
        for (auto [s, l] : order) {
            const DebugSpan& span = info.spans[s];
            if (span.address > 0xFFFF) continue;
            int end = std::min(span.address + span.size, 0x10000);
            // Taking an address links it to the one after, so find(a) moves on and jumps over
            // stretches that smaller spans took. An empty span has end equal to its address and
            // takes nothing.
            for (int a = find(span.address); a < end; a = find(a)) {
                info.lineOfAddress[a] = l;
                nextFree[a] = a + 1;
            }
        }
    }
    for (const DebugLine& line : info.lines) {
        if (line.kind != 0) continue;
        for (int s : line.spans) {
            const DebugSpan& span = info.spans[s];
            const DebugSegment& segment = info.segments[span.segment];
            if (span.data || span.size == 0 || !segment.cpuSees || !segment.readOnly) continue;
            // One source line can have several code spans, and the lowest address stands for it:
            // spans at 0x8010 and 0x8004 leave 0x8004.
            auto [place, added] = info.codeOfLine.try_emplace({line.file, line.line}, span.address);
            if (!added) place->second = std::min(place->second, span.address);
        }
    }
    // What passes is a label with a value, no parent, and a read-only segment the CPU sees. Names
    // that begin with two underscores are dropped. When labels share an address, try_emplace keeps
    // the one read first.
    for (int i = 0; i < static_cast<int>(info.symbols.size()); ++i) {
        const DebugSymbol& symbol = info.symbols[i];
        if (symbol.type != "lab" || symbol.local || !symbol.value || symbol.segment < 0) continue;
        const DebugSegment& segment = info.segments[symbol.segment];
        if (!segment.cpuSees || !segment.readOnly || symbol.name.rfind("__", 0) == 0) continue;
        info.routineStarts.try_emplace(static_cast<int>(*symbol.value), i);
    }
}

} // namespace

bool LooksLikeDebugInfo(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    // The 14 characters end at the equals sign. The number after it is left to ParseDebugInfo,
    // which has its own message for a version it does not read.
    return start != std::string::npos && text.compare(start, 14, "version\tmajor=") == 0;
}

DebugInfo ParseDebugInfo(const std::string& text, const std::string& path) {
    DebugInfo info;
    info.path = path;
    Reader reader{path, {}};
    size_t lineCount = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    for (IdIndex& index : reader.index)
        index.denseLimit = lineCount;
    std::vector<RecordLine> records[6];
    int number = 0;
    bool versioned = false;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        size_t tab = line.find('\t');
        if (tab == std::string::npos) FailLabelFile(path, number, "expected \"KIND<tab>FIELDS\"");
        std::string kind(line.substr(0, tab));
        if (!versioned) {
            if (kind != "version")
                FailLabelFile(path, number, "neither an ld65 debug-info file nor a VICE label file");
            if (!line.starts_with("version\tmajor=2,"))
                FailLabelFile(path, number,
                              "a debug-info version this program does not read: " +
                                  std::string(line.substr(8)));
            versioned = true;
            continue;
        }
        static const std::map<std::string, Reader::Kind> kinds = {
            {"file", Reader::File}, {"seg", Reader::Segment}, {"span", Reader::Span},
            {"line", Reader::Line}, {"scope", Reader::Scope}, {"sym", Reader::Symbol}};
        auto found = kinds.find(kind);
        if (found == kinds.end()) continue; // mod, lib, type, csym, info: nothing a debugger here uses
        // A view into text, not a copy, and records keeps it for the second reading, so text has
        // to stay unchanged until the records are resolved.
        std::string_view body = line.substr(tab + 1);
        Record record{number, Fields(body, path, number)};
        // The size before the push is the position this record is about to get, so Add has to come
        // first.
        reader.Add(found->second, record, static_cast<int>(records[found->second].size()));
        records[found->second].push_back({number, body});
    }
    if (!versioned) FailLabelFile(path, 0, "an empty label file");
    // Runs take over the records of one kind in file order. Each take below pushes exactly one
    // element, which keeps the positions in the index equal to those in the vectors; a record
    // skipped here would shift the ones after it.
    auto each = [&](Reader::Kind kind, auto&& take) {
        for (const RecordLine& line : records[kind]) {
            Record r{line.number, Fields(line.body, path, line.number)};
            take(r);
        }
    };

    each(Reader::File, [&](const Record& r) { info.files.push_back(r.fields.Get("name")); });
    each(Reader::Segment, [&](const Record& r) {
        DebugSegment segment;
        segment.name = r.fields.Get("name");
        segment.start = static_cast<int>(std::min(reader.Number(r, "start"), 0xFFFFFFL));
        segment.size = static_cast<int>(std::min(reader.Number(r, "size"), 0xFFFFFFL));
        segment.readOnly = r.fields.Get("type") == "ro";
        segment.inImage = r.fields.Has("oname");
        if (segment.inImage) {
            segment.imageOffset = reader.Number(r, "ooffs", 0);
            segment.outputFile = r.fields.Get("oname");
        }
        // A read-only segment stored in the image that starts below 0x4020 is taken as out of the
        // CPU's sight: start 0 gives false, start 0x8000 true. Derive then keeps its spans and
        // labels out of the address tables.
        segment.cpuSees = !(segment.readOnly && segment.inImage && segment.start < 0x4020);
        info.segments.push_back(segment);
    });
    info.spans.reserve(records[Reader::Span].size());
    each(Reader::Span, [&](const Record& r) {
        DebugSpan span;
        span.segment = reader.Resolve(Reader::Segment, r, reader.Number(r, "seg"));
        // A span's start counts from its segment: 0x10 in a segment at 0x8000 gives 0x8010. The
        // segments must therefore be complete before the spans are read.
        long address = info.segments[span.segment].start + reader.Number(r, "start");
        span.address = static_cast<int>(std::min(address, 0xFFFFFFL));
        span.size = static_cast<int>(std::min(reader.Number(r, "size"), 0x10000L));
        span.data = r.fields.Has("type");
        info.spans.push_back(span);
    });
    // A span the assembler gave no type can still be data: one that starts inside a typed span
    // (the text of a macro's .byte line, the span around a macro's data).
    std::vector<int> typedDepth(0x10001);
    // Marks where typed spans begin and end; the running sum below then tells how many cover an
    // address. A typed span of 4 bytes at 0x9000 puts +1 at 0x9000 and -1 at 0x9004, so an untyped
    // span at 0x9002 finds depth 1 and becomes data.
    for (const DebugSpan& span : info.spans)
        if (span.data && span.address <= 0xFFFF) {
            ++typedDepth[span.address];
            --typedDepth[std::min(span.address + span.size, 0x10000)];
        }
    for (int a = 1; a <= 0xFFFF; ++a)
        typedDepth[a] += typedDepth[a - 1];
    // This needs a walk of its own, because a typed span may stand after the untyped one it
    // covers. CodeInstructions relies on the result to avoid decoding data as instructions.
    for (DebugSpan& span : info.spans)
        if (span.address <= 0xFFFF && typedDepth[span.address] > 0) span.data = true;
    info.lines.reserve(records[Reader::Line].size());
    each(Reader::Line, [&](const Record& r) {
        DebugLine line;
        line.file = reader.Resolve(Reader::File, r, reader.Number(r, "file"));
        line.line = static_cast<int>(reader.Number(r, "line"));
        line.kind = static_cast<int>(reader.Number(r, "type", 0));
        line.spans = reader.Spans(r);
        info.lines.push_back(std::move(line));
    });
    each(Reader::Scope, [&](const Record& r) {
        DebugScope scope;
        scope.name = r.fields.Get("name");
        scope.spans = reader.Spans(r);
        info.scopes.push_back(std::move(scope));
    });
    info.symbols.reserve(records[Reader::Symbol].size());
    each(Reader::Symbol, [&](const Record& r) {
        auto field = [&](const char* key) { return r.fields.Get(key); };
        DebugSymbol symbol;
        symbol.name = field("name");
        symbol.type = field("type");
        symbol.zeroPageSized = field("addrsize") == "zeropage";
        symbol.local = r.fields.Has("parent");
        if (r.fields.Has("val")) {
            symbol.value = ParseNumber(*r.fields.Find("val"));
            if (!symbol.value) FailLabelFile(path, r.number, "bad value \"" + field("val") + "\"");
            if (!ValidName(symbol.name))
                FailLabelFile(path, r.number, "bad label name \"" + symbol.name + "\"");
        }
        // A label file cut down to its symbols still gives labels: a segment not there is taken
        // as one the CPU sees.
        if (r.fields.Has("seg")) {
            if (std::optional<int> found = reader.index[Reader::Segment].Find(reader.Number(r, "seg")))
                symbol.segment = *found;
        }
        symbol.size = static_cast<int>(reader.Number(r, "size", 0));
        info.symbols.push_back(std::move(symbol));
    });
    Derive(info);
    return info;
}

// Gives -1 for an address outside 0 to 0xFFFF and for one that no line covers. The size test also
// covers a DebugInfo whose tables were not built.
int LineIndexOfAddress(const DebugInfo& info, int64_t address) {
    if (address < 0 || address > 0xFFFF || info.lineOfAddress.size() <= static_cast<size_t>(address))
        return -1;
    return info.lineOfAddress[static_cast<size_t>(address)];
}

const DebugLine* LineOfAddress(const DebugInfo& info, int64_t address) {
    int line = LineIndexOfAddress(info, address);
    return line < 0 ? nullptr : &info.lines[static_cast<size_t>(line)];
}

std::optional<LineCode> CodeAtOrAfterLine(const DebugInfo& info, int file, int line) {
    auto found = info.codeOfLine.lower_bound({file, line});
    if (found == info.codeOfLine.end() || found->first.first != file) return std::nullopt;
    return LineCode{found->first.second, found->second};
}

int FileOfPath(const DebugInfo& info, const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    // The error_code form reports a file system failure instead of throwing. If path cannot be
    // resolved, the comparison of canonical paths is left out, and the exact text and the file
    // name remain.
    fs::path wanted = fs::weakly_canonical(fs::path(path), error);
    for (int i = 0; i < static_cast<int>(info.files.size()); ++i) {
        if (info.files[i] == path) return i;
        std::error_code ignored;
        if (!error && fs::weakly_canonical(fs::path(info.files[i]), ignored) == wanted) return i;
    }
    // The last resort is the bare file name, which still matches when the directories differ. It
    // has to be unique: with a/main.s and b/main.s both listed, main.s gives -1.
    int only = -1;
    std::string name = fs::path(path).filename().string();
    for (int i = 0; i < static_cast<int>(info.files.size()); ++i)
        if (fs::path(info.files[i]).filename() == name) {
            if (only >= 0) return -1;
            only = i;
        }
    return only;
}

std::string RoutineOfAddress(const DebugInfo& info, int address) {
    const DebugScope* best = nullptr;
    int bestSize = 0;
    for (const DebugScope& scope : info.scopes) {
        if (scope.name.empty()) continue;
        for (int s : scope.spans) {
            const DebugSpan& span = info.spans[s];
            if (address >= span.address && address < span.address + span.size &&
                (!best || span.size < bestSize)) {
                best = &scope;
                bestSize = span.size;
            }
        }
    }
    if (best) return best->name;
    // upper_bound finds the first start above the address, so the one before it is the nearest at
    // or below. With starts 0x8000 and 0x8040, 0x803F gives the first, while 0x7FFF gives an empty
    // name.
    auto found = info.routineStarts.upper_bound(address);
    if (found == info.routineStarts.begin()) return "";
    return info.symbols[std::prev(found)->second].name;
}

std::vector<int> CodeInstructions(const DebugInfo& info, Machine& machine) {
    std::vector<int> found;
    // Spans can overlap, so seen keeps an address from being listed twice. The walk still goes on
    // through it, and the list follows the order of the spans, not of the addresses.
    std::vector<bool> seen(0x10000);
    for (const DebugSpan& span : info.spans) {
        const DebugSegment& segment = info.segments[static_cast<size_t>(span.segment)];
        if (span.data || !segment.cpuSees || !segment.readOnly) continue;
        for (int a = span.address; a < span.address + span.size && a <= 0xFFFF;) {
            if (!seen[static_cast<size_t>(a)]) found.push_back(a);
            seen[static_cast<size_t>(a)] = true;
            // The next opcode lies past this one's operands: a JSR at 0xC000 has two operand
            // bytes, so the walk goes on at 0xC003. A span has to start on an instruction for the
            // decoding to stay in step.
            a += 1 + OperandByteCount(OpcodeTable[PeekCpu(machine, a)].form);
        }
    }
    return found;
}
