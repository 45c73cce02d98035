// The configuration file virlop.cfg: its first line is "-" or the ROM directory.
#pragma once

constexpr const char* ConfigFileName = "virlop.cfg";

struct Machine;

void ConfigureRomDirectory(Machine& machine);
