// Code page 437 against Unicode, its upper half compared with the C library's converter, and its
// first and last upper codes through every way text takes.
#include "platform/cp437.h"

#include <iconv.h>

#include <gtest/gtest.h>

namespace {

// The C library's character for the code, or 0 when it has no converter for the code page.
char32_t LibraryCharacter(iconv_t converter, uint8_t code) {
    char in = static_cast<char>(code);
    char32_t out = 0;
    char* from = &in;
    char* to = reinterpret_cast<char*>(&out);
    size_t left = 1, room = sizeof out;
    if (iconv(converter, &from, &left, &to, &room) == static_cast<size_t>(-1)) return 0;
    return out;
}

TEST(Cp437, TheUpperHalfIsTheLibrarys) {
    iconv_t converter = iconv_open("UTF-32LE", "CP437");
    if (converter == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "the C library has no CP437 converter";
    for (int code = 0x80; code <= 0xFF; ++code) {
        SCOPED_TRACE(code);
        char32_t expected = LibraryCharacter(converter, static_cast<uint8_t>(code));
        ASSERT_NE(expected, 0u);
        EXPECT_EQ(Cp437ToUnicode[code], expected);
        EXPECT_EQ(UnicodeToCp437(expected), code) << "and back";
    }
    iconv_close(converter);
}

// $80 is C with cedilla, $FF the no-break space: as a name's letters into UTF-8 and back, and as
// typed text for the DOS screen.
TEST(Cp437, TheFirstAndLastUpperCodes) {
    struct Case {
        int code;
        char32_t character;
        const char* utf8;
    } cases[] = {{0x80, U'\u00C7', "\xC3\x87"},
                 {0x81, U'\u00FC', "\xC3\xBC"},
                 {0xFE, U'\u25A0', "\xE2\x96\xA0"},
                 {0xFF, U'\u00A0', "\xC2\xA0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::string dos(1, static_cast<char>(c.code));
        EXPECT_EQ(Cp437ToUnicode[c.code], c.character);
        EXPECT_EQ(UnicodeToCp437(c.character), c.code);
        EXPECT_EQ(Cp437ToUtf8("a" + dos + "z"), std::string("a") + c.utf8 + "z");
        EXPECT_EQ(DosText(std::string("a") + c.utf8 + "z"), "a" + dos + "z");
    }
    EXPECT_EQ(UnicodeToCp437(U'\u20AC'), -1) << "the euro sign is not in it";
    EXPECT_EQ(DosText("\xE2\x82\xAC"), "?");
    EXPECT_EQ(UnicodeToCp437(U'\x7F'), 0x7F);
}

} // namespace
