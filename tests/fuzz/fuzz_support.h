// What the fuzz targets share: a machine in a private directory, and the outcomes allowed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/machine.h"

// Each target runs in a directory of its own (made once per process, removed when the process
// ends normally), so the files it writes never meet a user's. `make fuzz` also points TMPDIR at a
// scratch folder of its own that it removes after each target, for the runs that end by a finding.
// The path is never destroyed: the exit handler that removes the directory runs after the
// destructors of statics made before it was registered, and this one is made around it.
inline const std::filesystem::path& FuzzDirectory() {
    static const std::filesystem::path* const directory = [] {
        auto* path = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                               ("virlop-fuzz-" + std::to_string(getpid())));
        std::filesystem::create_directories(*path);
        std::filesystem::current_path(*path);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
            std::filesystem::remove_all(FuzzDirectory(), ignored);
        });
        return path;
    }();
    return *directory;
}

inline void WriteBytesTo(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::unique_ptr<Machine> FuzzMachine() {
    FuzzDirectory();
    auto machine = std::make_unique<Machine>();
    InitDisplay(machine->platform.display);
    machine->platform.keyboard.scripted = true;
    return machine;
}

// The described outcomes: the program ends (the loader's rejection, the quit key), or a service
// fails (which start-up turns into the error exit). Anything else escaping is a finding.
template <typename Body> void RunAllowingDescribedEnds(Machine& machine, Body body) {
    try {
        body();
    } catch (const ProgramEnd&) {
    } catch (const ServiceFailure&) {
    }
    CloseAllFiles(machine.platform.files);
}
