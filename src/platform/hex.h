// Hexadecimal digits of a number, the one formatter behind every address, byte and value the
// programs print in hexadecimal.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

enum class HexCase { Upper, Lower };

// The digits of value, at least digits of them (leading zeros before), in upper case unless
// letters says lower: HexDigits(0x2A, 4) is "002A", HexDigits(0x2A, 1, HexCase::Lower) is "2a". A
// negative number is shown as the unsigned number of its type's width, as printf's %X shows it
// (an int of -1 is "FFFFFFFF").
template <std::integral T> std::string HexDigits(T value, int digits = 1, HexCase letters = HexCase::Upper) {
    const char* set = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    auto rest = static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
    char reversed[16];
    int count = 0;
    do {
        reversed[count++] = set[rest & 15];
        rest >>= 4;
    } while (rest != 0);
    std::string text(digits > count ? static_cast<size_t>(digits - count) : 0, '0');
    while (count > 0)
        text += reversed[--count];
    return text;
}
