#include <stdexcept>

#include "platform/display.h"
#include "platform/files.h"

std::string ResolvePath(std::string_view) { throw std::logic_error("not built yet"); }
void PrintDirectoryListing(Display&, std::string_view) { throw std::logic_error("not built yet"); }
std::vector<ListedName> ListDirectory(std::string_view, std::string_view) {
    throw std::logic_error("not built yet");
}
