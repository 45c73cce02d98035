/*
 * Rebuilds one command line from argv, leaving out the program name; blanks inside an argument
 * survive.
 */
#include "platform/platform.h"

std::string CommandTail(int argc, char** argv) {
    std::string tail;
    for (int i = 1; i < argc; ++i) {
        if (!tail.empty()) tail += ' ';
        tail += argv[i];
    }
    size_t first = tail.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : tail.substr(first);
}
