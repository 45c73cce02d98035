// virlop-dap: the debug adapter an editor starts for VIRLOP. It speaks the Debug Adapter Protocol
// on standard input and output (JSON messages behind a Content-Length header) and runs one
// cartridge under the adapter's own breakpoints and steps, with its ca65 sources through the ld65
// debug-info file. One loop reads a message, a table gives the handler of its command, and each
// handler turns the arguments into calls on the one DebugSession; events leave from one place.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "core/startup.h"
#include "cpu/trace.h"
#include "debug_session.h"
#include "input_files.h"
#include "platform/failure.h"
#include "platform/hex.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The largest record of the past a launch may ask for, in MiB.
constexpr int64_t MostRewindMemory = 1 << 20;

// The limits told here are written again in the code: 1 MiB is LargestMessage, 256 levels is
// DeepestNesting, and the exit statuses come from ProtocolFailure and main. Changing one of them
// means changing this text as well.
constexpr const char* Usage = R"(Usage: virlop-dap [OPTION]...
Debug an NES cartridge from an editor: a Debug Adapter Protocol server on standard input and output.

An editor (VS Code, Neovim with nvim-dap, Emacs with dape, ...) starts virlop-dap as the adapter of
the debugger type "virlop" and talks to it; nobody types at it. The launch request names the
cartridge and its ld65 debug-info file (ld65 --dbgfile), and the program then runs as virlop-run
runs it, headless, under breakpoints on source lines, labels, addresses and RAM accesses (with
hit counts, conditions and log messages in the README's expressions), with
stepping by line or instruction, the call stack, registers, labelled RAM, memory and disassembly.

Launch arguments:
  program      the iNES cartridge (required)
  debugInfo    its ld65 debug-info file: source lines and labels
  cwd          where the memory files go (default: virlop-dap.d in the current directory)
  sourceRoot   where the debug info's relative source names are found (default: cwd, then the
               debug-info file's folder)
  stopOnEntry  stop before the first instruction (true or false)
  keys         keys in virlop-run's notation, timed keys included: "{frame 60}v{wait 1}v"
  screenshot   a PNG file written with the screen at every stop
  rewindMemory the MiB kept of the past for stepBack and reverseContinue (default 64; 0: none)
  Other arguments are ignored. Relative paths count from where virlop-dap was started.

Requests of its own:
  virlop/keys  {"keys": "zz"}: keys in the launch's notation, pressed now ("keys zz" in the console)

Options:
  --font PATH  the pixel font (default: vrl.dat in the program's data folder)
  --help       show this text and exit
  --version    show the version and exit

Exit status:
  0  the client disconnected, or its input ended between messages
  1  the input is not the protocol (a wrong header, a message larger than 1 MiB or nested deeper
     than 256 levels, an end inside a message), standard output cannot be written (a client that
     closed it included), or memory ran out
  2  a usage error
  128+n  ended by signal n (interrupt, terminate, hang-up, quit, USR1)
)";

// The largest body accepted, this size included. Some of the messages in Take spell out both
// limits as text and must follow a change here.
constexpr size_t LargestMessage = 1u << 20;
constexpr size_t LargestHeader = 8192;

[[noreturn]] void UsageError(const std::string& message) {
    ExitWithUsageError("virlop-dap", message);
}

// For faults after which the stream cannot be followed any more. It ends the program with status 1
// instead of returning, so no error response goes out; faults within a readable message belong to
// RequestError.
[[noreturn]] void ProtocolFailure(const std::string& message) {
    std::fprintf(stderr, "virlop-dap: %s\n", message.c_str());
    std::exit(1);
}

// The signals a user ends a program with. Each is taken between two steps of the adapter (a
// message, a batch of turns, a whole picture written), so that the program ends with the session
// closed and nothing half-written, with status 128 + n.
volatile std::sig_atomic_t EndSignal = 0;
// One list serves both CatchEndSignals and the mask in ReportStop, so a signal added here is
// caught and also held back while the picture is written.
constexpr int EndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1};

// Only stores the number, since little else may be done inside a signal handler. The program acts
// on it at the next CheckEndSignal; if two signals come before that, the later one counts.
extern "C" void NoteEndSignal(int signal) {
    EndSignal = signal;
}

// Thrown where a signal has come in; main ends the program once the adapter is gone.
struct EndedBySignal {
    int signal;
};

// Called from ordinary code, never from the signal handler, because it throws. The exception
// passes through Handle, which does not catch its type, and through Serve, whose Adapter is
// destroyed on the way to main.
void CheckEndSignal() {
    if (EndSignal != 0) throw EndedBySignal{EndSignal};
}

void CatchEndSignals() {
    struct sigaction action {};
    action.sa_handler = NoteEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: a blocked read or write comes back to look at the signal
    for (int signal : EndSignals)
        sigaction(signal, &action, nullptr);
    // A client that closes the adapter's output is a write that fails: one line and status 1.
    std::signal(SIGPIPE, SIG_IGN);
}

// The framed messages of standard input, read through a buffer of its own so that whether a whole
// message is waiting can be told without blocking.
struct MessageReader {
    int fd = 0;
    // Bytes read but not yet taken: part of a message, or several messages that arrived together.
    std::string buffer;
    bool ended = false;

    // Reads what the descriptor has; blocks only when asked to. False at the end of the input.
    bool Fill(bool block) {
        // True does not promise new bytes: without blocking it also means that nothing is waiting.
        // Callers therefore try Take again after each call and treat only false as the end, which
        // is remembered so that the descriptor is not read again.
        if (ended) return false;
        // Waiting, it looks at the end signals a few times a second (one that comes in just
        // before the wait begins is not lost).
        for (;;) {
            CheckEndSignal();
            pollfd ready{fd, POLLIN, 0};
            // A blocking wait wakes every 250 ms to go round the loop and look at the end signals.
            // An interrupted poll returns -1 and takes the same way round.
            int got = poll(&ready, 1, block ? 250 : 0);
            if (got > 0) break;
            if (!block) return true;
        }
        char chunk[65536];
        ssize_t got;
        // A read broken off by some other signal is tried again; one broken off by an end signal
        // leaves through the throw in CheckEndSignal.
        do {
            got = read(fd, chunk, sizeof chunk);
            CheckEndSignal();
        } while (got < 0 && errno == EINTR);
        if (got < 0) ProtocolFailure(std::string("standard input: ") + std::strerror(errno));
        if (got == 0) {
            ended = true;
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(got));
        return true;
    }

    // The body of the next message when it is all there; a header that is not the protocol's ends
    // the program, since nothing after it can be found.
    std::optional<std::string> Take() {
        // Takes one message off the front of the buffer, or leaves the buffer as it is when the
        // message is incomplete; its header is then parsed afresh on the next call.
        // "Content-Length: 5" puts the blank line at 17, so the message is whole at 17 + 4 + 5 =
        // 26 bytes.
        size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (buffer.size() > LargestHeader) ProtocolFailure("a message header longer than 8192 bytes");
            return std::nullopt;
        }
        std::optional<size_t> length;
        size_t at = 0;
        while (at < end) {
            // Always found: the last header line ends with the first half of the blank line
            // located above.
            size_t lineEnd = buffer.find("\r\n", at);
            std::string line = buffer.substr(at, lineEnd - at);
            at = lineEnd + 2;
            size_t colon = line.find(':');
            if (colon == std::string::npos)
                ProtocolFailure("a header line without \":\": \"" + line.substr(0, 60) + "\"");
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            // A value of blanks only has no first non-blank, and the erase then removes
            // everything, so the empty test below catches it.
            value.erase(0, value.find_first_not_of(' '));
            // Other headers are passed over, though they too need a colon. The name must match
            // exactly, and if it is repeated the last one counts.
            if (name != "Content-Length") continue;
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
                ProtocolFailure("Content-Length is not a number: \"" + value.substr(0, 20) + "\"");
            // Eighteen digits fit an unsigned 64-bit number, so stoull below cannot throw for its
            // range.
            if (value.size() > 18)
                ProtocolFailure("a message of " + value.substr(0, 20) +
                                "... bytes, more than the 1 MiB allowed");
            length = std::stoull(value);
        }
        if (!length) ProtocolFailure("a message header without Content-Length");
        // Tested before waiting for the body, so an oversized message is refused on its header
        // alone. It also keeps the sum in the next test small.
        if (*length > LargestMessage)
            ProtocolFailure("a message of " + std::to_string(*length) +
                            " bytes, more than the 1 MiB allowed");
        if (buffer.size() < end + 4 + *length) return std::nullopt;
        std::string body = buffer.substr(end + 4, *length);
        buffer.erase(0, end + 4 + *length);
        return body;
    }
};

// A request that gets an error response with this message.
struct RequestError {
    std::string message;
};

// Declared ahead because the handler type names Adapter, while Adapter itself is defined below.
struct Adapter;
using Handler = void (*)(Adapter& adapter, const json& arguments, json& body);

// The state shared by the handlers and the main loop. Handlers do not write to the client
// directly: they fill the body and call Event, and Handle sends the response first and the events
// after it.
struct Adapter {
    int out = 1; // the protocol's descriptor: the standard output the program was started with
    int seq = 1;
    std::string font;
    std::string startDirectory;
    DebugSession session;
    bool launched = false;
    bool configured = false;
    // Cleared once ConfigurationDone has reported the entry stop, which is why a restart needs the
    // copy below.
    bool stopOnEntry = false;
    bool stopOnEntryAsked = false; // as the launch said, for a restart
    // Set by Disconnect and read by Serve's loop, which ends after the response has been sent.
    bool done = false;

    void Send(json message) {
        // Numbered at the moment of sending, so a queued event gets a higher number than the
        // response it waited for.
        message["seq"] = seq++;
        // Invalid UTF-8, such as may stand in a file name or a program's output, is replaced
        // instead of making dump throw. The size used below counts bytes, as Content-Length
        // requires.
        std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
        std::string frame = "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
        // write may take only part of the frame, so the loop goes on from where it stopped until
        // the whole frame is out.
        for (size_t sent = 0; sent < frame.size();) {
            ssize_t wrote = write(out, frame.data() + sent, frame.size() - sent);
            if (wrote < 0 && errno == EINTR) {
                CheckEndSignal();
                continue;
            }
            if (wrote <= 0) ProtocolFailure(std::string("standard output: ") + std::strerror(errno));
            sent += static_cast<size_t>(wrote);
        }
    }

    // Events a handler gives leave after its response.
    bool queueing = false;
    bool hex = true; // values in hexadecimal (the request's format may ask for decimal)
    std::vector<json> queued;

    // While a handler runs the event is kept; outside of one, as when Serve reports a stop, it is
    // sent at once.
    void Event(const std::string& name, json body = json::object()) {
        json event = {{"type", "event"}, {"event", name}, {"body", std::move(body)}};
        if (queueing)
            queued.push_back(std::move(event));
        else
            Send(std::move(event));
    }

    // Queueing is switched off before anything is sent, and the list is emptied by the swap, so
    // the next request starts with none left over.
    void SendQueued() {
        queueing = false;
        std::vector<json> events;
        events.swap(queued);
        for (json& event : events)
            Send(std::move(event));
    }

    // The defaults serve a message too broken to echo: it is answered with request_seq 0 and an
    // empty command. value() throws when a field has another type than its default, so Handle
    // passes only objects whose seq and command it has checked.
    void Respond(const json& request, bool success, json body, const std::string& message = "") {
        json response = {{"type", "response"},
                         {"request_seq", request.value("seq", 0)},
                         {"command", request.value("command", "")},
                         {"success", success}};
        if (!message.empty()) {
            response["message"] = message;
            body["error"] = {{"id", 1}, {"format", message}, {"showUser", true}};
        }
        response["body"] = std::move(body);
        Send(std::move(response));
    }

    // What the machine said, as output events; then its stop or its end.
    void SendOutput() {
        for (const std::string& line : session.TakeOutput())
            Event("output", {{"category", "stdout"}, {"output", line + "\n"}});
    }

    // Reports a stop that has already happened. The machine's output goes first, so the client
    // shows it before the stop; an ended program gives "exited" and "terminated" and no "stopped".
    // DebugStop::None must not be passed, as it has no name in the table below.
    void ReportStop(DebugStop reason) {
        SendOutput();
        if (reason == DebugStop::Ended) {
            Event("exited", {{"exitCode", session.ExitStatus()}});
            Event("terminated");
            return;
        }
        // The picture is written whole or not at all: the end signals wait until it is there.
        sigset_t ends, before;
        sigemptyset(&ends);
        for (int signal : EndSignals)
            sigaddset(&ends, signal);
        // A signal that arrives now stays pending and reaches the handler when the old mask is put
        // back. The next CheckEndSignal then acts on it.
        sigprocmask(SIG_BLOCK, &ends, &before);
        std::string failure = session.WriteScreenshot();
        sigprocmask(SIG_SETMASK, &before, nullptr);
        // A picture that could not be written is told as output, and the stop is still reported.
        if (!failure.empty())
            Event("output", {{"category", "stderr"}, {"output", "virlop-dap: " + failure + "\n"}});
        // Both kinds of exception carry the same protocol reason; ExceptionInfo tells them apart.
        // at() throws for a reason without a row, so a new DebugStop that can come here needs one.
        static const std::map<DebugStop, const char*> names = {
            {DebugStop::Entry, "entry"},
            {DebugStop::Step, "step"},
            {DebugStop::Breakpoint, "breakpoint"},
            {DebugStop::FunctionBreakpoint, "function breakpoint"},
            {DebugStop::InstructionBreakpoint, "instruction breakpoint"},
            {DebugStop::DataBreakpoint, "data breakpoint"},
            {DebugStop::Pause, "pause"},
            {DebugStop::Undecoded, "exception"},
            {DebugStop::ErrorExit, "exception"},
        };
        json body = {{"reason", names.at(reason)}, {"threadId", 1}, {"allThreadsStopped", true}};
        if (!session.StopText().empty()) {
            body["description"] = session.StopText();
            body["text"] = session.StopText();
        }
        // The id 0 stands for no breakpoint.
        if (session.StoppedBreakpoint() != 0) body["hitBreakpointIds"] = {session.StoppedBreakpoint()};
        Event("stopped", body);
    }
};

// --- Arguments -----------------------------------------------------------------------------------

const json& Argument(const json& arguments, const char* name) {
    // A missing argument, an explicit null and arguments that are no object all give the same
    // null, so the readers below need a single test. It is static because a reference to it is
    // returned.
    static const json none;
    if (!arguments.is_object() || !arguments.contains(name)) return none;
    return arguments[name];
}

// An absent optional string reads as "", so callers cannot tell it from one given empty. required
// asks only that the argument is there; an empty string passes.
std::string StringArgument(const json& arguments, const char* name, bool required = false) {
    const json& value = Argument(arguments, name);
    if (value.is_null()) {
        if (required) throw RequestError{std::string("the argument \"") + name + "\" is missing"};
        return "";
    }
    if (!value.is_string()) throw RequestError{std::string("the argument \"") + name + "\" is not a string"};
    return value.get<std::string>();
}

// Without a fallback the argument is required. A number written with a fraction, 5.0 included, is
// refused and not rounded.
int64_t IntegerArgument(const json& arguments, const char* name,
                        std::optional<int64_t> fallback = std::nullopt) {
    const json& value = Argument(arguments, name);
    if (value.is_null()) {
        if (fallback) return *fallback;
        throw RequestError{std::string("the argument \"") + name + "\" is missing"};
    }
    if (!value.is_number_integer())
        throw RequestError{std::string("the argument \"") + name + "\" is not a whole number"};
    return value.get<int64_t>();
}

// An absent list gives the callers' loops nothing to do; the empty array is static so that the
// reference outlives the call.
const json& ArrayArgument(const json& arguments, const char* name) {
    static const json empty = json::array();
    const json& value = Argument(arguments, name);
    if (value.is_null()) return empty;
    if (!value.is_array()) throw RequestError{std::string("the argument \"") + name + "\" is not an array"};
    return value;
}

std::string Reference(int address) {
    return "0x" + HexDigits<int>(address, 4);
}

void NeedMachine(Adapter& adapter) {
    if (!adapter.launched) throw RequestError{"no program has been launched"};
}

// For handlers that read or change a machine standing still. The tests run in this order so that
// the message names the actual reason: nothing launched, ended, or still running.
void NeedStopped(Adapter& adapter) {
    NeedMachine(adapter);
    if (adapter.session.Ended()) throw RequestError{"the program has ended"};
    if (adapter.session.Running()) throw RequestError{"the program is running; pause it first"};
}

std::string Base64(const std::vector<uint8_t>& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Three bytes make 24 bits, written as four digits of 6 bits. Missing bytes count as 0 and
    // their digits become "=": the single byte $41 gives the group $410000, the digits 16 and 16,
    // and so "QQ==".
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                         (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        text += digits[group >> 18 & 63];
        text += digits[group >> 12 & 63];
        text += i + 1 < bytes.size() ? digits[group >> 6 & 63] : '=';
        text += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return text;
}

// Gathers 6 bits per character and hands out a byte whenever 8 are there. For "QQ==" the two 16s
// make 1040 in 12 bits; 1040 >> 4 is $41 and the 4 bits left over are dropped. Reading stops at
// the first "="; any other foreign character, a blank included, gives nullopt.
std::optional<std::vector<uint8_t>> FromBase64(const std::string& text) {
    std::vector<uint8_t> bytes;
    uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=')
            break;
        else
            return std::nullopt;
        // Old bits run out at the top of the 32-bit group without harm, as only the lowest bits
        // still waiting are used.
        group = group << 6 | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uint8_t>(group >> bits & 0xFF));
        }
    }
    return bytes;
}

// file is an index into the session's files, so callers test for a negative one first.
json SourceOf(Adapter& adapter, int file) {
    std::string path = adapter.session.FilePath(file);
    return {{"name", fs::path(path).filename().string()}, {"path", path}};
}

// --- Handlers ------------------------------------------------------------------------------------
// Each turns its arguments into calls on the session and the answers into the response's body;
// the events it queues leave after the response.

void Initialize(Adapter&, const json&, json& body) {
    // What a client may ask for. Flags that stand for requests of their own need their entries in
    // Handlers, as supportsGotoTargetsRequest needs gotoTargets and goto. The explicit json::array
    // keeps the single filter inside a list, and its "default" is only a hint to the client:
    // SetExceptionBreakpoints sets the actual state.
    body = {
        {"supportsConfigurationDoneRequest", true},
        {"supportsFunctionBreakpoints", true},
        {"supportsInstructionBreakpoints", true},
        {"supportsDataBreakpoints", true},
        {"supportsHitConditionalBreakpoints", true},
        {"supportsConditionalBreakpoints", true},
        {"supportsLogPoints", true},
        {"supportsSetVariable", true},
        {"supportsEvaluateForHovers", true},
        {"supportsReadMemoryRequest", true},
        {"supportsWriteMemoryRequest", true},
        {"supportsDisassembleRequest", true},
        {"supportsSteppingGranularity", true},
        {"supportsTerminateRequest", true},
        {"supportsRestartRequest", true},
        {"supportsLoadedSourcesRequest", true},
        {"supportsDataBreakpointAccessTypes", true}, // read, write and readWrite
        {"supportsBreakpointLocationsRequest", true},
        {"supportsExceptionInfoRequest", true},
        {"supportsGotoTargetsRequest", true},
        {"supportsSetExpression", true},
        {"supportsValueFormattingOptions", true},
        {"supportsStepBack", true},
        {"exceptionBreakpointFilters",
         json::array({{{"filter", "undecoded"},
                       {"label", "Undecoded opcodes"},
                       {"description", "Stop where an undecoded opcode runs (else it is said and run past)"},
                       {"default", true}}})},
    };
}

void Launch(Adapter& adapter, const json& arguments, json&) {
    // Only a successful launch sets the flag, so after a failed one the client may correct its
    // arguments and try again.
    if (adapter.launched) throw RequestError{"a program has been launched already"};
    // An omitted path stays empty, so that the session can tell it from a given one. An absolute
    // path replaces the start directory, and dots are resolved as text: from /work/a,
    // "../game.nes" becomes /work/game.nes.
    auto path = [&](const std::string& given) {
        return given.empty() ? given : (fs::path(adapter.startDirectory) / given).lexically_normal().string();
    };
    LaunchSettings settings;
    settings.program = path(StringArgument(arguments, "program", true));
    settings.debugInfo = path(StringArgument(arguments, "debugInfo"));
    std::string cwd = StringArgument(arguments, "cwd");
    // The directory gets a default when cwd is missing, while launchFolder below stays empty then.
    settings.directory = path(cwd.empty() ? "virlop-dap.d" : cwd);
    settings.launchFolder = path(cwd);
    settings.sourceRoot = path(StringArgument(arguments, "sourceRoot"));
    settings.keys = StringArgument(arguments, "keys");
    settings.screenshot = path(StringArgument(arguments, "screenshot"));
    settings.font = adapter.font;
    // The past kept for stepBack and reverseContinue, in MiB (0: none).
    int64_t rewind = IntegerArgument(arguments, "rewindMemory", DebugSession::DefaultRewindMemory >> 20);
    // The range is tested before the shift: the largest value, 2^20 MiB, becomes 2^40 bytes, far
    // from overflowing.
    if (rewind < 0 || rewind > MostRewindMemory)
        throw RequestError{"the argument \"rewindMemory\" takes 0 to " + std::to_string(MostRewindMemory) +
                           " (MiB), not " + std::to_string(rewind)};
    adapter.session.SetRewind(rewind << 20);
    const json& entry = Argument(arguments, "stopOnEntry");
    if (!entry.is_null() && !entry.is_boolean())
        throw RequestError{"the argument \"stopOnEntry\" is not true or false"};
    adapter.stopOnEntry = entry.is_boolean() && entry.get<bool>();
    adapter.stopOnEntryAsked = adapter.stopOnEntry;
    try {
        adapter.session.Launch(settings);
    } catch (const SessionError& error) {
        throw RequestError{error.message};
    }
    adapter.launched = true;
    // Sent here and not in Initialize, because it invites the client to set its breakpoints, and
    // those handlers need a launched program.
    adapter.Event("initialized");
}

void ConfigurationDone(Adapter& adapter, const json&, json&) {
    NeedMachine(adapter);
    // Repeating the request changes nothing, so the program is not started twice.
    if (adapter.configured) return;
    adapter.configured = true;
    if (!adapter.stopOnEntry) {
        // Start returns before the program has run to its next stop; Serve carries the run on by
        // calling Resume between messages.
        adapter.session.Start(DebugSession::Motion::Continue);
    } else if (!adapter.session.Running()) {
        adapter.stopOnEntry = false;
        adapter.ReportStop(DebugStop::Entry);
    }
}

// What each breakpoint of a request asks for.
std::vector<DebugSession::BreakpointRequest> BreakpointRequests(Adapter& adapter, const json& arguments,
                                                                const char* field) {
    std::vector<DebugSession::BreakpointRequest> requests;
    for (const json& breakpoint : ArrayArgument(arguments, "breakpoints")) {
        DebugSession::BreakpointRequest request;
        // No field means line breakpoints. Otherwise field names the argument holding the target:
        // "name" for functions, "instructionReference" for instructions.
        if (field == nullptr) {
            request.line = IntegerArgument(breakpoint, "line");
        } else {
            request.target = StringArgument(breakpoint, field, true);
            // An instruction breakpoint may lie offset bytes from its reference.
            int64_t offset = IntegerArgument(breakpoint, "offset", 0);
            // The offset is clamped so that the sum cannot overflow: $8000 with offset 3 becomes
            // "0x8003", and a sum outside $0000-$FFFF becomes an empty target. A target that does
            // not resolve is left as given, so that it does not fail the other breakpoints of the
            // request here.
            if (offset != 0) {
                try {
                    int64_t address = adapter.session.AddressOf(request.target) +
                                      std::clamp<int64_t>(offset, -0x20000, 0x20000);
                    request.target =
                        address >= 0 && address <= 0xFFFF ? Reference(static_cast<int>(address)) : "";
                } catch (const SessionError&) {
                }
            }
        }
        request.hitCondition = StringArgument(breakpoint, "hitCondition");
        request.condition = StringArgument(breakpoint, "condition");
        request.logMessage = StringArgument(breakpoint, "logMessage");
        requests.push_back(request);
    }
    return requests;
}

void SetBreakpoints(Adapter& adapter, const json& arguments, json& body) {
    NeedMachine(adapter);
    // With no source at all Argument gives null, and the required path is then reported as
    // missing.
    std::string path = StringArgument(Argument(arguments, "source"), "path", true);
    std::vector<DebugSession::LinePlace> places;
    try {
        places = adapter.session.SetLineBreakpoints(path, BreakpointRequests(adapter, arguments, nullptr));
    } catch (const SessionError& error) {
        throw RequestError{error.message};
    }
    int file = adapter.session.FileOfClientPath(path);
    body["breakpoints"] = json::array();
    for (const auto& place : places) {
        // A negative address marks a breakpoint that found no code. It is answered as unverified,
        // at the line that was asked for.
        json breakpoint = {{"id", place.id},
                           {"verified", place.address >= 0},
                           {"line", place.address >= 0 ? place.line : place.requestedLine}};
        if (file >= 0) breakpoint["source"] = SourceOf(adapter, file);
        if (place.address >= 0) breakpoint["instructionReference"] = Reference(place.address);
        if (!place.message.empty()) breakpoint["message"] = place.message;
        body["breakpoints"].push_back(breakpoint);
    }
}

// The common answer for function, instruction and data breakpoints. Source and line are added only
// when there is debug info and it has a line for the address.
json AddressPlaces(Adapter& adapter, const std::vector<DebugSession::AddressPlace>& places) {
    json list = json::array();
    for (const auto& place : places) {
        json breakpoint = {{"id", place.id}, {"verified", place.address >= 0}};
        if (place.address >= 0) {
            breakpoint["instructionReference"] = Reference(place.address);
            if (const DebugInfo* info = adapter.session.Info()) {
                if (const DebugLine* line = LineOfAddress(*info, place.address)) {
                    breakpoint["source"] = SourceOf(adapter, line->file);
                    breakpoint["line"] = line->line;
                }
            }
        }
        if (!place.message.empty()) breakpoint["message"] = place.message;
        list.push_back(breakpoint);
    }
    return list;
}

void SetFunctionBreakpoints(Adapter& adapter, const json& arguments, json& body) {
    NeedMachine(adapter);
    body["breakpoints"] = AddressPlaces(
        adapter, adapter.session.SetAddressBreakpoints(DebugStop::FunctionBreakpoint,
                                                       BreakpointRequests(adapter, arguments, "name")));
}

void SetInstructionBreakpoints(Adapter& adapter, const json& arguments, json& body) {
    NeedMachine(adapter);
    body["breakpoints"] =
        AddressPlaces(adapter, adapter.session.SetAddressBreakpoints(
                                   DebugStop::InstructionBreakpoint,
                                   BreakpointRequests(adapter, arguments, "instructionReference")));
}

void SetDataBreakpoints(Adapter& adapter, const json& arguments, json& body) {
    NeedMachine(adapter);
    static const std::map<std::string, DataAccess> accesses = {
        {"read", DataAccess::Read}, {"write", DataAccess::Write}, {"readWrite", DataAccess::ReadWrite}};
    std::vector<DebugSession::DataWatch> watches;
    // The whole list is read before the session is touched, so a wrong accessType leaves its data
    // breakpoints as they were. An accessType left out means write.
    for (const json& breakpoint : ArrayArgument(arguments, "breakpoints")) {
        DebugSession::DataWatch watch;
        watch.id = StringArgument(breakpoint, "dataId", true);
        std::string access = StringArgument(breakpoint, "accessType");
        auto known = accesses.find(access.empty() ? "write" : access);
        if (known == accesses.end())
            throw RequestError{"the accessType \"" + access + "\" is not read, write or readWrite"};
        watch.access = known->second;
        watch.hitCondition = StringArgument(breakpoint, "hitCondition");
        watch.condition = StringArgument(breakpoint, "condition");
        watches.push_back(watch);
    }
    std::vector<DebugSession::AddressPlace> places = adapter.session.SetDataBreakpoints(watches);
    body["breakpoints"] = AddressPlaces(adapter, places);
}

// The one filter: whether undecoded opcodes stop the run. The error exit always stops.
void SetExceptionBreakpoints(Adapter& adapter, const json& arguments, json& body) {
    NeedMachine(adapter);
    // The request names the filters that are switched on, so an empty list switches the stop off.
    // An unknown name throws before anything changes.
    bool undecoded = false;
    for (const json& filter : ArrayArgument(arguments, "filters")) {
        if (!filter.is_string() || filter != "undecoded")
            throw RequestError{"no exception filter " + filter.dump()};
        undecoded = true;
    }
    adapter.session.SetStopOnUndecoded(undecoded);
    body["breakpoints"] = json::array();
    if (undecoded) body["breakpoints"].push_back({{"verified", true}});
}

void ExceptionInfo(Adapter& adapter, const json&, json& body) {
    NeedStopped(adapter);
    DebugStop stop = adapter.session.LastStop();
    // These are the two stops that ReportStop announces with the reason "exception".
    if (stop != DebugStop::Undecoded && stop != DebugStop::ErrorExit)
        throw RequestError{"the program did not stop at an exception"};
    body = {{"exceptionId", stop == DebugStop::Undecoded ? "undecoded" : "error exit"},
            {"description", adapter.session.StopText()},
            {"breakMode", stop == DebugStop::Undecoded ? "always" : "unhandled"}};
}

void BreakpointLocations(Adapter& adapter, const json& arguments, json& body) {
    NeedMachine(adapter);
    std::string path = StringArgument(Argument(arguments, "source"), "path", true);
    int64_t line = IntegerArgument(arguments, "line");
    // Without endLine the range is the one line. A program without debug info gets an empty list
    // and no error.
    int64_t last = IntegerArgument(arguments, "endLine", line);
    body["breakpoints"] = json::array();
    if (adapter.session.Info() == nullptr) return;
    try {
        for (int found : adapter.session.CodeLines(path, line, last))
            body["breakpoints"].push_back({{"line", found}});
    } catch (const SessionError& error) {
        throw RequestError{error.message};
    }
}

// Set the next statement: the target of a line is its code's address.
void GotoTargets(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    std::string path = StringArgument(Argument(arguments, "source"), "path", true);
    int64_t line = IntegerArgument(arguments, "line");
    body["targets"] = json::array();
    // The id is the address plus 1, so that address 0 does not give id 0; Goto takes the 1 off
    // again. $8000 travels as 32769. A line without code gives an empty list.
    if (std::optional<int> address = adapter.session.AddressOfLine(path, line))
        body["targets"].push_back(
            {{"id", *address + 1},
             {"label", "line " + std::to_string(line) + " ($" + HexDigits<int>(*address, 4) + ")"},
             {"line", line},
             {"instructionPointerReference", Reference(*address)}});
}

void Goto(Adapter& adapter, const json& arguments, json&) {
    NeedStopped(adapter);
    int64_t target = IntegerArgument(arguments, "targetId");
    // The ids 1 to $10000 stand for the addresses $0000 to $FFFF.
    if (target < 1 || target > 0x10000) throw RequestError{"no goto target " + std::to_string(target)};
    // Only PC changes and nothing runs. The event then makes the client read the state again; it
    // is written out here because "goto" is not among the reasons of ReportStop.
    adapter.session.SetRegister(Register::PC, target - 1);
    adapter.Event("stopped", {{"reason", "goto"}, {"threadId", 1}, {"allThreadsStopped", true}});
}

// The program from its start, as launched (the breakpoints kept): it stops at the entry again when
// the launch asked for that.
void Restart(Adapter& adapter, const json&, json&) {
    NeedMachine(adapter);
    adapter.session.Restart();
    // stopOnEntry has been used up by the first start, so the launch's own wish is looked at.
    if (adapter.stopOnEntryAsked)
        adapter.ReportStop(DebugStop::Entry);
    else
        adapter.session.Start(DebugSession::Motion::Continue);
}

// Keys pressed now, in the launch's notation: {"keys": "zz"}.
void Keys(Adapter& adapter, const json& arguments, json&) {
    // Allowed while the program runs, unlike the console's "keys" in Evaluate. A SessionError from
    // the call is turned into an error response by Handle.
    NeedMachine(adapter);
    if (adapter.session.Ended()) throw RequestError{"the program has ended"};
    adapter.session.PressKeys(StringArgument(arguments, "keys", true));
}

// These numbers travel as variablesReference and are fixed, so no table of handed-out references
// is needed. They begin at 1 because 0 means "no children" in the protocol. Sprites take 100 to
// 163, and a new set must stay below them.
enum VariableSet { Registers = 1, ZeroPage, Ram, Counters, Flags, Ppu, Palette, Sprites, FirstSprite = 100 };

// A data breakpoint watches bytes of RAM: a label (all its bytes) or an address below $2000; a
// register or a flag has none.
void DataBreakpointInfo(Adapter& adapter, const json& arguments, json& body) {
    NeedMachine(adapter);
    std::string name = StringArgument(arguments, "name", true);
    int64_t set = IntegerArgument(arguments, "variablesReference", 0);
    // With set 0 the name came without a scope and is judged by itself: a register name or a
    // single flag letter counts as a register. "-" is no flag, only a gap in FlagNames.
    bool registerName = set == Registers || set == Flags || set == Counters ||
                        (set == 0 && (RegisterOfName(name) ||
                                      (name.size() == 1 && std::strchr(FlagNames, name[0]) && name != "-")));
    DebugSession::DataTarget target = adapter.session.DataTargetOf(name, registerName);
    // A null dataId is the protocol's way of saying that the name cannot be watched; the
    // description tells the reason.
    if (target.address < 0) {
        body = {{"dataId", nullptr}, {"description", target.message}};
        return;
    }
    // The client hands the dataId back unchanged in setDataBreakpoints, where it becomes the id of
    // the watch.
    body = {{"dataId", DebugSession::DataIdOf(target)},
            {"description", name + (target.size > 1 ? " (" + std::to_string(target.size) + " bytes)" : "")},
            {"accessTypes", {"read", "write", "readWrite"}},
            {"canPersist", false}};
}

// The one thread has the id 1, which the "stopped" events use too. It is answered even before a
// launch.
void Threads(Adapter&, const json&, json& body) {
    body["threads"] = json::array({{{"id", 1}, {"name", "CPU"}}});
}

// The common part of continue and the forward steps: it sets the run going, and the stop is
// reported later from Serve's loop, when Resume returns one.
void Move(Adapter& adapter, const json& arguments, DebugSession::Motion byLine,
          DebugSession::Motion byInstruction) {
    NeedStopped(adapter);
    // A missing granularity is null, which differs from the string, so stepping goes by line.
    bool instruction = Argument(arguments, "granularity") == "instruction";
    adapter.session.Start(instruction ? byInstruction : byLine);
    // A step or continue that could not start because the program ended (after the error exit).
    if (adapter.session.Ended()) adapter.ReportStop(DebugStop::Ended);
}

void Continue(Adapter& adapter, const json& arguments, json& body) {
    Move(adapter, arguments, DebugSession::Motion::Continue, DebugSession::Motion::Continue);
    body["allThreadsContinued"] = true;
}

void Next(Adapter& adapter, const json& arguments, json&) {
    Move(adapter, arguments, DebugSession::Motion::StepOver, DebugSession::Motion::StepInstruction);
}

void StepIn(Adapter& adapter, const json& arguments, json&) {
    Move(adapter, arguments, DebugSession::Motion::StepLine, DebugSession::Motion::StepInstruction);
}

void StepOut(Adapter& adapter, const json& arguments, json&) {
    // Leaving a routine is the same motion for either granularity.
    Move(adapter, arguments, DebugSession::Motion::StepOut, DebugSession::Motion::StepOut);
}

// Back one instruction, or to the previous breakpoint hit: the state as it was there, from the
// session's record.
void StepBack(Adapter& adapter, const json&, json&) {
    NeedStopped(adapter);
    // Going back is finished within the call, without Resume. The "stopped" event is queued and so
    // still follows the response.
    adapter.ReportStop(adapter.session.StepBack());
}

void ReverseContinue(Adapter& adapter, const json&, json&) {
    NeedStopped(adapter);
    adapter.ReportStop(adapter.session.ReverseContinue());
}

void Pause(Adapter& adapter, const json&, json&) {
    NeedMachine(adapter);
    // Only a request: the "stopped" event comes later, when Resume returns with a stop. If nothing
    // runs, the answer is a plain success.
    if (adapter.session.Running()) adapter.session.RequestPause();
}

void StackTrace(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    std::vector<DebugSession::Frame> frames = adapter.session.StackFrames();
    int64_t start = std::max<int64_t>(0, IntegerArgument(arguments, "startFrame", 0));
    int64_t levels = IntegerArgument(arguments, "levels", 0);
    body["stackFrames"] = json::array();
    // levels of 0 or less means all frames. The test subtracts start instead of adding it to
    // levels, so a huge levels cannot overflow. With 10 frames, start 2 and levels 3 the frames 2,
    // 3 and 4 are given, with the ids 3, 4 and 5.
    for (int64_t i = start; i < static_cast<int64_t>(frames.size()) && (levels <= 0 || i - start < levels);
         ++i) {
        const DebugSession::Frame& frame = frames[static_cast<size_t>(i)];
        json entry = {{"id", i + 1},
                      {"name", frame.routine},
                      {"line", 0},
                      {"column", 0},
                      {"instructionPointerReference", Reference(frame.address & 0xFFFF)}};
        if (frame.line != nullptr) {
            entry["source"] = SourceOf(adapter, frame.line->file);
            entry["line"] = frame.line->line;
            entry["column"] = 1;
        } else {
            entry["presentationHint"] = "subtle";
        }
        body["stackFrames"].push_back(entry);
    }
    body["totalFrames"] = frames.size();
}

void Scopes(Adapter& adapter, const json&, json& body) {
    NeedStopped(adapter);
    // The scopes are the same for whichever frame is asked about; frameId is not looked at. The
    // flags are not listed, as they open from the register P.
    body["scopes"] = json::array({
        {{"name", "Registers"},
         {"variablesReference", Registers},
         {"expensive", false},
         {"presentationHint", "registers"}},
        {{"name", "Zero page"}, {"variablesReference", ZeroPage}, {"expensive", false}},
        {{"name", "RAM"}, {"variablesReference", Ram}, {"expensive", false}},
        {{"name", "Counters"}, {"variablesReference", Counters}, {"expensive", false}},
        {{"name", "PPU"}, {"variablesReference", Ppu}, {"expensive", false}},
        {{"name", "Palette"}, {"variablesReference", Palette}, {"expensive", false}},
        {{"name", "Sprites"}, {"variablesReference", Sprites}, {"expensive", false}},
    });
}

// The bytes of a label: the first 16 shown, and how many there are when it has more.
std::string BytesText(Adapter& adapter, int address, int size) {
    constexpr int Shown = 16;
    std::string text;
    // "$" stands before the first byte only: three bytes read "$01 02 03", or "1 2 3" in decimal.
    // A label of 20 bytes shows 16 and then "... (20 bytes)".
    for (int i = 0; i < std::min(size, Shown); ++i) {
        int byte = adapter.session.Peek(address + i);
        text.append(i == 0 ? (adapter.hex ? "$" : "") : " ")
            .append(adapter.hex ? HexDigits<int>(byte, 2) : std::to_string(byte));
    }
    if (size > Shown) text += " ... (" + std::to_string(size) + " bytes)";
    return text;
}

// A register's value as the machine holds it: two or four digits, PC unfolded ("-0003", "10002").
std::string RegisterText(Adapter& adapter, Register which) {
    int64_t value = adapter.session.RegisterValue(which);
    if (!adapter.hex) return std::to_string(value);
    std::string text = "$";
    text.append(which == Register::PC ? MachineAddressText(value)
                                      : HexDigits<int>(static_cast<int>(value), RegisterBits(which) / 4));
    return text;
}

void Variables(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    DebugSession& session = adapter.session;
    json list = json::array();
    // children other than 0 make the row open into a further set. The memory reference is left out
    // for an address outside $0000-$FFFF, as PC can have.
    auto add = [&](const std::string& name, const std::string& value, int children = 0,
                   int64_t address = -1) {
        json variable = {{"name", name}, {"value", value}, {"variablesReference", children}};
        if (address >= 0 && address <= 0xFFFF)
            variable["memoryReference"] = Reference(static_cast<int>(address));
        list.push_back(variable);
    };
    int64_t set = IntegerArgument(arguments, "variablesReference");
    switch (set) {
    case Registers:
        for (const RegisterName& entry : RegisterNames) {
            int64_t value = session.RegisterValue(entry.which);
            // The 6502 keeps its stack in page 1, so SP = $FD links to $01FD in the memory view.
            int64_t address = entry.which == Register::SP   ? 0x100 + value
                              : entry.which == Register::PC ? value
                                                            : -1;
            add(entry.name, RegisterText(adapter, entry.which), entry.which == Register::P ? Flags : 0,
                address);
        }
        break;
    case Flags:
        for (const char* flag = FlagNames; *flag != '\0'; ++flag)
            if (*flag != '-') add(std::string(1, *flag), session.Flag(*flag) ? "1" : "0");
        break;
    case ZeroPage:
    case Ram:
        // One call serves both scopes; its argument selects the zero page's labels or the others.
        for (const auto& label : session.RamLabels(set == ZeroPage))
            add(label.name, BytesText(adapter, label.address, label.size), 0, label.address);
        break;
    case Counters: {
        DebugSession::Counters counters = session.CountersNow();
        char cycles[48];
        std::snprintf(cycles, sizeof cycles, "%.2f", counters.cycles);
        add("cycles", cycles);
        add("scanline", std::to_string(counters.scanline));
        add("frame", std::to_string(counters.frames));
        add("instructions", counters.instructionsKnown ? std::to_string(counters.instructions) : "unknown");
        break;
    }
    case Ppu:
        for (const auto& named : session.PpuRegisterValues())
            add(named.name, named.value);
        break;
    case Palette: {
        int64_t first = 0;
        // The 32 palette bytes lie at $3F00 of the PPU's space, which the last argument selects.
        // Entry 22 is named "sprite 1.2": past the first 16, palette 22 % 16 / 4 = 1, colour 22 %
        // 4 = 2.
        std::vector<uint8_t> colours = session.ReadBytes(0x3F00, 32, first, true);
        for (size_t i = 0; i < colours.size(); ++i)
            add((i < 16 ? "background " : "sprite ") + std::to_string(i % 16 / 4) + "." +
                    std::to_string(i % 4),
                adapter.hex ? "$" + HexDigits<int>(colours[i], 2) : std::to_string(colours[i]));
        break;
    }
    case Sprites:
        for (int n = 0; n < 64; ++n) {
            // A sprite has four bytes in the order Y, tile, attributes, X. The summary puts X
            // first, hence byte(3) before byte(0), and keeps its mix of decimal and hexadecimal
            // whatever format was asked for.
            auto byte = [&](int field) { return session.SpriteByte(4 * n + field); };
            add("sprite " + std::to_string(n),
                "X " + std::to_string(byte(3)) + ", Y " + std::to_string(byte(0)) + ", tile $" +
                    HexDigits<int>(byte(1), 2) + ", attributes $" + HexDigits<int>(byte(2), 2),
                FirstSprite + n);
        }
        break;
    default: {
        // Also refuses 0 and the gap between the last named set and the first sprite.
        if (set < FirstSprite || set >= FirstSprite + 64) throw RequestError{"no such variablesReference"};
        int n = static_cast<int>(set - FirstSprite);
        const char* fields[] = {"Y", "tile", "attributes", "X"};
        for (int field = 0; field < 4; ++field) {
            int byte = session.SpriteByte(4 * n + field);
            add(fields[field], adapter.hex ? "$" + HexDigits<int>(byte, 2) : std::to_string(byte));
        }
        // The attribute byte taken apart: $63 is palette 3, behind the background and flipped
        // across, but not flipped up and down.
        int attributes = session.SpriteByte(4 * n + 2);
        add("palette", std::to_string(attributes & 3));
        add("behind the background", (attributes & 0x20) ? "yes" : "no");
        add("flipped across", (attributes & 0x40) ? "yes" : "no");
        add("flipped up and down", (attributes & 0x80) ? "yes" : "no");
    }
    }
    body["variables"] = list;
}

// "$1F", "0x1F", "%00011111" or "31".
std::optional<int64_t> ParseValue(std::string text) {
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    int base = 10;
    if (text.rfind("$", 0) == 0) {
        text.erase(0, 1);
        base = 16;
    } else if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) {
        text.erase(0, 2);
        base = 16;
    } else if (text.rfind("%", 0) == 0) {
        text.erase(0, 1);
        base = 2;
    }
    // At most 16 digits; a hexadecimal number of that length can still be too large, which errno
    // shows below.
    if (text.empty() || text.size() > 16) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, base);
    // The whole text must have been used up, so "12x" is refused. strtoll would accept a sign,
    // hence the test of the first character, which also turns away "-0".
    if (*end != '\0' || errno != 0 || value < 0 || text[0] == '-' || text[0] == '+') return std::nullopt;
    return value;
}

void SetVariable(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    DebugSession& session = adapter.session;
    std::string name = StringArgument(arguments, "name", true);
    std::string given = StringArgument(arguments, "value", true);
    std::optional<int64_t> value = ParseValue(given);
    int64_t set = IntegerArgument(arguments, "variablesReference");
    // The value is judged here and not when it is parsed, because the highest number allowed
    // depends on what is being set.
    auto number = [&](int64_t highest) {
        if (!value || *value > highest)
            throw RequestError{name + " takes a number from 0 to " + std::to_string(highest) + ", not \"" +
                               given + "\""};
        return *value;
    };
    if (set == Registers) {
        std::optional<Register> which = RegisterOfName(name);
        if (!which) throw RequestError{"no register " + name};
        // An 8-bit register takes up to 2^8 - 1 = 255, a 16-bit one up to 65535.
        session.SetRegister(*which, number((int64_t{1} << RegisterBits(*which)) - 1));
        body["value"] = RegisterText(adapter, *which); // what the machine now holds
    } else if (set == Flags) {
        if (name.size() != 1 || name == "-" || std::strchr(FlagNames, name[0]) == nullptr)
            throw RequestError{"no flag " + name};
        session.SetFlag(name[0], number(1) != 0);
        body["value"] = session.Flag(name[0]) ? "1" : "0";
    } else if (set == ZeroPage || set == Ram) {
        // The first label of that name is taken. Only its first byte changes, while the answer
        // shows the label's bytes as the list does.
        for (const auto& label : session.RamLabels(set == ZeroPage))
            if (label.name == name) {
                session.Poke(label.address, static_cast<int>(number(255)));
                body["value"] = BytesText(adapter, label.address, label.size);
                return;
            }
        throw RequestError{"no label " + name + " here"};
    } else {
        throw RequestError{"these values cannot be changed"};
    }
}

// A register name: its value; a label or an address: its bytes, with the address for the memory
// view; any other expression: its value in decimal and hexadecimal.
void Evaluate(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    std::string expression = StringArgument(arguments, "expression", true);
    // In the debug console, "keys zz" presses keys as virlop/keys does.
    if (StringArgument(arguments, "context") == "repl" && expression.starts_with("keys ")) {
        adapter.session.PressKeys(expression.substr(5));
        body = {{"result", "pressed"}, {"variablesReference", 0}};
        return;
    }
    // Registers are tried before addresses, so a label with a register's name shows the register
    // here.
    if (std::optional<Register> which = RegisterOfName(expression)) {
        body = {{"result", RegisterText(adapter, *which)}, {"variablesReference", 0}};
        return;
    }
    int address = -1;
    try {
        // A failure only means that the text is no address. It is then computed as an expression,
        // and if that fails too, the second error is the one reported.
        address = adapter.session.AddressOf(expression);
    } catch (const SessionError& notAnAddress) {
        int64_t value = 0;
        try {
            value = adapter.session.Evaluate(expression);
        } catch (const SessionError& error) {
            throw RequestError{"\"" + expression + "\": " + error.message};
        }
        // The hexadecimal form beside it while the magnitude fits 32 bits.
        std::string hex;
        // Within these bounds both the negation and the cast to int fit. 300 reads "300 ($012C)"
        // and -31 reads "-31 (-$1F)".
        if (value >= -0x7FFFFFFF && value <= 0x7FFFFFFF) {
            int magnitude = static_cast<int>(value < 0 ? -value : value);
            hex = (value < 0 ? "-$" : "$") + HexDigits<int>(magnitude, magnitude > 0xFF ? 4 : 2);
        }
        body = {{"result", std::to_string(value) + (hex.empty() ? "" : " (" + hex + ")")},
                {"variablesReference", 0}};
        return;
    }
    // One byte for a plain address; for a label, its size, looked for in the zero page and in the
    // rest of RAM.
    int size = 1;
    for (bool zeroPage : {true, false})
        for (const auto& label : adapter.session.RamLabels(zeroPage))
            if (label.name == expression) size = label.size;
    body = {{"result", BytesText(adapter, address, size)},
            {"variablesReference", 0},
            {"memoryReference", Reference(address)}};
}

// A watch set to a value: a register, a flag, or a byte of memory (a label's first, or [addr]);
// the value is an expression too.
void SetExpression(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    DebugSession& session = adapter.session;
    std::string expression = StringArgument(arguments, "expression", true);
    std::string given = StringArgument(arguments, "value", true);
    int64_t value;
    try {
        // The new value is computed before the target is looked at, so a fault in it changes
        // nothing.
        value = session.Evaluate(given);
    } catch (const SessionError& error) {
        throw RequestError{"\"" + given + "\": " + error.message};
    }
    if (std::optional<Register> which = RegisterOfName(expression)) {
        session.SetRegister(*which, value);
        body["value"] = RegisterText(adapter, *which);
        return;
    }
    // Flags come before memory, so a single letter that names a flag means the flag even if a
    // label has the same name.
    if (expression.size() == 1 && expression != "-" && std::strchr(FlagNames, expression[0]) != nullptr) {
        if (value != 0 && value != 1) throw RequestError{expression + " takes 0 or 1"};
        session.SetFlag(expression[0], value != 0);
        body["value"] = session.Flag(expression[0]) ? "1" : "0";
        return;
    }
    // The address is wanted, not the byte stored there, so one pair of outer brackets is taken
    // off: "[$10]" is computed as "$10", giving address 16.
    std::string place = expression;
    if (place.size() > 2 && place.front() == '[' && place.back() == ']')
        place = place.substr(1, place.size() - 2);
    int64_t address;
    try {
        address = session.Evaluate(place);
    } catch (const SessionError& error) {
        throw RequestError{"\"" + expression + "\": " + error.message};
    }
    // Both ranges are tested while the numbers are still 64 bits wide, before the casts could cut
    // them.
    if (address < 0 || address > 0xFFFF)
        throw RequestError{"\"" + expression + "\" is no address of $0000-$FFFF"};
    if (value < 0 || value > 255)
        throw RequestError{expression + " takes a number from 0 to 255, not " + std::to_string(value)};
    session.Poke(static_cast<int>(address), static_cast<int>(value));
    body["value"] = BytesText(adapter, static_cast<int>(address), 1);
}

// The address a memory reference and an offset name, or an error when the sum leaves every
// address far behind (the request's numbers may be anything a 64-bit integer holds).
int64_t ReferencedAddress(Adapter& adapter, const json& arguments, bool* video = nullptr) {
    std::string reference = StringArgument(arguments, "memoryReference", true);
    // The prefix marks PPU memory, and ReadMemory writes it into its own answers so that they can
    // be sent back. A caller that passes no video pointer can use only the CPU's space, as
    // Disassemble does.
    bool ppu = reference.starts_with("ppu:") || reference.starts_with("PPU:");
    if (ppu && video == nullptr) throw RequestError{"ppu: addresses are memory of the PPU, not code"};
    if (video != nullptr) *video = ppu;
    int64_t base;
    try {
        base = adapter.session.AddressOf(ppu ? reference.substr(4) : reference);
    } catch (const SessionError& error) {
        throw RequestError{error.message};
    }
    int64_t offset = IntegerArgument(arguments, "offset", 0);
    // The limits keep the sum from overflowing. It may still lie outside the address space, so
    // callers must not take it for a valid address.
    if (offset < -0x20000 || offset > 0x20000)
        throw RequestError{"the argument \"offset\" lies outside the CPU's addresses"};
    return base + offset;
}

void ReadMemory(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    bool video = false;
    int64_t start = ReferencedAddress(adapter, arguments, &video);
    int64_t count = IntegerArgument(arguments, "count");
    if (count < 0) throw RequestError{"the argument \"count\" is negative"};
    int64_t first = 0;
    std::vector<uint8_t> bytes = adapter.session.ReadBytes(start, count, first, video);
    // The address reported is held to the last one of its space, so that a read that begins beyond
    // the end still names a place within it.
    int64_t last = video ? DebugSession::VideoSpace - 1 : 0xFFFF;
    body = {{"address", (video ? "ppu:" : "") + Reference(static_cast<int>(std::min<int64_t>(first, last)))},
            {"data", Base64(bytes)}};
    // A short read is a success that says how much is missing: 16 bytes asked for and 8 returned
    // give 8 unreadable.
    if (static_cast<int64_t>(bytes.size()) < count)
        body["unreadableBytes"] = count - static_cast<int64_t>(bytes.size());
}

void WriteMemory(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    bool video = false;
    int64_t start = ReferencedAddress(adapter, arguments, &video);
    // Decoded before anything is written, so bad base64 leaves memory alone.
    std::optional<std::vector<uint8_t>> bytes = FromBase64(StringArgument(arguments, "data", true));
    if (!bytes) throw RequestError{"the argument \"data\" is not base64"};
    try {
        adapter.session.WriteBytes(start, *bytes, video);
    } catch (const SessionError& error) {
        throw RequestError{error.message};
    }
    // A failed write throws, so reaching this line the full size is reported.
    body = {{"offset", 0}, {"bytesWritten", bytes->size()}};
}

void Disassemble(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    int64_t base = ReferencedAddress(adapter, arguments);
    int64_t skip = IntegerArgument(arguments, "instructionOffset", 0);
    int64_t count = IntegerArgument(arguments, "instructionCount");
    // The limits keep the list, and with it the response, to a bounded size.
    if (count < 0 || count > 4096) throw RequestError{"the argument \"instructionCount\" must be 0 to 4096"};
    if (skip < -4096 || skip > 4096)
        throw RequestError{"the argument \"instructionOffset\" must be -4096 to 4096"};
    body["instructions"] = json::array();
    const DebugLine* lastLine = nullptr;
    for (const DebugSession::Instruction& found : adapter.session.InstructionsAround(base, skip, count)) {
        // An invalid row keeps its place in the list, so the rows around it do not shift. Its
        // address is written without Reference and it carries no bytes.
        if (!found.valid) {
            body["instructions"].push_back(
                {{"address", "0x" + HexDigits<int>(static_cast<int>(found.address), 4)},
                 {"instruction", found.text},
                 {"presentationHint", "invalid"}});
            continue;
        }
        json instruction = {{"address", Reference(static_cast<int>(found.address))},
                            {"instructionBytes", found.bytes},
                            {"instruction", found.text}};
        if (found.symbol != nullptr) instruction["symbol"] = *found.symbol;
        // The source is named only where the line changes: of three instructions from one line the
        // first alone carries it. An instruction without a line resets this, so the same line is
        // named again after it.
        if (found.line != nullptr && found.line != lastLine) {
            instruction["location"] = SourceOf(adapter, found.line->file);
            instruction["line"] = found.line->line;
        }
        lastLine = found.line;
        body["instructions"].push_back(instruction);
    }
}

// The source files of the debug info, and one file's text (by its path or its reference).
void LoadedSources(Adapter& adapter, const json&, json& body) {
    NeedMachine(adapter);
    body["sources"] = json::array();
    for (int file = 0; file < adapter.session.FileCount(); ++file)
        body["sources"].push_back(SourceOf(adapter, file));
}

void Source(Adapter& adapter, const json& arguments, json& body) {
    NeedMachine(adapter);
    int64_t reference = IntegerArgument(arguments, "sourceReference", 0);
    std::string path = StringArgument(Argument(arguments, "source"), "path");
    // References count from 1, as 0 means none. A path is looked up among the debug info's files,
    // and it is the file found there that is read, not the path as given.
    int file = reference > 0 && reference <= adapter.session.FileCount()
                   ? static_cast<int>(reference - 1)
                   : adapter.session.FileOfClientPath(path);
    if (file < 0) throw RequestError{"no source file " + (path.empty() ? std::to_string(reference) : path)};
    std::string content;
    try {
        content = ReadBoundedFile(adapter.session.FilePath(file), LabelFileLimit, "a source file");
    } catch (const InputFileError& error) {
        throw RequestError{"cannot read " + adapter.session.FilePath(file) + ": " + error.reason};
    }
    body = {{"content", content}, {"mimeType", "text/x-asm"}};
}

void Disconnect(Adapter& adapter, const json&, json&) {
    // Handle still sends the response; Serve's loop then ends and the adapter is destroyed.
    adapter.done = true;
}

// The program ends and the run directory is let go; the adapter stays for the client's disconnect.
void Terminate(Adapter& adapter, const json&, json&) {
    // With nothing to end the request simply succeeds, so "exited" and "terminated" are not sent a
    // second time.
    if (!adapter.launched || adapter.session.Ended()) return;
    adapter.session.Terminate();
    adapter.ReportStop(DebugStop::Ended);
}

// Commands are matched exactly as spelled here. A new one needs its row, and usually its flag in
// Initialize, or clients will not ask for it.
const std::map<std::string, Handler> Handlers = {
    {"initialize", Initialize},
    {"launch", Launch},
    {"configurationDone", ConfigurationDone},
    {"setBreakpoints", SetBreakpoints},
    {"setFunctionBreakpoints", SetFunctionBreakpoints},
    {"setInstructionBreakpoints", SetInstructionBreakpoints},
    {"setDataBreakpoints", SetDataBreakpoints},
    {"dataBreakpointInfo", DataBreakpointInfo},
    {"setExceptionBreakpoints", SetExceptionBreakpoints},
    {"threads", Threads},
    {"continue", Continue},
    {"next", Next},
    {"stepIn", StepIn},
    {"stepOut", StepOut},
    {"pause", Pause},
    {"stepBack", StepBack},
    {"reverseContinue", ReverseContinue},
    {"stackTrace", StackTrace},
    {"scopes", Scopes},
    {"variables", Variables},
    {"setVariable", SetVariable},
    {"evaluate", Evaluate},
    {"readMemory", ReadMemory},
    {"writeMemory", WriteMemory},
    {"disassemble", Disassemble},
    {"loadedSources", LoadedSources},
    {"exceptionInfo", ExceptionInfo},
    {"breakpointLocations", BreakpointLocations},
    {"gotoTargets", GotoTargets},
    {"goto", Goto},
    {"setExpression", SetExpression},
    {"virlop/keys", Keys},
    {"restart", Restart},
    {"source", Source},
    {"disconnect", Disconnect},
    {"terminate", Terminate},
};

// How deeply a message's arrays and objects may nest: far more than the protocol's few levels,
// and few enough that nothing that walks a message runs out of stack.
constexpr int DeepestNesting = 256;

// Whether the text nests deeper than DeepestNesting (brackets inside strings not counted).
bool NestsTooDeeply(const std::string& text) {
    // Works on the raw text, before the parser builds anything from it. Unbalanced brackets are of
    // no concern here, since the parser refuses them afterwards.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            // The character after a backslash is skipped, so that an escaped quote does not end
            // the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > DeepestNesting) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// One message: its handler's answer, or the error response that says what is wrong with it; then
// the events the handler queued.
void Handle(Adapter& adapter, const std::string& text) {
    if (NestsTooDeeply(text))
        ProtocolFailure("the input is not the protocol: a message nested deeper than " +
                        std::to_string(DeepestNesting) + " levels");
    // Parsing with exceptions off gives a discarded value for bad JSON. The framing is still sound
    // then, so the client gets an error response and the loop goes on.
    json request = json::parse(text, nullptr, false);
    if (request.is_discarded()) {
        adapter.Respond(json::object(), false, json::object(), "the message is not JSON");
        return;
    }
    // is_object must come first, since value() throws on anything else.
    if (!request.is_object() || request.value("type", json()) != "request" || !request.contains("command") ||
        !request["command"].is_string() || !request.contains("seq") || !request["seq"].is_number_integer()) {
        // Only fields of the right type are echoed, because Respond reads them with value(), which
        // throws on a wrong type.
        json echo = json::object();
        if (request.is_object() && request.contains("seq") && request["seq"].is_number_integer())
            echo["seq"] = request["seq"];
        if (request.is_object() && request.contains("command") && request["command"].is_string())
            echo["command"] = request["command"];
        adapter.Respond(echo, false, json::object(),
                        "not a request: a request has \"type\": \"request\", a \"seq\" and a \"command\"");
        return;
    }
    std::string command = request["command"];
    auto handler = Handlers.find(command);
    if (handler == Handlers.end()) {
        adapter.Respond(request, false, json::object(), "unknown command \"" + command + "\"");
        return;
    }
    json arguments = request.contains("arguments") ? request["arguments"] : json::object();
    json body = json::object();
    const json& format = Argument(arguments, "format");
    // Set anew for each request, so one asking for decimal does not affect the next. Only an
    // explicit false turns hexadecimal off.
    adapter.hex = !(format.is_object() && format.contains("hex") && format["hex"] == false);
    // From here on each way out must respond and then call SendQueued, or the events would stay
    // held back.
    adapter.queueing = true;
    try {
        // When the handler throws, the body it had begun is dropped and an empty one goes out with
        // the error. Events it had already queued are still sent, since what they report has
        // happened.
        handler->second(adapter, arguments, body);
    } catch (const RequestError& error) {
        adapter.Respond(request, false, json::object(), error.message);
        adapter.SendQueued();
        return;
    } catch (const SessionError& error) {
        adapter.Respond(request, false, json::object(), error.message);
        adapter.SendQueued();
        return;
    } catch (const json::exception& error) {
        adapter.Respond(request, false, json::object(), std::string("bad arguments: ") + error.what());
        adapter.SendQueued();
        return;
    }
    adapter.Respond(request, true, body);
    adapter.SendQueued();
}

// Beyond the range of a character, so these cannot clash with 'h' or with the ':' and '?' of
// getopt_long.
enum OptionCode { OptFont = 256, OptVersion };

// The protocol on standard input and output until the client goes.
int Serve(const std::string& font, const char* program) {
    Adapter adapter;
    // Taken once at the start; Launch resolves its relative paths against it.
    adapter.startDirectory = fs::current_path().string();
    adapter.font = font.empty() ? DefaultFontPath(program).string() : fs::absolute(font).string();
    // The protocol keeps the standard output it was given; anything else the program would print
    // there goes to standard error instead, so it never breaks a message.
    adapter.out = dup(STDOUT_FILENO);
    if (adapter.out < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        ProtocolFailure(std::string("standard output: ") + std::strerror(errno));
    // Programs started from this one do not inherit the protocol's descriptor.
    fcntl(adapter.out, F_SETFD, FD_CLOEXEC);

    MessageReader reader;
    // While the program runs, the loop alternates between a look at the input and one Resume;
    // otherwise it waits for a message. Take comes before Fill, so messages that arrived together
    // are answered before more is read.
    while (!adapter.done) {
        CheckEndSignal();
        std::optional<std::string> message = reader.Take();
        if (!message && adapter.session.Running()) {
            if (!reader.Fill(false)) return 0; // the client has gone
            message = reader.Take();
            if (!message) {
                // Runs one batch and comes back with None if nothing stopped it. Output is sent
                // after each batch, so it appears while the program is still running.
                DebugStop stop = adapter.session.Resume();
                if (stop != DebugStop::None)
                    adapter.ReportStop(stop);
                else
                    adapter.SendOutput();
                continue;
            }
        }
        while (!message) {
            if (!reader.Fill(true)) {
                // Bytes left in the buffer are the beginning of a message that never became whole;
                // an empty buffer is an ordinary end.
                if (!reader.buffer.empty()) ProtocolFailure("the input ended inside a message");
                return 0;
            }
            message = reader.Take();
        }
        Handle(adapter, *message);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    FailureProgram = "virlop-dap";
    static const option Options[] = {
        {"font", required_argument, nullptr, OptFont},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OptVersion},
        {nullptr, 0, nullptr, 0},
    };
    std::string font;
    // getopt's own messages are turned off; the leading ':' below makes it return ':' for a
    // missing value and '?' for an unknown option, and the default case words both.
    opterr = 0;
    for (;;) {
        int code = getopt_long(argc, argv, ":h", Options, nullptr);
        if (code == -1) break;
        switch (code) {
        case 'h': return WriteStandardOutput("virlop-dap", Usage);
        case OptVersion: return WriteStandardOutput("virlop-dap", std::string(ProgramTitle) + "\n");
        case OptFont:
            // Serve takes an empty font for "use the default", so an empty value must not get that
            // far.
            if (*optarg == '\0') UsageError("--font needs a value, not \"\"");
            font = optarg;
            break;
        default: UsageError(OptionFault(code, argv, Options));
        }
    }
    if (optind < argc) UsageError(std::string("no arguments are taken, not \"") + argv[optind] + "\"");

    // Only after the options, so --help and --version run with the signals' usual effects.
    CatchEndSignals();
    try {
        return Serve(font, argv[0]);
    } catch (const EndedBySignal& ended) {
        std::fprintf(stderr, "virlop-dap: ended by signal %d (%s)\n", ended.signal, strsignal(ended.signal));
        // By now Serve has been unwound and the adapter destroyed. SIGINT, number 2, gives 130 and
        // SIGTERM, number 15, gives 143.
        return 128 + ended.signal;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "virlop-dap: out of memory\n");
        return 1;
    }
}
