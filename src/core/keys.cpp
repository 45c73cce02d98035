#include "core/keys.h"

#include "core/machine.h"
#include "frontend/debugger.h"
#include "frontend/dump.h"
#include "video/renderer.h"

namespace {

// The JoypadIndicator: the pixel under the "joypads" caption that mirrors each button, by bit.
// The directions form a cross around (10, 283); Select, Start, B and A lie to its right on row 284.
struct IndicatorPixel {
    int x;
    int y;
};
constexpr IndicatorPixel JoypadIndicator[8] = {
    {21, 284}, {19, 284}, {14, 284}, {16, 284}, {10, 282}, {10, 284}, {9, 283}, {11, 283},
};

// The jump key's fixed target, whatever the cartridge holds there.
constexpr float JumpTarget = 53332; // $D054

float Flip(float state, int mask) {
    return static_cast<float>(static_cast<int>(state) ^ mask);
}

} // namespace

void ToggleJoypadBit(Machine& machine, int bit) {
    machine.ppu.JoypadState = Flip(machine.ppu.JoypadState, 1 << bit);
    Display& display = machine.platform.display;
    const IndicatorPixel& pixel = JoypadIndicator[bit];
    SetPixel(display, pixel.x, pixel.y, GetPixel(display, pixel.x, pixel.y) ^ 9);
}

// Runs after every instruction. The whole key is compared exactly, with case: a capital letter, or
// the character "H" that is not preceded by character 0, is no command.
void DispatchKey(Machine& machine) {
    KeyCode key = PollKey(machine.platform);
    if (key == NoKey) [[likely]]
        return;
    switch (key) {
    case 'j': machine.cpu.pc = JumpTarget; break;
    case 'o':
    case 'i': machine.loop.StepMode = Flip(machine.loop.StepMode, 1); break;
    case 'p':
        machine.render.PaletteSwitch = Flip(machine.render.PaletteSwitch, 1);
        ResetPalette(machine.platform.display);
        break;
    case 'd': RenderFrame(machine); break;
    case 'b': EnterBreakpoint(machine, machine.loop.Breakpoint); break;
    case '+': machine.clock.FrameSkip += 1; break;
    case '-':
        if (machine.clock.FrameSkip > 1) machine.clock.FrameSkip -= 1;
        break;
    case 'z': ToggleJoypadBit(machine, 0); break;
    case 'x': ToggleJoypadBit(machine, 1); break;
    case 'c': ToggleJoypadBit(machine, 2); break;
    case 'v': ToggleJoypadBit(machine, 3); break;
    case 's': DumpState(machine); break;
    case KeyUp: ToggleJoypadBit(machine, 4); break;
    case KeyDown: ToggleJoypadBit(machine, 5); break;
    case KeyLeft: ToggleJoypadBit(machine, 6); break;
    case KeyRight: ToggleJoypadBit(machine, 7); break;
    case 'q':
        // MEMORY.VRL and VRAM.VRL stay on disk with their last contents.
        CloseAllFiles(machine.platform.files);
        throw ProgramEnd{0};
    default: break;
    }
}
