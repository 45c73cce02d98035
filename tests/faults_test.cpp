// The faults a user meets, run through the whole program as the entry point runs it: what the user
// sees (the text screen or the graphics screen, the line on standard error, the exit status), and
// that every file the user had is left as it was, with nothing created beside it that should not be.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/startup.h"
#include "frontend/config.h"
#include "frontend/font.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Given as a number and used for both the group and the user, so no account has to be looked up.
constexpr uint32_t Nobody = 65534;

const std::string RejectionText = "Non-supported mapper#, or not a Valid NES Rom Image.\nVIRLOP 0.12\n";

// The form of the single line expected on standard error: Line("listing", "File not found") gives
// "virlop: listing: File not found" and a line end.
std::string Line(const std::string& operation, const std::string& reason) {
    return "virlop: " + operation + ": " + reason + "\n";
}

// What the user is left looking at.
enum class Screen {
    ErrorExit,  // text: the error exit's apology
    Rejection,  // text: the loader's rejection
    Blank,      // text: nothing, the program never got to print
    Captions,   // graphics: the emulator's screen with its captions in the pixel font
    NoCaptions, // graphics: the emulator's screen, but the font drew nothing
};

// How the host behaves: the test's own, or a window closed while the debugger panel waits for a key,
// seen either in the host's tick or in its idle hook.
enum class Host { Plain, ClosedInTick, ClosedInIdle };

// One fault and what it should lead to. The defaults describe the untroubled run: game.nes starts,
// shows its captions, is ended by "q" with status 0 and writes nothing to standard error. A row
// therefore names its differences, and one that expects the memory files to remain must say so in
// created.
struct Row {
    const char* fault;
    // Changes to the usual directory: vrl.dat from the build, virlop.cfg naming "roms\", and the
    // one-bank cartridge game.nes.
    std::function<void(const fs::path&)> prepare;
    // An empty tail leads to the chooser, which lists the directory named in virlop.cfg.
    std::string commandTail = "game.nes";
    std::string keys;                // scripted from the start (the prompt, the chooser)
    // Kept apart from keys so that a prompt or the chooser in text mode cannot use them up.
    std::string graphicsKeys = "q";  // pushed at the first tick in graphics mode
    std::function<void()> duringRun; // done at the first tick in graphics mode, in the run directory
    Host host = Host::Plain;
    int status = 0;
    Screen screen = Screen::Captions;
    std::string errorLine;                  // "" when nothing is written to standard error
    std::set<std::string> created;          // the files the run may leave, all of which it must leave
    std::optional<std::string> configAfter; // virlop.cfg after a run that configured it
    // Without a value there is no limit, whereas 0 is a real limit, under which a file cannot grow
    // by a single byte.
    std::optional<rlim_t> fileSizeLimit;    // ulimit -f, in bytes: the row runs in a child process
};

// These remain after a normal run and also after a rejected cartridge. A cartridge that cannot be
// opened leaves neither of them.
const std::set<std::string> MemoryFiles = {MemoryFileName, VideoMemoryFileName};

// What Check compares with the row, gathered in this process or sent back by a child. A child that
// dies before reporting leaves status at -1, which no row expects.
struct Outcome {
    int status = -1;
    bool graphics = false;
    int captionInk = 0;
    bool closed = false; // the host ended the program while stepping
    std::string transcript;
    std::string errors;
};

// The host around the program: pushes the row's keys once graphics mode is reached, closes the
// "window" when the row says so, and ends a run that never stops on its own with status 99.
struct Observer {
    // Both pointers are borrowed: the machine and the row must outlive the run that uses this
    // observer.
    Machine* machine = nullptr;
    const Row* row = nullptr;
    int graphicsTicks = 0;
    bool closed = false;

    // The files are closed before the throw, since RunRow checks afterwards that none is open. The
    // flag lets Check tell this end from an ordinary exit, which has status 0 too.
    [[noreturn]] void Close() {
        closed = true;
        CloseAllFiles(machine->platform.files);
        throw ProgramEnd{0};
    }
    bool Stepping() const { return machine->loop.StepMode == 1; }

    // The host holds plain function pointers, so this is static and finds its observer through the
    // context.
    static void Tick(void* context) {
        auto& observer = *static_cast<Observer*>(context);
        Platform& platform = observer.machine->platform;
        // Ticks in text mode are neither counted nor acted on, so the graphics keys wait until the
        // emulator's screen is up.
        if (platform.display.mode == DisplayMode::Text) return;
        // The count is raised after the comparison, so this block runs once, at the first tick in
        // graphics mode. The row's action follows the keys, while the program has its files open.
        if (observer.graphicsTicks++ == 0) {
            Script(*observer.machine, observer.row->graphicsKeys);
            if (observer.row->duringRun) observer.row->duringRun();
        }
        // No row expects 99, so a run that does not stop by itself shows up as a wrong status and
        // does not hang the tests.
        if (observer.graphicsTicks > 10000) throw ProgramEnd{99};
        if (observer.row->host == Host::ClosedInTick && observer.Stepping()) observer.Close();
    }
    // The same closing as in the tick, reached by the other hook, so that both ways out of a
    // waiting debugger panel are tried.
    static void Idle(void* context) {
        auto& observer = *static_cast<Observer*>(context);
        if (observer.row->host == Host::ClosedInIdle && observer.Stepping()) observer.Close();
    }
};

// Counts the pixels of colour 12 in the rectangle that holds captions. Check asks for more than
// none when the font was usable and for exactly none when vrl.dat was empty.
int CaptionInk(const Display& display) {
    int count = 0;
    for (int y = 270; y <= 296; ++y)
        for (int x = 1; x <= 90; ++x)
            count += GetPixel(display, x, y) == 12;
    return count;
}

// Runs the program in the current directory; standard error is the caller's to capture.
Outcome RunRow(const Row& row) {
    std::unique_ptr<Machine> machine = MakeMachine();
    Observer observer{machine.get(), &row};
    // The observer is a local handed over by address, which holds because the program runs to its
    // end within this function.
    machine->platform.host = {&observer, Observer::Tick, Observer::Idle, nullptr};
    Script(*machine, row.keys);

    Outcome outcome;
    // ProgramEnd, as thrown by the observer, is not caught here; it comes back from RunProgram as
    // a status like any other end.
    outcome.status = RunProgram(*machine, row.commandTail).status;
    // The machine belongs to this function, so its display can still be read after the program has
    // ended.
    const Display& display = machine->platform.display;
    outcome.graphics = display.mode == DisplayMode::Graphics;
    outcome.captionInk = CaptionInk(display);
    outcome.closed = observer.closed;
    outcome.transcript = TextScreenTranscript(display);
    // However the run ended, whether by exit, error or closed window, no file slot may still be in
    // use.
    for (const OpenFile& file : machine->platform.files.files)
        EXPECT_EQ(file.mode, FileMode::Closed) << file.name << " is still open";
    return outcome;
}

// The capture starts before the machine is made and is collected after the run, so whatever is
// written to standard error in between is compared with the row.
Outcome RunInProcess(const Row& row) {
    testing::internal::CaptureStderr();
    Outcome outcome = RunRow(row);
    outcome.errors = testing::internal::GetCapturedStderr();
    return outcome;
}

// Reads until the other end is closed, then closes its own. An interrupted read is tried again;
// another error ends the reading with what has come so far.
std::string ReadAll(int descriptor) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(descriptor, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(descriptor);
    return text;
}

// Runs the program in a child process, under the row's file-size limit (with SIGXFSZ at its default,
// which ends a program) and, when asNobody, as uid 65534, for whom file permissions hold; nothing
// when the privileges cannot be dropped.
std::optional<Outcome> RunInChild(const Row& row, bool asNobody) {
    // One pipe carries the child's outcome and the other its standard error. Index 0 is the
    // reading end and index 1 the writing end.
    int results[2];
    int errors[2];
    if (pipe(results) != 0 || pipe(errors) != 0) return std::nullopt;
    // Output still in the buffers would be copied by fork and could then be printed by both
    // processes.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(results[0]);
        close(errors[0]);
        // From here on the program's error line goes into the pipe, where the parent reads it as
        // outcome.errors.
        dup2(errors[1], STDERR_FILENO);
        // The group goes first: once the user is no longer root, changing the group would be
        // refused. Exit status 2 is kept for this failure, which the parent turns into a skipped
        // test.
        if (asNobody && (setgid(Nobody) != 0 || setuid(Nobody) != 0)) _exit(2);
        if (row.fileSizeLimit) {
            // The signal may have been ignored in the parent, and fork passes that on. With the
            // default restored, a row that expects an EFBIG message passes only if the program
            // itself keeps the signal from ending it.
            signal(SIGXFSZ, SIG_DFL);
            // The soft and the hard limit are set alike. The limit concerns files and not pipes,
            // so the outcome can still be sent back.
            rlimit limit{*row.fileSizeLimit, *row.fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
        }
        Outcome outcome = RunRow(row);
        // Five fields with a zero byte between them, such as "1", "t", "0", "-" and the
        // transcript. The transcript comes last and runs to the end of the data, so its line ends
        // need no special treatment.
        std::string text = std::to_string(outcome.status) + '\0' + (outcome.graphics ? "g" : "t") + '\0' +
                           std::to_string(outcome.captionInk) + '\0' + (outcome.closed ? "c" : "-") + '\0' +
                           outcome.transcript;
        bool written = write(results[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // A failed expectation in the child is unknown to the parent's test, so it is passed on as
        // status 3. _exit leaves out the exit handlers and buffers inherited from the parent.
        _exit(written && !testing::Test::HasFailure() ? 0 : 3);
    }
    // As long as the parent held these writing ends too, its reads would never meet the end of the
    // data.
    close(results[1]);
    close(errors[1]);
    // The pipes are read before the wait, because a child blocked on a full pipe could not exit.
    std::string text = ReadAll(results[0]);
    Outcome outcome;
    outcome.errors = ReadAll(errors[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The one result that is no failure of the program: the caller gets nothing and skips.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the run in a child process failed: " << (WIFSIGNALED(status) ? "signal " : "status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));

    std::vector<std::string> fields;
    // The first four fields end at a zero byte and the fifth at the end of the text. If the child
    // died before writing, the first search finds nothing and the outcome goes back with its
    // status still -1 and the captured errors.
    for (size_t start = 0, field = 0; field < 5; ++field) {
        size_t end = field < 4 ? text.find('\0', start) : text.size();
        if (end == std::string::npos) return outcome;
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    outcome.status = std::stoi(fields[0]);
    outcome.graphics = fields[1] == "g";
    outcome.captionInk = std::stoi(fields[2]);
    outcome.closed = fields[3] == "c";
    outcome.transcript = fields[4];
    return outcome;
}

// For a link, directory and written keep their defaults, so two snapshots of it differ only if it
// points elsewhere.
struct FileState {
    bool directory = false;
    std::vector<uint8_t> bytes; // a link: where it points
    fs::file_time_type written;
};

// Maps each path relative to the root, such as "roms/game.nes", to its state. Links to directories
// are not entered.
std::map<std::string, FileState> Snapshot(const fs::path& root) {
    std::map<std::string, FileState> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        FileState& state = files[fs::relative(entry.path(), root).generic_string()];
        // Links are dealt with first because the calls below would follow them: a dangling one has
        // no time to read, and another would report its target in place of itself.
        if (entry.is_symlink()) {
            std::string target = fs::read_symlink(entry.path()).string();
            state.bytes.assign(target.begin(), target.end());
            continue;
        }
        state.directory = entry.is_directory();
        state.written = entry.last_write_time();
        if (!state.directory) state.bytes = ReadFileBytes(entry.path());
    }
    return files;
}

// Lays out the usual directory before the row's own changes. The font file is a copy, so a row may
// remove or spoil it without touching the build.
void PrepareDirectory(const fs::path& directory) {
    fs::copy_file(BuildPath("share/virlop/vrl.dat"), directory / FontFileName);
    WriteTextFile(directory / ConfigFileName, "roms\\\n");
    WriteFile(directory / "game.nes", EndlessLoopImage(1));
    // Readable by the unprivileged user too, whatever the umask.
    fs::permissions(directory, fs::perms(0755));
    // When the tests run as root these files belong to root, so the unprivileged child can read
    // them but not write to them.
    for (const char* name : {FontFileName, ConfigFileName, "game.nes"})
        fs::permissions(directory / name, fs::perms(0644));
}

// Compares the run with its row, then the two snapshots: what was there before must be there
// unchanged, and what is new must be exactly the row's list.
void Check(const Row& row, const Outcome& outcome, const std::map<std::string, FileState>& before,
           const std::map<std::string, FileState>& after) {
    EXPECT_EQ(outcome.status, row.status);
    // True exactly for the rows that close the window, so such a row fails if the program ended
    // before it came to stepping.
    EXPECT_EQ(outcome.closed, row.host != Host::Plain);
    // A text screen is compared word for word; a graphics screen is judged by whether its captions
    // were drawn.
    switch (row.screen) {
    case Screen::ErrorExit: EXPECT_EQ(outcome.transcript, ErrorExitText); break;
    case Screen::Rejection: EXPECT_EQ(outcome.transcript, RejectionText); break;
    case Screen::Blank: EXPECT_EQ(outcome.transcript, ""); break;
    case Screen::Captions: EXPECT_GT(outcome.captionInk, 0); break;
    case Screen::NoCaptions: EXPECT_EQ(outcome.captionInk, 0); break;
    }
    bool graphics = row.screen == Screen::Captions || row.screen == Screen::NoCaptions;
    EXPECT_EQ(outcome.graphics, graphics);
    EXPECT_EQ(outcome.errors, row.errorLine);

    for (const auto& [name, state] : before) {
        auto found = after.find(name);
        if (found == after.end()) {
            ADD_FAILURE() << name << " is gone";
            continue;
        }
        // The one file a row may declare as rewritten. Its new content is compared, and the tests
        // of old bytes and time are passed over.
        if (name == ConfigFileName && row.configAfter) {
            EXPECT_EQ(std::string(found->second.bytes.begin(), found->second.bytes.end()), *row.configAfter);
            continue;
        }
        EXPECT_EQ(found->second.directory, state.directory) << name;
        EXPECT_TRUE(found->second.bytes == state.bytes) << name << " was changed";
        // A folder's time changes with what is made in it, which the list of created files checks.
        bool kept = state.directory || found->second.written == state.written;
        // The time shows a file that was written again with the same bytes, which the comparison
        // above would let through.
        EXPECT_TRUE(kept) << name << " was written to";
    }
    std::set<std::string> created;
    for (const auto& [name, state] : after)
        if (!before.count(name)) created.insert(name);
    // Comparing whole sets reports a file left over and a file that should have been made but was
    // not.
    EXPECT_EQ(created, row.created);
}

// Gives each row a directory of its own and runs it in this process where possible. A child is
// used when the row changes what a process cannot take back, its user or its file-size limit.
void RunRows(const std::vector<Row>& rows, bool unprivileged) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        TempDirectory directory;
        PrepareDirectory(directory.path());
        if (row.prepare) row.prepare(directory.path());
        // Taken after the row's preparation, so the links, folders and other files made there
        // count as the user's and must survive.
        std::map<std::string, FileState> before = Snapshot(directory.path());

        std::optional<Outcome> outcome;
        // Permissions already bind a tester who is not root, so nothing has to be dropped and the
        // row can run in this process.
        bool asNobody = unprivileged && geteuid() == 0;
        if (asNobody || row.fileSizeLimit)
            outcome = RunInChild(row, asNobody);
        else
            outcome = RunInProcess(row);

        // A row may have made the directory read-only, and it could then not be emptied
        // afterwards. This stands before the skip, which leaves the function at once.
        fs::permissions(directory.path(), fs::perms(0755));
        if (!outcome)
            GTEST_SKIP() << "cannot drop privileges to uid 65534, so file permissions would not hold";
        Check(row, *outcome, before, Snapshot(directory.path()));
        // Gives the owner's permissions back so that clearing up is not hindered. Links are left
        // out, as the change would reach their target or fail where there is none.
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory.path()))
            if (!entry.is_symlink())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
    }
}

void WriteGame(const fs::path& directory, const std::vector<uint8_t>& image) {
    WriteFile(directory / "game.nes", image);
}

void WriteConfig(const fs::path& directory, const std::string& text) {
    WriteTextFile(directory / ConfigFileName, text);
}

const std::string NotWrittenThrough = "is a symbolic link, not written through";

// A file of the user's elsewhere, and a link to it in the place of a file the program writes.
void MakeVictim(const fs::path& directory, const std::string& name) {
    fs::create_directory(directory / "home");
    WriteTextFile(directory / "home" / "thesis.txt", "my thesis, the only copy");
    // Removing a name that does not exist is no error, so this serves virlop.cfg, which is there,
    // as well as a memory file or dump, which is not. A link cannot be made over an existing name.
    fs::remove(directory / name);
    // The relative target is looked up from the link's own directory, which is where home was
    // made.
    fs::create_symlink("home/thesis.txt", directory / name);
}

// Moves the cartridge into the directory that the usual virlop.cfg names, so the chooser finds one
// file there and {enter} takes it.
void MakeRoms(const fs::path& directory) {
    fs::create_directory(directory / "roms");
    fs::rename(directory / "game.nes", directory / "roms" / "game.nes");
}

// Each row names only what differs from the usual run; GCC warns of the members left to their
// defaults even so.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

TEST(Faults, EachFaultShowsItsOutcomeAndLeavesTheUsersFilesAlone) {
    // Taken from the system and not written out, so the expected line follows the platform's own
    // wording.
    const std::string notFound = std::strerror(ENOENT);
    // The other program keeps its machine in MEMORY.VRL; positioned writes, so that nothing of it
    // reaches the file after the snapshot.
    Files otherProgram;
    otherProgram.positionedIoOnly = true;

    // One row refers to otherProgram by reference, and its preparation runs later, inside RunRows,
    // so that object has to be declared before the table and outlive it.
    const std::vector<Row> rows = {
        {.fault = "cartridge missing",
         .prepare = [](const fs::path& d) { fs::remove(d / "game.nes"); },
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line("game.nes", notFound)},
        {.fault = "cartridge is a directory",
         .prepare =
             [](const fs::path& d) {
                 // The name must be free before a directory can take it.
                 fs::remove(d / "game.nes");
                 fs::create_directory(d / "game.nes");
             },
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line("game.nes", std::strerror(EISDIR))},
        {.fault = "cartridge empty",
         .prepare = [](const fs::path& d) { WriteGame(d, {}); },
         .status = 1,
         .screen = Screen::Rejection,
         .created = MemoryFiles},
        {.fault = "cartridge truncated inside its second bank, no character bank",
         .prepare = [](const fs::path& d) { WriteGame(d, EndlessLoopImage(2, 16 + 16384 + 1000)); },
         .created = MemoryFiles},
        {.fault = "cartridge of 0 banks",
         .prepare = [](const fs::path& d) { WriteGame(d, EndlessLoopImage(0)); },
         .status = 1,
         .screen = Screen::Rejection,
         .created = MemoryFiles},
        {.fault = "cartridge of 3 banks",
         .prepare = [](const fs::path& d) { WriteGame(d, EndlessLoopImage(3, 16 + 3 * 16384 + 8192)); },
         .status = 1,
         .screen = Screen::Rejection,
         .created = MemoryFiles},
        {.fault = "cartridge of several megabytes",
         .prepare = [](const fs::path& d) { WriteGame(d, EndlessLoopImage(1, 6 << 20)); },
         .created = MemoryFiles},
        {.fault = "vrl.dat missing",
         .prepare = [](const fs::path& d) { fs::remove(d / FontFileName); },
         .status = 1,
         .screen = Screen::Blank,
         .errorLine = Line(FontFileName, notFound)},
        {.fault = "vrl.dat empty",
         .prepare = [](const fs::path& d) { WriteFile(d / FontFileName, {}); },
         .screen = Screen::NoCaptions,
         .created = MemoryFiles},
        {.fault = "vrl.dat garbage",
         .prepare =
             [](const fs::path& d) {
                 // A fixed seed makes the same garbage in every run, so the row's expectation that
                 // something is drawn in the caption area does not depend on chance.
                 std::mt19937 random(8);
                 std::vector<uint8_t> garbage(4096);
                 for (uint8_t& byte : garbage)
                     byte = static_cast<uint8_t>(random());
                 WriteFile(d / FontFileName, garbage);
             },
         .created = MemoryFiles},
        {.fault = "virlop.cfg missing",
         .prepare = [](const fs::path& d) { fs::remove(d / ConfigFileName); },
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line(ConfigFileName, notFound)},
        {.fault = "virlop.cfg empty",
         .prepare = [](const fs::path& d) { WriteConfig(d, ""); },
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line(ConfigFileName, "Input past end of file")},
        {.fault = "virlop.cfg \"-\" with CR LF: asked, and stored",
         .prepare = [](const fs::path& d) { WriteConfig(d, "-\r\n"); },
         .keys = "roms{enter}",
         .created = MemoryFiles,
         .configAfter = "roms\\\n"},
        {.fault = "virlop.cfg directory with CR LF, chooser",
         .prepare =
             [](const fs::path& d) {
                 // If the carriage return stayed part of the name, the directory roms would not be
                 // found.
                 WriteConfig(d, "roms\\\r\n");
                 MakeRoms(d);
             },
         .commandTail = "",
         .keys = "{enter}",
         .created = MemoryFiles},
        {.fault = "virlop.cfg of one 10,000-character line, chooser",
         .prepare =
             [](const fs::path& d) {
                 // "roms", 9,995 slashes and the backslash make 10,000 characters. Repeated
                 // slashes mean the same as one, so the cartridge in roms must still be found.
                 WriteConfig(d, "roms" + std::string(9995, '/') + "\\\n");
                 MakeRoms(d);
             },
         .commandTail = "",
         .keys = "{enter}",
         .created = MemoryFiles},
        {.fault = "a second program in the same directory",
         .prepare =
             [&otherProgram](const fs::path&) {
                 // This row runs in the test's own process, so the lock has to hold between two
                 // separate openings there and not just between two processes.
                 OpenForByteAccess(otherProgram, MemoryFileNumber, MemoryFileName, WhenMissing::Create,
                                   Locking::Exclusive);
                 // Since 7 is odd, the bytes pass through all 256 values in turn. The second
                 // program must leave them alone, and the snapshots would show it if it emptied or
                 // overwrote the file before noticing the lock.
                 std::vector<uint8_t> machine(65536);
                 for (size_t i = 0; i < machine.size(); ++i)
                     machine[i] = static_cast<uint8_t>(i * 7);
                 WriteBytes(otherProgram, MemoryFileNumber, 1, machine.data(), machine.size());
             },
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line(MemoryFileName, "in use by another program (the file is locked)")},
        {.fault = "ROM directory missing, chooser",
         .prepare = [](const fs::path& d) { WriteConfig(d, "nodir\\\n"); },
         .commandTail = "",
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line("listing", notFound)},
        {.fault = "ROM directory empty, chooser",
         .prepare = [](const fs::path& d) { fs::create_directory(d / "roms"); },
         .commandTail = "",
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line("listing", "File not found")},
        {.fault = "dump with a cartridge path of 3 characters",
         .prepare = [](const fs::path& d) { fs::rename(d / "game.nes", d / "abc"); },
         .commandTail = "abc",
         .graphicsKeys = "s",
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line("register dump", "cartridge path \"abc\" is shorter than 4 characters"),
         .created = MemoryFiles},
        {.fault = "dump of a cartridge named in three characters, in a folder",
         .prepare =
             [](const fs::path& d) {
                 MakeRoms(d);
                 // The name has no extension to replace, so the dump is expected as roms/abc.ust.
                 // The path has 8 characters, so the refusal of paths shorter than 4 does not
                 // apply, although the name alone has 3.
                 fs::rename(d / "roms" / "game.nes", d / "roms" / "abc");
             },
         .commandTail = "roms/abc",
         .graphicsKeys = "sq",
         .created = {MemoryFileName, VideoMemoryFileName, "roms/abc.ust"}},
        {.fault = "MEMORY.VRL a link to a file of the user",
         .prepare = [](const fs::path& d) { MakeVictim(d, MemoryFileName); },
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line(MemoryFileName, NotWrittenThrough)},
        {.fault = "MEMORY.VRL a hard link to a file of the user",
         .prepare =
             [](const fs::path& d) {
                 MakeVictim(d, MemoryFileName);
                 // MakeVictim leaves a symbolic link under this name, which makes way for a hard
                 // link. That is an ordinary file by its type, so a check for symbolic links would
                 // not notice it.
                 fs::remove(d / MemoryFileName);
                 fs::create_hard_link(d / "home" / "thesis.txt", d / MemoryFileName);
             },
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line(MemoryFileName, HardLinkRefused)},
        {.fault = "the dump a hard link to a file of the user",
         .prepare =
             [](const fs::path& d) {
                 MakeVictim(d, "game.ust");
                 fs::remove(d / "game.ust");
                 // The dump's name and thesis.txt now stand for one file, so writing the dump in
                 // place would destroy the user's text. The memory files are already open when the
                 // dump is refused, hence their place in created.
                 fs::create_hard_link(d / "home" / "thesis.txt", d / "game.ust");
             },
         .graphicsKeys = "s",
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line("game.ust", HardLinkRefused),
         .created = MemoryFiles},
        {.fault = "the cartridge is MEMORY.VRL of the working directory",
         .prepare = [](const fs::path& d) { fs::rename(d / "game.nes", d / MemoryFileName); },
         .commandTail = MemoryFileName,
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line(MemoryFileName, "is the memory file MEMORY.VRL, which a run overwrites")},
        {.fault = "the cartridge is VRAM.VRL, spelled otherwise",
         .prepare = [](const fs::path& d) { fs::rename(d / "game.nes", d / VideoMemoryFileName); },
         .commandTail = "./VRAM.VRL",
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line("./VRAM.VRL", "is the memory file VRAM.VRL, which a run overwrites")},
        {.fault = "the cartridge is MEMORY.VRL under a second name (a hard link)",
         .prepare = [](const fs::path& d) { fs::create_hard_link(d / "game.nes", d / MemoryFileName); },
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line("game.nes", "is the memory file MEMORY.VRL, which a run overwrites")},
        {.fault = "the dump of Ab.NeS beside another cartridge's ab.ust",
         .prepare =
             [](const fs::path& d) {
                 // Names that differ in case are different files here: the dump must become
                 // Ab.ust, with the case of the cartridge's name kept, and ab.ust must stay as it
                 // is.
                 fs::rename(d / "game.nes", d / "Ab.NeS");
                 WriteTextFile(d / "ab.ust", "the other cartridge's dump");
             },
         .commandTail = "Ab.NeS",
         .graphicsKeys = "sq",
         .created = {MemoryFileName, VideoMemoryFileName, "Ab.ust"}},
        {.fault = "VRAM.VRL a dangling link",
         .prepare = [](const fs::path& d) { fs::create_symlink("home/absent.txt", d / VideoMemoryFileName); },
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line(VideoMemoryFileName, NotWrittenThrough)}, // MEMORY.VRL made, then removed
        {.fault = "the dump of a cartridge named as its dump is (game.ust)",
         .prepare = [](const fs::path& d) { fs::rename(d / "game.nes", d / "game.ust"); },
         .commandTail = "game.ust",
         .graphicsKeys = "s",
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line("game.ust", "is the cartridge itself, which the dump would overwrite"),
         .created = MemoryFiles},
        {.fault = "the dump a link to a file of the user",
         .prepare = [](const fs::path& d) { MakeVictim(d, "game.ust"); },
         .graphicsKeys = "s",
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line("game.ust", NotWrittenThrough),
         .created = MemoryFiles},
        {.fault = "virlop.cfg \"-\" a link to a file of the user",
         .prepare =
             [](const fs::path& d) {
                 MakeVictim(d, ConfigFileName);
                 // Written after MakeVictim, which puts other text there. Read through the link,
                 // the "-" makes the program ask for the directory, so the refusal comes when it
                 // tries to store the answer.
                 WriteTextFile(d / "home" / "thesis.txt", "-\n");
             },
         .keys = "roms{enter}",
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line(ConfigFileName, NotWrittenThrough)},
        {.fault = "virlop.cfg of one line of a megabyte (an endless one is in FilesLines)",
         .prepare = [](const fs::path& d) { WriteConfig(d, std::string(1 << 20, 'r')); },
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line(ConfigFileName, "a line is longer than 65536 bytes")},
        {.fault = "MEMORY.VRL made shorter by another program during the run",
         .graphicsKeys = "",
         .duringRun = [] { fs::resize_file(MemoryFileName, 0); },
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line(MemoryFileName, "made shorter by another program while in use"),
         .created = MemoryFiles},
        {.fault = "a file-size limit (ulimit -f) below the memory files",
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line(MemoryFileName, std::strerror(EFBIG)),
         .fileSizeLimit = 16384},
        {.fault = "the ROM directory answered under a file-size limit of 0",
         .prepare = [](const fs::path& d) { WriteConfig(d, "-\n"); },
         .keys = "roms{enter}",
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line(ConfigFileName, std::strerror(EFBIG)),
         .fileSizeLimit = 0},
        {.fault = "window closed while stepping, seen in the tick",
         .graphicsKeys = "o",
         .host = Host::ClosedInTick,
         .created = MemoryFiles},
        {.fault = "window closed while stepping, seen while idle",
         .graphicsKeys = "o",
         .host = Host::ClosedInIdle,
         .created = MemoryFiles},
    };
    RunRows(rows, false);
    // Closed after the rows have run, because the lock must still be held while the second program
    // tries the file.
    CloseAllFiles(otherProgram);
}

// Permissions bind only an unprivileged program: run as root, these rows run in a child process
// that has dropped to uid 65534.
TEST(Faults, FilesTheUserMayNotReadOrWrite) {
    const std::string denied = std::strerror(EACCES);
    const std::vector<Row> rows = {
        {.fault = "cartridge unreadable",
         .prepare = [](const fs::path& d) { fs::permissions(d / "game.nes", fs::perms::none); },
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line("game.nes", denied)},
        {.fault = "current directory not writable",
         .prepare = [](const fs::path& d) { fs::permissions(d, fs::perms(0555)); },
         .status = 1,
         .screen = Screen::ErrorExit,
         .errorLine = Line(MemoryFileName, denied)},
    };
    // The flag asks for the unprivileged user. Root could read the cartridge and write to the
    // directory in spite of these permissions, and neither fault would occur.
    RunRows(rows, true);
}

#pragma GCC diagnostic pop

} // namespace
