#include "memory/registers.h"

#include <stdexcept>

#include "core/machine.h"

uint8_t ReadRegister(Machine&, int32_t) { throw std::logic_error("not built yet"); }
void WriteRegister(Machine&, int32_t, int) { throw std::logic_error("not built yet"); }
