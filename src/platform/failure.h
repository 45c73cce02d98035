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

// The program ends now with this exit status (the quit key, the error exit, a rejected image, an
// empty choice). Whoever catches it closes the files and ends the program.
struct ProgramEnd {
    int status;
};

[[noreturn]] void FailService(std::string operation, std::string reason);

// The one line written to standard error for a failure, such as "virlop: MEMORY.VRL: Permission denied".
std::string FailureLine(const ServiceFailure& failure);
// The program's name at the start of that line: "virlop", or the tool's own (set once by its main).
extern const char* FailureProgram;
