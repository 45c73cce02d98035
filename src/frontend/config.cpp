#include "frontend/config.h"

#include "core/machine.h"
#include "platform/cp437.h"

namespace {

// The first line of a virlop.cfg that names no ROM directory yet; the system is delivered with it.
constexpr const char* NotConfigured = "-";
constexpr int WelcomeColour = 4;
// A letter the keyboard cannot type (the PC types code page 437): the file takes any name in UTF-8.
constexpr const char* UntypableLetter =
    "That letter is not in code page 437; virlop.cfg may be written by hand in UTF-8";

} // namespace

// Asks for the ROM directory once, on a run that finds "-" as the first line of virlop.cfg, and
// stores the answer as typed, ending in one backslash, as the file's only line. A missing or empty
// virlop.cfg is a failure of its open or first read. The keyboard types code page 437; the file
// holds the directory in UTF-8, as the host names it and as a person reads it.
void ConfigureRomDirectory(Machine& machine) {
    Platform& platform = machine.platform;
    Files& files = platform.files;
    OpenForReadingLines(files, ConfigFileNumber, ConfigFileName);
    std::string firstLine = ReadLine(files, ConfigFileNumber);
    CloseAllFiles(files);
    if (firstLine != NotConfigured) return;

    Display& display = platform.display;
    SetTextColours(display, WelcomeColour, display.textBackground);
    PrintLine(display, std::string("Welcome to ") + ProgramTitle);
    PrintLine(display, "FULL Path to your NES rom files (*.NES):");
    std::string directory = ReadLineFromKeyboard(platform, "->", UntypableLetter);
    // The chooser appends the file pattern directly, so the directory must end in its separator.
    if (directory.empty() || directory.back() != '\\') directory += '\\';

    OpenForWritingLines(files, ConfigFileNumber, ConfigFileName);
    WriteLine(files, ConfigFileNumber, Cp437ToUtf8(directory));
    CloseAllFiles(files);
}
