#include "core/clock.h"

#include "core/machine.h"
#include "cpu/fetch.h"
#include "video/renderer.h"

// cycles and CyclesPerLine stay single precision: the fraction each subtraction leaves behind is the
// frame timing, and it is the one float arithmetic gives, bit for bit.
void CompleteScanline(Machine& machine) {
    ClockState& clock = machine.clock;
    PassScanline(clock, machine.ppu, machine.memory, machine.cpu.cycles);
    if (clock.Scanline == VerticalBlankLine) VerticalBlank(machine);
    if (clock.Scanline == LastLine) {
        VerticalBlank(machine);
        clock.Scanline = 0;
    }
}

void VerticalBlank(Machine& machine) {
    ClockState& clock = machine.clock;
    PpuRegisters& ppu = machine.ppu;
    CpuRegisters& cpu = machine.cpu;

    if (clock.VblankActive == 1) {
        cpu.cycles = cpu.cycles + InterruptCycles;
        ppu.PpuStatus &= 0x3F;
        clock.VblankActive = 0;
        return;
    }

    ppu.PpuStatus |= 0x80;
    clock.VblankActive = 1;
    // The NMI is taken only here, as vertical blank begins, whatever the I flag holds. pc is already
    // the next instruction's address, so RTI resumes there; p is pushed exactly as held.
    if ((ppu.PpuControl & 0x80) != 0) {
        cpu.cycles = cpu.cycles + InterruptCycles;
        PushByte(machine, HighPart(cpu.pc));
        PushByte(machine, LowPart(cpu.pc));
        PushByte(machine, cpu.p);
        cpu.p = static_cast<int16_t>(cpu.p | FlagI);
        cpu.pc = static_cast<float>(machine.cartridge.NmiVector);
    }
    // A frame is drawn once FrameCount reaches or passes FrameSkip: a FrameSkip lowered below the
    // count (key -) draws at the next vertical blank, where an exact comparison would wait until
    // + had raised FrameSkip above a count that grows by one every frame.
    clock.FrameCount = clock.FrameCount + 1;
    if (clock.FrameCount >= clock.FrameSkip) {
        clock.FrameCount = 0;
        RenderFrame(machine);
    }
    HostHooks& host = machine.platform.host;
    if (host.verticalBlank != nullptr) host.verticalBlank(host.context);
}
