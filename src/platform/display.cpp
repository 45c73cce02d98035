#include "platform/display.h"

#include <stdexcept>

void EnterGraphicsMode(Display&) { throw std::logic_error("not built yet"); }
void EnterTextMode(Display&) { throw std::logic_error("not built yet"); }
void InitDisplay(Display&) { throw std::logic_error("not built yet"); }
void SetForeground(Display&, int) { throw std::logic_error("not built yet"); }
void SetPixel(Display&, double, double, int) { throw std::logic_error("not built yet"); }
void SetPixel(Display&, double, double) { throw std::logic_error("not built yet"); }
int GetPixel(const Display&, int, int) { throw std::logic_error("not built yet"); }
void DrawLine(Display&, int, int, int, int, int, uint16_t) { throw std::logic_error("not built yet"); }
void FillRect(Display&, int, int, int, int, int) { throw std::logic_error("not built yet"); }
void CopyRect(const Display&, int, int, int, int, PixelBlock&) { throw std::logic_error("not built yet"); }
void PutRect(Display&, const PixelBlock&, int, int, PutMode) { throw std::logic_error("not built yet"); }
void SetPaletteEntry(Display&, int, uint32_t) { throw std::logic_error("not built yet"); }
void ResetPalette(Display&) { throw std::logic_error("not built yet"); }
uint32_t StandardPaletteEntry(int) { throw std::logic_error("not built yet"); }
void SetOutputPage(Display&, int) { throw std::logic_error("not built yet"); }
void CopyPage(Display&, int, int) { throw std::logic_error("not built yet"); }
void ClearOutputPage(Display&) { throw std::logic_error("not built yet"); }
void PlaceCursor(Display&, int, int) { throw std::logic_error("not built yet"); }
void SetTextColours(Display&, int, int) { throw std::logic_error("not built yet"); }
void PrintLine(Display&, std::string_view) { throw std::logic_error("not built yet"); }
void PrintText(Display&, std::string_view) { throw std::logic_error("not built yet"); }
int ReadCell(const Display&, int, int) { throw std::logic_error("not built yet"); }
std::string TextScreenTranscript(const Display&) { throw std::logic_error("not built yet"); }
