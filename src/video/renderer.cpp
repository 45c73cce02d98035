#include "video/renderer.h"

#include <stdexcept>

#include "core/machine.h"

void RenderFrame(Machine&) { throw std::logic_error("not built yet"); }
