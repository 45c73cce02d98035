#include "timed_keys.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/failure.h"

namespace {

// The most of a key name a message shows; a longer one is cut, with "..." after it.
constexpr size_t ShownNameLength = 24;

// The text a key file's reader sees: line ends and comments passed over, and the line it is on.
struct KeyReader {
    std::string_view text;
    bool file = false;
    size_t at = 0;
    int line = 1;
    bool comment = false;

    // The next byte that counts, or -1 at the end.
    int Next() {
        while (at < text.size()) {
            unsigned char c = static_cast<unsigned char>(text[at++]);
            if (!file) return c;
            if (c == '\n' || c == '\r') {
                line += c == '\n' ? 1 : 0;
                comment = false;
                continue;
            }
            if (comment) continue;
            if (c == '#') {
                comment = true;
                continue;
            }
            return c;
        }
        return -1;
    }
    int Peek() const {
        KeyReader ahead = *this;
        return ahead.Next();
    }
};

// A piece of the text as a message may show it: printable characters as they are, others as \xNN.
std::string Shown(const std::string& text, bool cut) {
    std::string shown;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
            continue;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02X", byte);
        shown += escape;
    }
    return cut ? shown + "..." : shown;
}

int64_t FrameCount(const std::string& number) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(number.c_str(), &end, 10);
    if (number.empty() || number[0] < '0' || number[0] > '9' || *end != '\0' || errno != 0) return -1;
    return value;
}

} // namespace

void AddTimedKeys(std::vector<TimedKeys>& script, std::string_view text, KeyText kind) {
    if (script.empty()) script.emplace_back();
    KeyReader in{text, kind == KeyText::File};
    int line = 1;
    auto fail = [&](const std::string& what) {
        FailService("keys", (in.file ? "line " + std::to_string(line) + ": " : std::string()) + what);
    };
    for (int c = in.Next(); c >= 0; c = in.Next()) {
        if (c != '{') {
            script.back().keys.push_back(static_cast<uint16_t>(c));
            continue;
        }
        if (in.Peek() == '{') {
            in.Next();
            script.back().keys.push_back('{');
            continue;
        }
        // The name up to its '}'; only its start is kept, for a message about it.
        line = in.line;
        std::string name;
        bool cut = false;
        int next = in.Next();
        for (; next >= 0 && next != '}'; next = in.Next()) {
            if (name.size() < ShownNameLength)
                name += static_cast<char>(next);
            else
                cut = true;
        }
        if (next < 0) fail("unfinished key name {" + Shown(name, cut));
        bool frame = name.rfind("frame ", 0) == 0;
        bool wait = name.rfind("wait ", 0) == 0;
        if (!frame && !wait) {
            KeyCode key = NoKey;
            if (!cut) {
                try {
                    key = ParseKeyNotation("{" + name + "}").at(0);
                } catch (const ServiceFailure&) {
                }
            }
            if (key == NoKey) fail("unknown key name {" + Shown(name, cut) + "}");
            script.back().keys.push_back(static_cast<uint16_t>(key));
            continue;
        }
        std::string number = name.substr(frame ? 6 : 5);
        int64_t count = cut ? -1 : FrameCount(number);
        if (count < 0)
            fail(std::string(frame ? "{frame}" : "{wait}") + " takes a number of frames, not \"" +
                 Shown(number, cut) + "\"");
        int64_t last = script.back().frame;
        if (wait && count > INT64_MAX - last) fail("{wait} goes beyond any frame count");
        int64_t at = frame ? count : last + count;
        // A time already reached lets the keys go with the group before.
        if (at > last) script.push_back(TimedKeys{at, {}});
    }
}

std::vector<TimedKeys> ParseTimedKeys(std::string_view text, KeyText kind) {
    std::vector<TimedKeys> script;
    AddTimedKeys(script, text, kind);
    if (script.size() > 1 && script.back().keys.empty()) script.pop_back();
    return script;
}

size_t LetDueKeysGo(const std::vector<TimedKeys>& script, size_t next, int64_t verticalBlanks,
                    Keyboard& keyboard) {
    for (; next < script.size() && script[next].frame <= verticalBlanks; ++next)
        keyboard.script.insert(keyboard.script.end(), script[next].keys.begin(), script[next].keys.end());
    return next;
}
