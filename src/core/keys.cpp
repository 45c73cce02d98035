#include "core/keys.h"

#include <stdexcept>

#include "core/machine.h"

void DispatchKey(Machine&) { throw std::logic_error("not built yet"); }
void ToggleJoypadBit(Machine&, int) { throw std::logic_error("not built yet"); }
