#include "frontend/debugger.h"

#include <stdexcept>

#include "core/machine.h"

void ShowDebuggerPanel(Machine&) { throw std::logic_error("not built yet"); }
void ScrollTraceWindow(Machine&) { throw std::logic_error("not built yet"); }
void EnterBreakpoint(Machine&, float&) { throw std::logic_error("not built yet"); }
