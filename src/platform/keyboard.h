// The PC keyboard as DOS delivers it: a queue of keys read by polling.
//
// A key is a character code 0..255, or an extended key: character 0 followed by its scan-code
// character ("H" Up, "P" Down, "K" Left, "M" Right, "I" Page Up, "Q" Page Down, ...), held here as
// one KeyCode. The poll runs once per emulated instruction, so it only looks at the queue; the host
// (a window, a test script) is asked for new keys from a tick every TickInterval polls.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

struct Platform;

using KeyCode = int;
constexpr KeyCode NoKey = -1;
constexpr KeyCode ExtendedKey(char scan) {
    return 256 + static_cast<uint8_t>(scan);
}
constexpr KeyCode KeyEnter = 13;
constexpr KeyCode KeyEscape = 27;
constexpr KeyCode KeyBackspace = 8;
constexpr KeyCode KeyUp = ExtendedKey('H');
constexpr KeyCode KeyDown = ExtendedKey('P');
constexpr KeyCode KeyLeft = ExtendedKey('K');
constexpr KeyCode KeyRight = ExtendedKey('M');
constexpr KeyCode KeyPageUp = ExtendedKey('I');
constexpr KeyCode KeyPageDown = ExtendedKey('Q');
// A character typed that code page 437 has no code for (the window's text input is Unicode). No PC
// key delivers it, so it does nothing, except at a line prompt, which says that it cannot be typed.
constexpr KeyCode KeyOutsideCodePage = 512;

constexpr int KeyQueueSize = 15; // like the BIOS buffer: keys beyond it are dropped
constexpr int TickInterval = 4096;

struct Keyboard {
    KeyCode queue[KeyQueueSize] = {};
    int head = 0;
    int count = 0;
    int pollsUntilTick = TickInterval;

    // A scripted keyboard (tests, tools): keys delivered in order, each as soon as the queue asks.
    bool scripted = false;
    std::deque<KeyCode> script;
    std::vector<double> waitsSeen; // scripted: the lengths of the timed waits that found no key
};

// What the host around the emulator does for the platform. Every hook may be empty.
struct HostHooks {
    void* context = nullptr;
    // Called every TickInterval polls and while waiting: pump window events into the key queue,
    // refresh the window. May end the program (a closed window) by throwing ProgramEnd.
    void (*tick)(void* context) = nullptr;
    // A wait found no key: let time pass (a window sleeps briefly). A scripted host may push a key.
    void (*idle)(void* context) = nullptr;
    // Vertical blank was entered (real-time pacing and the frame rate in the title hang here).
    void (*verticalBlank)(void* context) = nullptr;
};

// Puts a key at the end of the queue; a full queue drops it.
void PushKey(Keyboard& keyboard, KeyCode key);
// A scripted key sequence in a small notation: plain characters stand for themselves; "{enter}",
// "{esc}", "{bs}", "{tab}", "{up}", "{down}", "{left}", "{right}", "{pgup}", "{pgdn}", "{home}",
// "{end}", "{ins}", "{del}", "{f1}".."{f10}", "{other}" (KeyOutsideCodePage) and "{{" for "{".
// Throws ServiceFailure on a bad name.
std::vector<KeyCode> ParseKeyNotation(const std::string& text);
std::string KeyName(KeyCode key); // the same notation back

void RunHostTick(Platform& platform);
KeyCode TakeKeyFromQueue(Platform& platform);

// Poll without waiting: the next key, or NoKey. Takes at most one key.
inline KeyCode PollKey(Platform& platform);

// Wait up to the given seconds or until a key is there; 0 waits for a key only. The key stays in the queue.
void WaitForKey(Platform& platform, double seconds);
// Read a line after the prompt, echoing it on the text screen; Backspace removes the last character,
// Enter ends the line (the cursor then moves to the next line). A character that cannot be typed
// (KeyOutsideCodePage) is left out, and the screen says so: the notice on a line of its own, then
// the prompt and the line typed so far again, to go on with.
std::string ReadLineFromKeyboard(Platform& platform, const std::string& prompt,
                                 const std::string& outsideCodePageNotice);
