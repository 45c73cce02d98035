// Code page 437, the PC's character set, against Unicode: for the window's text input and for the
// text-mode font, whose glyphs are found by the characters they show.
#pragma once

#include <cstdint>

// The Unicode character each code 0..255 shows on the screen (0..31 and 127 as their pictures).
extern const char32_t Cp437ToUnicode[256];

// The code that shows the character, or -1 when code page 437 has none.
int UnicodeToCp437(char32_t character);
