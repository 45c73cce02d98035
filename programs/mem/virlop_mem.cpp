// virlop-mem: the memory of the machine a running VIRLOP emulates, from outside. VIRLOP keeps the
// CPU and PPU address spaces in MEMORY.VRL and VRAM.VRL, mapped shared, so a byte read here is the
// machine's byte of this moment and a byte written here is what its next instruction reads.
#include <curses.h>
#include <getopt.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "core/startup.h"
#include "labels.h"
#include "mem_tool.h"

namespace {

// This text repeats values the code sets elsewhere, so they have to change together: 20 refreshes
// a second is Period in Watch, a thousand writes a second is the 0.001 step in Freeze, page 02 is
// DefaultOamPage, and the exit statuses come from EndStatus and main.
constexpr const char* Help = R"(Usage: virlop-mem [OPTION]... COMMAND ARGUMENT...
Watch, read and change the memory of the machine a running VIRLOP emulates.

VIRLOP keeps the emulated machine's memory in two files of the directory it runs in, mapped shared:
a byte read here is the machine's byte of this moment, and a byte written here is what its next
instruction reads. virlop-mem works beside VIRLOP while it runs, and on the files it leaves behind.

Commands:
  watch RANGE...       show the ranges as hex and ASCII, refreshed about 20 times a second, the
                       bytes that changed since the last refresh highlighted, until q or Ctrl-C
                       (arrow keys and Page Up/Down scroll). When standard output is not a
                       terminal, the view is printed again at each refresh, followed by an empty
                       line, with "*" before each byte that changed.
  peek RANGE...        print the ranges once
  poke ADDR BYTE...    write the bytes at ADDR and the addresses after it
  freeze ADDR BYTE...  write the bytes again about a thousand times a second until Ctrl-C (or
                       --for), so that the cartridge's own writes to them do not last

Ranges:
  ADDR                 one byte
  ADDR-ADDR            from the first address to the second, both included
  ADDR:LEN             LEN bytes from ADDR
  zp                   the zero page, $0000-$00FF
  stack                the stack, $0100-$01FF
  oam                  the page the cartridge copies to the sprite table with $4014 ($0200-$02FF
                       unless --oam-page names another), shown as 64 sprites of four bytes: y,
                       tile, attributes, x
  ppu:ADDR, ppu:ADDR-ADDR, ppu:ADDR:LEN
                       addresses of the PPU ($0000-$7FFF) instead of the CPU ($0000-$FFFF)

Every number is hexadecimal, with or without "$" or "0x" (C000, $C000, 0xC000). With --labels, a
label of the cartridge's program stands wherever an address may: PlayerX, PlayerX:2,
SpinX-SpinDY. A label wins over a number spelled the same: with a label BEEF, BEEF is the label's
address, and $BEEF or 0xBEEF is always the number (virlop-run reads addresses by the same rule).

Writes to the CPU's memory-mapped registers, $2000-$2007 and $4000-$4017, are refused: the bytes
of the file there are not what the machine's registers hold. The sprite table itself is not in the
files; oam shows the page it is copied from. A write into the program ROM, $8000-$FFFF, is made
with a warning: the cartridge cannot change those bytes back, so the change lasts until VIRLOP
loads the cartridge again.

VIRLOP holds a lock on its memory files while it runs. virlop-mem looks at it (asking for a shared
lock without waiting and giving it back at once) and says on standard error when no VIRLOP is
running there: the bytes are then those an earlier run left, and no machine reads what is written.
On a terminal, watch's title line says either way.

Options:
  -d, --dir DIR        the directory of the memory files (default: the current directory)
  -l, --labels FILE    the cartridge's labels: the linker's debug-info file (ld65 --dbgfile) or a
                       VICE label file (ld65 -Ln)
  -f, --format FORMAT  what peek prints: hex (the default) or json, one line
                       {"ranges": [{"name", "space", "start", "length", "bytes": [...]}, ...]},
                       with "sprites": [{"y", "tile", "attributes", "x"}, ...] for oam
      --oam-page PAGE  the page oam shows (00 to FF; default 02)
      --for SECONDS    watch and freeze end after this many seconds
      --count N        watch ends after N refreshes
  -h, --help           this text
  -V, --version        the version

Files:
  MEMORY.VRL           the CPU address space, 65536 bytes: the byte of address a at file position
                       a + 1 (offset a from the start)
  VRAM.VRL             the PPU address space likewise, 32768 bytes, or 32767 while the run has
                       not written PPU $7FFF

A memory file is never created, grown, or opened through a symbolic link, nor written when it is a
hard link (a file with other names, whose bytes a write would change under them too), and no lock
is kept: VIRLOP holds its own on the files while it runs.

Exit status:
  0      done, or watch and freeze ended by q, --for or --count
  1      a failure: a memory file missing, of the wrong size or a link, an unreadable labels
         file, a write refused, standard output not written
  2      a usage error (an empty value, such as --dir '', included)
  128+n  watch and freeze ended by signal n: 130 by Ctrl-C (interrupt), 143 by terminate, 129
         by hang-up
)";

// What the command line chose; Run fills it once and the commands only read it. An empty seconds
// or count means no limit, and count is looked at by Watch alone.
struct Options {
    std::string directory = ".";
    std::string labelsPath;
    bool json = false;
    int oamPage = DefaultOamPage;
    std::optional<double> seconds;
    std::optional<long> count;
};

// The signal that asked watch or freeze to end (0: none); they then end with 128 + its number.
volatile sig_atomic_t StopRequested = 0;

// Runs as a signal handler, so it does no more than store the number in a volatile sig_atomic_t;
// the loops do the rest. If two signals arrive, the later one sets the exit status.
void RequestStop(int signal) {
    StopRequested = signal;
}

// SIGINT is 2, so Ctrl-C gives 130. An end by --for or --count leaves the flag at 0 and gives 0.
int EndStatus() {
    return StopRequested != 0 ? 128 + StopRequested : 0;
}

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    // Writes go on after the signal; the sleeps and the wait for a key end at once whatever the
    // flag says, so the loops see the request.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // One this program was started with ignored (nohup, a background job) stays ignored.
        struct sigaction previous {};
        // The first call only asks for the present action, so an ignored signal is never caught,
        // not even for a moment.
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

[[noreturn]] void UsageError(const std::string& message) {
    ExitWithUsageError("virlop-mem", message);
}

// Seconds on the monotonic clock, which setting the system's time does not move. The values mean
// something only as differences or as a time for SleepUntil, which uses the same clock.
double Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Sleeps until the monotonic time when, or until a stop signal.
void SleepUntil(double when) {
    // The time is absolute, so going back to sleep after an unrelated signal does not lengthen the
    // wait, and a time already past returns at once. 12.25 becomes 12 seconds and 250000000
    // nanoseconds.
    timespec until{};
    until.tv_sec = static_cast<time_t>(when);
    until.tv_nsec = static_cast<long>((when - std::floor(when)) * 1e9);
    while (!StopRequested && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// The memory files the ranges need, opened once each.
struct Memories {
    // Each is empty until Of first needs it, so a command on CPU addresses alone never opens
    // VRAM.VRL, and its absence does not matter.
    std::optional<MappedMemory> cpu, ppu;
    // Also runs when an exception leaves the command, so the files are unmapped and closed on each
    // way out of it.
    ~Memories() {
        if (cpu) CloseMemory(*cpu);
        if (ppu) CloseMemory(*ppu);
    }
    // The writable flag counts only at the first call for a space; later calls get the mapping as
    // it was opened. A command that writes must therefore ask for a writable one first, as Poke
    // and Freeze do, since storing through a read-only mapping faults.
    MappedMemory& Of(Space space, const Options& options, bool writable) {
        std::optional<MappedMemory>& slot = space == Space::Cpu ? cpu : ppu;
        if (!slot) slot = OpenMemory(options.directory, space, writable);
        return *slot;
    }
    // Held when a VIRLOP runs on the open files (it locks both), Free when one of them is held by
    // none.
    LockState State() const {
        // With no file open this stays Held, so the files have to be opened before the state is
        // asked for. A Free file decides at once; Unknown is returned only when no open file is
        // Free.
        LockState state = LockState::Held;
        for (const std::optional<MappedMemory>* slot : {&cpu, &ppu}) {
            if (!*slot) continue;
            LockState one = MemoryLockState(**slot);
            if (one == LockState::Free) return one;
            if (one == LockState::Unknown) state = one;
        }
        return state;
    }
};

std::string DirectoryName(const Options& options) {
    return options.directory == "." ? "the current directory" : options.directory;
}

// Says once on standard error that the files are an earlier run's; what says what that means for
// the command.
void NoteIfStale(const Memories& memories, const Options& options, const char* what) {
    // Unknown stays silent as well: the note claims that no VIRLOP runs, which only a granted lock
    // shows.
    if (memories.State() != LockState::Free) return;
    std::fprintf(stderr, "virlop-mem: no VIRLOP is running in %s (its memory files are not locked): %s\n",
                 DirectoryName(options).c_str(), what);
}

// A write into the program ROM is made, with a warning.
void WarnOfProgramRom(const MemRange& target, int count) {
    if (!ReachesProgramRom(target, count)) return;
    std::fprintf(stderr,
                 "virlop-mem: warning: $%04X is in the program ROM ($8000-$FFFF), which the cartridge cannot "
                 "change back: the change lasts until VIRLOP loads the cartridge again\n",
                 std::max(target.start, 0x8000));
}

// Returns one byte vector for each range, in the order of ranges; View and RangesAsJson pair the
// two lists by index. Files not yet open are opened here, read-only.
std::vector<std::vector<uint8_t>> Snapshot(Memories& memories, const std::vector<MemRange>& ranges,
                                           const Options& options) {
    std::vector<std::vector<uint8_t>> bytes;
    for (const MemRange& range : ranges)
        bytes.push_back(ReadRange(memories.Of(range.space, options, false), range));
    return bytes;
}

std::vector<ViewLine> View(const std::vector<MemRange>& ranges, const std::vector<std::vector<uint8_t>>& now,
                           const std::vector<std::vector<uint8_t>>& before) {
    std::vector<ViewLine> lines;
    // A blank line separates two ranges. An empty before, as on the first refresh and in Peek,
    // hands RenderRange an empty vector, there being no earlier bytes to compare with.
    for (size_t r = 0; r < ranges.size(); ++r) {
        if (r > 0) lines.push_back({});
        std::vector<ViewLine> part =
            RenderRange(ranges[r], now[r], before.empty() ? std::vector<uint8_t>{} : before[r]);
        lines.insert(lines.end(), part.begin(), part.end());
    }
    return lines;
}

void WriteOut(const std::string& text) {
    // The flush sends each refresh on at once when output is a pipe or file, and brings out
    // errors, such as a full disk, that buffering would hide until exit.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw MemToolError(std::string("standard output: ") + std::strerror(errno), 1);
}

int Peek(const std::vector<MemRange>& ranges, const Options& options) {
    Memories memories;
    // Has to come before NoteIfStale, which looks only at files already open.
    std::vector<std::vector<uint8_t>> bytes = Snapshot(memories, ranges, options);
    NoteIfStale(memories, options, "these are the bytes an earlier run left");
    // The note goes to standard error, so JSON on standard output stays one parsable line.
    WriteOut(options.json ? RangesAsJson(ranges, bytes) + "\n" : PlainText(View(ranges, bytes, {})));
    return 0;
}

// One refresh of the terminal view: a title line, then the lines from scroll on.
void Draw(const std::vector<ViewLine>& lines, int& scroll, const Options& options, LockState lock) {
    // The title takes one line of the screen, but at least one row is assumed below it. On 24
    // lines, rows is 23, and a view of 100 lines scrolls to 77 at most.
    int rows = std::max(1, LINES - 1);
    // Scroll is the caller's variable: the key handling adds to it without checking bounds, and
    // this brings it back into range, so keys pressed past an end do not pile up.
    scroll = std::clamp(scroll, 0, std::max(0, static_cast<int>(lines.size()) - rows));
    erase();
    std::string title = "virlop-mem watch " + options.directory +
                        (lock == LockState::Held   ? "   VIRLOP runs here"
                         : lock == LockState::Free ? "   no VIRLOP: an earlier run's bytes"
                                                   : "") +
                        "   q quits, arrows scroll";
    attron(A_BOLD);
    mvaddnstr(0, 0, title.c_str(), COLS);
    attroff(A_BOLD);
    for (int row = 0; row < rows && scroll + row < static_cast<int>(lines.size()); ++row) {
        const ViewLine& line = lines[static_cast<size_t>(scroll + row)];
        mvaddnstr(row + 1, 0, line.text.c_str(), COLS);
        // Each pair runs from first up to but not including after. With 80 columns, a pair 78 to
        // 81 is cut to 80 - 78 = 2 cells.
        for (auto [first, after] : line.changed) {
            // A pair that begins off the screen would give a count of zero or less, and mvchgat
            // takes -1 as "to the end of the line".
            if (first >= COLS) continue;
            mvchgat(row + 1, first, std::min(after, COLS) - first, A_REVERSE | A_BOLD, 0, nullptr);
        }
    }
    refresh();
}

int Watch(const std::vector<MemRange>& ranges, const Options& options) {
    Memories memories;
    // Opens every file up front, so a missing one is reported before the screen changes to the
    // curses view, and State below has files to ask about.
    for (const MemRange& range : ranges)
        memories.Of(range.space, options, false);
    // Comes before newterm, because ncurses installs handlers of its own for SIGINT and SIGTERM
    // where these still have their default action.
    CatchStopSignals();
    // The terminal's title says at each second whether a VIRLOP runs there; plain output gets the
    // note once, on standard error.
    LockState lock = memories.State();
    double lockChecked = Now();

    bool terminal = isatty(STDOUT_FILENO) == 1;
    bool keys = isatty(STDIN_FILENO) == 1; // from anything else a read would return at once
    SCREEN* screen = nullptr;
    if (terminal) {
        // Unlike initscr, which ends the program when it cannot set up the terminal, newterm
        // returns null, and so leaves room for the plain output.
        screen = newterm(nullptr, stdout, stdin);
        if (screen == nullptr) terminal = false; // no usable terminal description: plain dumps
    }
    if (terminal) {
        // Keys arrive without Enter, and Ctrl-C still raises SIGINT, which cbreak leaves working.
        cbreak();
        noecho();
        // Turns the escape sequences of the arrow and page keys into the single KEY_ values tested
        // below.
        keypad(stdscr, TRUE);
        curs_set(0);
    }
    // Gives the terminal back on each way out of Watch: the end of the loop, q, or an exception.
    // In the last case it runs before main's handler prints, so the message lands on the normal
    // screen instead of the curses one.
    struct EndScreen {
        SCREEN* screen;
        ~EndScreen() {
            if (screen == nullptr) return;
            endwin();
            delscreen(screen);
        }
    } ending{terminal ? screen : nullptr};

    // Seconds between refreshes. When all runs on time, next moves on by 0.05. If next was 0.05
    // and a stall lasts until 1.00, it becomes the larger of 0.10 and 1.025, so one refresh
    // follows after half a period.
    constexpr double Period = 0.05;
    double start = Now();
    double next = start;
    std::vector<std::vector<uint8_t>> before;
    int scroll = 0;
    // Counts refreshes of the data; a redraw after a key press is not one, so scrolling does not
    // use up --count.
    for (long refresh = 0; !StopRequested; ++refresh) {
        if (options.count && refresh >= *options.count) break;
        if (options.seconds && Now() - start >= *options.seconds) break;
        // Repeated at each refresh, since the file may have shrunk since the last one and the
        // snapshot reads straight from the mapping. A wrong size throws and ends the watch.
        if (memories.cpu) CheckMemorySize(*memories.cpu);
        if (memories.ppu) CheckMemorySize(*memories.ppu);
        std::vector<std::vector<uint8_t>> now = Snapshot(memories, ranges, options);
        std::vector<ViewLine> lines = View(ranges, now, before);
        // Only after View has compared the two. The vectors keep their sizes from one refresh to
        // the next, because the ranges do not change.
        before = std::move(now);
        // After a stall (a loaded machine, a suspended terminal) the view goes on at its pace
        // instead of catching up in a burst of refreshes that would show nothing changing.
        next = std::max(next + Period, Now() + Period / 2);
        if (!terminal) {
            if (refresh == 0) NoteIfStale(memories, options, "these are the bytes an earlier run left");
            WriteOut(PlainText(lines) + "\n");
            SleepUntil(next);
            continue;
        }
        // The lock is asked for about once a second and not at every refresh, so the shared lock
        // is taken and given back far less often than the bytes are read.
        if (Now() - lockChecked >= 1) {
            lock = memories.State();
            lockChecked = Now();
        }
        Draw(lines, scroll, options, lock);
        // Without a keyboard there is no scrolling and no q; a signal, --for or --count ends the
        // view.
        if (!keys) {
            SleepUntil(next);
            continue;
        }
        // Keys until the next refresh is due.
        while (!StopRequested) {
            // Truncated to whole milliseconds, so less than one left counts as due. The break
            // matters: timeout(0) would make getch return at once and spin, and a negative value
            // would make it wait for a key without limit.
            int wait = static_cast<int>((next - Now()) * 1000);
            if (wait <= 0) break;
            timeout(wait);
            // Returns ERR when the wait runs out; the loop then finds the time used up and goes on
            // to the next refresh.
            int key = getch();
            // Returns 0 directly rather than through EndStatus; the destructors restore the
            // terminal and close the files.
            if (key == 'q' || key == 'Q') return 0;
            int rows = std::max(1, LINES - 1);
            // These only move scroll; Draw puts it back within bounds.
            if (key == KEY_UP) --scroll;
            if (key == KEY_DOWN) ++scroll;
            if (key == KEY_PPAGE) scroll -= rows;
            if (key == KEY_NPAGE) scroll += rows;
            if (key == KEY_HOME) scroll = 0;
            // Draws the same lines again with the new scroll, without reading memory, so the
            // highlighted changes stay as they were until the next refresh. A resize, which
            // ncurses reports as KEY_RESIZE, is redrawn here too.
            if (key != ERR) Draw(lines, scroll, options, lock);
        }
    }
    return EndStatus();
}

int Poke(const MemRange& target, const std::vector<uint8_t>& bytes, const Options& options) {
    // Checked before a file is opened, so a refused target leaves the files untouched.
    CheckWritable(target, static_cast<int>(bytes.size()));
    Memories memories;
    WriteRange(memories.Of(target.space, options, true), target, bytes);
    // Follows the write, so a write that was refused gives no warning about a change that lasts.
    WarnOfProgramRom(target, static_cast<int>(bytes.size()));
    NoteIfStale(memories, options, "the bytes went into the files an earlier run left");
    return 0;
}

int Freeze(const MemRange& target, const std::vector<uint8_t>& bytes, const Options& options) {
    CheckWritable(target, static_cast<int>(bytes.size()));
    Memories memories;
    // The reference points into memories, which must outlive it; both last until Freeze returns.
    MappedMemory& memory = memories.Of(target.space, options, true);
    WarnOfProgramRom(target, static_cast<int>(bytes.size()));
    NoteIfStale(memories, options, "no cartridge changes the bytes held");
    CatchStopSignals();
    if (isatty(STDERR_FILENO) == 1)
        std::fprintf(stderr, "virlop-mem: holding %s until Ctrl-C\n", target.name.c_str());
    // ReadRange goes by the range's length, so the copy gets the number of bytes held. With
    // another length the comparison below would compare vectors of unequal size and find a
    // difference on every pass.
    MemRange span = target;
    span.length = static_cast<int>(bytes.size());
    double start = Now();
    double next = start;
    // The time limit is tested before each pass, so the bytes are not written again once it is
    // reached.
    while (!StopRequested && !(options.seconds && Now() - start >= *options.seconds)) {
        CheckMemorySize(memory);
        // Writes only when something differs, so bytes that already hold their values are left
        // alone. A change by the cartridge can be seen by it until the next pass, about a
        // millisecond later.
        if (ReadRange(memory, span) != bytes) WriteRange(memory, target, bytes);
        // Steps from the planned time and not from now, so the time a pass takes does not slow the
        // rate.
        next += 0.001;
        SleepUntil(next);
    }
    return EndStatus();
}

long CountOption(const char* text) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // An empty text needs its own test, because strtol then leaves end on the closing 0 as if all
    // had been read. "5x" stops at the x, and a number too large for long sets errno; both are
    // refused.
    if (*text == '\0' || *end != '\0' || errno != 0 || value < 1)
        UsageError(std::string("--count takes a whole number of at least 1, not \"") + text + "\"");
    return value;
}

double SecondsOption(const char* text) {
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    // Written as !(value > 0) so that NaN, which strtod accepts and which fails every comparison,
    // is refused. The upper bound also keeps out infinity.
    if (*text == '\0' || *end != '\0' || errno != 0 || !(value > 0) || value > 1e9)
        UsageError(std::string("--for takes a number of seconds above 0, not \"") + text + "\"");
    return value;
}

int Run(int argc, char** argv) {
    Options options;
    // Options without a short letter start at 256, above the value of any character, so they
    // cannot collide with the letters in the switch.
    enum { OamPageOption = 256, ForOption, CountOpt };
    const option longOptions[] = {
        {"dir", required_argument, nullptr, 'd'},
        {"labels", required_argument, nullptr, 'l'},
        {"format", required_argument, nullptr, 'f'},
        {"oam-page", required_argument, nullptr, OamPageOption},
        {"for", required_argument, nullptr, ForOption},
        {"count", required_argument, nullptr, CountOpt},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages. Together with the colon that opens the option string, which
    // makes a missing argument come back as ':' and not '?', it leaves the wording to OptionFault.
    opterr = 0;
    int choice;
    while ((choice = getopt_long(argc, argv, ":d:l:f:hV", longOptions, nullptr)) != -1) {
        switch (choice) {
        case 'd':
            if (*optarg == '\0') UsageError("--dir takes a directory, not an empty value");
            options.directory = optarg;
            break;
        case 'l':
            if (*optarg == '\0') UsageError("--labels takes a file, not an empty value");
            options.labelsPath = optarg;
            break;
        case 'f':
            if (std::strcmp(optarg, "hex") != 0 && std::strcmp(optarg, "json") != 0)
                UsageError(std::string("--format is hex or json, not \"") + optarg + "\"");
            options.json = std::strcmp(optarg, "json") == 0;
            break;
        // ParseByte does not know which option it reads for, so its error is replaced by one that
        // names --oam-page.
        case OamPageOption: try { options.oamPage = ParseByte(optarg);
            } catch (const MemToolError&) {
                UsageError(std::string("--oam-page takes a page from 00 to FF, not \"") + optarg + "\"");
            }
            break;
        case ForOption: options.seconds = SecondsOption(optarg); break;
        case CountOpt: options.count = CountOption(optarg); break;
        // Ends at once, so later arguments are not looked at, though a faulty option before it has
        // already been reported.
        case 'h': return WriteStandardOutput("virlop-mem", Help);
        case 'V': return WriteStandardOutput("virlop-mem", std::string(ProgramTitle) + "\n");
        default: UsageError(OptionFault(choice, argv, longOptions));
        }
    }
    if (optind >= argc) UsageError("a command is missing: watch, peek, poke or freeze");
    std::string command = argv[optind++];
    std::vector<std::string> arguments(argv + optind, argv + argc);
    // Tested before the label file is read, so a mistyped command is reported as such even when
    // that file is unreadable too.
    if (command != "watch" && command != "peek" && command != "poke" && command != "freeze")
        UsageError("unknown command \"" + command + "\": watch, peek, poke or freeze");

    // Stays null without --labels; the parsers below are given the pointer either way. The table
    // has to be loaded first, since a label may stand for an address.
    std::unique_ptr<LabelTable> labels;
    if (!options.labelsPath.empty()) {
        try {
            // LabelFileError is turned into a MemToolError with status 1, because an unreadable
            // file is a failure and not a usage error.
            labels = std::make_unique<LabelTable>(ReadLabelFile(options.labelsPath));
        } catch (const LabelFileError& error) {
            throw MemToolError(error.what(), 1);
        }
    }

    if (command == "watch" || command == "peek") {
        if (arguments.empty()) UsageError(command + " needs at least one RANGE");
        std::vector<MemRange> ranges;
        for (const std::string& text : arguments)
            ranges.push_back(ParseRange(text, labels.get(), options.oamPage));
        return command == "watch" ? Watch(ranges, options) : Peek(ranges, options);
    }
    if (arguments.size() < 2) UsageError(command + " needs an ADDR and at least one BYTE");
    MemRange target = ParseAddress(arguments[0], labels.get());
    std::vector<uint8_t> bytes;
    // All bytes are parsed before the command starts, so a bad one at the end of the list does not
    // leave the earlier ones written.
    for (size_t i = 1; i < arguments.size(); ++i)
        bytes.push_back(ParseByte(arguments[i]));
    return command == "poke" ? Poke(target, bytes, options) : Freeze(target, bytes, options);
}

} // namespace

int main(int argc, char** argv) {
    // Catching here makes the stack unwind, so the destructors of Watch and Memories have run
    // before a message is printed.
    try {
        return Run(argc, argv);
    } catch (const MemToolError& error) {
        // Status 2 goes through UsageError, so a fault found while parsing a range is reported in
        // the same form as one in the options.
        if (error.status == 2) UsageError(error.what());
        std::fprintf(stderr, "virlop-mem: %s\n", error.what());
        return error.status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "virlop-mem: %s\n", error.what());
        return 1;
    }
}
