#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/font.h"
#include "platform/places.h"

void ExitWithUsageError(const char* program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, message.c_str(),
                 program);
    std::exit(2);
}

std::string OptionFault(int code, char** argv, const option* options) {
    std::string word = argv[optind - 1];
    if (code == ':') return "option " + word + " needs a value";
    std::string name = word.substr(0, word.find('='));
    // An unknown long option leaves optopt 0, and one of ours given a value leaves its own code;
    // any other optopt is an unknown letter (which may stand inside a word of several).
    if (optopt == 0) return "unknown option " + name;
    for (const option* known = options; known->name != nullptr; ++known)
        if (known->has_arg == no_argument && known->flag == nullptr && known->val == optopt &&
            word.starts_with("--"))
            return "option " + name + " takes no value";
    return std::string("unknown option -") + static_cast<char>(optopt);
}

int WriteStandardOutput(const char* program, const std::string& text) {
    errno = 0;
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: standard output: %s\n", program,
                     errno != 0 ? std::strerror(errno) : "a write failed");
        return 1;
    }
    return 0;
}

std::filesystem::path DefaultFontPath(const char* argv0) {
    std::filesystem::path data = ProgramDataDirectory(RunningProgramPath(argv0));
    return data.empty() ? std::filesystem::absolute(FontFileName) : data / FontFileName;
}
