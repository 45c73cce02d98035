// make_vrl_dat GLYPHS VRL_DAT: turns the glyph art of the pixel font into vrl.dat.
//
// The art is a text file of glyphs, each a line "glyph C" naming its character, then seven rows of
// '#' (set) and '.' (clear), all of one width from 1 to 5; ';' starts a comment line. vrl.dat holds
// the glyphs in glyph-number order, each as its column bytes from left to right (bit n = row n,
// row 0 at the top) followed by a 0, except that the last glyph ends with 255 instead.
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int GlyphCount = 53;
constexpr int GlyphRows = 7;
constexpr int MaxColumns = 5;

// The characters in glyph-number order, as they are named in the art (UTF-8).
const std::array<std::string, GlyphCount> GlyphNames = {
    "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r",
    "s", "t", "u", "v", "w", "x", "y", "z", "å", "ä", "ö", "1", "2", "3", "4", "5", "6", "7",
    "8", "9", "0", "(", ")", "$", ",", "+", "-", "*", "/", "=", ":", ".", "!", "?", "#",
};

struct ArtError {
    int line;
    std::string message;
};

int GlyphNumberOf(const std::string& name) {
    for (int g = 0; g < GlyphCount; ++g)
        if (GlyphNames[g] == name) return g;
    return -1;
}

std::string WithoutLineEnd(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// The column bytes of one glyph from its seven rows.
std::vector<uint8_t> GlyphColumns(const std::vector<std::string>& rows, int headerLine) {
    size_t width = rows[0].size();
    if (width < 1 || width > MaxColumns) throw ArtError{headerLine + 1, "a glyph is 1 to 5 columns wide"};
    std::vector<uint8_t> columns(width, 0);
    for (int row = 0; row < GlyphRows; ++row) {
        const std::string& text = rows[static_cast<size_t>(row)];
        if (text.size() != width)
            throw ArtError{headerLine + 1 + row, "all rows of a glyph must be equally wide"};
        for (size_t column = 0; column < width; ++column) {
            if (text[column] == '#')
                columns[column] = static_cast<uint8_t>(columns[column] | (1 << row));
            else if (text[column] != '.')
                throw ArtError{headerLine + 1 + row, "a row holds only '#' and '.'"};
        }
    }
    for (size_t column = 0; column < width; ++column)
        if (columns[column] == 0)
            throw ArtError{headerLine, "column " + std::to_string(column + 1) +
                                           " is empty (an empty column would end the glyph)"};
    return columns;
}

std::vector<uint8_t> FontBytes(std::istream& art) {
    std::array<std::optional<std::vector<uint8_t>>, GlyphCount> glyphs;
    std::string line;
    int lineNumber = 0;
    while (std::getline(art, line)) {
        ++lineNumber;
        line = WithoutLineEnd(line);
        if (line.empty() || line[0] == ';') continue;
        if (line.rfind("glyph ", 0) != 0) throw ArtError{lineNumber, "expected \"glyph C\""};
        std::string name = line.substr(6);
        int glyph = GlyphNumberOf(name);
        if (glyph < 0) throw ArtError{lineNumber, "\"" + name + "\" is not a character of the font"};
        if (glyphs[static_cast<size_t>(glyph)])
            throw ArtError{lineNumber, "glyph \"" + name + "\" is drawn twice"};
        int headerLine = lineNumber;
        std::vector<std::string> rows;
        while (static_cast<int>(rows.size()) < GlyphRows) {
            if (!std::getline(art, line))
                throw ArtError{lineNumber, "glyph \"" + name + "\" has fewer than 7 rows"};
            ++lineNumber;
            rows.push_back(WithoutLineEnd(line));
        }
        glyphs[static_cast<size_t>(glyph)] = GlyphColumns(rows, headerLine);
    }
    std::vector<uint8_t> bytes;
    for (int g = 0; g < GlyphCount; ++g) {
        if (!glyphs[static_cast<size_t>(g)])
            throw ArtError{lineNumber, "glyph \"" + GlyphNames[static_cast<size_t>(g)] + "\" is missing"};
        for (uint8_t column : *glyphs[static_cast<size_t>(g)])
            bytes.push_back(column);
        bytes.push_back(g == GlyphCount - 1 ? 255 : 0);
    }
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_vrl_dat GLYPHS VRL_DAT\n";
        return 2;
    }
    std::ifstream art(argv[1], std::ios::binary);
    if (!art) {
        std::cerr << "make_vrl_dat: " << argv[1] << ": cannot be read\n";
        return 1;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes = FontBytes(art);
    } catch (const ArtError& error) {
        std::cerr << argv[1] << ":" << error.line << ": " << error.message << "\n";
        return 1;
    }
    // Written under a temporary name and then renamed, so a failed run never leaves half a font.
    std::string temporary = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            std::cerr << "make_vrl_dat: " << temporary << ": cannot be written\n";
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[2]) != 0) {
        std::cerr << "make_vrl_dat: " << argv[2] << ": cannot be written\n";
        std::remove(temporary.c_str());
        return 1;
    }
    return 0;
}
