/*
 * Hands out key codes from two sources, a ring of pushed keys and a script, and lets the host run
 * while the program waits for one. WaitForKey ticks the host and leaves the key where it is;
 * TakeKeyFromQueue then removes it, and the line prompt repeats that pair for each key. The key
 * notation is translated in both directions through one table. State lives in the Platform passed
 * in, so a key pushed by a host hook is seen by the next check.
 */
#include "platform/keyboard.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/platform.h"
#include "platform/signals.h"

namespace {

struct NamedKey {
    const char* name;
    KeyCode key;
};

// Searched by name when parsing and by code when naming, so a new entry needs both a name and a
// code that no other entry has, or the two directions stop agreeing.
constexpr NamedKey NamedKeys[] = {
    {"enter", KeyEnter},
    {"esc", KeyEscape},
    {"bs", KeyBackspace},
    {"tab", 9},
    {"up", KeyUp},
    {"down", KeyDown},
    {"left", KeyLeft},
    {"right", KeyRight},
    {"pgup", KeyPageUp},
    {"pgdn", KeyPageDown},
    {"home", ExtendedKey('G')},
    {"end", ExtendedKey('O')},
    {"ins", ExtendedKey('R')},
    {"del", ExtendedKey('S')},
    {"f1", ExtendedKey(';')},
    {"f2", ExtendedKey('<')},
    {"f3", ExtendedKey('=')},
    {"f4", ExtendedKey('>')},
    {"f5", ExtendedKey('?')},
    {"f6", ExtendedKey('@')},
    {"f7", ExtendedKey('A')},
    {"f8", ExtendedKey('B')},
    {"f9", ExtendedKey('C')},
    {"f10", ExtendedKey('D')},
    {"other", KeyOutsideCodePage},
};

// Must look at the same two sources as TakeKeyFromQueue: a wait that ends on true relies on the
// next take giving a key.
bool KeyWaiting(const Keyboard& keyboard) {
    return keyboard.count > 0 || !keyboard.script.empty();
}

} // namespace

void PushKey(Keyboard& keyboard, KeyCode key) {
    if (keyboard.count == KeyQueueSize) return;
    // The ring's free end: with head 13 and count 4 the key goes to slot (13 + 4) % 15 = 2. The
    // full check above keeps this from landing on the oldest key.
    keyboard.queue[(keyboard.head + keyboard.count) % KeyQueueSize] = key;
    ++keyboard.count;
}

std::vector<KeyCode> ParseKeyNotation(const std::string& text) {
    std::vector<KeyCode> keys;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '{') {
            // Through uint8_t, because a plain char may be signed: byte 0xFF would otherwise
            // become -1, which is NoKey.
            keys.push_back(static_cast<uint8_t>(text[i]));
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            keys.push_back('{');
            ++i;
            continue;
        }
        size_t close = text.find('}', i + 1);
        if (close == std::string::npos) FailService("keys", "unfinished key name in \"" + text + "\"");
        std::string name = text.substr(i + 1, close - i - 1);
        KeyCode key = NoKey;
        for (const NamedKey& named : NamedKeys)
            if (name == named.name) key = named.key;
        // Extended keys without a name of their own: "{ext X}" with X the scan-code character.
        if (key == NoKey && name.size() == 5 && name.compare(0, 4, "ext ") == 0) key = ExtendedKey(name[4]);
        if (key == NoKey) FailService("keys", "unknown key name {" + name + "}");
        keys.push_back(key);
        // Stops on the closing brace, and the loop's increment steps past it. In "a{up}" the name
        // starts at 2, close is 4, and parsing ends at 5.
        i = close;
    }
    return keys;
}

// The table comes first, so KeyOutsideCodePage (512) gives "{other}" before the test for 256 and
// above can take it for an extended key. An extended key without an entry, such as 340, gives
// "{ext T}" (340 - 256 = 84).
std::string KeyName(KeyCode key) {
    if (key == NoKey) return "";
    for (const NamedKey& named : NamedKeys)
        if (key == named.key) return std::string("{") + named.name + "}";
    if (key == '{') return "{{";
    if (key >= 256) return std::string("{ext ") + static_cast<char>(key - 256) + "}";
    return std::string(1, static_cast<char>(key));
}

void RunHostTick(Platform& platform) {
    // Reset before the calls below, which may leave by an exception; ticks made while waiting
    // restart the poll count too.
    platform.keyboard.pollsUntilTick = TickInterval;
    CheckMappedFiles(platform.files);
    if (platform.host.tick != nullptr) platform.host.tick(platform.host.context);
    EndIfSignalled(platform);
}

KeyCode TakeKeyFromQueue(Platform& platform) {
    Keyboard& keyboard = platform.keyboard;
    // Pushed keys go ahead of the script, so a key the host adds is delivered before the script's
    // remaining ones.
    if (keyboard.count > 0) {
        KeyCode key = keyboard.queue[keyboard.head];
        keyboard.head = (keyboard.head + 1) % KeyQueueSize;
        --keyboard.count;
        return key;
    }
    if (!keyboard.script.empty()) {
        KeyCode key = keyboard.script.front();
        keyboard.script.pop_front();
        return key;
    }
    return NoKey;
}

void WaitForKey(Platform& platform, double seconds) {
    Keyboard& keyboard = platform.keyboard;
    bool timed = seconds > 0; // 0, and anything that is not a positive time, waits for a key only
    // The tick precedes the first check, so that events the host has not yet pumped can supply the
    // key and no idle step is spent.
    RunHostTick(platform);
    if (KeyWaiting(keyboard)) return;

    // A script never waits: a timed wait passes at once (and is noted), and a wait for a key that
    // the script does not hold gives the host one chance to push one before it fails.
    if (keyboard.scripted) {
        if (timed) {
            keyboard.waitsSeen.push_back(seconds);
            return;
        }
        if (platform.host.idle != nullptr) platform.host.idle(platform.host.context);
        if (!KeyWaiting(keyboard)) FailService("keyboard", "the key script has run out");
        return;
    }

    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline = Clock::now();
    // The cap keeps the conversion in range: 1e9 seconds is 1e18 nanoseconds, which fits a signed
    // 64-bit count, while a huge or infinite wait would overflow it.
    if (timed)
        deadline += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::min(seconds, 1e9)));
    for (;;) {
        if (platform.host.idle != nullptr)
            platform.host.idle(platform.host.context);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        RunHostTick(platform);
        if (KeyWaiting(keyboard) || (timed && Clock::now() >= deadline)) return;
    }
}

std::string ReadLineFromKeyboard(Platform& platform, const std::string& prompt,
                                 const std::string& outsideCodePageNotice) {
    Display& display = platform.display;
    PrintText(display, prompt);
    std::string line;
    for (;;) {
        // Returns only once a key is there, so the take below does not yield NoKey; a script that
        // runs out leaves by a failure instead.
        WaitForKey(platform, 0);
        KeyCode key = TakeKeyFromQueue(platform);
        if (key == KeyEnter) {
            PrintLine(display, "");
            return line;
        }
        if (key == KeyBackspace) {
            if (line.empty()) continue;
            line.pop_back();
            // Step back over the last echoed character, to the end of the row above if it wrapped.
            if (display.cursorColumn > 1) {
                --display.cursorColumn;
            } else if (display.cursorRow > 1) {
                --display.cursorRow;
                display.cursorColumn = TextColumns;
            }
            // The cursor's row can lie past the last text row, so it is clamped before it indexes
            // the cells. The blank is stored directly rather than printed, which leaves the cursor
            // on the erased cell for the next character.
            int row = std::min(display.cursorRow, TextRows);
            display.pages[display.outputPage].cells[row - 1][display.cursorColumn - 1] =
                TextCell{' ', display.textForeground, display.textBackground};
            continue;
        }
        if (key == KeyOutsideCodePage) {
            PrintLine(display, "");
            PrintLine(display, outsideCodePageNotice);
            PrintText(display, prompt + line);
            continue;
        }
        // Control codes, 127 and extended keys (256 and up) are ignored without an echo, which
        // keeps one screen cell for each byte of the line, as Backspace assumes.
        if (key >= 32 && key < 256 && key != 127) {
            line += static_cast<char>(key);
            PrintText(display, std::string(1, static_cast<char>(key)));
        }
    }
}
