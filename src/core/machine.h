// The whole emulated machine and the PC it runs on, in one aggregate of plain state, one struct per
// owning part. A test starts from a fresh Machine; nothing lives in globals.
#pragma once

#include "core/clock.h"
#include "core/loop.h"
#include "core/startup.h"
#include "cpu/registers.h"
#include "frontend/debugger.h"
#include "frontend/font.h"
#include "frontend/loader.h"
#include "memory/memory_files.h"
#include "memory/registers.h"
#include "platform/platform.h"
#include "video/renderer.h"

// The parts the turns use come first (the platform's screen at its end): under WebAssembly a field
// within the first KiB of the machine, MEMORY.VRL's mapping among them, is reached by an offset
// that the load itself takes (see TakeMachineAgain in core/loop.cpp).
struct Machine {
    CpuRegisters cpu;
    LoopState loop;
    ClockState clock;
    MemoryState memory;
    PpuRegisters ppu;
    Platform platform;
    RenderState render;
    CartridgeState cartridge;
    PixelFont font;
    StartupState startup;
    // The debugger's panel at each stop while stepping: the loop reaches the frontend only through it.
    void (*showDebuggerPanel)(Machine& machine) = ShowDebuggerPanel;
};
