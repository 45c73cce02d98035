// Code page 437, the PC's character set, against Unicode: for the window's text input, for the
// text-mode font, whose glyphs are found by the characters they show, and for names that pass
// between the DOS screen and the host's file system, which names its files in UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The Unicode character each code 0..255 shows on the screen (0..31 and 127 as their pictures).
extern const char32_t Cp437ToUnicode[256];

// The code that shows the character, or -1 when code page 437 has none.
int UnicodeToCp437(char32_t character);

// The length of the UTF-8 sequence starting at text[at] (at < text.size()) and its character, or 0
// when the bytes there are not a well-formed sequence (overlong forms, surrogates and values past
// U+10FFFF are not).
size_t DecodeUtf8(std::string_view text, size_t at, char32_t& character);

// Whether the bytes are well-formed UTF-8 (plain ASCII is).
bool IsUtf8(std::string_view text);

// Code-page-437 text in UTF-8: bytes 128..255 become the characters they show; bytes below 128 are
// the same in both and stay as they are (a name's control characters are not pictures).
std::string Cp437ToUtf8(std::string_view text);

// Host text for the DOS screen: UTF-8 turned into code page 437 where it has the character and
// "?" where it has none; text that is not UTF-8 is taken as code page 437 already.
std::string DosText(std::string_view text);
