// How the program ends, and how a platform service reports that it failed.
//
// Both travel as exceptions so that "never returns" holds without process exits deep in the code:
// the entry point (or a test) catches them, closes the files and ends the program.
#pragma once

#include <string>

// A platform service failed: what it was working on (a file name, "listing", "push", ...) and the
// operating system's or the service's reason. Start-up turns it into the error exit once armed.
struct ServiceFailure {
    std::string operation;
    std::string reason;
};

// How the program came to its end.
enum class EndCause {
    Quit,          // the quit key, a closed window, an empty choice (status 0)
    ErrorExit,     // the error exit and its apology (status 1)
    RejectedImage, // the loader refused the cartridge (status 1)
    Signal,        // an interrupt, terminate or hang-up (status 128 + its number)
    Failure,       // a failure before the error exit is armed: the pixel font (status 1)
};

// The program ends now with this exit status and cause. Whoever catches it closes the files and
// ends the program. Given the status alone, the cause is Quit for 0, Signal above 128, Failure
// otherwise.
struct ProgramEnd {
    int status;
    EndCause cause;
    ProgramEnd(int status, EndCause cause) : status(status), cause(cause) {}
    explicit ProgramEnd(int status)
        : status(status), cause(status == 0    ? EndCause::Quit
                                : status > 128 ? EndCause::Signal
                                               : EndCause::Failure) {}
};

[[noreturn]] void FailService(std::string operation, std::string reason);

// The one line written to standard error for a failure, such as "virlop: MEMORY.VRL: Permission denied".
std::string FailureLine(const ServiceFailure& failure);
// The program's name at the start of that line: "virlop", or the tool's own (set once by its main).
extern const char* FailureProgram;
