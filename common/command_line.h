// What the tools' command lines share: the usage error's two lines, the one-line message of a
// fault getopt_long found, --help or --version written to standard output, and the default of
// --font.
#pragma once

#include <getopt.h>

#include <filesystem>
#include <string>

// Ends the program with status 2 after "PROGRAM: MESSAGE" and the hint line "Try 'PROGRAM
// --help' for more information." on standard error.
[[noreturn]] void ExitWithUsageError(const char* program, const std::string& message);

// The message for getopt_long's ':' (an option without its value) or '?' (an unknown option, or a
// value given to one of options that takes none), from optind and optopt as getopt_long left them:
// "option --dir needs a value", "option --help takes no value", "unknown option --bogus" (what
// follows an '=' left out), "unknown option -x".
std::string OptionFault(int code, char** argv, const option* options);

// Writes text whole to standard output: status 0, or 1 after the line "PROGRAM: standard output:
// REASON" on standard error.
int WriteStandardOutput(const char* program, const std::string& text);

// The program's own font: vrl.dat in share/virlop beside the program, installed or in the build
// tree (in the current directory when there is none).
std::filesystem::path DefaultFontPath(const char* argv0);
