/*
 * Decides when a presenter polls its host and shows the screen, paces the emulation's vertical
 * blanks, turns host keys into DOS keys and draws either display mode into one pixel layout. A
 * Presenter carries all the state between calls, and AttachPresenter has to run first, because
 * PresentDue and PressHostKey go through its machine pointer. Timing procedures take now as an
 * argument and measure it against times stored earlier, so one clock has to feed them all. Key
 * lookups yield rows of HostKeys for PressHostKey, and both the shown screen and the text mode
 * picture come from RenderScreen.
 */
#include "presenter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "core/machine.h"
#include "platform/cp437.h"
#include "platform/png.h"
#include "vga_font.h"

namespace {

using namespace std::chrono_literals;

// While paced, vertical blank comes every 1/60.1 s of wall time.
constexpr auto VerticalBlankPeriod = std::chrono::duration<double>(1.0 / 60.1);
// Behind by more than this (a stall, a debugger stop) the pacing starts afresh instead of racing.
constexpr auto PacingSlack = 100ms;
// The pictures are numbered virlop-0001.png up to this.
constexpr int MaxPictureNumber = 9999;

// F1..F10 type ";" to "D" as DOS extended keys; F9 is the presenter's pacing key instead.
constexpr KeyCode FunctionKey(int number) {
    return ExtendedKey(static_cast<char>(';' + number - 1));
}

// A row whose DOS key is NoKey needs a command, since PressHostKey pushes the DOS key of every row
// with HostCommand::None. The lookups hand out pointers into this table, which stay valid for the
// whole run.
constexpr HostKey HostKeys[] = {
    {40, "Enter", KeyEnter, HostCommand::None},
    {88, "NumpadEnter", KeyEnter, HostCommand::None},
    {41, "Escape", KeyEscape, HostCommand::None},
    {42, "Backspace", KeyBackspace, HostCommand::None},
    {43, "Tab", 9, HostCommand::None},
    {82, "ArrowUp", KeyUp, HostCommand::None},
    {81, "ArrowDown", KeyDown, HostCommand::None},
    {80, "ArrowLeft", KeyLeft, HostCommand::None},
    {79, "ArrowRight", KeyRight, HostCommand::None},
    {75, "PageUp", KeyPageUp, HostCommand::None},
    {78, "PageDown", KeyPageDown, HostCommand::None},
    {74, "Home", ExtendedKey('G'), HostCommand::None},
    {77, "End", ExtendedKey('O'), HostCommand::None},
    {73, "Insert", ExtendedKey('R'), HostCommand::None},
    {76, "Delete", ExtendedKey('S'), HostCommand::None},
    {58, "F1", FunctionKey(1), HostCommand::None},
    {59, "F2", FunctionKey(2), HostCommand::None},
    {60, "F3", FunctionKey(3), HostCommand::None},
    {61, "F4", FunctionKey(4), HostCommand::None},
    {62, "F5", FunctionKey(5), HostCommand::None},
    {63, "F6", FunctionKey(6), HostCommand::None},
    {64, "F7", FunctionKey(7), HostCommand::None},
    {65, "F8", FunctionKey(8), HostCommand::None},
    {66, "F9", NoKey, HostCommand::TogglePacing},
    {67, "F10", FunctionKey(10), HostCommand::None},
    {68, "F11", NoKey, HostCommand::ToggleFullScreen},
    {69, "F12", NoKey, HostCommand::WritePicture},
};

// A palette entry holds 65536 x blue + 256 x green + red, each 0..63.
uint32_t PaletteColour(uint32_t entry) {
    // The mask keeps the bits of the neighbouring component out. Scaling maps 63 to 255 exactly,
    // and 32 to 8160 / 63 = 129.
    auto level = [](uint32_t value) { return (value & 63) * 255 / 63; };
    // Red moves from the lowest byte to the highest colour byte: entry 63, pure red, becomes
    // 0xFFFF0000.
    return 0xFF000000u | level(entry) << 16 | level(entry >> 8) << 8 | level(entry >> 16);
}

void RenderTextIndices(const Display& display, uint8_t* indices) {
    // The text covers only 400 of the 480 lines, so the 40 above and the 40 below it keep index 0.
    std::fill(indices, indices + ScreenWidth * ScreenHeight, uint8_t{0});
    const TextPage& page = display.pages[0];
    for (int row = 0; row < TextRows; ++row) {
        for (int column = 0; column < TextColumns; ++column) {
            const TextCell& cell = page.cells[row][column];
            uint8_t ink = cell.foreground & 15;
            // No blinking: background values above 7 show as their dark counterparts.
            int background = cell.background & 15;
            // Paper 12, for instance, is drawn as 4, while the ink keeps all 16 values.
            uint8_t paper = static_cast<uint8_t>(background > 7 ? background - 8 : background);
            for (int line = 0; line < VgaGlyphHeight; ++line) {
                uint8_t bits = VgaFont[cell.character][line];
                // The last line of the last row lands on 40 + 24 * 16 + 15 = 439, still inside the
                // picture.
                uint8_t* out =
                    indices + (TextTop + row * VgaGlyphHeight + line) * ScreenWidth + column * VgaGlyphWidth;
                for (int bit = 0; bit < VgaGlyphWidth; ++bit)
                    out[bit] = (bits & (0x80 >> bit)) ? ink : paper;
            }
        }
    }
}

} // namespace

// Keeps only a pointer, so the machine has to outlive the presenter's use. shownPixels gets its
// full size here because PresentDue compares and copies a whole screen through it without
// checking.
void AttachPresenter(Presenter& presenter, Machine& machine, PresenterClock::time_point now) {
    presenter.machine = &machine;
    presenter.shownPixels.assign(ScreenWidth * ScreenHeight, 0);
    presenter.lastPump = presenter.lastPresent = presenter.countStart = presenter.nextVerticalBlank = now;
}

bool PumpDue(Presenter& presenter, PresenterClock::time_point now) {
    if (now - presenter.lastPump < PumpInterval) return false;
    // Taken as now rather than advanced by one interval, so a late call is not followed by a burst
    // of catch-up pumps.
    presenter.lastPump = now;
    return true;
}

bool PresentDue(Presenter& presenter, PresenterClock::time_point now) {
    if (now - presenter.lastPresent < PresentInterval) return false;
    // Set before the comparison, so an unchanged screen also waits a full interval before it is
    // compared again.
    presenter.lastPresent = now;
    const Display& display = presenter.machine->platform.display;
    // A changed mode counts as a change by itself: the copy kept for the mode just entered may
    // date from long before and could happen to match.
    bool changed = presenter.mustPresent || display.mode != presenter.shownMode ||
                   std::memcmp(display.palette, presenter.shownPalette, sizeof display.palette) != 0;
    if (display.mode == DisplayMode::Graphics)
        changed = changed || std::memcmp(&display.pixels[0][0], presenter.shownPixels.data(),
                                         sizeof display.pixels) != 0;
    else
        changed = changed || std::memcmp(&display.pages[0], &presenter.shownPage, sizeof(TextPage)) != 0;
    if (!changed) return false;
    // Cleared only when a screen is really handed out, so a request made between two intervals is
    // kept until the next one.
    presenter.mustPresent = false;
    presenter.shownMode = display.mode;
    std::memcpy(presenter.shownPalette, display.palette, sizeof display.palette);
    if (display.mode == DisplayMode::Graphics)
        std::memcpy(presenter.shownPixels.data(), &display.pixels[0][0], sizeof display.pixels);
    else
        presenter.shownPage = display.pages[0];
    return true;
}

void TogglePacing(Presenter& presenter, PresenterClock::time_point now) {
    presenter.paced = !presenter.paced;
    // The schedule stands still while running flat out; without this, turning pacing on would
    // compare against a time long past.
    presenter.nextVerticalBlank = now;
    presenter.countStart = now;
    presenter.verticalBlanks = 0;
}

std::optional<PresenterClock::time_point> VerticalBlankWait(Presenter& presenter,
                                                            PresenterClock::time_point now) {
    // The rate counts from the first vertical blank, which keeps the time the machine took to
    // reach it out of the average.
    if (!presenter.anyVerticalBlank) {
        presenter.anyVerticalBlank = true;
        presenter.countStart = now;
    }
    ++presenter.verticalBlanks;
    if (!presenter.paced) return std::nullopt;
    // The schedule advances from the previous target and not from now, so small delays do not add
    // up. With targets at 16.6 and 33.3 ms, a blank arriving at 20 ms goes on at once and the next
    // still aims at 33.3.
    presenter.nextVerticalBlank += std::chrono::duration_cast<PresenterClock::duration>(VerticalBlankPeriod);
    if (now < presenter.nextVerticalBlank) return presenter.nextVerticalBlank;
    if (now - presenter.nextVerticalBlank > PacingSlack) presenter.nextVerticalBlank = now;
    return std::nullopt;
}

std::optional<PresenterClock::time_point> VerticalBlankWait(Presenter& presenter) {
    // Flat out after the first vertical blank the time is not looked at: none is read for it.
    bool timed = presenter.paced || !presenter.anyVerticalBlank;
    // The empty time does no harm, because the other overload returns before using now once pacing
    // is off and a first blank has been seen.
    return VerticalBlankWait(presenter, timed ? PresenterClock::now() : PresenterClock::time_point{});
}

std::optional<std::string> RateCaption(Presenter& presenter, PresenterClock::time_point now) {
    // A rate is shown only once the emulation has come to vertical blank at all.
    if (!presenter.anyVerticalBlank || now - presenter.countStart < RateInterval) return std::nullopt;
    // Divides by the time really elapsed, as calls rarely fall on the exact second: 61 blanks in
    // 1.015 s give 60.
    double seconds = std::chrono::duration<double>(now - presenter.countStart).count();
    auto rate = static_cast<long long>(std::lround(static_cast<double>(presenter.verticalBlanks) / seconds));
    std::string caption = std::string(ProgramTitle) + " - " + std::to_string(rate) + " fps";
    if (presenter.paced) caption += " (paced)";
    presenter.countStart = now;
    presenter.verticalBlanks = 0;
    return caption;
}

// Null for a key outside the table, which PressHostKey accepts and ignores, so the result can be
// passed straight on.
const HostKey* HostKeyOfUsage(int usage) {
    for (const HostKey& key : HostKeys)
        if (key.usage == usage) return &key;
    return nullptr;
}

const HostKey* HostKeyOfCode(std::string_view code) {
    for (const HostKey& key : HostKeys)
        if (code == key.code) return &key;
    return nullptr;
}

HostCommand PressHostKey(Presenter& presenter, const HostKey* key, bool alt, bool repeat,
                         PresenterClock::time_point now) {
    if (key == nullptr) return HostCommand::None;
    HostCommand command = key->command;
    // Matching the DOS key rather than the row lets the numeric pad's Enter do the same.
    if (alt && key->dos == KeyEnter) command = HostCommand::ToggleFullScreen;
    // Typing keys leave before the repeat test, so a held key goes on typing.
    if (command == HostCommand::None) {
        PushKey(presenter.machine->platform.keyboard, key->dos);
        return HostCommand::None;
    }
    // Without this a held F9 or F11 would flip back and forth at the keyboard's repeat rate.
    if (repeat) return HostCommand::None;
    if (command == HostCommand::TogglePacing) {
        TogglePacing(presenter, now);
        return HostCommand::None;
    }
    return command;
}

void PushTypedText(Keyboard& keyboard, std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        char32_t character = 0;
        size_t length = DecodeUtf8(text, at, character);
        // A byte that does not decode still advances by one, or the loop would never end.
        at += length > 0 ? length : 1;
        int code = length > 0 ? UnicodeToCp437(character) : -1;
        // Codes below 32 and 127 are dropped without a mark; Enter, Tab and Backspace type through
        // HostKeys instead.
        if (code < 0)
            PushKey(keyboard, KeyOutsideCodePage);
        else if (code >= 32 && code != 127)
            PushKey(keyboard, code);
    }
}

// The buffer needs room for ScreenWidth * ScreenHeight bytes. Each index written is below 16, so
// callers may look it up in a 16-entry table unchecked.
void RenderScreenIndices(const Display& display, uint8_t* indices) {
    if (display.mode == DisplayMode::Graphics) {
        const uint8_t* in = &display.pixels[0][0];
        for (int index = 0; index < ScreenWidth * ScreenHeight; ++index)
            indices[index] = in[index] & 15;
    } else {
        RenderTextIndices(display, indices);
    }
}

void PaletteColours(const Display& display, uint32_t colours[16]) {
    for (int index = 0; index < 16; ++index)
        colours[index] = PaletteColour(display.palette[index]);
}

void RenderScreen(const Display& display, uint32_t* pixels) {
    uint32_t colours[16];
    PaletteColours(display, colours);
    std::vector<uint8_t> indices(ScreenWidth * ScreenHeight);
    RenderScreenIndices(display, indices.data());
    for (int index = 0; index < ScreenWidth * ScreenHeight; ++index)
        pixels[index] = colours[indices[index]];
}

std::optional<std::string> WriteScreenPicture(const Display& display) {
    std::string name;
    int file = -1;
    // Only a name already taken moves on to the next number. Any other error, or a taken name at
    // the last number, ends the search with a message.
    for (int number = 1; file < 0; ++number) {
        char candidate[32];
        std::snprintf(candidate, sizeof candidate, "virlop-%04d.png", number);
        // O_EXCL makes testing the name and claiming it one step, so two programs writing pictures
        // at once cannot get the same file.
        file = ::open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file < 0 && (errno != EEXIST || number == MaxPictureNumber)) {
            std::fprintf(stderr, "virlop: %s: %s\n", candidate, std::strerror(errno));
            return std::nullopt;
        }
        name = candidate;
    }
    // The file already exists at this point, so a failure has to remove it or an incomplete
    // picture would keep the number occupied.
    try {
        if (display.mode == DisplayMode::Graphics) {
            WriteScreenPng(display, file, name);
        } else {
            // Text mode holds characters and not pixels, so the screen is drawn first; the top
            // byte of each pixel is then dropped, leaving red, green, blue.
            std::vector<uint32_t> pixels(ScreenWidth * ScreenHeight);
            RenderScreen(display, pixels.data());
            std::vector<uint8_t> rgb;
            rgb.reserve(pixels.size() * 3);
            for (uint32_t pixel : pixels)
                rgb.insert(rgb.end(), {uint8_t(pixel >> 16), uint8_t(pixel >> 8), uint8_t(pixel)});
            WriteRgbPng(ScreenWidth, ScreenHeight, rgb.data(), file, name);
        }
        std::fprintf(stderr, "virlop: screen written to %s\n", name.c_str());
    } catch (const ServiceFailure& failure) {
        ::unlink(name.c_str());
        std::fprintf(stderr, "%s\n", FailureLine(failure).c_str());
        return std::nullopt;
    }
    return name;
}
