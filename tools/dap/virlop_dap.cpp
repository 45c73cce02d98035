// virlop-dap: the debug adapter an editor starts for VIRLOP. It speaks the Debug Adapter Protocol
// on standard input and output (JSON messages behind a Content-Length header) and runs one
// cartridge under the adapter's own breakpoints and steps, with its ca65 sources through the ld65
// debug-info file. One loop reads a message, a table gives the handler of its command, and each
// handler turns the arguments into calls on the one DebugSession; events leave from one place.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "core/startup.h"
#include "debug_session.h"
#include "platform/failure.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Several facts here restate the code: the 1 MiB is LargestMessage, the default folder is set in
// Launch, and statuses 0 and 1 come from main and ProtocolFailure. A change in one place needs the
// other.
constexpr const char* Usage = R"(Usage: virlop-dap [OPTION]...
Debug an NES cartridge from an editor: a Debug Adapter Protocol server on standard input and output.

An editor (VS Code, Neovim with nvim-dap, Emacs with dape, ...) starts virlop-dap as the adapter of
the debugger type "virlop" and talks to it; nobody types at it. The launch request names the
cartridge and its ld65 debug-info file (ld65 --dbgfile), and the program then runs as virlop-run
runs it, headless, under breakpoints on source lines, labels, addresses and RAM writes, with
stepping by line or instruction, the call stack, registers, labelled RAM, memory and disassembly.

Launch arguments:
  program      the iNES cartridge (required)
  debugInfo    its ld65 debug-info file: source lines and labels
  cwd          where the memory files go (default: virlop-dap.d in the current directory)
  stopOnEntry  stop before the first instruction (true or false)
  keys         keys in virlop-run's notation, timed keys included: "{frame 60}v{wait 1}v"
  screenshot   a PNG file written with the screen at every stop
  Other arguments are ignored. Relative paths count from where virlop-dap was started.

Options:
  --font PATH  the pixel font (default: vrl.dat in the program's data folder)
  --help       show this text and exit
  --version    show the version and exit

Exit status:
  0  the client disconnected, or its input ended between messages
  1  the input is not the protocol (a wrong header, a message larger than 1 MiB, an end inside a
     message), or standard output cannot be written
  2  a usage error
)";

// Compared with the Content-Length value, so it bounds the body alone; a body of exactly 1048576
// bytes still passes.
constexpr size_t LargestMessage = 1u << 20;
// Bounds what is buffered while the blank line that ends a header has not been found. The error
// text in Take spells the number out again.
constexpr size_t LargestHeader = 8192;

[[noreturn]] void UsageError(const std::string& message) {
    ExitWithUsageError("virlop-dap", message);
}

// For faults after which the stream cannot be followed any more, so there is no error response.
// The text goes to standard error because standard output carries the framed messages.
[[noreturn]] void ProtocolFailure(const std::string& message) {
    std::fprintf(stderr, "virlop-dap: %s\n", message.c_str());
    std::exit(1);
}

// The framed messages of standard input, read through a buffer of its own so that whether a whole
// message is waiting can be told without blocking.
struct MessageReader {
    int fd = 0;
    // Bytes read but not yet taken: part of a message, or several. After a successful Take it
    // begins where the next header should.
    std::string buffer;
    // Stays true once read has reported the end, so later calls to Fill answer false without
    // touching the descriptor.
    bool ended = false;

    // Reads what the descriptor has; blocks only when asked to. False at the end of the input.
    bool Fill(bool block) {
        if (ended) return false;
        if (!block) {
            // A timeout of 0 makes poll return at once. True then means "not ended", not "bytes
            // arrived", so the caller has to try Take again. A closed pipe also counts as ready,
            // and the read below then finds the end.
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 0) <= 0) return true;
        }
        char chunk[65536];
        ssize_t got;
        // A signal can interrupt read before it has any data; that is no failure, so the call is
        // repeated.
        do {
            got = read(fd, chunk, sizeof chunk);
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
        // Take works on offsets into the buffer. For "Content-Length: 5", a blank line and
        // "hello", end is 17, the body starts at 17 + 4 = 21 and the whole message is 26 bytes.
        size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            // Without this limit, input that has no blank line would be buffered without end.
            if (buffer.size() > LargestHeader) ProtocolFailure("a message header longer than 8192 bytes");
            return std::nullopt;
        }
        std::optional<size_t> length;
        size_t at = 0;
        while (at < end) {
            // The last header line is closed by the first half of the blank line at end, so this
            // search finds a line end each time, and the step by 2 then takes at past end and out
            // of the loop.
            size_t lineEnd = buffer.find("\r\n", at);
            std::string line = buffer.substr(at, lineEnd - at);
            at = lineEnd + 2;
            size_t colon = line.find(':');
            if (colon == std::string::npos) ProtocolFailure("a header line without \":\": \"" + line.substr(0, 60) + "\"");
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            // With nothing but spaces the search gives npos and erases the whole value; the empty
            // value is then refused below.
            value.erase(0, value.find_first_not_of(' '));
            // Other headers are skipped, but they must still have a colon. The name is compared
            // with its exact capitals.
            if (name != "Content-Length") continue;
            // std::stoull would accept a sign and throw on a number too large for it. Digits
            // alone, at most 12 of them, rule out both.
            if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos)
                ProtocolFailure("Content-Length is not a number: \"" + value.substr(0, 20) + "\"");
            length = std::stoull(value);
        }
        if (!length) ProtocolFailure("a message header without Content-Length");
        // Tested before the body has arrived, so an oversized message ends the program now instead
        // of filling the buffer first.
        if (*length > LargestMessage)
            ProtocolFailure("a message of " + std::to_string(*length) + " bytes, more than the 1 MiB allowed");
        // Nothing has been removed yet, so an incomplete message stays whole and its header is
        // simply parsed again on the next call.
        if (buffer.size() < end + 4 + *length) return std::nullopt;
        std::string body = buffer.substr(end + 4, *length);
        // Removes just this message; bytes of the next one that came in the same read stay for the
        // next Take.
        buffer.erase(0, end + 4 + *length);
        return body;
    }
};

// A request that gets an error response with this message.
struct RequestError {
    std::string message;
};

// A Handler fills body in place and returns to succeed, or throws to fail. Handle sends the
// response in both cases, so a handler does not send one itself.
struct Adapter;
using Handler = void (*)(Adapter& adapter, const json& arguments, json& body);

struct Adapter {
    int out = 1;  // the protocol's descriptor: the standard output the program was started with
    // The number of the next outgoing message. Responses and events share it, so it follows the
    // order in which they are written.
    int seq = 1;
    std::string font;
    // Relative paths in the launch request are joined to this directory, which main reads once at
    // the start.
    std::string startDirectory;
    DebugSession session;
    // Set after the session's Launch has returned, so a launch that failed can be tried again with
    // other arguments.
    bool launched = false;
    bool configured = false;
    // Holds the launch argument until configurationDone: it keeps the program from starting there,
    // and Handle clears it when it reports the entry stop.
    bool stopOnEntry = false;
    // Ends main's loop. The loop tests it after Handle has returned, so the response to the
    // disconnect is still written.
    bool done = false;

    // Takes the message by value because it adds the sequence number to it before writing.
    void Send(json message) {
        message["seq"] = seq++;
        // The replace handler turns bytes that are not valid UTF-8, as a file path may hold, into
        // the replacement character; the default handler would throw. The length sent is that of
        // the dumped text in bytes, not in characters.
        std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
        std::string frame = "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
        // write may take only part of the frame, so the loop goes on from the first byte not yet
        // sent. Leaving early would break the framing of all that follows.
        for (size_t sent = 0; sent < frame.size();) {
            ssize_t wrote = write(out, frame.data() + sent, frame.size() - sent);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) ProtocolFailure(std::string("standard output: ") + std::strerror(errno));
            sent += static_cast<size_t>(wrote);
        }
    }

    void Event(const std::string& name, json body = json::object()) {
        Send({{"type", "event"}, {"event", name}, {"body", std::move(body)}});
    }

    // Expects "seq" and "command" to have the right types if they are there, because value()
    // throws on a wrong one; Handle repairs a malformed request before it passes it here.
    void Respond(const json& request, bool success, json body, const std::string& message = "") {
        json response = {{"type", "response"},
                         {"request_seq", request.value("seq", 0)},
                         {"command", request.value("command", "")},
                         {"success", success}};
        if (!message.empty()) {
            response["message"] = message;
            // The protocol has two places for an error: the short message of the response, and a
            // structured error in the body that asks the client to show it to the user.
            body["error"] = {{"id", 1}, {"format", message}, {"showUser", true}};
        }
        response["body"] = std::move(body);
        Send(std::move(response));
    }

    // What the machine said, as output events; then its stop or its end.
    void SendOutput() {
        // TakeOutput hands over the lines without their line ends, so one is added to each; output
        // events are shown as they come.
        for (const std::string& line : session.TakeOutput())
            Event("output", {{"category", "stdout"}, {"output", line + "\n"}});
    }

    void ReportStop(DebugStop reason) {
        // Sent first, so that the lines printed before the stop reach the client before the stop
        // itself.
        SendOutput();
        // An ended program gets no "stopped" event and no new screenshot; the client learns of the
        // end and then of the exit status.
        if (reason == DebugStop::Ended) {
            Event("terminated");
            Event("exited", {{"exitCode", session.ExitStatus()}});
            return;
        }
        // Written before the "stopped" event, so the picture is already on disk when the client
        // reacts to the stop. A failure to write it becomes a line of error output and does not
        // hold back the stop.
        std::string failure = session.WriteScreenshot();
        if (!failure.empty()) Event("output", {{"category", "stderr"}, {"output", "virlop-dap: " + failure + "\n"}});
        // None and Ended are not in this table and at() would throw for them: Ended has returned
        // above, and main does not report None.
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
        // Thread 1 is the one thread that Threads lists.
        json body = {{"reason", names.at(reason)}, {"threadId", 1}, {"allThreadsStopped", true}};
        if (!session.StopText().empty()) {
            body["description"] = session.StopText();
            body["text"] = session.StopText();
        }
        // Breakpoint ids are counted from 1, so 0 is free to mean that no breakpoint caused the
        // stop.
        if (session.StoppedBreakpoint() != 0) body["hitBreakpointIds"] = {session.StoppedBreakpoint()};
        Event("stopped", body);
    }
};

// --- Arguments -----------------------------------------------------------------------------------

const json& Argument(const json& arguments, const char* name) {
    // The result is a reference, so the null value it falls back on must outlive the call. A
    // missing argument, an explicit null and arguments that are no object all look the same to the
    // callers.
    static const json none;
    if (!arguments.is_object() || !arguments.contains(name)) return none;
    return arguments[name];
}

// An optional string that is absent reads as "", the same as one given empty. A value of another
// type is an error even when the argument is optional.
std::string StringArgument(const json& arguments, const char* name, bool required = false) {
    const json& value = Argument(arguments, name);
    if (value.is_null()) {
        if (required) throw RequestError{std::string("the argument \"") + name + "\" is missing"};
        return "";
    }
    if (!value.is_string()) throw RequestError{std::string("the argument \"") + name + "\" is not a string"};
    return value.get<std::string>();
}

// Whether the argument is required depends on the fallback: without one, a missing value is an
// error. A number written 2.0 is refused, since the JSON library holds it as floating point.
int64_t IntegerArgument(const json& arguments, const char* name, std::optional<int64_t> fallback = std::nullopt) {
    const json& value = Argument(arguments, name);
    if (value.is_null()) {
        if (fallback) return *fallback;
        throw RequestError{std::string("the argument \"") + name + "\" is missing"};
    }
    if (!value.is_number_integer()) throw RequestError{std::string("the argument \"") + name + "\" is not a whole number"};
    return value.get<int64_t>();
}

// A missing array reads as empty, so a breakpoint request without a list clears its set. The
// static array keeps the returned reference valid.
const json& ArrayArgument(const json& arguments, const char* name) {
    static const json empty = json::array();
    const json& value = Argument(arguments, name);
    if (value.is_null()) return empty;
    if (!value.is_array()) throw RequestError{std::string("the argument \"") + name + "\" is not an array"};
    return value;
}

// digits is the least width, not a limit: Hex(10, 2) is "0A" and Hex(0x10000, 4) is "10000". A
// negative value would print as its 32-bit pattern, so callers mask addresses that may be out of
// range.
std::string Hex(int value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// The form in which addresses go to the client and come back. AddressOf reads text with 0x as a
// number in every case, so a label cannot capture it on the way back.
std::string Reference(int address) {
    return "0x" + Hex(address, 4);
}

void NeedMachine(Adapter& adapter) {
    if (!adapter.launched) throw RequestError{"no program has been launched"};
}

// A program that is launched but not yet started passes too, so it can be inspected before its
// first instruction. The ended state is tested first to give the more exact message.
void NeedStopped(Adapter& adapter) {
    NeedMachine(adapter);
    if (adapter.session.Ended()) throw RequestError{"the program has ended"};
    if (adapter.session.Running()) throw RequestError{"the program is running; pause it first"};
}

// Each group of three bytes becomes four digits of six bits. The single byte $4D makes the group
// $4D0000, whose first two digits are 19 and 16, so the text is "TQ==".
std::string Base64(const std::vector<uint8_t>& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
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

// Gives nothing for a character outside the alphabet. Reading stops at the first "=", missing
// padding is accepted, and leftover bits that do not fill a byte are dropped.
std::optional<std::vector<uint8_t>> FromBase64(const std::string& text) {
    std::vector<uint8_t> bytes;
    uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else if (c == '=') break;
        else return std::nullopt;
        // Old bits may shift out at the top, since just the lowest "bits" of group still count.
        // For "TQ==", 19 and 16 give 1232 with 12 bits; shifted right by 4 that is 77, or $4D.
        group = group << 6 | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uint8_t>(group >> bits & 0xFF));
        }
    }
    return bytes;
}

// Handle catches RequestError and JSON exceptions but not SessionError, so the session's fault is
// translated here, with its text kept.
int AddressArgument(Adapter& adapter, const json& arguments, const char* name) {
    try {
        return adapter.session.AddressOf(StringArgument(arguments, name, true));
    } catch (const SessionError& error) {
        throw RequestError{error.message};
    }
}

// file must be a valid index when there is debug info, since FilePath looks it up with at().
// Callers take it from a DebugLine or test that it is not negative.
json SourceOf(Adapter& adapter, int file) {
    std::string path = adapter.session.FilePath(file);
    return {{"name", fs::path(path).filename().string()}, {"path", path}};
}

// --- Handlers ------------------------------------------------------------------------------------

void Initialize(Adapter&, const json&, json& body) {
    // A client sends the optional requests according to these flags, so each needs its row in
    // Handlers. Hit counts are announced but conditions written as expressions are not.
    body = {
        {"supportsConfigurationDoneRequest", true},
        {"supportsFunctionBreakpoints", true},
        {"supportsInstructionBreakpoints", true},
        {"supportsDataBreakpoints", true},
        {"supportsHitConditionalBreakpoints", true},
        {"supportsSetVariable", true},
        {"supportsEvaluateForHovers", true},
        {"supportsReadMemoryRequest", true},
        {"supportsWriteMemoryRequest", true},
        {"supportsDisassembleRequest", true},
        {"supportsSteppingGranularity", true},
        {"supportsTerminateRequest", true},
    };
}

void Launch(Adapter& adapter, const json& arguments, json&) {
    if (adapter.launched) throw RequestError{"a program has been launched already"};
    // An empty path stays empty, because it stands for "none" in LaunchSettings. An absolute path
    // replaces the start directory when joined; otherwise "/work" and "../rom/a.nes" give
    // "/rom/a.nes".
    auto path = [&](const std::string& given) {
        return given.empty() ? given : (fs::path(adapter.startDirectory) / given).lexically_normal().string();
    };
    LaunchSettings settings;
    settings.program = path(StringArgument(arguments, "program", true));
    settings.debugInfo = path(StringArgument(arguments, "debugInfo"));
    std::string cwd = StringArgument(arguments, "cwd");
    // The default is chosen before the path is joined, so it too counts from the start directory.
    settings.directory = path(cwd.empty() ? "virlop-dap.d" : cwd);
    settings.keys = StringArgument(arguments, "keys");
    settings.screenshot = path(StringArgument(arguments, "screenshot"));
    settings.font = adapter.font;
    const json& entry = Argument(arguments, "stopOnEntry");
    if (!entry.is_null() && !entry.is_boolean()) throw RequestError{"the argument \"stopOnEntry\" is not true or false"};
    adapter.stopOnEntry = entry.is_boolean() && entry.get<bool>();
    try {
        adapter.session.Launch(settings);
    } catch (const SessionError& error) {
        throw RequestError{error.message};
    }
    // From here on NeedMachine lets requests through. Handle sends "initialized" after the
    // response, which invites the client to set its breakpoints.
    adapter.launched = true;
}

void ConfigurationDone(Adapter& adapter, const json&, json&) {
    NeedMachine(adapter);
    if (adapter.configured) return;
    // A repeated configurationDone must not start the program a second time.
    adapter.configured = true;
    // The start waits for this request so that breakpoints sent after "initialized" are in place
    // before the first instruction. When stopOnEntry holds it back, Handle reports the stop after
    // the response.
    if (!adapter.stopOnEntry) adapter.session.Start(DebugSession::Motion::Continue);
}

json LineBreakpointJson(Adapter& adapter, const DebugSession::LinePlace& place, int file) {
    // An address of -1 marks a breakpoint that found no code: it goes back unverified at the line
    // asked for. A placed one shows the line it actually went to, which may differ.
    json breakpoint = {{"id", place.id}, {"verified", place.address >= 0}, {"line", place.address >= 0 ? place.line : place.requestedLine}};
    if (file >= 0) breakpoint["source"] = SourceOf(adapter, file);
    if (place.address >= 0) breakpoint["instructionReference"] = Reference(place.address);
    if (!place.message.empty()) breakpoint["message"] = place.message;
    return breakpoint;
}

void SetBreakpoints(Adapter& adapter, const json& arguments, json& body) {
    NeedMachine(adapter);
    const json& source = Argument(arguments, "source");
    std::string path = StringArgument(source, "path", true);
    // lines and conditions run in parallel: entry i of both belongs to breakpoint i of the
    // request. A missing hitCondition becomes "", which stops at every hit.
    std::vector<int> lines;
    std::vector<std::string> conditions;
    for (const json& breakpoint : ArrayArgument(arguments, "breakpoints")) {
        lines.push_back(static_cast<int>(IntegerArgument(breakpoint, "line")));
        conditions.push_back(StringArgument(breakpoint, "hitCondition"));
    }
    std::vector<DebugSession::LinePlace> places;
    try {
        places = adapter.session.SetLineBreakpoints(path, lines, conditions);
    } catch (const SessionError& error) {
        throw RequestError{error.message};
    }
    int file = FileOfPath(*adapter.session.Info(), path);
    body["breakpoints"] = json::array();
    for (const auto& place : places)
        body["breakpoints"].push_back(LineBreakpointJson(adapter, place, file));
}

// The three kinds share this code and differ in the field that names the target. Each request
// carries the complete new set of its kind, not a change to the old one.
void AddressBreakpoints(Adapter& adapter, const json& arguments, json& body, DebugStop kind, const char* field) {
    NeedMachine(adapter);
    std::vector<std::string> targets, conditions;
    for (const json& breakpoint : ArrayArgument(arguments, "breakpoints")) {
        std::string target = StringArgument(breakpoint, field, true);
        if (kind == DebugStop::InstructionBreakpoint) {
            int64_t offset = IntegerArgument(breakpoint, "offset", 0);
            // A target that cannot be read is passed on as it was given, so SetAddressBreakpoints
            // can answer for that one breakpoint and the others in the request are still set.
            try {
                // The offset is in bytes and the sum wraps within 16 bits: "0xC000" with offset -3
                // becomes "0xBFFD".
                target = Reference((adapter.session.AddressOf(target) + static_cast<int>(offset)) & 0xFFFF);
            } catch (const SessionError&) {
            }
        }
        targets.push_back(target);
        conditions.push_back(StringArgument(breakpoint, "hitCondition"));
    }
    body["breakpoints"] = json::array();
    for (const auto& place : adapter.session.SetAddressBreakpoints(kind, targets, conditions)) {
        json breakpoint = {{"id", place.id}, {"verified", place.address >= 0}};
        if (place.address >= 0) {
            breakpoint["instructionReference"] = Reference(place.address);
            // The source line is extra: it is added when there is debug info and it covers the
            // address, and the breakpoint is verified without it.
            if (const DebugInfo* info = adapter.session.Info()) {
                if (const DebugLine* line = LineOfAddress(*info, place.address)) {
                    breakpoint["source"] = SourceOf(adapter, line->file);
                    breakpoint["line"] = line->line;
                }
            }
        }
        if (!place.message.empty()) breakpoint["message"] = place.message;
        body["breakpoints"].push_back(breakpoint);
    }
}

void SetFunctionBreakpoints(Adapter& adapter, const json& arguments, json& body) {
    AddressBreakpoints(adapter, arguments, body, DebugStop::FunctionBreakpoint, "name");
}

void SetInstructionBreakpoints(Adapter& adapter, const json& arguments, json& body) {
    AddressBreakpoints(adapter, arguments, body, DebugStop::InstructionBreakpoint, "instructionReference");
}

// The dataId is the address text that DataBreakpointInfo handed out earlier, so it is resolved
// like any other address.
void SetDataBreakpoints(Adapter& adapter, const json& arguments, json& body) {
    AddressBreakpoints(adapter, arguments, body, DebugStop::DataBreakpoint, "dataId");
}

void SetExceptionBreakpoints(Adapter&, const json&, json& body) {
    // Initialize offers no exception filters, so there is nothing to set; an empty list still
    // answers the request with success.
    body["breakpoints"] = json::array();
}

// A data breakpoint is a write to RAM: a label or address below $2000.
void DataBreakpointInfo(Adapter& adapter, const json& arguments, json& body) {
    NeedMachine(adapter);
    std::string name = StringArgument(arguments, "name", true);
    try {
        int address = adapter.session.AddressOf(name);
        // Thrown to share the catch below with AddressOf's own errors. Both end in a successful
        // response with a null dataId, which is how the protocol says that no data breakpoint is
        // possible here, with the reason as description.
        if (address >= 0x2000) throw SessionError{name + " is not in RAM"};
        body = {{"dataId", Reference(address)}, {"description", "writes to " + name}, {"accessTypes", {"write"}}, {"canPersist", false}};
    } catch (const SessionError& error) {
        body = {{"dataId", nullptr}, {"description", error.message}};
    }
}

void Threads(Adapter&, const json&, json& body) {
    // Needs no launched program. The id must stay the one that ReportStop puts in its stops.
    body["threads"] = json::array({{{"id", 1}, {"name", "CPU"}}});
}

// A missing granularity, "line" and "statement" all take the byLine motion. The stop is not
// reported from here: main's loop gets it from Resume after the response has gone out.
void Move(Adapter& adapter, const json& arguments, DebugSession::Motion byLine, DebugSession::Motion byInstruction) {
    NeedStopped(adapter);
    bool instruction = Argument(arguments, "granularity") == "instruction";
    adapter.session.Start(instruction ? byInstruction : byLine);
}

void Continue(Adapter& adapter, const json& arguments, json& body) {
    // Granularity makes no difference to a continue, so both motions are the same.
    Move(adapter, arguments, DebugSession::Motion::Continue, DebugSession::Motion::Continue);
    body["allThreadsContinued"] = true;
}

void Next(Adapter& adapter, const json& arguments, json&) {
    // By instruction, this and StepIn use the same motion; they differ when stepping by line,
    // where this one takes StepOver.
    Move(adapter, arguments, DebugSession::Motion::StepOver, DebugSession::Motion::StepInstruction);
}

void StepIn(Adapter& adapter, const json& arguments, json&) {
    Move(adapter, arguments, DebugSession::Motion::StepLine, DebugSession::Motion::StepInstruction);
}

void StepOut(Adapter& adapter, const json& arguments, json&) {
    Move(adapter, arguments, DebugSession::Motion::StepOut, DebugSession::Motion::StepOut);
}

void Pause(Adapter& adapter, const json&, json&) {
    NeedMachine(adapter);
    // Leaves a request with the session and returns; the stop itself comes from a later Resume.
    // When nothing runs, the request succeeds without effect.
    if (adapter.session.Running()) adapter.session.RequestPause();
}

void StackTrace(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    std::vector<DebugSession::Frame> frames = adapter.session.StackFrames();
    // The client may fetch the stack in pages. With 50 frames, startFrame 20 and levels 20 give
    // frames 20 to 39; levels of 0 or none gives all from the start on.
    int64_t start = std::max<int64_t>(0, IntegerArgument(arguments, "startFrame", 0));
    int64_t levels = IntegerArgument(arguments, "levels", 0);
    body["stackFrames"] = json::array();
    for (int64_t i = start; i < static_cast<int64_t>(frames.size()) && (levels <= 0 || i < start + levels); ++i) {
        const DebugSession::Frame& frame = frames[static_cast<size_t>(i)];
        json entry = {{"id", i + 1}, {"name", frame.routine}, {"line", 0}, {"column", 0},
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
    // The full depth, not the size of this page, so the client knows whether to ask for more.
    body["totalFrames"] = frames.size();
}

// These are the variablesReference values sent to the client. They start at 1 because 0 means "no
// children" in the protocol. Being fixed, they stay valid from one stop to the next.
enum VariableSet { Registers = 1, ZeroPage, Ram, Counters, Flags };

void Scopes(Adapter& adapter, const json&, json& body) {
    NeedStopped(adapter);
    // Flags is not listed as a scope: the client reaches it by opening the register P.
    body["scopes"] = json::array({
        {{"name", "Registers"}, {"variablesReference", Registers}, {"expensive", false}, {"presentationHint", "registers"}},
        {{"name", "Zero page"}, {"variablesReference", ZeroPage}, {"expensive", false}},
        {{"name", "RAM"}, {"variablesReference", Ram}, {"expensive", false}},
        {{"name", "Counters"}, {"variablesReference", Counters}, {"expensive", false}},
    });
}

// The position in the text gives the bit: index 0 is bit 7 and index 7 is bit 0, so Z at index 6
// is bit 1. The "-" holds the place of bit 5, which is neither shown nor settable.
constexpr const char* FlagNames = "NV-BDIZC";

// The dollar sign stands once, in front of the first byte: three bytes read as "$12 34 FF".
std::string BytesText(Adapter& adapter, int address, int size) {
    std::string text;
    for (int i = 0; i < size; ++i)
        text.append(i == 0 ? "$" : " ").append(Hex(adapter.session.Peek(address + i), 2));
    return text;
}

void Variables(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    Machine& machine = adapter.session.MachineState();
    const CpuRegisters& cpu = machine.cpu;
    json list = json::array();
    // children other than 0 makes the entry expandable under that reference. An address of 0 or
    // more lets the client open the memory view there.
    auto add = [&](const std::string& name, const std::string& value, int children = 0, int address = -1) {
        json variable = {{"name", name}, {"value", value}, {"variablesReference", children}};
        if (address >= 0) variable["memoryReference"] = Reference(address);
        list.push_back(variable);
    };
    switch (IntegerArgument(arguments, "variablesReference")) {
    case Registers:
        add("A", "$" + Hex(cpu.a, 2));
        add("X", "$" + Hex(cpu.x, 2));
        add("Y", "$" + Hex(cpu.y, 2));
        // The stack lies in page 1, so a stack pointer of $FD links to address 0x01FD.
        add("SP", "$" + Hex(cpu.sp, 2), 0, 0x100 + cpu.sp);
        add("PC", "$" + Hex(adapter.session.Pc() & 0xFFFF, 4), 0, adapter.session.Pc() & 0xFFFF);
        add("P", "$" + Hex(cpu.p, 2), Flags);
        break;
    case Flags:
        for (int bit = 7; bit >= 0; --bit)
            if (FlagNames[7 - bit] != '-') add(std::string(1, FlagNames[7 - bit]), (cpu.p >> bit & 1) ? "1" : "0");
        break;
    case ZeroPage:
    case Ram:
        for (const auto& label : adapter.session.RamLabels(IntegerArgument(arguments, "variablesReference") == ZeroPage))
            add(label.name, BytesText(adapter, label.address, label.size), 0, label.address);
        break;
    case Counters: {
        char cycles[32];
        // %g keeps six significant digits, so 1234567 cycles are shown as 1.23457e+06.
        std::snprintf(cycles, sizeof cycles, "%g", static_cast<double>(cpu.cycles));
        add("cycles", cycles);
        add("scanline", std::to_string(static_cast<int64_t>(machine.clock.Scanline)));
        add("frame", std::to_string(adapter.session.Frames()));
        add("instructions", std::to_string(adapter.session.Instructions()));
        break;
    }
    default: throw RequestError{"no such variablesReference"};
    }
    body["variables"] = list;
}

// "$1F", "0x1F", "%00011111" or "31".
std::optional<int64_t> ParseValue(std::string text) {
    // Text of nothing but blanks becomes empty in these two steps and is refused below.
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
    // Counted without the prefix, so a binary number may have up to 16 digits. A bare "$" or "%"
    // is empty here and refused.
    if (text.empty() || text.size() > 16) return std::nullopt;
    char* end = nullptr;
    // strtoll reports a number too large for it through errno alone and does not clear an old
    // error, so errno must be 0 before the call.
    errno = 0;
    long long value = std::strtoll(text.c_str(), &end, base);
    // The whole text must be used up, so "12x" fails. strtoll accepts signs itself; the tests of
    // the first character refuse "+5" and "-0", which the test for a negative value would let
    // through.
    if (*end != '\0' || errno != 0 || value < 0 || text[0] == '-' || text[0] == '+') return std::nullopt;
    return value;
}

void SetVariable(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    Machine& machine = adapter.session.MachineState();
    CpuRegisters& cpu = machine.cpu;
    std::string name = StringArgument(arguments, "name", true);
    std::string given = StringArgument(arguments, "value", true);
    // An unreadable value is not an error yet. It is reported once the name has been found, so a
    // wrong name is named first.
    std::optional<int64_t> value = ParseValue(given);
    int64_t set = IntegerArgument(arguments, "variablesReference");
    // Checks the range before anything is stored, so a refused value leaves the machine unchanged.
    // ParseValue has already refused negative numbers.
    auto byte = [&](int64_t highest) {
        if (!value || *value > highest)
            throw RequestError{name + " takes a number from 0 to " + std::to_string(highest) + ", not \"" + given + "\""};
        return static_cast<int16_t>(*value);
    };
    if (set == Registers) {
        if (name == "A") cpu.a = byte(255);
        else if (name == "X") cpu.x = byte(255);
        else if (name == "Y") cpu.y = byte(255);
        else if (name == "SP") cpu.sp = byte(255);
        else if (name == "P") cpu.p = byte(255);
        else if (name == "PC") cpu.pc = static_cast<float>(byte(0xFFFF) + 1);
        else throw RequestError{"no register " + name};
        // The answer is read back through Variables, so it has the form the client already shows:
        // A set to 10 comes back as "$0A".
        json variables;
        Variables(adapter, {{"variablesReference", Registers}}, variables);
        for (const json& variable : variables["variables"])
            if (variable["name"] == name) body["value"] = variable["value"];
    } else if (set == Flags) {
        // A name that is not one character is looked up as "?", which is not in FlagNames, so it
        // ends in the same error as an unknown letter.
        const char* at = std::strchr(FlagNames, name.size() == 1 ? name[0] : '?');
        if (at == nullptr || *at == '-') throw RequestError{"no flag " + name};
        int bit = 7 - static_cast<int>(at - FlagNames);
        // Just this bit changes: for Z, bit 1, a value of 1 sets it with 2 and a value of 0 clears
        // it with the complement of 2.
        cpu.p = static_cast<int16_t>(byte(1) ? cpu.p | 1 << bit : cpu.p & ~(1 << bit));
        body["value"] = (cpu.p >> bit & 1) ? "1" : "0";
    } else if (set == ZeroPage || set == Ram) {
        for (const auto& label : adapter.session.RamLabels(set == ZeroPage))
            if (label.name == name) {
                // The value is one byte and goes to the label's first address. The answer then
                // shows all of the label's bytes, including those left as they were.
                adapter.session.Poke(label.address, byte(255));
                body["value"] = BytesText(adapter, label.address, label.size);
                return;
            }
        throw RequestError{"no label " + name + " here"};
    } else {
        throw RequestError{"these values cannot be changed"};
    }
}

// A register name, a label or an address: its value, with the address for the memory view.
void Evaluate(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    std::string expression = StringArgument(arguments, "expression", true);
    const CpuRegisters& cpu = adapter.session.MachineState().cpu;
    // Names match in capitals and are tried before labels, so a label called "A" cannot be reached
    // by that name here. The numbers index the values array below and must keep its order.
    static const std::map<std::string, int> registers = {{"A", 0}, {"X", 1}, {"Y", 2}, {"SP", 3}, {"P", 4}, {"PC", 5}};
    auto named = registers.find(expression);
    if (named != registers.end()) {
        int values[] = {cpu.a, cpu.x, cpu.y, cpu.sp, cpu.p, adapter.session.Pc() & 0xFFFF};
        body = {{"result", "$" + Hex(values[named->second], named->second == 5 ? 4 : 2)}, {"variablesReference", 0}};
        return;
    }
    int address;
    try {
        address = adapter.session.AddressOf(expression);
    } catch (const SessionError& error) {
        throw RequestError{error.message};
    }
    // A number, or a label that RamLabels does not list, shows one byte; a listed RAM label shows
    // its full size.
    int size = 1;
    for (bool zeroPage : {true, false})
        for (const auto& label : adapter.session.RamLabels(zeroPage))
            if (label.name == expression) size = label.size;
    body = {{"result", BytesText(adapter, address, size)}, {"variablesReference", 0}, {"memoryReference", Reference(address)}};
}

void ReadMemory(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    // The offset may move the start outside the address space. It is kept in 64 bits and clipped
    // below, not wrapped.
    int64_t start = AddressArgument(adapter, arguments, "memoryReference") + IntegerArgument(arguments, "offset", 0);
    int64_t count = IntegerArgument(arguments, "count");
    if (count < 0) throw RequestError{"the argument \"count\" is negative"};
    std::vector<uint8_t> bytes;
    // Only the part within $0000-$FFFF is read, which also bounds the loop whatever the count.
    // Four bytes from 0xFFFE give two bytes of data and 2 unreadable ones.
    int64_t first = std::max<int64_t>(start, 0);
    int64_t end = std::min<int64_t>(start + count, 0x10000);
    for (int64_t address = first; address < end; ++address)
        bytes.push_back(static_cast<uint8_t>(adapter.session.Peek(static_cast<int>(address))));
    // The clamp matters when the start lies past the top: no byte is read and the address given is
    // 0xFFFF.
    body = {{"address", Reference(static_cast<int>(std::clamp<int64_t>(first, 0, 0xFFFF)))}, {"data", Base64(bytes)}};
    if (static_cast<int64_t>(bytes.size()) < count) body["unreadableBytes"] = count - static_cast<int64_t>(bytes.size());
}

void WriteMemory(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    int64_t start = AddressArgument(adapter, arguments, "memoryReference") + IntegerArgument(arguments, "offset", 0);
    std::optional<std::vector<uint8_t>> bytes = FromBase64(StringArgument(arguments, "data", true));
    if (!bytes) throw RequestError{"the argument \"data\" is not base64"};
    // The whole range is tested before the first Poke, so a refused request has changed nothing.
    if (start < 0 || start + static_cast<int64_t>(bytes->size()) > 0x10000)
        throw RequestError{"the bytes run outside the CPU's addresses $0000-$FFFF"};
    for (size_t i = 0; i < bytes->size(); ++i)
        adapter.session.Poke(static_cast<int>(start + static_cast<int64_t>(i)), (*bytes)[i]);
    body = {{"offset", 0}, {"bytesWritten", bytes->size()}};
}

// Instructions around an address. Going back, the walk starts a little earlier at the place from
// which the instructions meet the address exactly (6502 code cannot be read backwards).
void Disassemble(Adapter& adapter, const json& arguments, json& body) {
    NeedStopped(adapter);
    DebugSession& session = adapter.session;
    int64_t base = AddressArgument(adapter, arguments, "memoryReference") + IntegerArgument(arguments, "offset", 0);
    int64_t skip = IntegerArgument(arguments, "instructionOffset", 0);
    int64_t count = IntegerArgument(arguments, "instructionCount");
    // Both limits bound the walk and the size of the response.
    if (count < 0 || count > 4096) throw RequestError{"the argument \"instructionCount\" must be 0 to 4096"};
    if (skip < -4096 || skip > 4096) throw RequestError{"the argument \"instructionOffset\" must be -4096 to 4096"};
    // Addresses of consecutive instructions, ascending. The one at base is the origin from which
    // instructionOffset counts.
    std::vector<int64_t> starts;
    int64_t from = base;
    if (skip < 0 && base >= 0 && base <= 0xFFFF) {
        // An instruction has at most 3 bytes, so for an offset of -2 the walk from base - 6 is
        // tried first, then from one byte later, and so on. The candidate at base itself always
        // fits, so the search ends with a usable start.
        for (int64_t candidate = std::max<int64_t>(0, base + 3 * skip); candidate <= base; ++candidate) {
            int64_t at = candidate;
            while (at < base) at += session.InstructionLength(static_cast<int>(at));
            if (at == base) {
                from = candidate;
                break;
            }
        }
    }
    int64_t wantedAfter = std::max<int64_t>(0, skip + count);
    // Collects from the start found above until there is one instruction more than wanted from
    // base on, or the address space ends. With offset -2 and count 5, 3 are wanted and up to 4
    // collected. A base outside the address space leaves the list empty.
    for (int64_t at = from, after = 0; base >= 0 && at <= 0xFFFF && after <= wantedAfter;
         at += session.InstructionLength(static_cast<int>(at))) {
        starts.push_back(at);
        if (at >= base) ++after;
    }
    int64_t index = std::find(starts.begin(), starts.end(), base) - starts.begin();
    body["instructions"] = json::array();
    const DebugInfo* info = session.Info();
    int lastLine = -1;
    // Runs exactly count times, since the protocol expects as many entries as were asked for;
    // positions without an instruction get a placeholder.
    for (int64_t i = index + skip; i < index + skip + count; ++i) {
        if (i < 0 || i >= static_cast<int64_t>(starts.size())) {
            // Placeholders before the list count down from base and stop at 0; those after it
            // carry 0x10000, just past the last address.
            int64_t address = i < 0 ? base + i : 0x10000;
            body["instructions"].push_back({{"address", "0x" + Hex(static_cast<int>(std::max<int64_t>(address, 0)), 4)},
                                            {"instruction", "??"}, {"presentationHint", "invalid"}});
            continue;
        }
        int address = static_cast<int>(starts[static_cast<size_t>(i)]);
        std::string bytes;
        // An instruction that begins near the top may reach past $FFFF; the bytes beyond are left
        // out.
        for (int b = 0; b < session.InstructionLength(address) && address + b <= 0xFFFF; ++b)
            bytes.append(b == 0 ? "" : " ").append(Hex(session.Peek(address + b), 2));
        json instruction = {{"address", Reference(address)}, {"instructionBytes", bytes},
                            {"instruction", session.Disassemble(address)}};
        if (const std::string* label = LabelOfAddress(session.Labels(), address)) instruction["symbol"] = *label;
        if (info != nullptr) {
            if (const DebugLine* line = LineOfAddress(*info, address)) {
                // The subtraction relies on LineOfAddress returning a pointer into info->lines.
                int lineIndex = static_cast<int>(line - info->lines.data());
                // The location is sent when the source line changes. The protocol takes an
                // instruction without one to belong to the same place as the one before.
                if (lineIndex != lastLine) {
                    instruction["location"] = SourceOf(adapter, line->file);
                    instruction["line"] = line->line;
                }
                lastLine = lineIndex;
            }
        }
        body["instructions"].push_back(instruction);
    }
}

void Disconnect(Adapter& adapter, const json&, json&) {
    adapter.done = true;
}

// The program ends; the adapter stays for the client's disconnect.
void Terminate(Adapter& adapter, const json&, json&) {
    // Also accepted before a launch, when there is nothing to end; Handle sends the "terminated"
    // event in both cases.
    if (adapter.launched) adapter.session.Terminate();
}

// The keys are the protocol's command names, and a command not listed is answered as unknown. A
// new request needs its handler here and, where the protocol has one, its flag in Initialize.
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
    {"stackTrace", StackTrace},
    {"scopes", Scopes},
    {"variables", Variables},
    {"setVariable", SetVariable},
    {"evaluate", Evaluate},
    {"readMemory", ReadMemory},
    {"writeMemory", WriteMemory},
    {"disassemble", Disassemble},
    {"disconnect", Disconnect},
    {"terminate", Terminate},
};

// One message: its handler's answer, or the error response that says what is wrong with it.
void Handle(Adapter& adapter, const std::string& text) {
    // With exceptions turned off, text that is not JSON comes back as a discarded value; it is
    // answered with an error and the loop goes on.
    json request = json::parse(text, nullptr, false);
    if (request.is_discarded()) {
        adapter.Respond(json::object(), false, json::object(), "the message is not JSON");
        return;
    }
    if (!request.is_object() || request.value("type", json()) != "request" || !request.contains("command") ||
        !request["command"].is_string() || !request.contains("seq") || !request["seq"].is_number_integer()) {
        // The reply repeats what is usable of the request. A missing or wrongly typed seq or
        // command is replaced, because Respond would throw on it.
        json echo = request.is_object() ? request : json::object();
        if (!echo.contains("seq") || !echo["seq"].is_number_integer()) echo["seq"] = 0;
        if (!echo.contains("command") || !echo["command"].is_string()) echo["command"] = "";
        adapter.Respond(echo, false, json::object(), "not a request: a request has \"type\": \"request\", a \"seq\" and a \"command\"");
        return;
    }
    std::string command = request["command"];
    auto handler = Handlers.find(command);
    if (handler == Handlers.end()) {
        adapter.Respond(request, false, json::object(), "unknown command \"" + command + "\"");
        return;
    }
    // Arguments of any type are passed on: Argument treats a value that is no object as if nothing
    // had been given.
    json arguments = request.contains("arguments") ? request["arguments"] : json::object();
    json body = json::object();
    try {
        // When the handler throws, whatever it had put into body is dropped and the error goes out
        // with a fresh one.
        handler->second(adapter, arguments, body);
    } catch (const RequestError& error) {
        adapter.Respond(request, false, json::object(), error.message);
        return;
    } catch (const json::exception& error) {
        adapter.Respond(request, false, json::object(), std::string("bad arguments: ") + error.what());
        return;
    }
    // The response goes first; the events below follow from the request and must come after its
    // answer.
    adapter.Respond(request, true, body);
    if (command == "initialize") return;
    if (command == "launch") adapter.Event("initialized");
    if (command == "configurationDone" && adapter.stopOnEntry && !adapter.session.Running()) {
        // Cleared so that a repeated configurationDone does not report the entry stop again.
        adapter.stopOnEntry = false;
        adapter.ReportStop(DebugStop::Entry);
    }
    // Sent from here because the session no longer runs after Terminate, so main's loop has no
    // stop to report.
    if (command == "terminate") adapter.Event("terminated");
    // A step or continue that could not start because the program ended (after the error exit).
    if (adapter.launched && adapter.session.Ended() && (command == "continue" || command == "next" ||
                                                        command == "stepIn" || command == "stepOut")) {
        // NeedStopped refuses a program that had already ended, so reaching this point means that
        // Start itself found the end.
        adapter.ReportStop(DebugStop::Ended);
    }
}

// Starts above the range of a character, so a long option cannot be mistaken for "h" or for
// getopt's own "?" and ":".
enum OptionCode { OptFont = 256, OptVersion };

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
    // Keeps getopt from printing its own messages. The colon at the head of the short options
    // makes a missing value return ":" instead of "?", and OptionFault puts the fault into words.
    opterr = 0;
    for (;;) {
        int code = getopt_long(argc, argv, ":h", Options, nullptr);
        if (code == -1) break;
        switch (code) {
        case 'h': return WriteStandardOutput("virlop-dap", Usage);
        case OptVersion: return WriteStandardOutput("virlop-dap", std::string(ProgramTitle) + "\n");
        case OptFont:
            // "--font=" satisfies getopt with an empty value, so that case is tested here.
            if (*optarg == '\0') UsageError("--font needs a value, not \"\"");
            font = optarg;
            break;
        default: UsageError(OptionFault(code, argv, Options));
        }
    }
    if (optind < argc) UsageError(std::string("no arguments are taken, not \"") + argv[optind] + "\"");

    Adapter adapter;
    adapter.startDirectory = fs::current_path().string();
    adapter.font = font.empty() ? DefaultFontPath(argv[0]).string() : fs::absolute(font).string();
    // The protocol keeps the standard output it was given; anything else the program would print
    // there goes to standard error instead, so it never breaks a message.
    adapter.out = dup(STDOUT_FILENO);
    if (adapter.out < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) ProtocolFailure(std::string("standard output: ") + std::strerror(errno));
    // A program started from this process would otherwise inherit the descriptor and could hold
    // the client's pipe open.
    fcntl(adapter.out, F_SETFD, FD_CLOEXEC);

    MessageReader reader;
    while (!adapter.done) {
        std::optional<std::string> message = reader.Take();
        // While the program runs, input is only polled between batches of turns; while it is
        // stopped, the loop below waits for a message.
        if (!message && adapter.session.Running()) {
            if (!reader.Fill(false)) return 0;  // the client has gone
            message = reader.Take();
            // A complete message goes before the next batch, so a pause request is handled before
            // the machine runs on.
            if (!message) {
                DebugStop stop = adapter.session.Resume();
                if (stop != DebugStop::None)
                    adapter.ReportStop(stop);
                else
                    adapter.SendOutput();
                // Back to the top without blocking: the program may still be running, or it has
                // just stopped and the next pass waits.
                continue;
            }
        }
        while (!message) {
            // One read may bring just part of a message, so filling and taking alternate until a
            // whole one is there.
            if (!reader.Fill(true)) {
                // Leftover bytes mean that the input was cut off within a message, which gives
                // status 1; an end between messages is a normal exit.
                if (!reader.buffer.empty()) ProtocolFailure("the input ended inside a message");
                return 0;
            }
            message = reader.Take();
        }
        Handle(adapter, *message);
    }
    return 0;
}
