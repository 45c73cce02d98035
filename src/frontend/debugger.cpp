#include "frontend/debugger.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/machine.h"
#include "frontend/font.h"
#include "platform/hex.h"

namespace {

// The TraceWindow: the current instruction's pair of lines at 409/416 under the dotted divider at
// row 407, and above it the ten previous pairs, 14 pixels apart, newest at 392, oldest at 266.
constexpr int TraceLeft = 460;
constexpr int TraceRight = 639;
constexpr int PairHeight = 14;
constexpr int OldestPairTop = 266;
constexpr int NewestPairTop = 392;
constexpr int OpcodeLineTop = 409;
constexpr int RegisterLineTop = 416;
constexpr int CurrentStripBottom = 423;
constexpr int TraceColour = 9;
constexpr int FlagSetColour = 7;
constexpr int FlagClearColour = 8;

struct FlagLetter {
    const char* letter;
    int mask;
    int x;
};
// Bit 5 of p holds no flag and is not shown.
constexpr FlagLetter FlagLetters[] = {
    {"s", FlagN, 608}, {"v", FlagV, 613}, {"b", FlagB, 618}, {"d", FlagD, 623},
    {"i", FlagI, 628}, {"z", FlagZ, 630}, {"c", FlagC, 635},
};

constexpr int BreakpointColour = 14;
constexpr int BreakpointLabelX = 400;
constexpr int BreakpointDigitsX = 450;
constexpr int BreakpointTop = 1;
constexpr int BreakpointDigitsRight = 470;
constexpr int BreakpointBottom = 9;

std::string Lowered(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void DrawText(Machine& machine, int x, int y, const std::string& text) {
    DrawFontText(machine, x, y, text);
}

long long Unsigned16(int16_t value) {
    return static_cast<uint16_t>(value);
}

} // namespace

void ScrollTraceWindow(Machine& machine) {
    Display& display = machine.platform.display;
    PixelBlock strip; // one buffer for all eleven copies
    // Top strip first: each copy takes 15 rows, and the one row it shares with the strip below is
    // written with the same pixels by both copies, so the ten history pairs move up by 14 as one.
    for (int y = OldestPairTop + PairHeight; y <= NewestPairTop; y += PairHeight) {
        CopyRect(display, TraceLeft, y, TraceRight, y + PairHeight, strip);
        PutRect(display, strip, TraceLeft, y - PairHeight, PutMode::Replace);
    }
    // The current pair joins the history below the newest; the divider rows 407-408 are skipped.
    CopyRect(display, TraceLeft, OpcodeLineTop, TraceRight, CurrentStripBottom, strip);
    PutRect(display, strip, TraceLeft, NewestPairTop, PutMode::Replace);
    FillRect(display, TraceLeft, OpcodeLineTop, TraceRight, CurrentStripBottom, 0);
}

// Shown after every instruction while stepping. The wait at the end leaves its key in the queue, so
// the key commands read it in the same turn: a command key both steps and acts.
void ShowDebuggerPanel(Machine& machine) {
    Platform& platform = machine.platform;
    // A second key pressed at the previous stop would otherwise end this stop's wait at once.
    PollKey(platform);
    DrawDebuggerPanel(machine);
    WaitForKey(platform, 0);
}

void DrawDebuggerPanel(Machine& machine) {
    Platform& platform = machine.platform;
    ScrollTraceWindow(machine);

    SetForeground(platform.display, TraceColour);
    const LoopState& loop = machine.loop;
    std::string opcodeLine = "$";
    opcodeLine += HexDigits<long long>(loop.CurrentOpcode, 1, HexCase::Lower);
    opcodeLine += ' ';
    opcodeLine += loop.InstructionNote;
    DrawText(machine, TraceLeft, OpcodeLineTop, Lowered(opcodeLine));

    const CpuRegisters& cpu = machine.cpu;
    std::string registerLine;
    for (auto [label, value] : {std::pair{"a:$", Unsigned16(cpu.a)},
                                {" x:$", Unsigned16(cpu.x)},
                                {" y:$", Unsigned16(cpu.y)},
                                {" sp:$", Unsigned16(cpu.sp)},
                                {" pc:$", static_cast<long long>(cpu.pc)}}) {
        registerLine += label;
        registerLine += HexDigits<long long>(value, 1, HexCase::Lower);
    }
    DrawText(machine, TraceLeft, RegisterLineTop, registerLine);

    for (const FlagLetter& flag : FlagLetters) {
        SetForeground(platform.display, (cpu.p & flag.mask) != 0 ? FlagSetColour : FlagClearColour);
        DrawText(machine, flag.x, RegisterLineTop, flag.letter);
    }
}

// A modal entry: the emulation stands still until Enter or Esc. It starts from 0000 every time, and
// its label and digits stay on the screen afterwards.
void EnterBreakpoint(Machine& machine, float& breakpoint) {
    Platform& platform = machine.platform;
    Display& display = platform.display;
    SetForeground(display, BreakpointColour);
    DrawText(machine, BreakpointLabelX, BreakpointTop, "breakpoint:");

    // Digit k of the address as a multiple of its place value, stepped by key "1" + k.
    constexpr int Place[4] = {4096, 256, 16, 1};
    int digit[4] = {0, 0, 0, 0};
    for (;;) {
        KeyCode key = PollKey(platform);
        if (key == NoKey) {
            WaitForKey(platform, 0);
            continue;
        }
        if (key == KeyEnter) {
            breakpoint = static_cast<float>(digit[0] + digit[1] + digit[2] + digit[3]);
            return;
        }
        if (key == KeyEscape) return;
        if (key < '1' || key > '4') continue;
        int k = key - '1';
        digit[k] += Place[k];
        if (digit[k] == 16 * Place[k]) digit[k] = 0;

        FillRect(display, BreakpointDigitsX, BreakpointTop, BreakpointDigitsRight, BreakpointBottom, 0);
        SetForeground(display, BreakpointColour);
        std::string digits;
        for (int i = 0; i < 4; ++i)
            digits += "0123456789abcdef"[digit[i] / Place[i]];
        DrawText(machine, BreakpointDigitsX, BreakpointTop, digits);
    }
}
