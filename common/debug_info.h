// The ld65 debug-info file (ld65 --dbgfile) as a whole: its source files, segments, spans, source
// lines, scopes and symbols, and the lookups a debugger needs from them: a source line to the first
// address of its code, an address to its source line, an address to the routine it lies in. The
// label reader (labels.h) builds its table of a debug-info file from this, so the file is parsed
// once for both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct DebugSegment {
    std::string name;
    int start = 0; // the address the CPU (or the video chip, for the character data) sees it at
    int size = 0;
    bool readOnly = false;
    bool inImage = false;   // written into the cartridge image (the linker's output file)
    long imageOffset = 0;   // its place there
    std::string outputFile; // the image file the linker wrote it into
    // Read-only bytes of the image placed below $4020, where the CPU has only its RAM, mirrors and
    // registers, are not program ROM: they are the iNES header or the character data (CHR ROM).
    // Labels there name no CPU address.
    bool cpuSees = true;
};

struct DebugSpan {
    int segment = 0; // index into DebugInfo::segments
    int address = 0; // the segment's start plus the span's offset in it
    int size = 0;
    bool data = false; // data (.byte, .word, ...), not instructions
};

struct DebugLine {
    int file = 0; // index into DebugInfo::files
    int line = 0; // 1-based
    int kind = 0; // 0 a line of the source as written; 2 and 3 lines of a macro's expansion
    std::vector<int> spans;
};

struct DebugSymbol {
    std::string name;
    std::optional<long> value; // none for an import (its export carries the value)
    std::string type;          // "lab", "equ", "imp"
    bool zeroPageSized = false;
    int segment = -1;   // index into segments, -1 for none (an equate)
    bool local = false; // a cheap local label (it has a parent label)
    int size = 0;
};

struct DebugScope {
    std::string name; // "" for a module's outer scope
    std::vector<int> spans;
};

struct DebugInfo {
    std::string path;
    std::vector<std::string> files;
    std::vector<DebugSegment> segments;
    std::vector<DebugSpan> spans;
    std::vector<DebugLine> lines;
    std::vector<DebugScope> scopes;
    std::vector<DebugSymbol> symbols;

    // Derived once the file is read: the source line of each CPU address (an index into lines,
    // -1 for none), preferring lines of the source as written over macro expansions and the
    // innermost span; and for each file and line that has code, its first address.
    std::vector<int> lineOfAddress;
    std::map<std::pair<int, int>, int> codeOfLine;
    std::map<int, int> routineStarts; // global code labels: address -> index into symbols
};

// Reads the text of a debug-info file; path is used in messages. Throws LabelFileError (labels.h)
// with "PATH:LINE: what is wrong".
DebugInfo ParseDebugInfo(const std::string& text, const std::string& path);
// Whether the text starts as a debug-info file does (its version line).
bool LooksLikeDebugInfo(const std::string& text);

// The source line of the code at address, or nullptr; an address past $FFFF (or below 0) has none.
const DebugLine* LineOfAddress(const DebugInfo& info, int64_t address);
// The same as an index into lines, -1 for none.
int LineIndexOfAddress(const DebugInfo& info, int64_t address);

struct LineCode {
    int line = 0;    // the line that has the code: the one asked for or the next one with code
    int address = 0; // the first address of its code
};
// The code of a line of a file, or of the next line of that file that has code; nothing when no
// line from there on has any.
std::optional<LineCode> CodeAtOrAfterLine(const DebugInfo& info, int file, int line);

// The index of the source file a path names: the same path, the same file on disk, or else the
// only file of that name. -1 for none.
int FileOfPath(const DebugInfo& info, const std::string& path);

// The routine the code at address belongs to: the innermost named scope (.proc) that covers it,
// else the nearest global code label at or below it; "" when none.
std::string RoutineOfAddress(const DebugInfo& info, int address);

struct Machine;
// Every instruction of the code the debug info knows, decoded from the start of each code span of
// the program ROM as the machine holds it: the address of each once, in the order met.
std::vector<int> CodeInstructions(const DebugInfo& info, Machine& machine);
