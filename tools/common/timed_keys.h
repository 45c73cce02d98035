// The runner's key script with timing: the key notation of ParseKeyNotation plus "{frame N}" (the
// keys after it wait until N vertical blanks have been entered) and "{wait N}" (until N more have,
// counted from where the keys before it were let go).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/keyboard.h"

// Keys let go together once the vertical blanks counted reach frame.
struct TimedKeys {
    int64_t frame = 0;
    std::vector<KeyCode> keys;
};

// The script in order of frames, the untimed start first (frame 0). Throws ServiceFailure with
// the fault ("unknown key name {x}", "{frame} takes a number of frames") on bad notation.
std::vector<TimedKeys> ParseTimedKeys(const std::string& text);

// A key file's text as one script: line ends are dropped, and '#' starts a comment to the end of
// its line.
std::string KeyFileScript(const std::string& text);
