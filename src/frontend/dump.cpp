#include "frontend/dump.h"

#include <stdexcept>

#include "core/machine.h"

std::string DumpFileName(const std::string&) { throw std::logic_error("not built yet"); }
void DumpState(Machine&) { throw std::logic_error("not built yet"); }
