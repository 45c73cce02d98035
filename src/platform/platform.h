// The stand-in PC: display, keyboard and files, and the hooks of the host that shows them.
#pragma once

#include "platform/display.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/keyboard.h"

// The screen comes last, so that the files' mappings lie near the start (see Machine).
struct Platform {
    Keyboard keyboard;
    Files files;
    HostHooks host;
    Display display;
};

inline KeyCode PollKey(Platform& platform) {
    Keyboard& keyboard = platform.keyboard;
    if (--keyboard.pollsUntilTick <= 0) [[unlikely]]
        RunHostTick(platform);
    if (keyboard.count == 0 && keyboard.script.empty()) [[likely]]
        return NoKey;
    return TakeKeyFromQueue(platform);
}

// The command-line tail: the arguments joined by single blanks, leading blanks removed, case kept.
std::string CommandTail(int argc, char** argv);
