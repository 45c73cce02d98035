// The ROM loader on small iNES images made here: where the PRG and CHR data go, the vectors, the
// header facts on the screen, the colour table, and the images it rejects.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "memory/byte_access.h"
#include "test_support.h"

namespace {

// Builds iNES images in memory, runs them through LoadCartridge and compares the resulting memory,
// registers, screen and palette with what the header and the byte formulas predict. Image::Bytes
// makes the file contents, Open writes them to disk and opens the cartridge and memory files, and
// LoadCartridge then works on the fixture's machine. Results are read back with the block readers,
// while the screen is compared with a second machine's display. Files must be opened before
// loading and closed before the same machine opens another image, so tests that loop over
// successful loads close them at the end of each pass.
constexpr int BankSize = 16384;
constexpr int ChrSize = 8192;

// The members stand in the order in which Bytes() stores them, and VectorsAndTheirFacts fills them
// by position, so their order matters.
struct Vectors {
    int nmi = 0x8123;
    int reset = 0xC004;
    int brk = 0xC0DE;
};

// Distinct bytes for each bank, and for the CHR data behind them.
uint8_t PrgByte(int bank, int offset) {
    // The cast keeps the low eight bits. Bank 0 starts 1, 8, 15 and bank 1 starts 32, 39, 46, so a
    // bank loaded at the wrong place shows up at once.
    return static_cast<uint8_t>(offset * 7 + bank * 31 + 1);
}
uint8_t ChrByte(int offset) {
    // The step of 3 differs from the 7 of the PRG bytes, so PRG data read in place of CHR data
    // does not match. The data starts 0x40, 0x43, 0x46.
    return static_cast<uint8_t>(offset * 3 + 0x40);
}

struct Image {
    int bankCount = 1;    // header byte 4
    int chrCount = 1;     // header byte 5
    int flags = 0;        // header byte 6
    int flags7 = 0;       // header byte 7 (upper mapper bits)
    int banksStored = -1; // PRG banks actually in the file; -1: as the header says
    // Independent of chrCount, so that the header's claim and the data in the file can disagree.
    int chrStored = ChrSize;
    Vectors vectors;

    std::vector<uint8_t> Bytes() const {
        // The header is 16 bytes, of which 8 to 15 stay 0.
        std::vector<uint8_t> bytes(16, 0);
        const int header[8] = {'N', 'E', 'S', 0x1A, bankCount, chrCount, flags, flags7};
        for (int i = 0; i < 8; ++i)
            bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(header[i]);
        int banks = banksStored < 0 ? bankCount : banksStored;
        for (int bank = 0; bank < banks; ++bank) {
            // Taken before the bank is appended, so the vector offset below counts from the start
            // of this bank.
            size_t start = bytes.size();
            for (int offset = 0; offset < BankSize; ++offset)
                bytes.push_back(PrgByte(bank, offset));
            // Only the last bank gets the vectors, because it is the one that ends up at 0xC000:
            // 0xC000 + 0x3FFA = 0xFFFA. With no banks the loop does not run and no vectors are
            // stored.
            if (bank == banks - 1) {
                int at = static_cast<int>(start) + 0x3FFA;
                for (int v : {vectors.nmi, vectors.reset, vectors.brk}) {
                    // Low byte first, as the 6502 reads its vectors: 0xC004 is stored as 04 C0.
                    bytes[static_cast<size_t>(at++)] = static_cast<uint8_t>(v & 0xFF);
                    bytes[static_cast<size_t>(at++)] = static_cast<uint8_t>(v >> 8);
                }
            }
        }
        // The CHR data follows the last PRG bank directly. No trainer bytes are inserted even when
        // the flags announce one.
        for (int offset = 0; offset < chrStored; ++offset)
            bytes.push_back(ChrByte(offset));
        return bytes;
    }
};

std::vector<uint8_t> CpuBlock(Machine& machine, int32_t address, int count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    ReadCpuBlock(machine, address, bytes.data(), count);
    return bytes;
}

std::vector<uint8_t> VideoBlock(Machine& machine, int32_t address, int count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    ReadVideoBlock(machine, address, bytes.data(), count);
    return bytes;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
    // There is no bounds check: from + count must not exceed the size of the vector.
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

bool AllZero(const std::vector<uint8_t>& bytes) {
    // An empty vector counts as all zero, so callers must make sure that they pass the range they
    // mean.
    for (uint8_t b : bytes)
        if (b != 0) return false;
    return true;
}

// The facts block as the loader must draw it: labels in colour 13 at their own places, values in
// colour 11 from x 340.
struct Fact {
    const char* label;
    int x;
    int y;
};
// The order is shared with the value lists given to ExpectFactsOnScreen, which pairs them by
// index.
constexpr Fact Facts[] = {
    {"mapper:", 306, 1},        {"mirroring:", 297, 9},   {"prg banks:", 295, 17},  {"chr banks:", 295, 25},
    {"reset vector:", 280, 33}, {"nmi vector:", 292, 41}, {"brk vector:", 290, 49},
};

std::string TextRow(const Display& display, int row) {
    std::string text;
    for (int column = 1; column <= TextColumns; ++column)
        text += static_cast<char>(ReadCell(display, row, column));
    // On a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the result is an
    // empty string.
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

class LoaderTest : public testing::Test {
  protected:
    LoaderTest() {
        // The font file has to be in the directory before LoadPixelFont runs.
        std::filesystem::copy_file(BuildPath("share/virlop/vrl.dat"), directory / FontFileName);
        LoadPixelFont(*machine);
        EnterGraphicsMode(machine->platform.display);
    }
    // The body runs before the members are destroyed, so the files are closed while the directory
    // and the machine still exist.
    ~LoaderTest() override { CloseAllFiles(machine->platform.files); }

    // Opens the files as start-up does, then lets dirty() spoil the memory files before loading.
    void Open(const std::vector<uint8_t>& image, bool positionedIo = false) {
        WriteFile(directory / "cart.nes", image);
        // Set before the cartridge is opened, so that the setting covers this file as well as the
        // memory files.
        machine->platform.files.positionedIoOnly = positionedIo;
        OpenForByteAccess(machine->platform.files, CartridgeFileNumber, "cart.nes", WhenMissing::Fail);
        OpenMemoryFiles(*machine, positionedIo);
    }

    void Load(const std::vector<uint8_t>& image, bool positionedIo = false) {
        Open(image, positionedIo);
        LoadCartridge(*machine);
    }

    // The screen as it must look after loading: the facts drawn with the same font on a blank
    // graphics screen.
    void ExpectFactsOnScreen(const std::vector<std::string>& values) {
        auto reference = MakeMachine();
        reference->font = machine->font;
        Display& expected = reference->platform.display;
        EnterGraphicsMode(expected);
        SetForeground(expected, 13);
        for (const Fact& fact : Facts) {
            // A copy, because DrawFontText moves x on to the end of the text.
            int x = fact.x;
            DrawFontText(*reference, x, fact.y, fact.label);
        }
        SetForeground(expected, 11);
        for (size_t i = 0; i < values.size(); ++i) {
            int x = 340;
            DrawFontText(*reference, x, Facts[i].y, values[i]);
        }
        const Display& actual = machine->platform.display;
        int differing = 0;
        // The counter goes up only for pixels that differ. The first five are reported one by one,
        // and the total is checked afterwards, so a wholly wrong screen does not flood the output.
        for (int y = 0; y < ScreenHeight; ++y)
            for (int x = 0; x < ScreenWidth; ++x)
                if (actual.pixels[y][x] != expected.pixels[y][x] && differing++ < 5)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(actual.pixels[y][x])
                                  << ", expected " << int(expected.pixels[y][x]);
        EXPECT_EQ(differing, 0);
        EXPECT_EQ(actual.foreground, 11);
    }

    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();
};

} // namespace

TEST_F(LoaderTest, OneBankIsWrittenTwiceAndChrFollowsIt) {
    for (bool positionedIo : {false, true}) {
        SCOPED_TRACE(positionedIo ? "positioned I/O" : "mapped");
        Image image;
        std::vector<uint8_t> bytes = image.Bytes();
        Load(bytes, positionedIo);
        std::vector<uint8_t> bank = Slice(bytes, 16, BankSize);
        EXPECT_EQ(CpuBlock(*machine, 0x8000, BankSize), bank);
        EXPECT_EQ(CpuBlock(*machine, 0xC000, BankSize), bank);
        EXPECT_EQ(VideoBlock(*machine, 0x0000, ChrSize), Slice(bytes, 16 + BankSize, ChrSize));
        // The video file holds 32767 bytes, so the last address is 0x7FFE and 24575 bytes remain
        // above the CHR data.
        EXPECT_TRUE(AllZero(VideoBlock(*machine, 0x2000, 0x7FFF - 0x2000)));
        // The loop keeps pc one past the opcode it fetches next, hence the + 1.
        EXPECT_EQ(machine->cpu.pc, 0xC004 + 1);
        EXPECT_EQ(machine->cartridge.NmiVector, 0x8123);
        EXPECT_EQ(machine->cartridge.BrkVector, 0xC0DE);
        // The next pass opens the same file numbers again on the same machine.
        CloseAllFiles(machine->platform.files);
    }
}

TEST_F(LoaderTest, TwoBanksAndChrFromPosition32785) {
    Image image;
    image.bankCount = 2;
    std::vector<uint8_t> bytes = image.Bytes();
    Load(bytes);
    EXPECT_EQ(CpuBlock(*machine, 0x8000, BankSize), Slice(bytes, 16, BankSize));
    EXPECT_EQ(CpuBlock(*machine, 0xC000, BankSize), Slice(bytes, 16 + BankSize, BankSize));
    // Makes sure that the two comparisons above can tell the banks apart.
    EXPECT_NE(CpuBlock(*machine, 0x8000, 16), CpuBlock(*machine, 0xC000, 16));
    // 16 + 2 * 16384 = 32784 as an offset from 0, which is position 32785 when counted from 1 as
    // in the test's name.
    EXPECT_EQ(VideoBlock(*machine, 0x0000, ChrSize), Slice(bytes, 32784, ChrSize));
    EXPECT_EQ(machine->cpu.pc, 0xC004 + 1);
    ExpectFactsOnScreen({"$0", "horizontal", "$2", "$1", "$c004", "$8123", "$c0de"});
}

// Only the PRG bank count and bit 0 of flags 6 are read: the CHR count, the trainer and the mapper
// number change nothing, and exactly 8192 CHR bytes come from right behind the PRG data.
TEST_F(LoaderTest, OtherHeaderFieldsAreIgnored) {
    struct HeaderCase {
        const char* name;
        int chrCount;
        int flags;
        int flags7;
        int chrStored;
        int mirroring;
    };
    // Mirroring is flags & 1: 0x04 gives 0, while 0x11 and 0x03 give 1. Mapper 0x41 takes its 4
    // from flags 7 and its 1 from the upper half of flags 6, yet the screen must still show $0.
    const HeaderCase cases[] = {
        {"no CHR banks", 0, 0x00, 0x00, ChrSize, 0}, {"two CHR banks", 2, 0x00, 0x00, 2 * ChrSize, 0},
        {"a trainer", 1, 0x04, 0x00, ChrSize, 0},    {"mapper 0x41, vertical", 1, 0x11, 0x40, ChrSize, 1},
        {"flags $01", 1, 0x01, 0x00, ChrSize, 1},    {"flags $03", 1, 0x03, 0x00, ChrSize, 1},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case on a blank screen, as the reference picture does, so the facts of the
        // case before cannot count as differences.
        EnterGraphicsMode(machine->platform.display);
        Image image;
        image.chrCount = c.chrCount;
        image.flags = c.flags;
        image.flags7 = c.flags7;
        image.chrStored = c.chrStored;
        std::vector<uint8_t> bytes = image.Bytes();
        Load(bytes);
        EXPECT_EQ(CpuBlock(*machine, 0x8000, BankSize), Slice(bytes, 16, BankSize));
        EXPECT_EQ(VideoBlock(*machine, 0x0000, ChrSize), Slice(bytes, 16 + BankSize, ChrSize));
        // With two CHR banks stored, the second one must not spill into 0x2000 and up.
        EXPECT_TRUE(AllZero(VideoBlock(*machine, 0x2000, ChrSize)));
        EXPECT_EQ(machine->cartridge.MirroringFlag, c.mirroring);
        ExpectFactsOnScreen(
            {"$0", c.mirroring == 0 ? "horizontal" : "vertical", "$1", "$1", "$c004", "$8123", "$c0de"});
        CloseAllFiles(machine->platform.files);
    }
}

// Vectors show in lower-case hexadecimal without leading zeros; pc is the reset vector plus one.
TEST_F(LoaderTest, VectorsAndTheirFacts) {
    Image image;
    // In the order nmi, reset, brk. The reset vector 0x8000 gives pc 32769, and 0x00F0 must show
    // as $f0.
    image.vectors = {0x00F0, 0x8000, 0x0000};
    Load(image.Bytes());
    EXPECT_EQ(machine->cpu.pc, 32769);
    EXPECT_EQ(machine->cartridge.NmiVector, 0xF0);
    EXPECT_EQ(machine->cartridge.BrkVector, 0);
    ExpectFactsOnScreen({"$0", "horizontal", "$1", "$1", "$8000", "$f0", "$0"});
}

// A MEMORY.VRL and VRAM.VRL left dirty by an earlier run are clean below the cartridge's data.
TEST_F(LoaderTest, DirtyMemoryFilesAreCleared) {
    Image image;
    // Open and LoadCartridge are called separately here so that the files can be spoiled in
    // between.
    Open(image.Bytes());
    std::vector<uint8_t> dirt(65536, 0xA5);
    // Positions count from 1, so this covers the whole CPU space. The video file below takes 32767
    // bytes.
    WriteBytes(machine->platform.files, MemoryFileNumber, 1, dirt.data(), dirt.size());
    WriteBytes(machine->platform.files, VideoMemoryFileNumber, 1, dirt.data(), 32767);
    LoadCartridge(*machine);
    // Only the lower half is checked, since PRG data fills everything from 0x8000.
    EXPECT_TRUE(AllZero(CpuBlock(*machine, 0x0000, 0x8000)));
    EXPECT_TRUE(AllZero(VideoBlock(*machine, 0x2000, 0x7FFF - 0x2000)));
}

// An image shorter than its header claims loads with the missing bytes as 0.
TEST_F(LoaderTest, TruncatedImageLoadsWithZeros) {
    Image image;
    image.bankCount = 2;
    image.chrStored = 0;
    std::vector<uint8_t> bytes = image.Bytes();
    // Cuts the file 20000 bytes behind the header: bank 0 is whole and bank 1 keeps 20000 - 16384
    // = 3616 bytes. The vectors at 0x3FFA are lost, so they read as 0 and pc becomes 1.
    bytes.resize(16 + 20000);
    Load(bytes);
    std::vector<uint8_t> upper = CpuBlock(*machine, 0xC000, BankSize);
    EXPECT_EQ(Slice(upper, 0, 20000 - BankSize), Slice(bytes, 16 + BankSize, 20000 - BankSize));
    // The missing part is 32768 - 20000 = 12768 bytes.
    EXPECT_TRUE(AllZero(Slice(upper, 20000 - BankSize, 2 * BankSize - 20000)));
    EXPECT_TRUE(AllZero(VideoBlock(*machine, 0x0000, ChrSize)));
    EXPECT_EQ(machine->cpu.pc, 1);
    EXPECT_EQ(machine->cartridge.NmiVector, 0);
    // The bank count still comes from the header, although the second bank is incomplete.
    ExpectFactsOnScreen({"$0", "horizontal", "$2", "$1", "$0", "$0", "$0"});
}

// A bank count other than 1 or 2 (no iNES image at all included) ends the program with the
// rejection text, after the memory files were cleared and with every file closed.
TEST_F(LoaderTest, UnsupportedImagesAreRejected) {
    struct RejectCase {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    Image none;
    none.bankCount = 0;
    Image three;
    three.bankCount = 3;
    // Header byte 4 decides: in the text file it is the 'o' of "hello", 111, and the empty file
    // has no such byte.
    const RejectCase cases[] = {
        {"bank count 0", none.Bytes()},
        {"bank count 3", three.Bytes()},
        {"an empty file", {}},
        {"a text file", {'h', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}},
    };
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left the display in text mode, so without this the mode check below
        // would prove nothing.
        EnterGraphicsMode(machine->platform.display);
        Open(c.bytes);
        std::vector<uint8_t> dirt(100, 0xA5);
        // Dirt at the start of the CPU space shows later whether the clearing came before the
        // rejection.
        WriteBytes(machine->platform.files, MemoryFileNumber, 1, dirt.data(), dirt.size());
        try {
            LoadCartridge(*machine);
            // Reached only when LoadCartridge returns normally instead of throwing ProgramEnd.
            ADD_FAILURE() << "the image was accepted";
        } catch (const ProgramEnd& end) {
            EXPECT_EQ(end.status, 1);
        }
        const Display& display = machine->platform.display;
        EXPECT_EQ(display.mode, DisplayMode::Text);
        EXPECT_EQ(TextRow(display, 1), "Non-supported mapper#, or not a Valid NES Rom Image.");
        EXPECT_EQ(TextRow(display, 2), "VIRLOP 0.12");
        EXPECT_EQ(TextRow(display, 3), "");
        EXPECT_EQ(TextRow(display, 4), "");
        EXPECT_EQ(display.cursorRow, 5);
        for (int number : {CartridgeFileNumber, MemoryFileNumber, VideoMemoryFileNumber})
            EXPECT_EQ(machine->platform.files.files[number].mode, FileMode::Closed) << "file " << number;
        // Read from disk, since the machine's files are closed by now. The size must be asserted
        // first because Slice does not check its range.
        std::vector<uint8_t> memory = ReadFileBytes(directory / MemoryFileName);
        ASSERT_EQ(memory.size(), 65536u);
        EXPECT_TRUE(AllZero(Slice(memory, 0, 65534)));
    }
}

TEST_F(LoaderTest, MasterPaletteRepeatsThirteenColoursInEachGroup) {
    Load(Image{}.Bytes());
    const auto& palette = machine->cartridge.MasterPalette;
    const uint8_t first[3] = {47, 47, 47};
    const uint8_t twelfth[3] = {0, 33, 35};
    for (int group = 0; group < 4; ++group) {
        SCOPED_TRACE(testing::Message() << "group " << group);
        EXPECT_EQ(std::memcmp(palette[16 * group], first, 3), 0);
        EXPECT_EQ(std::memcmp(palette[16 * group + 12], twelfth, 3), 0);
        // For group 0 the comparison is with itself, but the test for zeros in entries 13 to 15
        // still counts there.
        for (int i = 0; i < 16; ++i)
            for (int level = 0; level < 3; ++level) {
                EXPECT_EQ(palette[16 * group + i][level], palette[i][level]) << "colour " << i;
                if (i >= 13) {
                    EXPECT_EQ(palette[16 * group + i][level], 0) << "colour " << i;
                }
            }
    }
    // The group comparison would also pass for wrong colours that repeat properly, so one more
    // entry is checked by value.
    EXPECT_EQ(palette[0x06][0], 56);
    EXPECT_EQ(palette[0x06][1], 10);
    EXPECT_EQ(palette[0x06][2], 0);
}

// With our own font every label ends before the values' column at x 340.
TEST_F(LoaderTest, LabelsEndBeforeTheValues) {
    for (const Fact& fact : Facts) {
        // After the call x is where the label ends, and that is what gets compared with the
        // values' column.
        int x = fact.x;
        DrawFontText(*machine, x, fact.y, fact.label);
        EXPECT_LT(x, 340) << fact.label;
    }
}

TEST_F(LoaderTest, NestestShowsItsFacts) {
    SKIP_WITHOUT_SHARED("roms/nestest.nes");
    std::vector<uint8_t> bytes = ReadFileBytes(SharedDirectory() + "/roms/nestest.nes");
    // At least 16 + 16384 + 8192 = 24592 bytes, which keeps the vector reads below inside the
    // vector.
    ASSERT_GE(bytes.size(), 16u + BankSize + ChrSize);
    Load(bytes);
    // The shift binds tighter than the |, so this is low byte | (high byte << 8): 04 C0 would give
    // 0xC004.
    int resetVector = bytes[16 + 0x3FFC] | bytes[16 + 0x3FFD] << 8;
    EXPECT_EQ(machine->cpu.pc, resetVector + 1);

    // "mirroring:" and "horizontal" at their places, pixel for pixel.
    for (FactText t : NestestMirroringFacts) {
        SCOPED_TRACE(t.text);
        DrawnText drawn = DrawTextAlone(machine->font, t.x, FactTextRow, t.text);
        // Unlit pixels inside the text's box must be 0, so leftovers behind the letters fail as
        // well as missing strokes.
        for (int y = drawn.y; y < drawn.y + FontRows; ++y)
            for (int x = drawn.x; x < drawn.end; ++x)
                EXPECT_EQ(GetPixel(machine->platform.display, x, y), drawn.Lit(x, y) ? t.colour : 0)
                    << x << ", " << y;
        // Guards against an empty drawing, which a blank screen would match without any text on
        // it.
        EXPECT_GT(drawn.litCount, 20);
    }
}
