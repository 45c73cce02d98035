// The hexadecimal formatter against the C library's printf, for every type and width its callers
// use: padding, case, and negative numbers shown at their type's width.
#include "platform/hex.h"

#include <climits>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string Printed(const char* format, auto... values) {
    char text[40];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

TEST(Hex, MatchesPrintfForIntsAtEveryWidth) {
    for (int value : {0, 1, 0x2A, 0xFF, 0x100, 0xBEEF, 0xFFFF, 0x10000, 0x7FFFFFFF, -1, -0x80, INT_MIN})
        for (int digits : {1, 2, 4, 8, 9}) {
            SCOPED_TRACE(value);
            EXPECT_EQ(HexDigits(value, digits), Printed("%0*X", digits, static_cast<unsigned>(value)));
            EXPECT_EQ(HexDigits(value, digits, HexCase::Lower),
                      Printed("%0*x", digits, static_cast<unsigned>(value)));
        }
}

TEST(Hex, WideAndNarrowTypesKeepTheirWidth) {
    for (long long value : {0LL, 0xABCDLL, 0x123456789ALL, -1LL, LLONG_MIN})
        EXPECT_EQ(HexDigits(value, 1, HexCase::Lower), Printed("%llx", value));
    EXPECT_EQ(HexDigits(uint8_t{0xFE}, 2), "FE");
    EXPECT_EQ(HexDigits(uint8_t{7}, 2), "07");
    EXPECT_EQ(HexDigits(uint64_t{0xFFFFFFFFFFFFFFFF}), "FFFFFFFFFFFFFFFF");
}

} // namespace
