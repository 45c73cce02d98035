/*
 * Ends a push of a value outside 0..255 through FailService, never returning to PushByte.
 */
#include "cpu/fetch.h"

#include <string>

void FailByteRange(const char* what, int64_t value) {
    FailService(what, "the value " + std::to_string(value) + " does not fit in a byte");
}
