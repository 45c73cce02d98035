#include "frontend/chooser.h"

#include <stdexcept>

#include "core/machine.h"

std::string ChooseCartridge(Machine&) { throw std::logic_error("not built yet"); }
