#include "memory/registers.h"

#include "core/machine.h"
#include "memory/byte_access.h"

namespace {

// The sprite DMA adds its cost to the cycle counter.
constexpr int32_t SpriteDmaPort = 0x4014;
constexpr float SpriteDmaCycles = 513;

// $2007 writes fold the address back into $0000-$7FFF, the whole of VRAM.VRL.
constexpr int32_t VideoAddressSpace = 0x8000;

// Reads never fold the address, so a game that keeps reading $2007 walks it past the end of
// VRAM.VRL, where every read gives 0. It stops growing at 2^24: every read there gives 0 all the
// same, and the address stays a whole number that later $2006 writes shift as usual.
constexpr int32_t ReadAdvanceLimit = 1 << 24;

int VramStep(const PpuRegisters& ppu) {
    return (ppu.PpuControl & 0x04) != 0 ? 32 : 1;
}

} // namespace

uint8_t ReadRegister(Machine& machine, int32_t address) {
    PpuRegisters& ppu = machine.ppu;
    // The file byte is read for every address, the ports included; for them it stays 0 because
    // writes to them never reach the file.
    uint8_t result = PeekCpu(machine, address);
    switch (address) {
    case PpuStatusPort: result = ReadPpuStatus(ppu); break;
    case 0x2004: result = machine.memory.SpriteTable[ppu.OamAddress & 0xFF]; break;
    case 0x2007: {
        int step = VramStep(ppu);
        result = PeekVideo(machine, ppu.VramAddress);
        // The first read after a $2006 write returns the addressed byte without advancing, so the
        // second read returns it again and only then does the address move on.
        if (ppu.VramAddressFresh == 0 && ppu.VramAddress < ReadAdvanceLimit) ppu.VramAddress += step;
        ppu.VramAddressFresh = 0;
        break;
    }
    case JoypadPort: result = ReadJoypad(ppu, result); break;
    default: break;
    }
    return result;
}

void WriteRegister(Machine& machine, int32_t address, int value) {
    PpuRegisters& ppu = machine.ppu;
    int v = value & 0xFF;
    if ((address & ~7) == 0x2000) {
        switch (address) {
        case 0x2000: ppu.PpuControl = v; break;
        case 0x2001: ppu.PpuMask = v; break;
        case PpuStatusPort: break;
        case 0x2003: ppu.OamAddress = v; break;
        case 0x2004:
            machine.memory.SpriteTable[ppu.OamAddress & 0xFF] = static_cast<uint8_t>(v);
            ppu.OamAddress = (ppu.OamAddress + 1) & 0xFF;
            break;
        case 0x2005:
            if (ppu.ScrollLatch == 1) {
                ppu.ScrollY = v;
                ppu.ScrollLatch = 0;
            } else {
                ppu.ScrollX = v;
                ppu.ScrollLatch = 1;
            }
            break;
        case 0x2006:
            // No write toggle: every write shifts the previous low byte up, so a high-then-low
            // pair gives high * 256 + low, and any 16-bit address can be set.
            ppu.VramAddress = (ppu.VramAddress & 0xFF) * 256 + v;
            ppu.VramAddressFresh = 1;
            break;
        case 0x2007:
            PokeVideo(machine, ppu.VramAddress, static_cast<uint8_t>(v));
            ppu.VramAddress += VramStep(ppu);
            if (ppu.VramAddress >= VideoAddressSpace) ppu.VramAddress -= VideoAddressSpace;
            break;
        }
        return;
    }
    if (static_cast<uint32_t>(address - 0x4000) < 0x18) {
        if (address == SpriteDmaPort) {
            // The DMA source is read plainly, as one block: every page works, RAM or ROM.
            ReadCpuBlock(machine, v * 256, machine.memory.SpriteTable, 256);
            machine.cpu.cycles += SpriteDmaCycles;
        } else if (address == JoypadPort) {
            WriteJoypadStrobe(ppu, v);
        }
        // Every other port here is a sound register: there is no sound, the write is swallowed.
        return;
    }
    PokeCpu(machine, address, static_cast<uint8_t>(v));
}
