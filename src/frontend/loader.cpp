#include "frontend/loader.h"

#include <string>
#include <vector>

#include "core/machine.h"
#include "core/version.h"
#include "memory/byte_access.h"
#include "platform/hex.h"

namespace {

constexpr int ClearBlock = 32767;
constexpr int PrgBankSize = 16384;
constexpr int ChrSize = 8192;
constexpr int64_t HeaderSize = 16;
constexpr int64_t PrgBankCountPosition = 5; // header byte 4
constexpr int64_t FlagsPosition = 7;        // header byte 6; bit 0 is the mirroring

constexpr int LabelColour = 13;
constexpr int ValueColour = 11;
constexpr int ValueX = 340;

// The 13 colours of each group of 16 NES colour numbers (red, green, blue, 0..63); the last three
// of each group stay black, so the four brightness groups look alike.
constexpr uint8_t GroupColours[13][3] = {
    {47, 47, 47}, {0, 29, 60}, {8, 14, 60}, {33, 0, 62}, {47, 0, 47}, {58, 0, 23}, {56, 10, 0},
    {52, 19, 2},  {35, 29, 0}, {0, 39, 0},  {0, 43, 0},  {0, 37, 14}, {0, 33, 35},
};

// One byte of the cartridge image, a single-byte read like those of the memory files. A read past
// the end of a short image gives 0.
uint8_t ReadCartridgeByte(Machine& machine, int64_t position) {
    return ReadFileByte(machine.platform.files.files[CartridgeFileNumber], position);
}

// Moves count bytes from a cartridge position to a memory file position in one block each way.
void CopyCartridgeBlock(Machine& machine, std::vector<uint8_t>& buffer, int64_t from, int toFile, int64_t to,
                        int count) {
    Files& files = machine.platform.files;
    ReadBytes(files, CartridgeFileNumber, from, buffer.data(), static_cast<size_t>(count));
    WriteBytes(files, toFile, to, buffer.data(), static_cast<size_t>(count));
}

// The little-endian vector at a CPU address, read one byte at a time from MEMORY.VRL.
int32_t ReadVector(Machine& machine, int32_t address) {
    int32_t low = PeekCpu(machine, address);
    int32_t high = PeekCpu(machine, address + 1);
    return high * 256 + low;
}

// "$" and the lower-case hexadecimal digits without leading zeros ("$-" before a negative number's).
std::string HexText(int32_t value) {
    return (value < 0 ? "$-" : "$") +
           HexDigits(value < 0 ? -int64_t{value} : int64_t{value}, 1, HexCase::Lower);
}

[[noreturn]] void RejectImage(Machine& machine) {
    Display& display = machine.platform.display;
    EnterTextMode(display);
    PrintLine(display, "Non-supported mapper#, or not a Valid NES Rom Image.");
    PrintLine(display, ProgramTitle);
    PrintLine(display, "");
    PrintLine(display, "");
    CloseAllFiles(machine.platform.files);
    throw ProgramEnd{1, EndCause::RejectedImage};
}

void DrawCartridgeFacts(Machine& machine, int bankCount, int32_t resetVector) {
    const CartridgeState& cartridge = machine.cartridge;
    struct Fact {
        const char* label;
        int labelX;
        int y;
        std::string value;
    };
    const Fact facts[] = {
        {"mapper:", 306, 1, "$0"},
        {"mirroring:", 297, 9, cartridge.MirroringFlag == 0 ? "horizontal" : "vertical"},
        {"prg banks:", 295, 17, HexText(bankCount)},
        {"chr banks:", 295, 25, "$1"},
        {"reset vector:", 280, 33, HexText(resetVector)},
        {"nmi vector:", 292, 41, HexText(cartridge.NmiVector)},
        {"brk vector:", 290, 49, HexText(cartridge.BrkVector)},
    };
    Display& display = machine.platform.display;
    SetForeground(display, LabelColour);
    for (const Fact& fact : facts) {
        int x = fact.labelX;
        DrawFontText(machine, x, fact.y, fact.label);
    }
    SetForeground(display, ValueColour);
    for (const Fact& fact : facts) {
        int x = ValueX;
        DrawFontText(machine, x, fact.y, fact.value);
    }
}

void FillMasterPalette(CartridgeState& cartridge) {
    for (int group = 0; group < 4; ++group) {
        for (int i = 0; i < 16; ++i) {
            for (int level = 0; level < 3; ++level)
                cartridge.MasterPalette[16 * group + i][level] = i < 13 ? GroupColours[i][level] : 0;
        }
    }
}

} // namespace

// Only the PRG bank count is checked; the signature, the CHR count, the trainer and the mapper are
// taken for granted, so one 8 KiB CHR bank is always copied from right behind the PRG data. An image
// shorter than its header claims loads with the missing bytes as 0.
void LoadCartridge(Machine& machine) {
    Files& files = machine.platform.files;
    CartridgeState& cartridge = machine.cartridge;

    // Positions 65535-65536 of MEMORY.VRL are left alone here: the PRG copy always fills them.
    std::vector<uint8_t> buffer(ClearBlock, 0);
    WriteBytes(files, MemoryFileNumber, 1, buffer.data(), ClearBlock);
    WriteBytes(files, MemoryFileNumber, ClearBlock + 1, buffer.data(), ClearBlock);
    WriteBytes(files, VideoMemoryFileNumber, 1, buffer.data(), ClearBlock);

    int bankCount = ReadCartridgeByte(machine, PrgBankCountPosition);
    cartridge.MirroringFlag = ReadCartridgeByte(machine, FlagsPosition) & 1;

    constexpr int64_t firstBank = HeaderSize + 1;
    constexpr int32_t lowerBank = 0x8000 + 1;
    constexpr int32_t upperBank = 0xC000 + 1;
    if (bankCount == 1) {
        CopyCartridgeBlock(machine, buffer, firstBank, MemoryFileNumber, lowerBank, PrgBankSize);
        WriteBytes(files, MemoryFileNumber, upperBank, buffer.data(), PrgBankSize);
        CopyCartridgeBlock(machine, buffer, firstBank + PrgBankSize, VideoMemoryFileNumber, 1, ChrSize);
    } else if (bankCount == 2) {
        CopyCartridgeBlock(machine, buffer, firstBank, MemoryFileNumber, lowerBank, PrgBankSize);
        CopyCartridgeBlock(machine, buffer, firstBank + PrgBankSize, MemoryFileNumber, upperBank,
                           PrgBankSize);
        CopyCartridgeBlock(machine, buffer, firstBank + 2 * PrgBankSize, VideoMemoryFileNumber, 1, ChrSize);
    } else {
        RejectImage(machine);
    }

    int32_t resetVector = ReadVector(machine, 0xFFFC);
    machine.cpu.pc = static_cast<float>(resetVector + 1);
    cartridge.NmiVector = ReadVector(machine, 0xFFFA);
    cartridge.BrkVector = ReadVector(machine, 0xFFFE);

    DrawCartridgeFacts(machine, bankCount, resetVector);
    FillMasterPalette(cartridge);
}
