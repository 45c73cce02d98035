// The configuration file virlop.cfg: its first line is "-" or the ROM directory.
#pragma once

#include "platform/file_names.h"

struct Machine;

void ConfigureRomDirectory(Machine& machine);
