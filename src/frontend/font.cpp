#include "frontend/font.h"

#include <stdexcept>

#include "core/machine.h"

void LoadPixelFont(Machine&) { throw std::logic_error("not built yet"); }
void DrawFontText(Machine&, int&, int, std::string_view) { throw std::logic_error("not built yet"); }
