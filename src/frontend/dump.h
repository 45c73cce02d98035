// The register dump: seven bytes in a file beside the cartridge image.
#pragma once

#include <string>

struct Machine;

std::string DumpFileName(const std::string& cartridgePath);
void DumpState(Machine& machine);
