/*
 * Turns the command line into a RunPlan, then reads the files it names into PlanInputs. ParsePlan
 * comes first: it checks the options without opening the inputs, makes the paths absolute, bounds
 * a run that asks for frames, and refuses outputs that would overwrite something. ReadPlanInputs
 * follows, with the labels read before the addresses that may name them. Errors do not come back
 * to the caller: UsageError and FileFailure end the program, so the code after a check relies on
 * it. ReportBeforeTheRun is the state shared with EndIfSignalledBeforeTheRun, which writes a short
 * report when a signal comes before the run.
 */
#include "plan.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "core/startup.h"
#include "frontend/font.h"
#include "input_files.h"
#include "memory/memory_files.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "run_files.h"

namespace fs = std::filesystem;

namespace {

// The report's path once the plan is made: a signal before the run still writes it.
std::string ReportBeforeTheRun;

// Printed as it stands by --help. Nothing ties it to the option table in ParseOptions or to the
// constants behind the limits it quotes, so a change to either has to be repeated here by hand.
// The raw literal ends at the first closing parenthesis followed by a double quote, which the text
// itself must therefore not contain.
constexpr const char* Usage = R"(Usage: virlop-run [OPTION]... CARTRIDGE
Run an NES cartridge headless with timed keys, and check its screen and memory.

Loads the iNES image CARTRIDGE into MEMORY.VRL and VRAM.VRL and runs it as the emulator does from
graphics mode on (captions, loader, pattern tables, the instruction loop), with the screen kept in
memory and the keys taken from a script. No window is opened.

Running:
  --dir DIR             where the memory files live (made when missing; default: virlop-run.d in
                        the current directory); the pixel font is copied there as vrl.dat
  --font PATH           the pixel font (default: vrl.dat in the program's data folder)
  --instructions N      stop after N instructions
  --frames N            stop after N vertical blanks have been entered; a program that gets
                        none (BRK, RTI and undecoded opcodes cost no cycles, so the clock can stand
                        still) ends after 20000 x (N + 1) instructions with status 4, unless
                        --instructions sets the bound
  --until ADDR|LABEL    stop when pc reaches the address (hexadecimal, $ optional) or label, before
                        the instruction there runs
  --test-rom            follow the test-result protocol: once $6001-$6003 hold DE B0 61, stop when
                        the status byte at $6000 drops below $80, print the text from $6004, and
                        end with status 0 for a result of 0, 3 for any other (with the line
                        "virlop-run: test result $05: TEXT"). A status of $81 asks for the reset
                        button: 6 frames (100 ms) later the runner resets the machine as a
                        console's button does (pc from the reset vector, I set, sp 3 lower, PPUCTRL
                        and PPUMASK 0, memory kept). Without --frames the run stops after 1800
                        frames (30 emulated seconds); a run that ends without a result says the
                        status byte and the text so far, and ends with status 3
  --fail-on-unimplemented
                        end with status 3 when an undecoded opcode is met
  --pc HEX              start at this address instead of the reset vector (0 to FFFF, $ or 0x
                        optional)
  --p HEX, --sp HEX     the status byte and the stack pointer after loading (0 to FF)

  Without a limit a run lasts until q, --until, the test result or the error exit. A key
  script whose last keys wait for a frame ({frame 60}q) bounds such a run as --frames 60 does
  until that frame: a clock that stands still ends it with status 4.

Keys:
  --keys TEXT           keys pressed in order (see "Key notation" below); q ends the run
  --keys-file FILE      the same notation from a file; line ends are ignored and # starts a
                        comment that runs to the end of its line

Output:
  --trace FILE          one line per instruction before it runs (- for standard output): address,
                        instruction bytes, disassembly, A: X: Y: P: SP:, then CYC: (the cycle
                        counter) and SL: (the scanline); operands at the video and sound registers
                        show no value; addresses past $FFFF are shown as the machine holds them
  --labels FILE         an ld65 debug-info file (ld65 --dbgfile) or VICE label file (ld65 -Ln): the
                        trace names labelled addresses ("Label:" lines before their instructions,
                        "JSR ReadJoypad", "LDA Buttons = 00"), and --until and --peek take labels
  --screen nes|whole    what the screenshot, the picture expectation, the diff and the hash take:
                        the 256x240 picture the cartridge draws (nes), which stays the same when
                        code moves, or the whole 640x480 screen with the cartridge's facts, the
                        pattern tables and the debugger panel (whole, the default)
  --screenshot FILE     at the end, write the screen through the current palette as PNG
  --hash                at the end, print the hash of the screen
  --peek ADDR[:LEN]     at the end, print LEN bytes (default 1; hexadecimal, as the address
                        and as virlop-mem's ranges) from ADDR as "ADDR: XX XX ...", or
                        "ADDR LABEL: XX XX ..." when ADDR is a label or has one (repeatable)
  --report FILE         at the end, write a JSON object about the run (- for standard output, which
                        then holds the object alone: the hash, the peeks, the test text and the
                        text screen are its fields only): how it ended, frames, instructions,
                        registers, pc (the machine's own, past $FFFF too), cycles since the start
                        (113.85 for each scanline completed, plus scanline_cycles, those counted in
                        the current line), the screen and its hash, the peeked bytes, the
                        undecoded opcodes met (the first 256 distinct opcode and address pairs
                        with their counts, and the totals), the wall time

Expectations (a mismatch ends with status 3 and a line on standard error):
  --expect-hash HEX     the screen's hash
  --expect-screenshot FILE
                        the screen, pixel for pixel, against a PNG picture
  --diff FILE           on a picture mismatch, write the screen with the differing pixels marked
                        in magenta and the others dimmed
  --expect-memory ADDR=HEXBYTES
                        the bytes from ADDR (repeatable), for instance 6000=00DEB061

Coverage, profiles and budgets (they need --labels with the ld65 debug info):
  --coverage FILE       at the end, write an lcov tracefile of the cartridge's source: DA for
                        every line with code (the instructions run on it), BRDA for each
                        conditional branch taken and not taken, FN/FNDA for each routine (the
                        instructions run at its label), LF/LH; lcov -a merges runs, genhtml
                        renders them
  --profile FILE        at the end, write folded stacks ("Reset;Nmi;ReadJoypad 1234", cycles as
                        the weight) of the exact call stack (JSR, RTS, BRK, the NMI, RTI), and a
                        table on standard error: routine, calls, cycles inclusive and exclusive,
                        the most of one call, and for the NMI handler the most of one frame
  --expect-cycles ROUTINE<=N
                        every call of ROUTINE (a label or address, or nmi for the NMI handler
                        from its entry to RTI) took at most N cycles, an NMI during it included
                        (repeatable); a miss says the worst call: its frame, cycles and caller

Calling a routine:
  --call ROUTINE        after the load (or after --frames N), push a return address no code uses,
                        jump to ROUTINE and stop when it has returned; the instructions are
                        bounded by --instructions (default 1000000), and a routine that does not
                        return within them ends with status 3 and its own line
  --set REG=HEX         before the call, set A, X, Y, SP, P, or a flag C, Z, I, D, V, N (0 or 1)
                        (repeatable)
  --poke ADDR=HEXBYTES  before the call, write the bytes at ADDR, a label or address (repeatable)
  --memory FILE         before the call, take the RAM ($0000-$07FF) and the cartridge's RAM
                        ($6000-$7FFF) from a MEMORY.VRL of an earlier run
  --no-nmi              clear the NMI's enable bit of PPUCTRL for the call (a write of the
                        routine's own to PPUCTRL lets NMIs in again)
  --expect-register REG=HEX
                        the register or flag after the call (repeatable); the report's "call"
                        holds the registers, the cycles the call took and each expectation

Suites (virlop-run --suite FILE.toml [--jobs N] [--report FILE|-] [--junit FILE] [--dir DIR]):
  --suite FILE.toml     run every [[case]] of the file, each table's keys the long options of one
                        run (name, cartridge, labels, keys, frames, instructions, call, set, poke,
                        expect-memory, expect-register, expect-cycles, test-rom, screen,
                        expect-hash, coverage, ...; a repeatable option takes an array of
                        strings; paths count from the suite file; a [defaults] table gives keys
                        for every case). Each case needs a bound (frames, instructions, call or
                        test-rom) and runs from a fresh machine in DIR/NNN-NAME, as a runner of
                        its own. TAP goes to standard output (the JSON report instead with
                        --report -); status 0 when every case passed, 3 otherwise
  --jobs N              cases run at once (default: the number of processors)
  --junit FILE          JUnit XML: one testcase per case, its failure, time and standard error

  --help                show this text and exit
  --version             show the version and exit

Key notation:
  Plain characters stand for themselves; {enter}, {esc}, {bs}, {tab}, {up}, {down}, {left},
  {right}, {pgup}, {pgdn}, {home}, {end}, {ins}, {del}, {f1}..{f10} name keys, and {{ is a brace.
  The joypad is z (A), x (B), c (Select), v (Start) and the arrows; each press flips a button
  between held and released. {frame N} holds the keys after it until N vertical blanks have been
  entered, {wait N} until N more have: "{frame 60}v{wait 1}v" presses Start at frame 60 and lets it
  go a frame later. Keys without timing come one per instruction from the start.

Debugger stops:
  An undecoded opcode or the breakpoint (which starts at $0000) switches step mode on, and the
  debugger then stops after every instruction. Keys in the script answer a stop first. A stop that
  finds the script empty is answered as a person would answer it to carry on: the runner leaves
  step mode as the o key does, and says once on standard error what stopped it, for instance
  "virlop-run: unimplemented opcode $41 at $D07C; left step mode" (an undecoded opcode once, at the
  first address it was met), and at the end how often an opcode met more than once was met and at
  how many addresses. Other waits for a key (the breakpoint entry) get Esc, so a run never waits
  forever. The debugger panel of a stop answered so is drawn once it can be seen: the screen at the
  end shows the panels of the last stops, as the window would.

Exit status:
  0  the run ended by its limit, q, --until or a passing test result, and every expectation holds
  1  the error exit (the text screen is then printed on standard output), or a file the options
     name (labels, key script, picture, trace, report, the --dir) that cannot be read or written,
     memory that runs out, a working directory that was removed. A run that did not begin (a
     --dir in use, a cartridge that cannot be loaded) prints and writes nothing of a run: no
     hash, peek, picture or trace; its report says how it ended
  2  a usage error
  3  an expectation failed, the test result was not 0 (or never came), or --fail-on-unimplemented
     met an undecoded opcode
  4  the frames asked for did not come: the clock stood still
  128 + n  ended by signal n (interrupt 130, hang-up 129, quit 131, user signal 1 138, broken pipe
     141, terminate 143), after the report and one line on standard error, whatever the run
     waits on (a FIFO nobody opens, a pipe nobody reads); a signal before the run began gives a
     report of "end": "signal" alone

Limits: a key file may hold 16 MiB, a label file 64 MiB, the pixel font 318 bytes; a pipe or device
named as one of them that gives nothing for 10 seconds is refused. Every file the options name is
read before the run. An output that is the same file as an input (the cartridge as it is found,
without regard to case or by its short alias, the key or label file, the font, the picture to
compare) is refused, and so are two outputs naming one file, an output that is one of the files the
run writes in its directory, and a cartridge that is one of them.
)";

// Reads a whole word as a number from 0 to highest, in base 10 or 16, or ends the program with a
// message naming the option. In base 16 "$BEEF", "0xBEEF" and "BEEF" all give 48879: the "$" is
// stepped over here, and strtoll takes the "0x" itself.
int64_t ParseNumber(const std::string& option, const std::string& text, int base, int64_t highest) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    // A hexadecimal value may carry its "$" (or "0x") as every address does.
    const char* digits = text.c_str() + (base == 16 && text.size() > 1 && text[0] == '$' ? 1 : 0);
    // Overflow has to be seen through errno: 9223372036854775808 comes back as INT64_MAX, which
    // would pass the range test when highest is INT64_MAX. The tests on the first character refuse
    // what strtoll takes without complaint, such as "-0", "+5" or a leading space. A lone "$" is
    // not stepped over, so strtoll stops at it and the word is refused.
    long long value = std::strtoll(digits, &end, base);
    if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > highest || digits[0] == '-' ||
        digits[0] == '+' || digits[0] == ' ' || digits[0] == '\0') {
        // The limit is shown in the base the option takes, so --p says "$FF" and --frames a
        // decimal number. The longest, 19 digits, fits the 24 characters with its end.
        char limit[24];
        std::snprintf(limit, sizeof limit, base == 16 ? "$%" PRIX64 : "%" PRId64, highest);
        UsageError(option + " takes a number from 0 to " + limit + ", not \"" + text + "\"");
    }
    return value;
}

// Two digits make one byte, in the order written: "00DEB061" gives 00, DE, B0, 61. An empty text
// or an odd number of digits is a usage error, so the result holds at least one byte.
std::vector<uint8_t> ParseHexBytes(const std::string& option, const std::string& text) {
    std::vector<uint8_t> bytes;
    if (text.empty() || text.size() % 2 != 0)
        UsageError(option + " takes pairs of hexadecimal digits, not \"" + text + "\"");
    for (size_t i = 0; i < text.size(); i += 2) {
        // Both digits are checked before strtol sees them, because strtol would take " 1" or "+1"
        // as 1 and read "1G" as 1. The casts keep a negative char out of isxdigit, whose behaviour
        // is undefined for it.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            UsageError(option + " takes pairs of hexadecimal digits, not \"" + text + "\"");
        bytes.push_back(static_cast<uint8_t>(std::strtol(text.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

// The codes begin at 256, above every character code, so they cannot clash with the 'h', '?' and
// ':' that getopt_long also returns. A new code needs an entry in the Options table and a case in
// the switch; without the case it falls to the default and is reported as a fault.
enum OptionCode {
    OptDir = 256,
    OptFont,
    OptInstructions,
    OptFrames,
    OptPc,
    OptP,
    OptSp,
    OptKeys,
    OptKeysFile,
    OptTrace,
    OptScreenshot,
    OptHash,
    OptLabels,
    OptUntil,
    OptTestRom,
    OptFailUnimplemented,
    OptPeek,
    OptReport,
    OptExpectHash,
    OptExpectScreenshot,
    OptDiff,
    OptExpectMemory,
    OptScreen,
    OptVersion,
    OptCoverage,
    OptProfile,
    OptExpectCycles,
    OptCall,
    OptSet,
    OptPoke,
    OptMemory,
    OptExpectRegister,
    OptNoNmi,
};

// A register or flag of --set and --expect-register: A, X, Y, SP, P, or one flag of P (C, Z, I,
// D, V, N), with a hexadecimal value (a flag's 0 or 1).
std::pair<std::string, int> ParseRegisterValue(const std::string& option, const std::string& text) {
    // Without an "=" the name is the whole text, and the check below refuses it before the value
    // is cut out at equals + 1. Names are compared in upper case, so "sp=FD" gives {"SP", 253}.
    size_t equals = text.find('=');
    std::string name = text.substr(0, equals);
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const Names[] = {"A", "X", "Y", "SP", "P", "C", "Z", "I", "D", "V", "N"};
    bool known = std::find_if(std::begin(Names), std::end(Names), [&](const char* n) { return name == n; }) !=
                 std::end(Names);
    if (equals == std::string::npos || !known)
        UsageError(option + " takes REG=HEX with REG one of A, X, Y, SP, P, C, Z, I, D, V, N, not \"" + text +
                   "\"");
    // The flag letters share none with A, X, Y and P, and SP is ruled out by its length. A flag
    // takes 0 or 1, so "C=2" is refused while "X=2" is fine.
    bool flag = name.size() == 1 && std::string("CZIDVN").find(name[0]) != std::string::npos;
    // The register's name is added to the option's, so a bad value is reported as "--set C takes a
    // number from 0 to $1".
    int value =
        static_cast<int>(ParseNumber(option + " " + name, text.substr(equals + 1), 16, flag ? 1 : 0xFF));
    return {name, value};
}

// Works in two steps: the loop checks each option by itself, and the tests after it check how the
// options fit together, which must wait until the last one is read because they may come in any
// order. Addresses and labels are kept as text here, since the label file has not been read yet.
RunPlan ParseOptions(int argc, char** argv) {
    static const option Options[] = {
        {"dir", required_argument, nullptr, OptDir},
        {"font", required_argument, nullptr, OptFont},
        {"instructions", required_argument, nullptr, OptInstructions},
        {"frames", required_argument, nullptr, OptFrames},
        {"pc", required_argument, nullptr, OptPc},
        {"p", required_argument, nullptr, OptP},
        {"sp", required_argument, nullptr, OptSp},
        {"keys", required_argument, nullptr, OptKeys},
        {"keys-file", required_argument, nullptr, OptKeysFile},
        {"trace", required_argument, nullptr, OptTrace},
        {"screenshot", required_argument, nullptr, OptScreenshot},
        {"hash", no_argument, nullptr, OptHash},
        {"screen", required_argument, nullptr, OptScreen},
        {"labels", required_argument, nullptr, OptLabels},
        {"until", required_argument, nullptr, OptUntil},
        {"test-rom", no_argument, nullptr, OptTestRom},
        {"fail-on-unimplemented", no_argument, nullptr, OptFailUnimplemented},
        {"peek", required_argument, nullptr, OptPeek},
        {"report", required_argument, nullptr, OptReport},
        {"expect-hash", required_argument, nullptr, OptExpectHash},
        {"expect-screenshot", required_argument, nullptr, OptExpectScreenshot},
        {"diff", required_argument, nullptr, OptDiff},
        {"expect-memory", required_argument, nullptr, OptExpectMemory},
        {"coverage", required_argument, nullptr, OptCoverage},
        {"profile", required_argument, nullptr, OptProfile},
        {"expect-cycles", required_argument, nullptr, OptExpectCycles},
        {"call", required_argument, nullptr, OptCall},
        {"set", required_argument, nullptr, OptSet},
        {"poke", required_argument, nullptr, OptPoke},
        {"memory", required_argument, nullptr, OptMemory},
        {"expect-register", required_argument, nullptr, OptExpectRegister},
        {"no-nmi", no_argument, nullptr, OptNoNmi},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OptVersion},
        {nullptr, 0, nullptr, 0},
    };
    RunPlan options;
    opterr = 0; // the messages below say it in one line
    for (;;) {
        // Set back on each pass, because getopt_long leaves it alone for a short option. With -h
        // it stays -1 and the name stays empty, rather than indexing the table with a stale value.
        int index = -1;
        // The leading colon makes getopt_long return ':' for a missing value and '?' for an
        // unknown option, so that OptionFault can tell the two apart.
        int code = getopt_long(argc, argv, ":h", Options, &index);
        if (code == -1) break;
        std::string name = index >= 0 ? std::string("--") + Options[index].name : std::string();
        std::string value = optarg != nullptr ? optarg : "";
        // An empty value is no value (a file, a directory, an address): never taken as the option
        // left out. Only an empty key script is a script, of no keys.
        if (optarg != nullptr && value.empty() && code != OptKeys)
            UsageError(name + " needs a value, not \"\"");
        switch (code) {
        // Help and version act as soon as they are met: a mistake earlier on the command line is
        // still reported, one after them is not looked at. The exit status is what the writing of
        // the text gave.
        case 'h': std::exit(WriteStandardOutput("virlop-run", Usage));
        case OptVersion: std::exit(WriteStandardOutput("virlop-run", std::string(ProgramTitle) + "\n"));
        case OptDir: options.directory = value; break;
        case OptFont: options.font = value; break;
        case OptInstructions: options.instructions = ParseNumber(name, value, 10, INT64_MAX); break;
        case OptFrames: options.frames = ParseNumber(name, value, 10, INT64_MAX); break;
        case OptPc: options.pc = static_cast<int>(ParseNumber(name, value, 16, 0xFFFF)); break;
        case OptP: options.p = static_cast<int>(ParseNumber(name, value, 16, 0xFF)); break;
        case OptSp: options.sp = static_cast<int>(ParseNumber(name, value, 16, 0xFF)); break;
        // Repeated --keys are joined in order, so "--keys a --keys b" is the script "ab". The
        // options beside it that hold one value keep the last one given.
        case OptKeys: options.keys += value; break;
        case OptKeysFile: options.keysFile = value; break;
        case OptTrace: options.trace = value; break;
        case OptScreenshot: options.screenshot = value; break;
        case OptHash: options.hash = true; break;
        case OptScreen:
            if (value != "nes" && value != "whole")
                UsageError(name + " takes nes or whole, not \"" + value + "\"");
            options.nesScreen = value == "nes";
            break;
        case OptLabels: options.labels = value; break;
        case OptUntil: options.until = value; break;
        case OptTestRom: options.testRom = true; break;
        case OptFailUnimplemented: options.failOnUnimplemented = true; break;
        case OptReport: options.report = value; break;
        case OptExpectScreenshot: options.expectScreenshot = value; break;
        case OptDiff: options.diff = value; break;
        case OptPeek: {
            // Caught before the split at the colon, which would otherwise take "ppu" for the
            // address and the rest for the length.
            if (value.starts_with("ppu:") || value.starts_with("PPU:"))
                UsageError(name + " " + value + ": ppu: is a form of virlop-mem; " + name +
                           " reads the CPU's address space, $0000 to $FFFF");
            RunPlan::Peek peek;
            // Without a colon the whole value is the address, and the length keeps the default
            // that RunPlan gives it. "6000:10" is the address 6000 with 16 bytes, as the length is
            // hexadecimal.
            size_t colon = value.find(':');
            peek.address = value.substr(0, colon);
            if (peek.address.empty()) UsageError(name + " takes ADDR[:LEN], not \"" + value + "\"");
            if (colon != std::string::npos) {
                // The length is hexadecimal as the address is, by the rule and in the words of
                // virlop-mem's ranges.
                std::string length = value.substr(colon + 1);
                // No label table is passed, so the length is read as a number and a label cannot
                // stand for it.
                AddressWord word = ReadAddressWord(length, nullptr);
                if (word.kind != AddressWord::Kind::Number)
                    UsageError(name + " " + value + ": the length \"" + length +
                               "\" is not a hexadecimal number");
                if (word.value == 0) UsageError(name + " " + value + ": a length of 0 names no byte");
                // $10000 itself passes, as it is the whole address space from $0000. Whether
                // address and length together fit is tested in ReadPlanInputs, once a label can be
                // turned into its address. The limit here also keeps the cast to int and the later
                // sum in range.
                if (word.value > 0x10000) UsageError(name + " " + value + ": runs past $FFFF");
                peek.length = static_cast<int>(word.value);
            }
            options.peeks.push_back(peek);
            break;
        }
        case OptExpectHash: {
            // Sixteen digits are 64 bits, so strtoull cannot overflow, and the digit test keeps
            // out signs, spaces and a "0x". A shorter value is accepted and counts as having
            // leading zeros.
            if (value.empty() || value.size() > 16 ||
                value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                UsageError(name + " takes the hexadecimal hash --hash prints, not \"" + value + "\"");
            options.expectHash = std::strtoull(value.c_str(), nullptr, 16);
            break;
        }
        case OptExpectMemory: {
            size_t equals = value.find('=');
            if (equals == std::string::npos) UsageError(name + " takes ADDR=HEXBYTES, not \"" + value + "\"");
            // Parsed for its errors alone and thrown away: bad digits are reported before any file
            // is read. The text is what is kept, and ReadPlanInputs parses it again beside the
            // resolved address.
            ParseHexBytes(name, value.substr(equals + 1));
            options.expectMemory.emplace_back(value.substr(0, equals), value.substr(equals + 1));
            break;
        }
        case OptCoverage: options.coverage = value; break;
        case OptProfile: options.profile = value; break;
        case OptExpectCycles: {
            // "nmi<=2000" splits at 3 into "nmi" and 2000. The routine stays text, and it is added
            // to the option's name so that a bad number is reported with the routine it was meant
            // for.
            size_t at = value.find("<=");
            if (at == std::string::npos || at == 0)
                UsageError(name + " takes ROUTINE<=CYCLES, not \"" + value + "\"");
            options.expectCycles.emplace_back(
                value.substr(0, at),
                ParseNumber(name + " " + value.substr(0, at), value.substr(at + 2), 10, INT64_MAX));
            break;
        }
        case OptCall: options.call = value; break;
        case OptSet: options.sets.push_back(ParseRegisterValue(name, value)); break;
        case OptExpectRegister: options.expectRegisters.push_back(ParseRegisterValue(name, value)); break;
        case OptPoke: {
            // As with --expect-memory, the bytes are checked here and stored as text. An empty
            // address is refused at once.
            size_t equals = value.find('=');
            if (equals == std::string::npos || equals == 0)
                UsageError(name + " takes ADDR=HEXBYTES, not \"" + value + "\"");
            ParseHexBytes(name, value.substr(equals + 1));
            options.pokes.emplace_back(value.substr(0, equals), value.substr(equals + 1));
            break;
        }
        case OptMemory: options.memory = value; break;
        case OptNoNmi: options.noNmi = true; break;
        default: UsageError(OptionFault(code, argv, Options));
        }
    }
    // getopt_long moves words that are not options behind the options, so from optind on stand the
    // operands, and the cartridge may be written before, between or after the options.
    if (optind >= argc) UsageError("no cartridge given");
    options.cartridge = argv[optind];
    if (optind + 1 < argc) UsageError("one cartridge only");
    if (options.cartridge.empty()) UsageError("the cartridge's name is empty");
    // The diff shows where the screen departs from the expected picture, so without one there is
    // nothing to mark.
    if (!options.diff.empty() && options.expectScreenshot.empty())
        UsageError("--diff needs --expect-screenshot");
    // The report on standard output must be a single JSON object, and trace lines mixed into it
    // would make it unreadable for a parser.
    if (options.trace == "-" && options.report == "-")
        UsageError("--trace - and --report - cannot share standard output");
    // An explicit --frames, even 0, is kept. Since the default is filled in here, ParsePlan later
    // sees it as asked for and derives the instruction bound from it too.
    if (options.testRom && !options.frames) options.frames = TestRomFrames;
    bool calling = !options.call.empty();
    // These options prepare or check a call, so without --call they would have no effect and are
    // refused. One of them is named, the first present in the order below; --no-nmi is what
    // remains when the other four are absent.
    if (!calling && (!options.sets.empty() || !options.pokes.empty() || !options.memory.empty() ||
                     options.noNmi || !options.expectRegisters.empty()))
        UsageError(std::string(!options.sets.empty()              ? "--set"
                               : !options.pokes.empty()           ? "--poke"
                               : !options.memory.empty()          ? "--memory"
                               : !options.expectRegisters.empty() ? "--expect-register"
                                                                  : "--no-nmi") +
                   " needs --call");
    // Tests just that a label file was given. Whether it holds ld65 debug info is known after
    // reading it, so ReadPlanInputs makes the second half of this check.
    if ((!options.coverage.empty() || !options.profile.empty() || !options.expectCycles.empty()) &&
        options.labels.empty())
        UsageError(std::string(!options.coverage.empty()  ? "--coverage"
                               : !options.profile.empty() ? "--profile"
                                                          : "--expect-cycles") +
                   " needs --labels with the ld65 debug info (ld65 --dbgfile)");
    return options;
}

// An address word by the tools' one rule: a label wins, "$BEEF" and "0xBEEF" are always the number.
// label is set to the label it names, or to the label of the address when it is a number.
int ResolveAddress(const std::string& option, const std::string& text, const LabelTable* labels,
                   std::string* label = nullptr) {
    // With a null table every word has to be a number. The function returns a value from 0 to
    // $FFFF or ends the program, so callers can use the result as an index into the address space.
    // An ambiguous word is a usage error, not a guess between the two readings.
    AddressWord word;
    try {
        word = ReadAddressWord(text, labels);
    } catch (const std::invalid_argument& ambiguous) {
        UsageError(option + ": " + ambiguous.what());
    }
    if (word.kind == AddressWord::Kind::Label && label != nullptr) *label = text;
    // A number gets the name of its address when the table has one, so output for "C000" and for
    // its label looks alike. The range is tested before the cast, since a larger value could
    // change when cut to int. When no name is found, label is left as the caller set it.
    if (word.kind == AddressWord::Kind::Number && word.value <= 0xFFFF && label != nullptr &&
        labels != nullptr) {
        if (const std::string* name = LabelOfAddress(*labels, static_cast<int>(word.value))) *label = *name;
    }
    bool address = word.kind == AddressWord::Kind::Number || word.kind == AddressWord::Kind::Label;
    // A word that is neither a number nor a label, and one past $FFFF, both fall through to the
    // message below, which mentions --labels when no table was given.
    if (address && word.value <= 0xFFFF) return static_cast<int>(word.value);
    UsageError(option + " takes a hexadecimal address from 0 to $FFFF" +
               std::string(labels != nullptr ? " or a label" : " (a label needs --labels)") + ", not \"" +
               text + "\"");
}

// Whether two paths name one file: the same existing file (device and inode), or the same place
// for a file not made yet.
bool SamePlace(const std::string& first, const std::string& second) {
    // Device and inode settle it for files that exist, hard links included. For the rest,
    // weakly_canonical resolves the part of the path that exists and tidies what follows, so
    // "/w/a/../r.json" and "/w/r.json" compare equal when "a" is a plain folder. A path that
    // cannot be resolved counts as different.
    if (IsSameFile(first, second)) return true;
    std::error_code one, other;
    fs::path a = fs::weakly_canonical(first, one), b = fs::weakly_canonical(second, other);
    return !one && !other && a == b;
}

// An output (what the run writes) that is the same file as an input would replace it: refused
// before anything is written, whatever the spelling, a hard link or a symbolic link included. The
// cartridge is compared as it will be found (without regard to case, by its short alias, with "\\"
// between folders). Two outputs naming one file, and an output that is one of the files the run
// writes in its directory, are refused the same way.
void RefuseOutputsThatAreInputs(const RunPlan& plan) {
    // The paths must be absolute by now, which ParsePlan sees to. The cartridge is first resolved
    // to the file that will really be opened, because comparing the spelling given could miss it.
    const std::string cartridge = ResolvePath(plan.cartridge);
    const std::pair<const char*, const std::string*> inputs[] = {
        {"the cartridge", &cartridge},
        {"--keys-file", &plan.keysFile},
        {"--labels", &plan.labels},
        {"--font", &plan.font},
        {"--expect-screenshot", &plan.expectScreenshot},
        {"--memory", &plan.memory},
    };
    const std::pair<const char*, const std::string*> outputs[] = {
        {"--screenshot", &plan.screenshot}, {"--report", &plan.report},
        {"--trace", &plan.trace},           {"--diff", &plan.diff},
        {"--coverage", &plan.coverage},     {"--profile", &plan.profile},
    };
    const char* runFiles[] = {MemoryFileName, VideoMemoryFileName, FontFileName};
    for (size_t o = 0; o < std::size(outputs); ++o) {
        auto [output, outputPath] = outputs[o];
        // Options not given and standard output name no file, so they cannot overwrite one. The
        // same test guards the earlier outputs in the loop below.
        if (outputPath->empty() || *outputPath == "-") continue;
        // Inputs are compared with IsSameFile, since an input must exist to be lost. The outputs
        // and the run's own files need SamePlace, as they may not have been made yet.
        for (auto [input, inputPath] : inputs)
            if (IsSameFile(*outputPath, *inputPath))
                UsageError(std::string(output) + " names the same file as " + input + ": " + *inputPath +
                           " would be replaced");
        // Looks back at the outputs before this one, so each pair is compared once and an output
        // is not compared with itself.
        for (size_t other = 0; other < o; ++other)
            if (*outputs[other].second != "-" && !outputs[other].second->empty() &&
                SamePlace(*outputPath, *outputs[other].second))
                UsageError(std::string(output) + " names the same file as " + outputs[other].first + ": " +
                           *outputPath + " would be written twice");
        for (const char* name : runFiles)
            if (SamePlace(*outputPath, (fs::path(plan.directory) / name).string()))
                UsageError(std::string(output) + " " + *outputPath + " is " + name + " of --dir " +
                           plan.directory + ", which the run writes: it would be overwritten");
    }
    // Loading zeroes the memory files before it reads the cartridge, and the font is copied over
    // vrl.dat: a cartridge that is one of them would be lost.
    for (const char* name : runFiles)
        if (IsSameFile(cartridge, (fs::path(plan.directory) / name).string()))
            UsageError("the cartridge " + plan.cartridge + " is " + name + " of --dir " + plan.directory +
                       ", which the run writes: it would be overwritten");
}

// A --dir that is a symbolic link to nothing cannot be made: say so, rather than "File exists".
void RefuseDanglingDirectory(const std::string& directory) {
    // is_symlink looks at the link itself and exists follows it, so the two together find a link
    // whose target is missing. A plain folder, a missing path and a working link return here. The
    // error_code forms do not throw, and a path that cannot be examined passes this check.
    std::error_code error;
    if (!fs::is_symlink(directory, error) || fs::exists(directory, error)) return;
    fs::path target = fs::read_symlink(directory, error);
    FileFailure("--dir: " + directory + ": a symbolic link to " + target.string() + ", which does not exist");
}

} // namespace

// Declared noreturn, and the checks in this file depend on that: after a call they go on as if the
// bad case were gone, without a return or an else.
[[noreturn]] void UsageError(const std::string& message) {
    ExitWithUsageError("virlop-run", message);
}

// A file the options name that cannot be read or written (the labels, the key script, the trace,
// the memory directory): one line and status 1, as for the pictures and the report.
[[noreturn]] void FileFailure(const std::string& message) {
    // A read of a pipe cut short by an interrupt is the interrupt's end, not the file's fault.
    EndIfSignalledBeforeTheRun();
    // Reached when no signal is pending, because the call above exits otherwise. A new caller must
    // not expect to clean up afterwards: std::exit does not run the destructors of local objects.
    std::fprintf(stderr, "virlop-run: %s\n", message.c_str());
    std::exit(1);
}

// The order matters. Paths are made absolute before they are compared or stored for a signal's
// report, and the refusals come last, when every path has its final form. Nothing has been written
// by the time it returns.
RunPlan ParsePlan(int argc, char** argv) {
    RunPlan plan = ParseOptions(argc, argv);
    // Paths given on the command line count from where the runner was started, not from --dir;
    // a working directory that was removed leaves a relative path nowhere to count from.
    try {
        // The default font is found from argv[0], the path the program was started by, and one
        // given by the user from the working directory.
        plan.font = plan.font.empty() ? DefaultFontPath(argv[0]).string() : fs::absolute(plan.font).string();
        // An empty path means the option was not given, and "-" stands for standard output. Both
        // are left alone because later code tests for exactly these values. A new option that
        // names a file belongs in this list, or a relative path would depend on the working
        // directory at the time it is opened.
        for (std::string* path :
             {&plan.screenshot, &plan.trace, &plan.report, &plan.expectScreenshot, &plan.diff, &plan.labels,
              &plan.keysFile, &plan.directory, &plan.coverage, &plan.profile, &plan.memory})
            if (!path->empty() && *path != "-") *path = fs::absolute(*path).string();
        plan.cartridge = fs::absolute(plan.cartridge).string();
    } catch (const fs::filesystem_error& error) {
        FileFailure("the working directory: " + error.code().message() + ", so " + error.path1().string() +
                    " names no file");
    }
    // Set once the path is absolute and before the checks that may end the program, so that a
    // signal noticed from here on leaves its report in the right place. One noticed earlier gives
    // its line on standard error and no report.
    ReportBeforeTheRun = plan.report;
    // With frames asked and no bound of instructions, the frames bound them: a program whose clock
    // stands still would otherwise hold the run forever.
    if (plan.frames && !plan.instructions) {
        // Caps the frames so that the product cannot overflow: Highest + 1 is INT64_MAX divided by
        // InstructionsPerFrame, rounded down, and multiplying that back stays within INT64_MAX.
        // With the 20000 that the usage text gives, --frames 60 allows 61 x 20000 = 1220000
        // instructions. The extra frame leaves --frames 0 a bound above zero.
        constexpr int64_t Highest = INT64_MAX / InstructionsPerFrame - 1;
        plan.frameInstructions = InstructionsPerFrame * (std::min(*plan.frames, Highest) + 1);
    }
    RefuseOutputsThatAreInputs(plan);
    RefuseDanglingDirectory(plan.directory);
    return plan;
}

// Reads and resolves all that the plan holds as text, so that a mistake shows before the run
// starts. The plan must come from ParsePlan, which has checked the syntax and made the paths
// absolute. A file that cannot be read ends the program through FileFailure, and wrong content in
// an option or key script through UsageError.
PlanInputs ReadPlanInputs(const RunPlan& plan) {
    PlanInputs inputs;
    if (!plan.labels.empty()) {
        try {
            std::string text;
            try {
                text = ReadBoundedFile(plan.labels, LabelFileLimit, "a label file");
            } catch (const InputFileError& error) {
                // A reading error is turned into the parser's kind of error, so that the one catch
                // below gives both the "--labels:" prefix and the same exit.
                throw LabelFileError(error.line);
            }
            // The format is told from the content and not from the file's name. Debug info fills
            // both members, the table being derived from it; a VICE file gives the table alone and
            // leaves debugInfo null, which the last check of this function relies on.
            if (LooksLikeDebugInfo(text)) {
                inputs.debugInfo = std::make_unique<DebugInfo>(ParseDebugInfo(text, plan.labels));
                inputs.labels = std::make_unique<LabelTable>(LabelsOfDebugInfo(*inputs.debugInfo));
            } else {
                inputs.labels = std::make_unique<LabelTable>(ParseLabelText(text, plan.labels));
            }
        } catch (const LabelFileError& error) {
            FileFailure(std::string("--labels: ") + error.what());
        }
    }
    if (!plan.expectScreenshot.empty()) {
        try {
            inputs.expectedPicture = ReadPngFile(plan.expectScreenshot);
        } catch (const RunFileError& error) {
            FileFailure("--expect-screenshot: " + error.line);
        }
    }
    // Null when no label file was given, and ResolveAddress then takes numbers only. This has to
    // come after the labels are read, as everything below may name one.
    const LabelTable* labels = inputs.labels.get();
    if (!plan.until.empty()) inputs.until = ResolveAddress("--until", plan.until, labels);
    for (const RunPlan::Peek& peek : plan.peeks) {
        PeekAt at;
        at.address = ResolveAddress("--peek", peek.address, labels, &at.label);
        at.length = peek.length;
        // The sum may reach $10000 but not pass it: $FFFF with a length of 1 is the last byte and
        // is accepted, with a length of 2 it is refused. This lets the peeks be read from the 64
        // KiB image without wrapping round to $0000.
        if (at.address + peek.length > 0x10000) UsageError("--peek " + peek.address + " runs past $FFFF");
        inputs.peeks.push_back(at);
    }
    for (const auto& [address, bytes] : plan.expectMemory) {
        MemoryExpectation expectation;
        // Keeps the user's own spelling, so that a message can quote the expectation as it was
        // written, label and all.
        expectation.text = address + "=" + bytes;
        expectation.address = ResolveAddress("--expect-memory", address, labels, &expectation.label);
        // The digits were checked when the option was read, so this pass is expected to succeed;
        // it is repeated because the plan carries the bytes as text.
        expectation.bytes = ParseHexBytes("--expect-memory", bytes);
        if (expectation.address + static_cast<int>(expectation.bytes.size()) > 0x10000)
            UsageError("--expect-memory " + expectation.text + " runs past $FFFF");
        inputs.expectations.push_back(expectation);
    }
    // The keys of --keys go in first and those of the file are added to the same script after
    // them, so with both options the file continues where the command line stopped. KeyText tells
    // the reader which rules apply: line ends and # comments belong to the file form.
    try {
        AddTimedKeys(inputs.keys, plan.keys, KeyText::Option);
    } catch (const ServiceFailure& failure) {
        UsageError("--keys: " + failure.reason);
    }
    if (!plan.keysFile.empty()) {
        std::string text;
        // Two kinds of failure are kept apart: a key file that cannot be read is a file failure
        // with status 1, while bad notation inside it is a usage error, as it is for --keys.
        try {
            text = ReadBoundedFile(plan.keysFile, KeyFileLimit, "a key file");
        } catch (const InputFileError& error) {
            FileFailure("--keys-file: cannot read " + error.line);
        }
        try {
            AddTimedKeys(inputs.keys, text, KeyText::File);
        } catch (const ServiceFailure& failure) {
            UsageError("--keys-file: " + plan.keysFile + ": " + failure.reason);
        }
    }
    // ParseOptions has made sure that a label file was named, so a null debugInfo here means it
    // was a VICE file. That format is not turned into the DebugInfo these three options need.
    if (!inputs.debugInfo && (!plan.coverage.empty() || !plan.profile.empty() || !plan.expectCycles.empty()))
        UsageError(std::string(!plan.coverage.empty()  ? "--coverage"
                               : !plan.profile.empty() ? "--profile"
                                                       : "--expect-cycles") +
                   " needs --labels with the ld65 debug info (ld65 --dbgfile), not a VICE label file");
    return inputs;
}

// Gives other files the same address rule as the options here, since ResolveAddress is local to
// this one. It drops the label's name and, like it, ends the program on a bad word.
int ResolvePlanAddress(const std::string& option, const std::string& text, const LabelTable* labels) {
    return ResolveAddress(option, text, labels);
}

std::vector<uint8_t> ParsePlanBytes(const std::string& option, const std::string& text) {
    return ParseHexBytes(option, text);
}

// Used both for the line on standard error and for the report's "signal" field, so the two agree.
std::string SignalName(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGUSR1: return "SIGUSR1";
    case SIGPIPE: return "SIGPIPE";
    }
    // A signal without a case above still gets a usable text, for instance "signal 14".
    return "signal " + std::to_string(signal);
}

// Returns at once while no signal has come, so it can be called at any point before the run. With
// one pending it does not return. FileFailure calls it first, so that a read broken off by an
// interrupt ends as the interrupt and not as a bad file.
void EndIfSignalledBeforeTheRun() {
    if (EndSignal == 0) return;
    // Taken once into a local, so that the line, the report and the exit status speak of the same
    // signal.
    int signal = EndSignal;
    std::fprintf(stderr, "virlop-run: ended by %s before the run began\n", SignalName(signal).c_str());
    // The report of a run that did not run: how it ended, and nothing of a machine. Not into a
    // FIFO or device, whose open could wait for a reader as long as it likes.
    if (!ReportBeforeTheRun.empty()) {
        // The status in the report is the one the program exits with: an interrupt, signal 2,
        // gives 130 in both places.
        nlohmann::ordered_json report = {
            {"end", "signal"}, {"status", 128 + signal}, {"signal", SignalName(signal)}};
        std::string text = report.dump(2) + "\n";
        struct stat status {};
        if (ReportBeforeTheRun == "-") {
            std::fputs(text.c_str(), stdout);
            // Flushed here, so the report is handed over before the exit begins.
            std::fflush(stdout);
        } else if (stat(ReportBeforeTheRun.c_str(), &status) != 0 || S_ISREG(status.st_mode)) {
            // Reached for a regular file, which is replaced, and for a path that stat cannot find,
            // which is made new. Both kinds of failure are swallowed so that the exit below is
            // still reached with the signal's status.
            try {
                WriteWholeFile(ReportBeforeTheRun, text);
            } catch (const RunFileError&) {
                // The signal's line is the one said; a report that cannot be written is not.
            } catch (const ProgramEnd&) {
            }
        }
    }
    std::exit(128 + signal);
}
