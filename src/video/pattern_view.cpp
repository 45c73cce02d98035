#include "video/pattern_view.h"

#include <stdexcept>

#include "core/machine.h"

void DrawPatternTables(Machine&) { throw std::logic_error("not built yet"); }
