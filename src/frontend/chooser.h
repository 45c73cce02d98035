// The ROM chooser: a text-mode list of the ROM directory's cartridges.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct Display;
struct Machine;

// The ROM directory joined with the chosen name, or "" when the user leaves with Esc.
std::string ChooseCartridge(Machine& machine);

// The chooser on a listing printed by printListing onto the listing page (ChooseCartridge prints
// the ROM directory's, within the page); printListing gives the number of names it had, so that
// the chooser can tell on standard error how many the page left out (unless tellLeftOut is off).
// For the fuzz target, whose listing lives in memory.
std::string ChooseCartridgeFrom(Machine& machine, const std::string& directory,
                                const std::function<size_t(Display&)>& printListing, bool tellLeftOut = true);
