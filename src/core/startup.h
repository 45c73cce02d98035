// Start-up and the error exit.
#pragma once

#include <string>

#include "core/version.h"
#include "platform/failure.h"

struct StartupState {
    std::string CartridgePath;
    bool errorExitArmed = false;
};

struct Machine;

// The whole program from start-up on: returns its exit status and how it ended, once it has ended
// (files closed; what stays on the text screen is left in the display model for the host to echo).
ProgramEnd RunProgram(Machine& machine, const std::string& commandTail);
// The state start-up settles right after the banner: VramAddressFresh 1, FrameSkip 2 and a sprite
// table of zeros. Tools that bring their own cartridge path call it before StartGraphicsAndLoad.
void PrepareEmulatorState(Machine& machine);
// Steps 8 to 15 of start-up, from graphics mode to the pattern tables, for tools that bring their
// own cartridge path and run the loop themselves.
void StartGraphicsAndLoad(Machine& machine);
// Leaves graphics, prints the fixed apology and ends the program (throws ProgramEnd{1, ErrorExit}).
[[noreturn]] void ErrorExit(Machine& machine, const ServiceFailure& failure);
