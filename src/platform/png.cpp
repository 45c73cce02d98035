#include "platform/png.h"

#include <stdexcept>

#include "platform/display.h"

void WriteScreenPng(const Display&, const std::string&) { throw std::logic_error("not built yet"); }
void WriteRgbPng(int, int, const uint8_t*, const std::string&) { throw std::logic_error("not built yet"); }
uint64_t ScreenHash(const Display&) { throw std::logic_error("not built yet"); }
