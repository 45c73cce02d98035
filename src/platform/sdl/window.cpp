#include "window.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <SDL.h>

#include "core/machine.h"
#include "platform/cp437.h"
#include "platform/png.h"
#include "vga_font.h"

namespace {

using namespace std::chrono_literals;

constexpr auto PumpInterval = 1ms;
constexpr auto PresentInterval = 16ms;
constexpr auto TitleInterval = 1s;
constexpr auto IdleSleep = 1ms;
// While paced, vertical blank comes every 1/60.1 s of wall time.
constexpr auto VerticalBlankPeriod = std::chrono::duration<double>(1.0 / 60.1);
// Behind by more than this (a stall, a debugger stop) the pacing starts afresh instead of racing.
constexpr auto PacingSlack = 100ms;
// The pictures are numbered virlop-0001.png up to this.
constexpr int MaxPictureNumber = 9999;

// A palette entry holds 65536 x blue + 256 x green + red, each 0..63.
uint32_t PaletteColour(uint32_t entry) {
    auto level = [](uint32_t value) { return (value & 63) * 255 / 63; };
    return 0xFF000000u | level(entry) << 16 | level(entry >> 8) << 8 | level(entry >> 16);
}

void RenderText(const Display& display, uint32_t* pixels) {
    uint32_t colours[16];
    for (int index = 0; index < 16; ++index)
        colours[index] = PaletteColour(display.palette[index]);
    std::fill(pixels, pixels + ScreenWidth * ScreenHeight, colours[0]);
    const TextPage& page = display.pages[0];
    for (int row = 0; row < TextRows; ++row) {
        for (int column = 0; column < TextColumns; ++column) {
            const TextCell& cell = page.cells[row][column];
            uint32_t ink = colours[cell.foreground & 15];
            // No blinking: background values above 7 show as their dark counterparts.
            int background = cell.background & 15;
            uint32_t paper = colours[background > 7 ? background - 8 : background];
            for (int line = 0; line < VgaGlyphHeight; ++line) {
                uint8_t bits = VgaFont[cell.character][line];
                uint32_t* out =
                    pixels + (TextTop + row * VgaGlyphHeight + line) * ScreenWidth + column * VgaGlyphWidth;
                for (int bit = 0; bit < VgaGlyphWidth; ++bit)
                    out[bit] = (bits & (0x80 >> bit)) ? ink : paper;
            }
        }
    }
}

void RenderGraphics(const Display& display, uint32_t* pixels) {
    uint32_t colours[16];
    for (int index = 0; index < 16; ++index)
        colours[index] = PaletteColour(display.palette[index]);
    const uint8_t* in = &display.pixels[0][0];
    for (int index = 0; index < ScreenWidth * ScreenHeight; ++index)
        pixels[index] = colours[in[index] & 15];
}

Display& ScreenOf(Window& window) {
    return window.machine->platform.display;
}

// Compares the screen model with what was last presented, and takes it as shown when it differs.
bool ScreenChanged(Window& window) {
    const Display& display = ScreenOf(window);
    bool changed = window.mustPresent || display.mode != window.shownMode ||
                   std::memcmp(display.palette, window.shownPalette, sizeof display.palette) != 0;
    if (display.mode == DisplayMode::Graphics)
        changed = changed ||
                  std::memcmp(&display.pixels[0][0], window.shownPixels.data(), sizeof display.pixels) != 0;
    else
        changed = changed || std::memcmp(&display.pages[0], &window.shownPage, sizeof(TextPage)) != 0;
    if (!changed) return false;
    window.mustPresent = false;
    window.shownMode = display.mode;
    std::memcpy(window.shownPalette, display.palette, sizeof display.palette);
    if (display.mode == DisplayMode::Graphics)
        std::memcpy(window.shownPixels.data(), &display.pixels[0][0], sizeof display.pixels);
    else
        window.shownPage = display.pages[0];
    return true;
}

void Present(Window& window) {
    RenderScreen(ScreenOf(window), window.pixels.data());
    SDL_UpdateTexture(window.texture, nullptr, window.pixels.data(), ScreenWidth * sizeof(uint32_t));
    SDL_SetRenderDrawColor(window.renderer, 0, 0, 0, 255);
    SDL_RenderClear(window.renderer);
    SDL_RenderCopy(window.renderer, window.texture, nullptr, nullptr);
    SDL_RenderPresent(window.renderer);
}

// F12: a picture of the screen under the first free numbered name in the current directory. The
// name is taken by making the file, so no picture is written over another file or through a link; a
// picture that cannot be written whole is removed again, said on standard error, and leaves the
// emulation running.
void WritePicture(Window& window) {
    std::string name;
    int file = -1;
    for (int number = 1; file < 0; ++number) {
        char candidate[32];
        std::snprintf(candidate, sizeof candidate, "virlop-%04d.png", number);
        file = ::open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file < 0 && (errno != EEXIST || number == MaxPictureNumber)) {
            std::fprintf(stderr, "virlop: %s: %s\n", candidate, std::strerror(errno));
            return;
        }
        name = candidate;
    }
    const Display& display = ScreenOf(window);
    try {
        if (display.mode == DisplayMode::Graphics) {
            WriteScreenPng(display, file, name);
        } else {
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
    }
}

void ToggleFullScreen(Window& window) {
    window.fullScreen = !window.fullScreen;
    window.mustPresent = true;
    SDL_SetWindowFullscreen(window.window, window.fullScreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

void TogglePacing(Window& window) {
    window.paced = !window.paced;
    window.nextVerticalBlank = WindowClock::now();
    window.countStart = window.nextVerticalBlank;
    window.verticalBlanks = 0;
}

// The keys that are not characters, as DOS delivers them; NoKey for the rest.
KeyCode DosKey(SDL_Keycode key) {
    switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return KeyEnter;
    case SDLK_ESCAPE: return KeyEscape;
    case SDLK_BACKSPACE: return KeyBackspace;
    case SDLK_TAB: return 9;
    case SDLK_UP: return KeyUp;
    case SDLK_DOWN: return KeyDown;
    case SDLK_LEFT: return KeyLeft;
    case SDLK_RIGHT: return KeyRight;
    case SDLK_PAGEUP: return KeyPageUp;
    case SDLK_PAGEDOWN: return KeyPageDown;
    case SDLK_HOME: return ExtendedKey('G');
    case SDLK_END: return ExtendedKey('O');
    case SDLK_INSERT: return ExtendedKey('R');
    case SDLK_DELETE: return ExtendedKey('S');
    default: break;
    }
    // F1..F10 are ";" to "D"; F9 is taken by the window.
    if (key >= SDLK_F1 && key <= SDLK_F10 && key != SDLK_F9)
        return ExtendedKey(static_cast<char>(';' + (key - SDLK_F1)));
    return NoKey;
}

// Printable characters come as text input (shift and layout applied), in UTF-8; a character code
// page 437 has no glyph for, and a byte that is not UTF-8, types KeyOutsideCodePage, so that a
// prompt can say it was left out.
void PushText(Keyboard& keyboard, std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        char32_t character = 0;
        size_t length = DecodeUtf8(text, at, character);
        at += length > 0 ? length : 1;
        int code = length > 0 ? UnicodeToCp437(character) : -1;
        if (code < 0) PushKey(keyboard, KeyOutsideCodePage);
        else if (code >= 32 && code != 127) PushKey(keyboard, code);
    }
}

void HandleKeyDown(Window& window, const SDL_KeyboardEvent& event) {
    SDL_Keycode key = event.keysym.sym;
    bool fresh = event.repeat == 0;
    bool alt = (event.keysym.mod & KMOD_ALT) != 0;
    if (key == SDLK_F11 || (alt && (key == SDLK_RETURN || key == SDLK_KP_ENTER))) {
        if (fresh) ToggleFullScreen(window);
        return;
    }
    if (key == SDLK_F12) {
        if (fresh) WritePicture(window);
        return;
    }
    if (key == SDLK_F9) {
        if (fresh) TogglePacing(window);
        return;
    }
    KeyCode code = DosKey(key);
    if (code != NoKey) PushKey(window.machine->platform.keyboard, code);
}

// Closing the window ends the program as the quit key does.
[[noreturn]] void EndByClosing(Window& window) {
    CloseAllFiles(window.machine->platform.files);
    throw ProgramEnd{0};
}

void PumpEvents(Window& window) {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
        case SDL_QUIT: EndByClosing(window);
        case SDL_TEXTINPUT: PushText(window.machine->platform.keyboard, event.text.text); break;
        case SDL_KEYDOWN: HandleKeyDown(window, event.key); break;
        case SDL_WINDOWEVENT: window.mustPresent = true; break;
        default: break;
        }
    }
}

void ShowRate(Window& window, WindowClock::time_point now) {
    double seconds = std::chrono::duration<double>(now - window.countStart).count();
    if (seconds <= 0) return;
    auto rate = static_cast<long long>(std::lround(static_cast<double>(window.verticalBlanks) / seconds));
    std::string title = std::string(ProgramTitle) + " - " + std::to_string(rate) + " fps";
    if (window.paced) title += " (paced)";
    SDL_SetWindowTitle(window.window, title.c_str());
    window.countStart = now;
    window.verticalBlanks = 0;
}

void Tick(void* context) {
    Window& window = *static_cast<Window*>(context);
    WindowClock::time_point now = WindowClock::now();
    if (now - window.lastPump >= PumpInterval) {
        window.lastPump = now;
        PumpEvents(window);
    }
    if (now - window.lastPresent >= PresentInterval) {
        window.lastPresent = now;
        if (ScreenChanged(window)) Present(window);
    }
    // The title shows a rate only once the emulation has come to vertical blank at all.
    if (window.anyVerticalBlank && now - window.countStart >= TitleInterval) ShowRate(window, now);
}

void Idle(void*) {
    std::this_thread::sleep_for(IdleSleep);
}

void VerticalBlankEntered(void* context) {
    Window& window = *static_cast<Window*>(context);
    if (!window.anyVerticalBlank) {
        window.anyVerticalBlank = true;
        window.countStart = WindowClock::now();
    }
    ++window.verticalBlanks;
    if (!window.paced) return;
    window.nextVerticalBlank += std::chrono::duration_cast<WindowClock::duration>(VerticalBlankPeriod);
    WindowClock::time_point now = WindowClock::now();
    if (now < window.nextVerticalBlank)
        std::this_thread::sleep_until(window.nextVerticalBlank);
    else if (now - window.nextVerticalBlank > PacingSlack)
        window.nextVerticalBlank = now;
}

int StartScale() {
    SDL_Rect usable;
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0) {
        SDL_DisplayMode mode;
        if (SDL_GetDesktopDisplayMode(0, &mode) != 0) return 1;
        usable = {0, 0, mode.w, mode.h};
    }
    int scale = std::min(usable.w / ScreenWidth, usable.h / ScreenHeight);
    return std::clamp(scale, 1, MaxStartScale);
}

} // namespace

void RenderScreen(const Display& display, uint32_t* pixels) {
    if (display.mode == DisplayMode::Graphics)
        RenderGraphics(display, pixels);
    else
        RenderText(display, pixels);
}

namespace {

bool ShowsNothing(const char* driver) {
    return driver != nullptr && (SDL_strcasecmp(driver, "offscreen") == 0 || SDL_strcasecmp(driver, "dummy") == 0);
}

// Gives up opening the window: closing it ends SDL, which forgets its error, so the reason is set
// again afterwards for the caller.
bool Refuse(Window& window, std::string reason) {
    CloseWindow(window);
    SDL_SetError("%s", reason.c_str());
    return false;
}

} // namespace

std::string MissingDisplay() {
    const char* requested = SDL_getenv("SDL_VIDEODRIVER");
    if (ShowsNothing(requested)) return std::string("SDL_VIDEODRIVER is ") + requested;
    auto set = [](const char* name) {
        const char* value = SDL_getenv(name);
        return value != nullptr && value[0] != '\0';
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return "DISPLAY and WAYLAND_DISPLAY are unset";
    return "";
}

bool OpenWindow(Window& window, Machine& machine) {
    // Interrupt, terminate and hang-up are the program's own (platform/signals.h): SDL would turn
    // them into a quit event that a busy loop reads only at its next tick, or never.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Only the kinds of display that are there are tried (SDL_VIDEODRIVER still decides when set):
    // that spares the user a probe's complaints and SDL's fallback to a driver that shows nothing.
    const char* wayland = SDL_getenv("WAYLAND_DISPLAY");
    SDL_SetHint(SDL_HINT_VIDEODRIVER, wayland != nullptr && wayland[0] != '\0' ? "wayland,x11" : "x11");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return Refuse(window, SDL_GetError());
    if (ShowsNothing(SDL_GetCurrentVideoDriver()))
        return Refuse(window, std::string("SDL found only its ") + SDL_GetCurrentVideoDriver() +
                                  " video driver, which shows nothing");
    SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    int scale = StartScale();
    window.window = SDL_CreateWindow(ProgramTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                     ScreenWidth * scale, ScreenHeight * scale, SDL_WINDOW_RESIZABLE);
    if (window.window == nullptr) return Refuse(window, SDL_GetError());
    window.renderer = SDL_CreateRenderer(window.window, -1, 0);
    if (window.renderer == nullptr)
        window.renderer = SDL_CreateRenderer(window.window, -1, SDL_RENDERER_SOFTWARE);
    if (window.renderer != nullptr)
        window.texture = SDL_CreateTexture(window.renderer, SDL_PIXELFORMAT_ARGB8888,
                                           SDL_TEXTUREACCESS_STREAMING, ScreenWidth, ScreenHeight);
    if (window.texture == nullptr) return Refuse(window, SDL_GetError());
    SDL_RenderSetLogicalSize(window.renderer, ScreenWidth, ScreenHeight);
    SDL_RenderSetIntegerScale(window.renderer, SDL_TRUE);
    SDL_StartTextInput();

    window.machine = &machine;
    window.pixels.assign(ScreenWidth * ScreenHeight, 0);
    window.shownPixels.assign(ScreenWidth * ScreenHeight, 0);
    WindowClock::time_point now = WindowClock::now();
    window.lastPump = window.lastPresent = window.countStart = window.nextVerticalBlank = now;
    HostHooks& host = machine.platform.host;
    host.context = &window;
    host.tick = Tick;
    host.idle = Idle;
    host.verticalBlank = VerticalBlankEntered;
    Present(window);
    return true;
}

void CloseWindow(Window& window) {
    if (window.machine != nullptr) window.machine->platform.host = HostHooks{};
    if (window.texture != nullptr) SDL_DestroyTexture(window.texture);
    if (window.renderer != nullptr) SDL_DestroyRenderer(window.renderer);
    if (window.window != nullptr) SDL_DestroyWindow(window.window);
    window = Window{};
    SDL_Quit();
}
