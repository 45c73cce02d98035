// The ROM chooser: a text-mode list of the ROM directory's cartridges.
#pragma once

#include <string>

struct Machine;

// The ROM directory joined with the chosen name, or "" when the user leaves with Esc.
std::string ChooseCartridge(Machine& machine);
