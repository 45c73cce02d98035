#include "core/startup.h"

#include <cstdio>
#include <cstring>

#include "core/machine.h"
#include "frontend/chooser.h"
#include "frontend/config.h"
#include "frontend/font.h"
#include "frontend/loader.h"
#include "video/pattern_view.h"

namespace {

constexpr double BannerWaitSeconds = 1;
constexpr int CaptionColour = 12;
constexpr int DividerColour = 8;
constexpr uint16_t DividerPattern = 0x5555;
constexpr int HiddenSpriteY = 240;
constexpr int HiddenSpriteBytes = 253; // bytes 0..252: every sprite's Y byte among them

// The banner is only a banner: nothing is loaded between its lines. A key ends a wait early and stays
// queued, so once one is pressed the remaining waits end at once too.
void ShowBanner(Platform& platform) {
    Display& display = platform.display;
    PrintLine(display, ProgramTitle);
    PrintLine(display, "Loading required files.");
    WaitForKey(platform, BannerWaitSeconds);
    PrintLine(display, "Loading opcodes into memory.");
    WaitForKey(platform, BannerWaitSeconds);
    PrintLine(display, "Building NES Schematics.");
    WaitForKey(platform, BannerWaitSeconds);
    PrintLine(display, "Starting Emulation.");
}

// Everything after the pixel font, from the banner to the endless loop.
[[noreturn]] void RunArmedStartup(Machine& machine, const std::string& commandTail) {
    Platform& platform = machine.platform;
    ShowBanner(platform);
    PrepareEmulatorState(machine);

    ClearOutputPage(platform.display);
    ConfigureRomDirectory(machine);

    machine.startup.CartridgePath = commandTail;
    if (machine.startup.CartridgePath.empty()) machine.startup.CartridgePath = ChooseCartridge(machine);
    if (machine.startup.CartridgePath.empty()) throw ProgramEnd{0};

    StartGraphicsAndLoad(machine);
    RunInstructionLoop(machine);
}

} // namespace

void StartGraphicsAndLoad(Machine& machine) {
    Platform& platform = machine.platform;
    Display& display = platform.display;

    EnterGraphicsMode(display);
    machine.ppu.JoypadShiftMask = 1;
    std::memset(machine.memory.SpriteTable, HiddenSpriteY, HiddenSpriteBytes);

    // The captions need the pixel font, which is loaded before anything else.
    SetForeground(display, CaptionColour);
    int x = 1;
    DrawFontText(machine, x, 270, "joypads");
    x = 1;
    DrawFontText(machine, x, 290, "pattern tables");

    // Files only read are never created: a cartridge that is not there is a service failure rather
    // than an empty image left behind. Locking the memory files keeps a second program started in
    // the same directory from running on this one's machine.
    Files& files = platform.files;
    OpenForByteAccess(files, CartridgeFileNumber, machine.startup.CartridgePath, WhenMissing::Fail);
    // The memory files are zeroed as they are loaded: a cartridge that is one of them (named so in
    // the working directory, or a link to one) would be lost before it was read.
    for (const char* memoryFile : {MemoryFileName, VideoMemoryFileName})
        if (IsSameFile(files, CartridgeFileNumber, memoryFile))
            FailService(machine.startup.CartridgePath,
                        std::string("is the memory file ") + memoryFile + ", which a run overwrites");
    try {
        OpenForByteAccess(files, MemoryFileNumber, MemoryFileName, WhenMissing::Create, Locking::Exclusive);
        OpenForByteAccess(files, VideoMemoryFileNumber, VideoMemoryFileName, WhenMissing::Create,
                          Locking::Exclusive);
        // Their blocks are taken now: a full disk is met here, as a failure, and never later as a
        // bus error on a store into a hole of the mapping.
        AllocateWholeFile(files, MemoryFileNumber, MemoryFileBytes);
        AllocateWholeFile(files, VideoMemoryFileNumber, VideoMemoryFileBytes);
    } catch (const ServiceFailure&) {
        // A start that cannot have both memory files leaves neither of those it made behind.
        AbandonFile(files, MemoryFileNumber);
        AbandonFile(files, VideoMemoryFileNumber);
        throw;
    }

    machine.cpu.p = 44;
    machine.cpu.sp = 255;
    LoadCartridge(machine);

    // Divides the trace window into history and current instruction; the debugger never redraws it.
    DrawLine(display, 459, 407, 639, 407, DividerColour, DividerPattern);
    DrawPatternTables(machine);
}

void PrepareEmulatorState(Machine& machine) {
    machine.ppu.VramAddressFresh = 1;
    machine.clock.FrameSkip = 2;
    std::memset(machine.memory.SpriteTable, 0, sizeof machine.memory.SpriteTable);
}

void ErrorExit(Machine& machine, const ServiceFailure& failure) {
    std::fprintf(stderr, "%s\n", FailureLine(failure).c_str());
    Display& display = machine.platform.display;
    EnterTextMode(display);
    PrintLine(display, "Error 666, this is vrl!");
    PrintLine(display, "If this was caused while choosing a rom to play, don't worry,be happy!.");
    PrintLine(display, "If this was caused by something else, please mail me!.");
    PrintLine(display, "");
    PrintLine(display, "");
    PrintLine(display, std::string(ProgramTitle) + " - report it on the project's issue tracker");
    throw ProgramEnd{1, EndCause::ErrorExit};
}

ProgramEnd RunProgram(Machine& machine, const std::string& commandTail) {
    Files& files = machine.platform.files;
    try {
        // Before the error exit is armed a failure is the platform's own report: the one line on
        // standard error, and the program ends with status 1.
        try {
            LoadPixelFont(machine);
        } catch (const ServiceFailure& failure) {
            std::fprintf(stderr, "%s\n", FailureLine(failure).c_str());
            throw ProgramEnd{1};
        }
        machine.startup.errorExitArmed = true;
        try {
            RunArmedStartup(machine, commandTail);
        } catch (const ServiceFailure& failure) {
            ErrorExit(machine, failure);
        }
    } catch (const ProgramEnd& end) {
        CloseAllFiles(files);
        return end;
    } catch (...) {
        CloseAllFiles(files);
        throw;
    }
}
