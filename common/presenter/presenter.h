// What every presenter of the display model does alike: the window (programs/window) and the web page
// (programs/page) each show the screen and hand over keys, and both keep the same rules for the
// real-time pacing, the rate they show, the host's own keys and the picture key.
//
// Nothing here knows a window or a page: a presenter asks these procedures what to do and does it
// with its own means (a sleep or a turn of the browser's event loop, a title or a line on a page).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display.h"
#include "platform/keyboard.h"

struct Machine;

using PresenterClock = std::chrono::steady_clock;

// Text mode shows its 80x25 cells of 8x16 pixels in the middle of the 640x480 picture.
constexpr int TextTop = (480 - 25 * 16) / 2;

// How often a presenter looks for host events and shows a changed screen, and how often the rate
// it shows is taken.
constexpr auto PumpInterval = std::chrono::milliseconds(1);
constexpr auto PresentInterval = std::chrono::milliseconds(16);
constexpr auto RateInterval = std::chrono::seconds(1);

struct Presenter {
    Machine* machine = nullptr;

    // What was shown last, to skip showing a screen that has not changed.
    bool mustPresent = true; // exposed, resized, or nothing shown yet
    DisplayMode shownMode = DisplayMode::Text;
    uint32_t shownPalette[16] = {};
    std::vector<uint8_t> shownPixels;
    TextPage shownPage;
    PresenterClock::time_point lastPump;
    PresenterClock::time_point lastPresent;

    // Real-time pacing (F9) and the vertical blanks per second shown beside the screen.
    bool paced = true; // a presenter starts at the console's speed
    PresenterClock::time_point nextVerticalBlank;
    PresenterClock::time_point countStart;
    int64_t verticalBlanks = 0;
    bool anyVerticalBlank = false;
};

void AttachPresenter(Presenter& presenter, Machine& machine, PresenterClock::time_point now);

// True once PumpInterval has passed since the last pump (which is then taken as now).
bool PumpDue(Presenter& presenter, PresenterClock::time_point now);
// True when PresentInterval has passed and the screen differs from what was shown last; the screen
// is then taken as shown.
bool PresentDue(Presenter& presenter, PresenterClock::time_point now);

// F9: pacing on or off; the rate is counted afresh.
void TogglePacing(Presenter& presenter, PresenterClock::time_point now);
// Vertical blank was entered: counts it and, while paced, gives the time the emulation is to wait
// for (every 1/60.1 s of wall time); nothing when it is to go on at once. Behind by more than a
// tenth of a second (a stall, a hidden tab) the pacing starts afresh instead of racing.
std::optional<PresenterClock::time_point> VerticalBlankWait(Presenter& presenter,
                                                            PresenterClock::time_point now);
// The same at the clock's present time, read only when the answer depends on it (while paced, and
// at the first vertical blank): flat out, a frame reads no clock.
std::optional<PresenterClock::time_point> VerticalBlankWait(Presenter& presenter);
// Once a second after the first vertical blank: the caption "VIRLOP 0.12 - 60 fps (paced)", and the
// count starts again. Nothing before then.
std::optional<std::string> RateCaption(Presenter& presenter, PresenterClock::time_point now);

// The keys of the host keyboard that are not characters, one table for every presenter: each row
// names the key as the USB HID keyboard usage (which SDL's scancodes are) and as the web's
// KeyboardEvent.code, with the DOS key it types or the presenter's own command it is.
enum class HostCommand { None, TogglePacing, ToggleFullScreen, WritePicture };
struct HostKey {
    int usage;
    const char* code;
    KeyCode dos;         // NoKey for the presenter's own keys
    HostCommand command; // None for keys that type
};
const HostKey* HostKeyOfUsage(int usage);
const HostKey* HostKeyOfCode(std::string_view code);

// A host key went down (repeat: held down, alt: with Alt): pushes its DOS key, toggles pacing, and
// returns the command the presenter carries out itself (full screen; F12's picture, which
// WriteScreenPicture below makes). Alt+Enter is full screen as F11 is; a repeat runs no command
// (a key that types repeats). now is the time pacing is toggled at.
HostCommand PressHostKey(Presenter& presenter, const HostKey* key, bool alt, bool repeat,
                         PresenterClock::time_point now = PresenterClock::now());

// Printable characters as the host typed them (shift and layout applied), in UTF-8; a character code
// page 437 has no glyph for, and a byte that is not UTF-8, types KeyOutsideCodePage, so that a
// prompt can say it was left out.
void PushTypedText(Keyboard& keyboard, std::string_view text);

// The screen as presenters show it: 640x480 palette indices (text mode drawn with the VGA font),
// and the 16 palette entries as 0xFFRRGGBB.
void RenderScreenIndices(const Display& display, uint8_t* indices);
void PaletteColours(const Display& display, uint32_t colours[16]);
// The same, each pixel 0xFFRRGGBB.
void RenderScreen(const Display& display, uint32_t* pixels);

// F12: a picture of the screen under the first free numbered name, virlop-0001.png and on, in the
// current directory. The name is taken by making the file, so no picture is written over another
// file or through a link; a picture that cannot be written whole is removed again. Says on standard
// error what became of it; returns the name written, or nothing.
std::optional<std::string> WriteScreenPicture(const Display& display);
