// The window that shows the display model, and the host keys that belong to it.
//
// The emulator never waits for the window: the keyboard's tick (every TickInterval polls and while
// waiting for a key) looks at the clock, pumps the window's events into the key queue about once a
// millisecond and presents the screen at most about sixty times a second. What it shares with every
// presenter (pacing, the rate, the host keys, the picture) is in common/presenter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/display.h"
#include "presenter.h"

struct Machine;
struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

constexpr int MaxStartScale = 3;

struct Window {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    Presenter presenter;
    bool fullScreen = false;
    std::vector<uint32_t> pixels; // the screen as last rendered, before it goes into the texture
};

// Why there is no display to open the window on (no X or Wayland display, or SDL asked for its
// offscreen or dummy video driver); empty when there is one to try.
std::string MissingDisplay();

// Opens the window at the largest whole scale that fits the desktop (at most 3) and attaches it to
// the machine's platform through the host hooks. False when there is no display to open it on
// (SDL_GetError says why), also when SDL could open only a video driver that shows nothing.
bool OpenWindow(Window& window, Machine& machine);
void CloseWindow(Window& window);
