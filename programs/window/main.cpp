// virlop [CARTRIDGE]: the emulator in a window, working in the current directory when that holds
// vrl.dat and in the user's own directory otherwise.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <getopt.h>
#include <unistd.h>

#include <SDL.h>

#include "core/machine.h"
#include "platform/files.h"
#include "platform/places.h"
#include "platform/signals.h"
#include "window.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* Help = R"(Usage: virlop [OPTION]... [CARTRIDGE]
Run the NES cartridge image CARTRIDGE (iNES, mapper 0) in a window, beside
views of its header facts, pattern tables, joypad and a trace, with the
machine's memory kept in the files MEMORY.VRL and VRAM.VRL. Without CARTRIDGE
the cartridge chooser lists the configured ROM directory.

Options:
      --help       show this text and end
      --version    show the version and end
      --           end the options: everything after it is the cartridge path

Keys:
  z, x, c, v       joypad A, B, Select, Start (each press toggles)
  arrow keys       joypad Up, Down, Left, Right (each press toggles)
  o or i           single-step on and off
  b                breakpoint entry (1 to 4 step the digits, Enter sets it)
  d                draw the picture now
  + and -          draw every n-th frame: more or fewer skipped frames
  p                palette programming on and off
  s                write the registers to the dump file beside the cartridge
  j                jump to address $D054
  q                close all files and end
  F9               real-time pacing on (at start: 60 frames a second) and off
  F11, Alt+Enter   full screen on and off
  F12              a PNG picture of the screen in the working directory

Files:
  vrl.dat          the pixel font of the graphics screen
  virlop.cfg       the ROM directory ending in a backslash, or "-" to be asked
  MEMORY.VRL       the CPU address space
  VRAM.VRL         the PPU address space
  GAME.ust         the register dump written by s, beside the cartridge

They are in the current directory when that holds vrl.dat, and otherwise in
$XDG_DATA_HOME/virlop (~/.local/share/virlop), which the program makes on
first use with vrl.dat and a virlop.cfg holding "-".

virlop-run runs cartridges without a window (see virlop-run --help).

Exit status: 0 after q, a closed window or Esc in the chooser; 1 after the
error exit, a rejected image or a missing font; 2 for a usage error; 128 + N
after signal N (Ctrl-C, kill, a closed terminal).
)";

[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "virlop: %s\nTry 'virlop --help' for more information.\n", message.c_str());
    std::exit(2);
}

// --help and --version: the text on standard output, status 0, or 1 with a line when it cannot all
// be written (a full disk, a closed pipe).
[[noreturn]] void PrintAndEnd(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "virlop: standard output: %s\n", std::strerror(errno));
        std::exit(1);
    }
    std::exit(0);
}

// Takes the options; what remains is the command tail.
std::string ParseCommandLine(int argc, char** argv) {
    enum { HelpOption = 1, VersionOption };
    static const option options[] = {
        {"help", no_argument, nullptr, HelpOption},
        {"version", no_argument, nullptr, VersionOption},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;) {
        int choice = getopt_long(argc, argv, "", options, nullptr);
        if (choice == -1) break;
        switch (choice) {
        case HelpOption: PrintAndEnd(Help);
        case VersionOption: PrintAndEnd(std::string(ProgramTitle) + "\n");
        default: {
            // A long option is the word just passed (a cartridge named before it may have been
            // moved behind it); optopt then holds the value of one of ours that was given a value.
            std::string word = argv[optind - 1];
            if (word.rfind("--", 0) == 0) {
                std::string name = word.substr(0, word.find('='));
                UsageError(optopt != 0 ? "option " + name + " takes no value" : "unknown option " + name);
            }
            UsageError(std::string("unknown option -") + static_cast<char>(optopt));
        }
        }
    }
    // CommandTail skips its first argument as the program's name.
    return CommandTail(argc - optind + 1, argv + optind - 1);
}

// Moves to the directory the program works in; a cartridge path given relative to the starting
// directory is made absolute first, so it still names the same file. Working where it started, the
// program keeps the path as given: it names the same file, and failures quote the user's words.
bool EnterWorkingDirectory(const char* argv0, std::string& cartridge) {
    std::error_code error;
    fs::path start = fs::current_path(error);
    if (error) {
        std::fprintf(stderr, "virlop: current directory: %s\n", error.message().c_str());
        return false;
    }
    try {
        WorkingPlace place = ChooseWorkingDirectory(
            start, UserDataDirectory(std::getenv("XDG_DATA_HOME"), std::getenv("HOME")),
            ProgramDataDirectory(RunningProgramPath(argv0)));
        if (place.directory == start) return true;
        cartridge = AbsoluteCartridgePath(cartridge, start);
        fs::current_path(place.directory, error);
        if (error) FailService(place.directory.string(), error.message());
    } catch (const ServiceFailure& failure) {
        std::fprintf(stderr, "%s\n", FailureLine(failure).c_str());
        return false;
    }
    return true;
}

// The one line for a program that cannot show its window: it never runs unseen.
int NoWindow(const std::string& reason) {
    std::fprintf(
        stderr,
        "virlop: no display to open the window on (%s); virlop-run runs cartridges without a window\n",
        reason.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string cartridge = ParseCommandLine(argc, argv);
    CatchEndSignals();
    // F12's picture is written by a plain open, which may come before any safe open has set this.
    IgnoreFileSizeSignal();

    std::string missing = MissingDisplay();
    if (!missing.empty()) return NoWindow(missing);

    // The machine is large (the screen model alone is 300 KiB): it lives on the heap.
    auto machine = std::make_unique<Machine>();
    Display& display = machine->platform.display;
    InitDisplay(display);

    // The window first: a program that cannot show one makes nothing, not even the user's directory.
    Window window;
    if (!OpenWindow(window, *machine)) return NoWindow(SDL_GetError());
    if (!EnterWorkingDirectory(argv[0], cartridge)) {
        CloseWindow(window);
        return 1;
    }
    int status = 1;
    try {
        status = RunProgram(*machine, cartridge).status;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "virlop: %s\n", failure.what());
    }
    CloseWindow(window);

    // As the DOS screen stays readable after a program ends, the text that is left on it goes to the
    // terminal.
    if (display.mode == DisplayMode::Text) std::fputs(TextScreenTranscript(display).c_str(), stdout);
    return status;
}
