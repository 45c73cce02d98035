// virlop [CARTRIDGE]: the emulator in a window, working in the current directory.

#include <cstdio>
#include <exception>
#include <memory>

#include <SDL.h>

#include "core/machine.h"
#include "window.h"

int main(int argc, char** argv) {
    // The machine is large (the screen model alone is 300 KiB): it lives on the heap.
    auto machine = std::make_unique<Machine>();
    Display& display = machine->platform.display;
    InitDisplay(display);

    Window window;
    if (!OpenWindow(window, *machine)) {
        std::fprintf(stderr, "virlop: window: %s\n", SDL_GetError());
        return 1;
    }
    int status = 1;
    try {
        status = RunProgram(*machine, CommandTail(argc, argv));
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "virlop: %s\n", failure.what());
    }
    CloseWindow(window);

    // As the DOS screen stays readable after a program ends, the text that is left on it goes to the
    // terminal.
    if (display.mode == DisplayMode::Text) std::fputs(TextScreenTranscript(display).c_str(), stdout);
    return status;
}
