// Where the program works and where its own data is.
//
// The program works in its current directory when that holds the pixel font vrl.dat. Started
// elsewhere (as an installed program usually is), it works in the user's own directory instead,
// $XDG_DATA_HOME/virlop or ~/.local/share/virlop, made on first use with vrl.dat copied from the
// program's data and a virlop.cfg holding "-". The program's data lies beside the program:
// ../share/virlop for an installed program, share/virlop in the build tree.
#pragma once

#include <filesystem>
#include <string>

// The running program's own file (/proc/self/exe, else argv[0] made absolute).
std::filesystem::path RunningProgramPath(const char* argv0);

// The directory of the program's data (the one holding vrl.dat) for the program at programPath;
// empty when neither place beside it holds vrl.dat.
std::filesystem::path ProgramDataDirectory(const std::filesystem::path& programPath);

// The user's own directory: $XDG_DATA_HOME/virlop when that is an absolute path, else
// HOME/.local/share/virlop; empty when neither variable helps. Pass getenv's results (or null).
std::filesystem::path UserDataDirectory(const char* xdgDataHome, const char* home);

enum class PlaceKind {
    Current, // the current directory holds vrl.dat
    User,    // the user's own directory, made or completed from the program's data when needed
    Neither, // no font anywhere: the current directory, where the missing vrl.dat ends the program
};

struct WorkingPlace {
    PlaceKind kind;
    std::filesystem::path directory;
};

// Chooses the directory to work in and makes the user's directory when it is the one. A user
// directory that cannot be made or filled is a ServiceFailure (operation: the path).
WorkingPlace ChooseWorkingDirectory(const std::filesystem::path& current,
                                    const std::filesystem::path& userDirectory,
                                    const std::filesystem::path& programData);

// A cartridge path as given on the command line, made absolute against the directory the program
// was started in; an absolute or empty path stays as it is. Both / and \ separate directories.
std::string AbsoluteCartridgePath(const std::string& path, const std::filesystem::path& startDirectory);
