/*
 * Cuts a key script at its timing marks into groups of keys, each with the count of vertical
 * blanks it waits for, decoding the plain notation between marks through ParseKeyNotation;
 * KeyFileScript turns a file's text into such a script.
 */
#include "timed_keys.h"

#include <cerrno>
#include <cstdlib>

#include "platform/failure.h"

namespace {

int64_t FrameCount(const std::string& name, const std::string& number) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(number.c_str(), &end, 10);
    // strtoll would also take leading blanks and a sign, so the first character must be a digit;
    // errno catches overflow.
    if (number.empty() || number[0] < '0' || number[0] > '9' || *end != '\0' || errno != 0)
        FailService("keys", "{" + name + "} takes a number of frames, not \"" + number + "\"");
    return value;
}

} // namespace

std::vector<TimedKeys> ParseTimedKeys(const std::string& text) {
    std::vector<TimedKeys> script(1);
    std::string keys;  // the plain notation of the current group
    // Frames rise strictly: in {frame 10}a{frame 5}b both keys end up in the group at 10.
    auto close = [&](int64_t frame) {
        std::vector<KeyCode> parsed = ParseKeyNotation(keys);
        script.back().keys.insert(script.back().keys.end(), parsed.begin(), parsed.end());
        keys.clear();
        // A time already reached lets the keys go with the group before.
        if (frame > script.back().frame) script.push_back(TimedKeys{frame, {}});
    };
    for (size_t i = 0; i < text.size(); ++i) {
        // Copied as a pair, so the second brace of {{wait 5} cannot open a timing mark.
        if (text.compare(i, 2, "{{") == 0) {
            keys += "{{";
            ++i;
            continue;
        }
        bool frame = text.compare(i, 7, "{frame ") == 0;
        bool wait = text.compare(i, 6, "{wait ") == 0;
        if (!frame && !wait) {
            keys += text[i];
            continue;
        }
        size_t start = i + (frame ? 7 : 6);
        size_t end = text.find('}', start);
        if (end == std::string::npos) FailService("keys", "unfinished key name in \"" + text + "\"");
        int64_t count = FrameCount(frame ? "frame" : "wait", text.substr(start, end - start));
        int64_t last = script.back().frame;
        // Tested before the sum, as signed overflow is undefined.
        if (wait && count > INT64_MAX - last) FailService("keys", "{wait} goes beyond any frame count");
        close(frame ? count : last + count);
        i = end;
    }
    // Frame 0 opens no new group; this only decodes the keys after the last mark.
    close(0);
    if (script.size() > 1 && script.back().keys.empty()) script.pop_back();
    return script;
}

std::string KeyFileScript(const std::string& text) {
    std::string script;
    bool comment = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            comment = false;
            continue;
        }
        if (c == '#') comment = true;
        if (!comment) script += c;
    }
    return script;
}
