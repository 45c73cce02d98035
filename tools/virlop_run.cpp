// virlop-run: the emulator without a window. It loads a cartridge into memory files of their own,
// runs what the program runs from graphics mode on with the display model and a scripted keyboard,
// and stops after a number of instructions or frames, on q, or through the error exit. For tests,
// for debugging cartridges, and for measuring the loop.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/loop.h"
#include "core/machine.h"
#include "cpu/trace.h"
#include "platform/places.h"
#include "platform/png.h"

namespace fs = std::filesystem;

namespace {

// Turns the command line into a RunOptions, then hands one Machine to Run, which sets up the run
// directory, loads the cartridge and steps the machine until something ends it. The machine
// reports back through callbacks that share a RunnerHost, and the loop reads its blank count to
// apply the frame limit. Failures travel as exceptions that Run turns into an exit status. Run
// changes the working directory, so paths from the command line must be absolute before that.
// Picture, hash and text screen are written last, from the display as the run left it.
constexpr const char* Usage = R"(usage: virlop-run [options] CARTRIDGE

Loads the iNES image CARTRIDGE into MEMORY.VRL and VRAM.VRL and runs it as the emulator does from
graphics mode on (captions, loader, pattern tables, the instruction loop), with the screen kept in
memory and the keys taken from a script. No window is opened.

options:
  --dir DIR           where the memory files live (made when missing; default: virlop-run.d in the
                      current directory); the pixel font is copied there as vrl.dat
  --font PATH         the pixel font (default: run/vrl.dat beside this program)
  --instructions N    stop after N instructions
  --frames N          stop after N vertical blanks have been entered
  --pc HEX            start at this address instead of the reset vector (0 to FFFF)
  --p HEX, --sp HEX   the status byte and the stack pointer after loading (0 to FF)
  --keys TEXT         keys pressed in order: plain characters, {enter}, {esc}, {bs}, {tab}, {up},
                      {down}, {left}, {right}, {pgup}, {pgdn}, {home}, {end}, {ins}, {del},
                      {f1}..{f10}, and {{ for a brace. The q key ends the run.
  --trace FILE        one line per instruction before it runs (- for standard output): address,
                      instruction bytes, disassembly, A: X: Y: P: SP:, then CYC: (the cycle counter)
                      and SL: (the scanline)
  --screenshot FILE   at the end, write the 640x480 screen through the current palette as PNG
  --hash              at the end, print the hash of the screen
  --help              this text

When the debugger waits for a key and the script has none left, Esc is pressed: no command uses it
and it leaves the breakpoint entry alone, so a run never waits forever. Without --instructions or
--frames a run lasts until q or the error exit.

exit status: 0 when the run ends by its limit or by q, 1 through the error exit (the text screen is
then printed on standard output), 2 for a usage error.
)";

// An empty string means the option was not given. The numbers are optional because 0 is a real
// value: --instructions 0 stops before the first turn, while leaving the option out sets no limit.
struct RunOptions {
    std::string cartridge;
    std::string directory = "virlop-run.d";
    std::string font;
    std::optional<int64_t> instructions;
    std::optional<int64_t> frames;
    std::optional<int> pc, p, sp;
    std::string keys;
    std::string trace;
    std::string screenshot;
    bool hash = false;
};

// Exits the process at once, so callers need no path for a bad value and can use the result of a
// check straight away.
[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "virlop-run: %s\n(virlop-run --help explains the options)\n", message.c_str());
    std::exit(2);
}

// Reads the whole text as a number in the given base and ends the program unless it lies from 0 to
// highest. With base 16, "C000" gives 49152, and "C00G" is refused because reading stops at the G.
int64_t ParseNumber(const std::string& option, const std::string& text, int base, int64_t highest) {
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, base);
    // The empty text needs its own test: strtoll stops on the terminator there and would pass as
    // 0. The errno test catches overflow, where strtoll returns the largest value, which a limit
    // of INT64_MAX would let through; errno is therefore cleared before the call.
    if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > highest)
        UsageError(option + " takes a number from 0 to " +
                   (base == 16 ? std::string(1, '$') : std::string()) + std::to_string(highest) + ", not \"" +
                   text + "\"");
    return value;
}

RunOptions ParseOptions(int argc, char** argv) {
    RunOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Takes the next argument whatever it looks like and moves i past it, so the loop does not
        // read it again as an option. That is how "--trace -" works. Each branch must call it once
        // at most.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) UsageError(option + " needs a value");
            return argv[++i];
        };
        if (option == "--help" || option == "-h") {
            std::fputs(Usage, stdout);
            std::exit(0);
        } else if (option == "--dir") {
            options.directory = value();
        } else if (option == "--font") {
            options.font = value();
        } else if (option == "--instructions") {
            options.instructions = ParseNumber(option, value(), 10, INT64_MAX);
        } else if (option == "--frames") {
            options.frames = ParseNumber(option, value(), 10, INT64_MAX);
        } else if (option == "--pc") {
            options.pc = static_cast<int>(ParseNumber(option, value(), 16, 0xFFFF));
        } else if (option == "--p") {
            options.p = static_cast<int>(ParseNumber(option, value(), 16, 0xFF));
        } else if (option == "--sp") {
            options.sp = static_cast<int>(ParseNumber(option, value(), 16, 0xFF));
        } else if (option == "--keys") {
            options.keys = value();
        } else if (option == "--trace") {
            options.trace = value();
        } else if (option == "--screenshot") {
            options.screenshot = value();
        } else if (option == "--hash") {
            // A lone "-" is too short for the unknown option test below and so counts as a
            // cartridge name.
            options.hash = true;
        } else if (option.size() > 1 && option[0] == '-') {
            UsageError("unknown option " + option);
        } else if (options.cartridge.empty()) {
            options.cartridge = option;
        } else {
            UsageError("one cartridge only");
        }
    }
    if (options.cartridge.empty()) UsageError("no cartridge given");
    return options;
}

// The program's own font: share/virlop beside the program, installed or in the build tree.
fs::path DefaultFontPath(const char* argv0) {
    fs::path data = ProgramDataDirectory(RunningProgramPath(argv0));
    // Without a data directory the font is looked for where the runner was started; the path is
    // made absolute here because Run changes the working directory later.
    return data.empty() ? fs::absolute(FontFileName) : data / FontFileName;
}

// What the runner does for the platform: counts vertical blanks and presses Esc when a wait finds
// the script empty.
struct RunnerHost {
    Keyboard* keyboard = nullptr;
    int64_t verticalBlanks = 0;
};

// The context must be the RunnerHost that Run registers; the same object is read by RunTurns
// between turns.
void CountVerticalBlank(void* context) {
    ++static_cast<RunnerHost*>(context)->verticalBlanks;
}

void PressEscape(void* context) {
    PushKey(*static_cast<RunnerHost*>(context)->keyboard, KeyEscape);
}

// Copies the font into the run directory under the name the program looks for.
void PlaceFont(const fs::path& font, const fs::path& directory) {
    std::error_code error;
    fs::path target = directory / FontFileName;
    // When --font already names the copy in the run directory there is nothing to do, and copying
    // a file onto itself would fail. A target that does not exist yet also sets error, but the
    // result is then false and the copy below goes ahead and sets error afresh.
    if (fs::equivalent(font, target, error)) return;
    fs::copy_file(font, target, fs::copy_options::overwrite_existing, error);
    if (error) FailService(font.string(), error.message());
}

// Closes the trace on every way out of Run, early returns included. Standard output is not owned
// and is only flushed, since the hash and the text screen are still printed there. An owning
// object must not be copied, or the file would be closed twice.
struct TraceFile {
    std::FILE* file = nullptr;
    bool owned = false;
    ~TraceFile() {
        if (owned)
            std::fclose(file);
        else if (file != nullptr)
            std::fflush(file);
    }
};

// Runs turns until the limit, the q key or the error exit. The ProgramEnd of q or of the error exit
// passes through to the caller.
void RunTurns(Machine& machine, const RunOptions& options, const RunnerHost& host, std::FILE* trace) {
    for (int64_t turns = 0;; ++turns) {
        // Both limits are tested before a turn, so a limit of 0 runs nothing and --instructions 3
        // runs turns 0, 1 and 2. With both given, the first one reached ends the run. The blank
        // count rises inside RunTurn through the callback, so a frame limit takes effect after the
        // turn that enters the blank.
        if (options.instructions && turns >= *options.instructions) return;
        if (options.frames && host.verticalBlanks >= *options.frames) return;
        if (trace != nullptr) {
            std::string line = FormatTraceLine(machine);
            line += '\n';
            std::fputs(line.c_str(), trace);
        }
        RunTurn(machine);
    }
}

// Gives the exit status: 0 when a limit ends the run, the status carried by ProgramEnd otherwise,
// and 1 when the font or the screenshot fails. The inner handler passes a ServiceFailure to
// ErrorExit, and the ProgramEnd that comes of it is caught by the outer one, as that of the q key
// is.
int Run(Machine& machine, const RunOptions& options, const fs::path& font) {
    Platform& platform = machine.platform;
    RunnerHost host{&platform.keyboard};
    // The machine outlives this function but keeps a pointer to a local here, so no turn may run
    // once Run has returned.
    platform.host.context = &host;
    platform.host.verticalBlank = CountVerticalBlank;
    platform.host.idle = PressEscape;
    platform.keyboard.scripted = true;

    TraceFile trace;
    if (options.trace == "-") {
        trace.file = stdout;
    } else if (!options.trace.empty()) {
        trace.file = std::fopen(options.trace.c_str(), "w");
        if (trace.file == nullptr) UsageError("cannot write the trace to " + options.trace);
        // Set only after the open succeeded, so the destructor never closes a null file.
        trace.owned = true;
    }

    int status = 0;
    try {
        try {
            for (KeyCode key : ParseKeyNotation(options.keys))
                platform.keyboard.script.push_back(key);
        } catch (const ServiceFailure& failure) {
            // The script is parsed before the run directory is made, so a mistake in --keys leaves
            // no directory behind.
            UsageError("--keys: " + failure.reason);
        }

        // Both paths are resolved before current_path below; afterwards a relative cartridge name
        // would be looked for inside the run directory.
        fs::path cartridge = fs::absolute(options.cartridge);
        fs::path directory = fs::absolute(options.directory);
        std::error_code error;
        fs::create_directories(directory, error);
        if (error) UsageError("cannot make the directory " + directory.string() + ": " + error.message());
        fs::current_path(directory);

        // As the program does: the font first, before the error exit is armed.
        try {
            PlaceFont(font, directory);
            LoadPixelFont(machine);
        } catch (const ServiceFailure& failure) {
            std::fprintf(stderr, "%s\n", FailureLine(failure).c_str());
            return 1;
        }
        machine.startup.errorExitArmed = true;
        try {
            PrepareEmulatorState(machine);
            machine.startup.CartridgePath = cartridge.string();
            StartGraphicsAndLoad(machine);
            CpuRegisters& cpu = machine.cpu;
            // The register holds the address plus one: --pc C000 stores 49153. The highest, FFFF,
            // gives 65536, which a float still holds exactly. These overrides come after loading,
            // which would otherwise set the registers over them.
            if (options.pc) cpu.pc = static_cast<float>(*options.pc + 1);
            if (options.p) cpu.p = static_cast<int16_t>(*options.p);
            if (options.sp) cpu.sp = static_cast<int16_t>(*options.sp);
            RunTurns(machine, options, host, trace.file);
        } catch (const ServiceFailure& failure) {
            ErrorExit(machine, failure);
        }
    } catch (const ProgramEnd& end) {
        status = end.status;
    }
    // Reached after a limit, q and the error exit alike, so the memory files are closed before the
    // results are written.
    CloseAllFiles(platform.files);
    if (trace.file != nullptr) std::fflush(trace.file);

    Display& display = platform.display;
    try {
        if (!options.screenshot.empty()) WriteScreenPng(display, options.screenshot);
    } catch (const ServiceFailure& failure) {
        std::fprintf(stderr, "%s\n", FailureLine(failure).c_str());
        // A failed screenshot changes the status but does not stop the hash and the text screen
        // from being printed.
        status = 1;
    }
    // Padded to 16 digits, so a hash of 1F prints as 000000000000001f and results can be compared
    // as text.
    if (options.hash) std::printf("%016" PRIx64 "\n", ScreenHash(display));
    if (display.mode == DisplayMode::Text) std::fputs(TextScreenTranscript(display).c_str(), stdout);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    RunOptions options = ParseOptions(argc, argv);
    // Paths given on the command line count from where the runner was started, not from --dir.
    fs::path font = options.font.empty() ? DefaultFontPath(argv[0]) : fs::absolute(options.font);
    if (!options.screenshot.empty()) options.screenshot = fs::absolute(options.screenshot).string();
    // The "-" is kept as it is, because Run compares it literally to choose standard output.
    if (!options.trace.empty() && options.trace != "-") options.trace = fs::absolute(options.trace).string();

    auto machine = std::make_unique<Machine>();
    InitDisplay(machine->platform.display);
    return Run(*machine, options, font);
}
