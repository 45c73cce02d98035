#include "window.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include <SDL.h>

#include "core/machine.h"

namespace {

using namespace std::chrono_literals;

constexpr auto IdleSleep = 1ms;

Display& ScreenOf(Window& window) {
    return window.presenter.machine->platform.display;
}

void Present(Window& window) {
    RenderScreen(ScreenOf(window), window.pixels.data());
    SDL_UpdateTexture(window.texture, nullptr, window.pixels.data(), ScreenWidth * sizeof(uint32_t));
    SDL_SetRenderDrawColor(window.renderer, 0, 0, 0, 255);
    SDL_RenderClear(window.renderer);
    SDL_RenderCopy(window.renderer, window.texture, nullptr, nullptr);
    SDL_RenderPresent(window.renderer);
}

void ToggleFullScreen(Window& window) {
    window.fullScreen = !window.fullScreen;
    window.presenter.mustPresent = true;
    SDL_SetWindowFullscreen(window.window, window.fullScreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
}

// The keys that are not characters go through the presenters' one table, found by the scancode
// of the key (a USB HID usage) in the current layout.
void HandleKeyDown(Window& window, const SDL_KeyboardEvent& event) {
    const HostKey* key = HostKeyOfUsage(SDL_GetScancodeFromKey(event.keysym.sym));
    bool alt = (event.keysym.mod & KMOD_ALT) != 0;
    switch (PressHostKey(window.presenter, key, alt, event.repeat != 0)) {
    case HostCommand::ToggleFullScreen: ToggleFullScreen(window); break;
    case HostCommand::WritePicture: WriteScreenPicture(ScreenOf(window)); break;
    default: break;
    }
}

// Closing the window ends the program as the quit key does.
[[noreturn]] void EndByClosing(Window& window) {
    CloseAllFiles(window.presenter.machine->platform.files);
    throw ProgramEnd{0};
}

void PumpEvents(Window& window) {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
        case SDL_QUIT: EndByClosing(window);
        case SDL_TEXTINPUT:
            PushTypedText(window.presenter.machine->platform.keyboard, event.text.text);
            break;
        case SDL_KEYDOWN: HandleKeyDown(window, event.key); break;
        case SDL_WINDOWEVENT: window.presenter.mustPresent = true; break;
        default: break;
        }
    }
}

void Tick(void* context) {
    Window& window = *static_cast<Window*>(context);
    PresenterClock::time_point now = PresenterClock::now();
    if (PumpDue(window.presenter, now)) PumpEvents(window);
    if (PresentDue(window.presenter, now)) Present(window);
    if (std::optional<std::string> caption = RateCaption(window.presenter, now))
        SDL_SetWindowTitle(window.window, caption->c_str());
}

void Idle(void*) {
    std::this_thread::sleep_for(IdleSleep);
}

void VerticalBlankEntered(void* context) {
    Window& window = *static_cast<Window*>(context);
    if (std::optional<PresenterClock::time_point> until = VerticalBlankWait(window.presenter))
        std::this_thread::sleep_until(*until);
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

namespace {

bool ShowsNothing(const char* driver) {
    return driver != nullptr &&
           (SDL_strcasecmp(driver, "offscreen") == 0 || SDL_strcasecmp(driver, "dummy") == 0);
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

    window.pixels.assign(ScreenWidth * ScreenHeight, 0);
    AttachPresenter(window.presenter, machine, PresenterClock::now());
    HostHooks& host = machine.platform.host;
    host.context = &window;
    host.tick = Tick;
    host.idle = Idle;
    host.verticalBlank = VerticalBlankEntered;
    Present(window);
    return true;
}

void CloseWindow(Window& window) {
    if (window.presenter.machine != nullptr) window.presenter.machine->platform.host = HostHooks{};
    if (window.texture != nullptr) SDL_DestroyTexture(window.texture);
    if (window.renderer != nullptr) SDL_DestroyRenderer(window.renderer);
    if (window.window != nullptr) SDL_DestroyWindow(window.window);
    window = Window{};
    SDL_Quit();
}
