// The pieces of virlop-mem that need no terminal: ranges of the two address spaces named on the
// command line, the memory files opened and mapped beside a running VIRLOP, and the text views of
// their bytes (hex and ASCII, or the sprite page as 64 sprites).
//
// MEMORY.VRL holds the CPU address space and VRAM.VRL the PPU address space; the byte of address
// a is at file position a + 1, which is offset a in the mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct LabelTable;

// A fault that ends the program: what() is the one line after "virlop-mem: ", status the exit
// status (1 a failure, 2 a usage error).
struct MemToolError : std::runtime_error {
    MemToolError(const std::string& message, int status) : std::runtime_error(message), status(status) {}
    int status;
};

enum class Space { Cpu, Ppu };

constexpr int CpuSpaceSize = 0x10000;
constexpr int PpuSpaceSize = 0x8000;
constexpr int DefaultOamPage = 0x02;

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

// One memory file, opened without following a symbolic link, never created and never grown, and
// mapped shared. It keeps no lock: VIRLOP holds an exclusive flock on the file while it runs, and
// this program has to work beside it.
struct MappedMemory {
    Space space = Space::Cpu;
    std::string path; // for messages
    int descriptor = -1;
    uint8_t* map = nullptr;
    size_t mapLength = 0;
    bool writable = false;
    int64_t size = 0; // the file's size when last checked
};

// Opens DIR/MEMORY.VRL or DIR/VRAM.VRL. A missing file, a link, anything but a regular file, or a
// file of the wrong size (MEMORY.VRL 65536 bytes; VRAM.VRL 32768, or 32767 when the run never wrote
// PPU $7FFF) throws MemToolError (status 1).
MappedMemory OpenMemory(const std::string& directory, Space space, bool writable);
void CloseMemory(MappedMemory& memory);

// Whether a VIRLOP runs on the file now: it holds an exclusive flock on its memory files while it
// runs. Asked by a shared lock that is not waited for and, when granted, given back at once (the
// lock is held for the two calls alone and never while VIRLOP holds its own). Unknown when the
// system cannot say (no locks on that file system).
enum class LockState { Held, Free, Unknown };
LockState MemoryLockState(const MappedMemory& memory);

// Whether a write of count bytes at target reaches the program ROM, CPU $8000-$FFFF, which the
// cartridge cannot write back: the change lasts until VIRLOP loads the cartridge again.
bool ReachesProgramRom(const MemRange& target, int count);

// Checks the file's size again (another program may have shrunk it); throws MemToolError (status
// 1) when it is no longer one of the sizes above.
void CheckMemorySize(MappedMemory& memory);

// The bytes of range now; a byte past the end of the file reads as 0, as VIRLOP reads it.
std::vector<uint8_t> ReadRange(const MappedMemory& memory, const MemRange& range);

// Stores bytes from target.start; the caller has checked them with CheckWritable. A write at the
// one byte a 32767-byte VRAM.VRL lacks is refused (MemToolError, status 1): it would grow the file.
void WriteRange(MappedMemory& memory, const MemRange& target, const std::vector<uint8_t>& bytes);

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
