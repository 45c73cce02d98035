#include "frontend/config.h"

#include <stdexcept>

#include "core/machine.h"

void ConfigureRomDirectory(Machine&) { throw std::logic_error("not built yet"); }
