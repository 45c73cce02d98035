// Ranges of the machine's two address spaces as a user names them, and the text views of their
// bytes (hex and ASCII, or the sprite page as 64 sprites): what virlop-mem shows of the memory
// files and the web page's panel shows of the running machine.
//
// MEMORY.VRL holds the CPU address space and VRAM.VRL the PPU address space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct LabelTable;

// A fault in a range or a memory file: what() is one line (virlop-mem's after "virlop-mem: "),
// status the exit status it ends virlop-mem with (1 a failure, 2 a usage error).
struct MemToolError : std::runtime_error {
    MemToolError(const std::string& message, int status) : std::runtime_error(message), status(status) {}
    int status;
};

enum class Space { Cpu, Ppu };

constexpr int CpuSpaceSize = 0x10000;
constexpr int PpuSpaceSize = 0x8000;
constexpr int DefaultOamPage = 0x02;

// CpuSpaceSize or PpuSpaceSize.
int SpaceSize(Space space);

struct MemRange {
    std::string name; // as the user wrote it
    Space space = Space::Cpu;
    int start = 0;
    int length = 1;
    bool sprites = false; // shown as sprites of four bytes (the oam keyword)
};

// One RANGE: ADDR, ADDR-ADDR (both ends included), ADDR:LEN, zp, stack, oam, a label of labels (may
// be null), or any of the address forms after "ppu:" for the PPU space. Numbers are hexadecimal,
// with or without "$" or "0x"; a label stands wherever an address may, by the rule of
// ReadAddressWord (a label wins over digits; "$" or "0x" always makes the number). oamPage is the
// page the cartridge copies to the sprite table with $4014. Throws MemToolError (status 2) for bad
// input.
MemRange ParseRange(std::string_view text, const LabelTable* labels, int oamPage = DefaultOamPage);

// One address (the start of poke and freeze): the same forms without a length.
MemRange ParseAddress(std::string_view text, const LabelTable* labels);

// A byte value 0 to FF in hexadecimal, as ParseRange reads numbers. Throws MemToolError (status 2).
uint8_t ParseByte(std::string_view text);

// Writes of count bytes from range.start: refused (MemToolError, status 1) when they would reach the
// CPU's memory-mapped registers, $2000-$2007 and $4000-$4017, whose file bytes are not what the
// machine's registers hold, or when they run past the end of the address space.
void CheckWritable(const MemRange& target, int count);

// "MEMORY.VRL" or "VRAM.VRL".
const char* SpaceFileName(Space space);

// Whether a write of count bytes at target reaches the program ROM, CPU $8000-$FFFF, which the
// cartridge cannot write back: the change lasts until VIRLOP loads the cartridge again.
bool ReachesProgramRom(const MemRange& target, int count);

// A line of a view, with the columns of the bytes that changed since the previous view.
struct ViewLine {
    std::string text;
    std::vector<std::pair<int, int>> changed; // [first column, column after], two hex digits each
};

// The lines of one range: a heading, then 16 bytes a line as address, hex and ASCII, or for a
// sprite range one sprite a line with its decoded position, tile and attributes. before, when not
// empty, holds the bytes of the previous view, and the bytes that differ are marked as changed.
std::vector<ViewLine> RenderRange(const MemRange& range, const std::vector<uint8_t>& now,
                                  const std::vector<uint8_t>& before);

// The lines as plain text for a non-terminal: a changed byte has "*" in place of the blank before it.
std::string PlainText(const std::vector<ViewLine>& lines);

// peek --format json: {"ranges": [{"name", "space", "start", "length", "bytes": [...]} ...]}, with
// "sprites": [{"y", "tile", "attributes", "x"} ...] for a sprite range. One line.
std::string RangesAsJson(const std::vector<MemRange>& ranges, const std::vector<std::vector<uint8_t>>& bytes);
