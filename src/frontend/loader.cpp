#include "frontend/loader.h"

#include <stdexcept>

#include "core/machine.h"

void LoadCartridge(Machine&) { throw std::logic_error("not built yet"); }
