#include "core/clock.h"

#include <stdexcept>

#include "core/machine.h"

void ClockScanline(Machine&) { throw std::logic_error("not built yet"); }
void VerticalBlank(Machine&) { throw std::logic_error("not built yet"); }
