// virlop in a web page: the same program as the window's, compiled to WebAssembly, its screen drawn
// on a canvas by the page's script (virlop.js beside index.html).
//
// The program owns its loop as it does on Linux: RunProgram runs from the banner to the end, and
// every wait gives the browser its turn through Asyncify (the stack is put aside, the browser runs
// its events, timers and drawing, and the program goes on where it was). The page's script hands
// over keys, files and the page's address, and draws the display model when it is told to.
//
// The working directory is /virlop, kept in the browser's IndexedDB: vrl.dat and the demo come
// from the program's own files (/data, inside the .wasm) at every start; virlop.cfg, the ROM
// directory, pictures, dumps and the memory files stay from visit to visit.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <emscripten.h>
#include <nlohmann/json.hpp>

#include "core/machine.h"
#include "labels.h"
#include "memory_view.h"
#include "presenter.h"
#include "timed_keys.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The browser gets its turn at least this often while the emulation runs flat out.
constexpr auto YieldInterval = 12ms;
// A wait for a key looks again this often.
constexpr int IdleMilliseconds = 8;
// A tick comes every 4,096 instructions, and a read of the browser's clock costs as much as about a
// hundred of them: flat out, every ClockTicks-th tick reads it (a few frames apart).
constexpr int ClockTicks = 8;

constexpr const char* WorkingDirectory = "/virlop";
constexpr const char* ProgramData = "/data";

// The page's presenter: the shared presenter state, the timed keys of a test's script and the
// frame it holds still at, and the memory panel's last view.
struct Page {
    Presenter presenter;
    PresenterClock::time_point lastYield;
    std::vector<uint8_t> indices = std::vector<uint8_t>(ScreenWidth * ScreenHeight);
    uint32_t colours[16] = {};

    // The pacing's wait, taken at the next tick (see VerticalBlankEntered).
    std::optional<PresenterClock::time_point> waitUntil;
    // The ticks since the clock was last read.
    int ticksUnclocked = 0;

    int64_t frames = 0;
    std::vector<TimedKeys> keys;
    size_t nextKeys = 0;
    int64_t holdFrame = -1;
    bool held = false;

    std::unique_ptr<LabelTable> labels;
    std::string panelRange;
    std::vector<uint8_t> panelBefore;
};

Page* ThePage = nullptr;

Machine& MachineOf(Page& page) {
    return *page.presenter.machine;
}

} // namespace

// The page's script (virlop.js) does these.
EM_JS(void, page_present, (const uint8_t* indices, const uint32_t* colours), {
    VirlopPage.present(HEAPU8.subarray(indices, indices + 640 * 480),
                       HEAPU32.subarray(colours >> 2, (colours >> 2) + 16));
});
EM_JS(void, page_caption, (const char* caption), { VirlopPage.caption(UTF8ToString(caption)); });
EM_JS(void, page_command, (int command), { VirlopPage.command(command); });
EM_JS(void, page_ended, (int status, const char* how, const char* transcript),
      { VirlopPage.ended(status, UTF8ToString(how), UTF8ToString(transcript)); });
EM_JS(void, page_held, (int frame), { VirlopPage.held(frame); });
// The browser's turn: a message to itself comes back after every event and drawing waiting before
// it, and, unlike a timer, without the clamp browsers put on timers set again and again.
EM_ASYNC_JS(void, page_yield, (int milliseconds), { await VirlopPage.pause(milliseconds); });

namespace {

void Present(Page& page) {
    const Display& display = MachineOf(page).platform.display;
    RenderScreenIndices(display, page.indices.data());
    PaletteColours(display, page.colours);
    page_present(page.indices.data(), page.colours);
}

void GiveTurn(Page& page, int milliseconds) {
    page_yield(milliseconds);
    page.lastYield = PresenterClock::now();
}

void Tick(void* context) {
    Page& page = *static_cast<Page*>(context);
    if (page.held)
        for (;;)
            GiveTurn(page, 100);
    if (page.waitUntil) {
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(*page.waitUntil - PresenterClock::now());
        page.waitUntil.reset();
        if (wait.count() > 0) GiveTurn(page, static_cast<int>(wait.count()));
    } else if (++page.ticksUnclocked < ClockTicks) {
        return;
    }
    page.ticksUnclocked = 0;
    PresenterClock::time_point now = PresenterClock::now();
    if (PresentDue(page.presenter, now)) Present(page);
    if (std::optional<std::string> caption = RateCaption(page.presenter, now)) page_caption(caption->c_str());
    if (now - page.lastYield >= YieldInterval) GiveTurn(page, 0);
}

void Idle(void* context) {
    GiveTurn(*static_cast<Page*>(context), IdleMilliseconds);
}

// Vertical blank gives the browser no turn itself: the pacing's wait is noted and taken at the next
// tick, a few thousand instructions later. The hook is called inside the instruction loop's body,
// which Asyncify leaves alone so that it runs at full speed; the tick of the key poll is finished
// outside the body (LoopState::FinishOutsideBatch), where the stack may be put aside.
// A test's script: the keys whose frame has come go into the key script, as the runner lets them go;
// at the frame to hold still at, the screen is shown as it is now, and from the next tick on the
// emulation waits for ever, the page running on.
void VerticalBlankEntered(void* context) {
    Page& page = *static_cast<Page*>(context);
    ++page.frames;
    Keyboard& keyboard = MachineOf(page).platform.keyboard;
    page.nextKeys = LetDueKeysGo(page.keys, page.nextKeys, page.frames, keyboard);
    if (page.frames == page.holdFrame) {
        Present(page);
        page_held(static_cast<int>(page.frames));
        page.held = true;
        return;
    }
    page.waitUntil = VerticalBlankWait(page.presenter);
}

// The program's own files into the working directory, replaced where they differ.
void PlaceProgramFile(const char* name) {
    fs::path from = fs::path(ProgramData) / name;
    fs::path to = fs::path(WorkingDirectory) / name;
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error) std::fprintf(stderr, "virlop: %s: %s\n", to.c_str(), error.message().c_str());
}

// How the program ended, in the page's words.
const char* HowItEnded(EndCause cause) {
    switch (cause) {
    case EndCause::Quit: return "quit";
    case EndCause::ErrorExit: return "error exit";
    case EndCause::RejectedImage: return "rejected image";
    case EndCause::Signal:
    case EndCause::Failure: break;
    }
    return "failure";
}

// The bytes of the range as its address space's file holds them (MEMORY.VRL or VRAM.VRL): the
// emulator's shared mapping while it is open, the file once it is closed.
std::vector<uint8_t> MemoryBytes(Machine& machine, const MemRange& range) {
    std::vector<uint8_t> bytes(static_cast<size_t>(range.length), 0);
    bool cpu = range.space == Space::Cpu;
    OpenFile& file = machine.platform.files.files[cpu ? MemoryFileNumber : VideoMemoryFileNumber];
    if (file.mode == FileMode::Bytes && file.map != nullptr) {
        for (int i = 0; i < range.length; ++i)
            if (range.start + i < file.size) bytes[static_cast<size_t>(i)] = file.map[range.start + i];
        return bytes;
    }
    std::ifstream in(fs::path(WorkingDirectory) / (cpu ? MemoryFileName : VideoMemoryFileName),
                     std::ios::binary);
    in.seekg(range.start);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

} // namespace

extern "C" {

// A host key by its KeyboardEvent.code went down; 1 when the page knows it (and keeps it from the
// browser), 0 for a key the program does not take.
EMSCRIPTEN_KEEPALIVE int virlop_key(const char* code, int alt, int repeat) {
    if (ThePage == nullptr || ThePage->presenter.machine == nullptr) return 0;
    const HostKey* key = HostKeyOfCode(code);
    if (key == nullptr) return 0;
    Page& page = *ThePage;
    switch (PressHostKey(page.presenter, key, alt != 0, repeat != 0)) {
    case HostCommand::ToggleFullScreen: page_command(1); break;
    case HostCommand::WritePicture:
        if (WriteScreenPicture(MachineOf(page).platform.display)) page_command(2);
        break;
    default: break;
    }
    return 1;
}

// Text typed on the page (KeyboardEvent.key of a printable key), in UTF-8.
EMSCRIPTEN_KEEPALIVE void virlop_text(const char* text) {
    if (ThePage != nullptr && ThePage->presenter.machine != nullptr)
        PushTypedText(MachineOf(*ThePage).platform.keyboard, text);
}

// What text page 0 shows (TextScreenTranscript), for the page's tests: the banner, the question,
// the chooser.
EMSCRIPTEN_KEEPALIVE const char* virlop_screen_text() {
    static std::string text;
    text = ThePage != nullptr && ThePage->presenter.machine != nullptr
               ? TextScreenTranscript(MachineOf(*ThePage).platform.display)
               : "";
    return text.c_str();
}

// The vertical blanks entered so far, for the page's benchmark (virlop-run's --frames counts the same).
EMSCRIPTEN_KEEPALIVE double virlop_frames() {
    return ThePage != nullptr ? static_cast<double>(ThePage->frames) : -1;
}

EMSCRIPTEN_KEEPALIVE void virlop_expose() {
    if (ThePage != nullptr) ThePage->presenter.mustPresent = true;
}

// Brings the files the emulator holds mapped up to date, so that MEMORY.VRL and VRAM.VRL hold its
// bytes for a download or for the browser's storage: the file's own bytes, not the mapping's room
// to grow, which Emscripten's msync would write as well.
EMSCRIPTEN_KEEPALIVE void virlop_sync() {
    if (ThePage == nullptr || ThePage->presenter.machine == nullptr) return;
    for (const OpenFile& file : MachineOf(*ThePage).platform.files.files)
        if (file.mode == FileMode::Bytes && file.map != nullptr && file.writable && file.size > 0)
            msync(file.map, static_cast<size_t>(file.size), MS_SYNC);
}

// The memory panel: the range (as virlop-mem reads one, labels of the demo included) drawn as
// virlop-mem watch draws it. JSON: {"lines": [{"text", "changed": [[from, to] ...]}]} or {"error"}.
EMSCRIPTEN_KEEPALIVE const char* virlop_panel(const char* rangeText) {
    static std::string text;
    nlohmann::json answer;
    if (ThePage == nullptr || ThePage->presenter.machine == nullptr) {
        answer["error"] = "the program is not running";
    } else {
        Page& page = *ThePage;
        try {
            MemRange range = ParseRange(rangeText, page.labels.get());
            if (page.panelRange != rangeText) {
                page.panelRange = rangeText;
                page.panelBefore.clear();
            }
            std::vector<uint8_t> now = MemoryBytes(MachineOf(page), range);
            nlohmann::json lines = nlohmann::json::array();
            for (const ViewLine& line : RenderRange(range, now, page.panelBefore))
                lines.push_back({{"text", line.text}, {"changed", line.changed}});
            answer["lines"] = lines;
            page.panelBefore = now;
        } catch (const MemToolError& error) {
            answer["error"] = error.what();
        }
    }
    text = answer.dump();
    return text.c_str();
}

} // extern "C"

// argv[1]: the command tail (a cartridge path, or empty for the chooser); argv[2]: a test's timed
// key script; argv[3]: the frame to hold still at (0: none).
int main(int argc, char** argv) {
    std::string tail = argc > 1 ? argv[1] : "";
    auto machine = std::make_unique<Machine>();
    Page page;
    ThePage = &page;
    Display& display = machine->platform.display;
    InitDisplay(display);

    std::error_code error;
    fs::current_path(WorkingDirectory, error);
    if (error) std::fprintf(stderr, "virlop: %s: %s\n", WorkingDirectory, error.message().c_str());
    PlaceProgramFile("vrl.dat");
    PlaceProgramFile("demo.nes");
    if (!fs::exists("virlop.cfg")) std::ofstream("virlop.cfg") << "-\n";
    try {
        page.labels = std::make_unique<LabelTable>(ReadLabelFile(std::string(ProgramData) + "/demo.lbl"));
    } catch (const LabelFileError& failure) {
        std::fprintf(stderr, "virlop: %s\n", failure.what());
    }
    try {
        if (argc > 2) page.keys = ParseTimedKeys(argv[2]);
    } catch (const ServiceFailure& failure) {
        std::fprintf(stderr, "virlop: keys: %s\n", failure.reason.c_str());
    }
    if (argc > 3) page.holdFrame = std::atoll(argv[3]);
    if (page.holdFrame <= 0) page.holdFrame = -1;

    AttachPresenter(page.presenter, *machine, PresenterClock::now());
    page.lastYield = PresenterClock::now();
    HostHooks& host = machine->platform.host;
    host.context = &page;
    host.tick = Tick;
    host.idle = Idle;
    host.verticalBlank = VerticalBlankEntered;
    // The waits put the stack aside: the loop's bodies must not be on it (see the CMakeLists.txt).
    machine->loop.FinishOutsideBatch = true;
    Present(page);

    ProgramEnd end{1};
    try {
        end = RunProgram(*machine, tail);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "virlop: %s\n", failure.what());
    }
    Present(page);
    ThePage = nullptr;
    std::string transcript = display.mode == DisplayMode::Text ? TextScreenTranscript(display) : "";
    page_ended(end.status, HowItEnded(end.cause), transcript.c_str());
    return end.status;
}
