// The window that shows the display model, and the host keys that belong to it.
//
// The emulator never waits for the window: the keyboard's tick (every TickInterval polls and while
// waiting for a key) looks at the clock, pumps the window's events into the key queue about once a
// millisecond and presents the screen at most about sixty times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/display.h"

struct Machine;
struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

// Text mode shows its 80x25 cells of 8x16 pixels in the middle of the 640x480 picture.
constexpr int TextTop = (480 - 25 * 16) / 2;
constexpr int MaxStartScale = 3;

using WindowClock = std::chrono::steady_clock;

struct Window {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    Machine* machine = nullptr;
    bool fullScreen = false;
    std::vector<uint32_t> pixels; // the screen as last rendered, before it goes into the texture

    // What the window shows now, to skip presenting a screen that has not changed.
    bool mustPresent = true; // exposed, resized, or nothing shown yet
    DisplayMode shownMode = DisplayMode::Text;
    uint32_t shownPalette[16] = {};
    std::vector<uint8_t> shownPixels;
    TextPage shownPage;

    WindowClock::time_point lastPump;
    WindowClock::time_point lastPresent;

    // Real-time pacing (F9) and the vertical blanks per second shown in the title.
    bool paced = true; // the window starts at the console's speed
    WindowClock::time_point nextVerticalBlank;
    WindowClock::time_point countStart;
    int64_t verticalBlanks = 0;
    bool anyVerticalBlank = false;
};

// Why there is no display to open the window on (no X or Wayland display, or SDL asked for its
// offscreen or dummy video driver); empty when there is one to try.
std::string MissingDisplay();

// Opens the window at the largest whole scale that fits the desktop (at most 3) and attaches it to
// the machine's platform through the host hooks. False when there is no display to open it on
// (SDL_GetError says why), also when SDL could open only a video driver that shows nothing.
bool OpenWindow(Window& window, Machine& machine);
void CloseWindow(Window& window);

// The screen as the window shows it: 640x480 pixels, each 0xFFRRGGBB.
void RenderScreen(const Display& display, uint32_t* pixels);
