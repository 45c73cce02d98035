// The runner's key script with timing: the key notation of ParseKeyNotation plus "{frame N}" (the
// keys after it wait until N vertical blanks have been entered) and "{wait N}" (until N more have,
// counted from where the keys before it were let go).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/keyboard.h"

// Keys let go together once the vertical blanks counted reach frame. A key code fits 16 bits (an
// extended key is 256 + its scan code), which halves what a long script holds in memory.
struct TimedKeys {
    int64_t frame = 0;
    std::vector<uint16_t> keys;
};

// Where the notation comes from: an option's text, or a key file, whose line ends are dropped and
// in which '#' starts a comment to the end of its line.
enum class KeyText { Option, File };

// Adds the keys of text to the end of script (an empty script gets its untimed start first, frame
// 0): a {wait N} counts from the last group already there. Throws ServiceFailure with the fault
// ("unknown key name {x}", "{frame} takes a number of frames"); in a file it begins with the line,
// "line 3: ". What a fault shows of the text is short and printable, whatever the text holds.
void AddTimedKeys(std::vector<TimedKeys>& script, std::string_view text, KeyText kind);

// The script of one text in order of frames, the untimed start first (frame 0).
std::vector<TimedKeys> ParseTimedKeys(std::string_view text, KeyText kind = KeyText::Option);

// Lets go of the groups of script from next on whose frame has come (frame <= verticalBlanks):
// their keys go to the end of the keyboard's script, in order. Gives the first group still to come.
size_t LetDueKeysGo(const std::vector<TimedKeys>& script, size_t next, int64_t verticalBlanks,
                    Keyboard& keyboard);
