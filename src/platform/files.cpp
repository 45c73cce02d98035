#include "platform/files.h"

#include <stdexcept>

void OpenForReadingLines(Files&, int, std::string_view) { throw std::logic_error("not built yet"); }
void OpenForWritingLines(Files&, int, std::string_view) { throw std::logic_error("not built yet"); }
void OpenForByteAccess(Files&, int, std::string_view, WhenMissing, Locking) {
    throw std::logic_error("not built yet");
}
void CloseFile(Files&, int) { throw std::logic_error("not built yet"); }
void CloseAllFiles(Files&) { throw std::logic_error("not built yet"); }
void ReadBytes(Files&, int, int64_t, uint8_t*, size_t) { throw std::logic_error("not built yet"); }
void WriteBytes(Files&, int, int64_t, const uint8_t*, size_t) { throw std::logic_error("not built yet"); }
std::string ReadLine(Files&, int) { throw std::logic_error("not built yet"); }
void WriteLine(Files&, int, std::string_view) { throw std::logic_error("not built yet"); }
uint8_t ReadFileByteSlow(OpenFile&, int64_t) { throw std::logic_error("not built yet"); }
void WriteFileByteSlow(OpenFile&, int64_t, uint8_t) { throw std::logic_error("not built yet"); }
