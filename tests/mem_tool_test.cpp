// virlop-mem: its ranges, the register refusal, the memory files it opens and refuses, its views,
// and the program's statuses, notes and plain output, and how watch and freeze end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "labels.h"
#include "mem_tool.h"
#include "platform/files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Labels as the linker's VICE file gives them; Twice names two addresses, BEEF and Add are spelled
// like hexadecimal numbers.
const char* const Labels = "al 000063 .Frame\n"
                           "al 00000F .PlayerX\n"
                           "al 000010 .PlayerY\n"
                           "al 00C000 .Reset\n"
                           "al 000020 .Twice\n"
                           "al 000021 .Twice\n"
                           "al 000030 .BEEF\n"
                           "al 000031 .Add\n";

// Gives a std::string instead of the exception's char pointer, so that the tests can call find on
// the text and print it after a failed check.
std::string Message(const MemToolError& error) {
    return error.what();
}

// Each text goes through ParseRange with the labels and is compared field by field. Digits are
// hexadecimal on both sides of the separator: "0300:10" is 16 bytes, not 10. An end address is
// included: "Frame-FF" runs from $63 to $FF, which is 0xFF - 0x63 + 1 = 0x9D bytes.
TEST(MemTool, RangesOfEveryForm) {
    LabelTable labels = ParseLabelText(Labels, "demo.lbl");
    struct Case {
        const char* text;
        // The page that the word "oam" stands for: its start is the page times 256, so 2 gives
        // $0200 and 7 gives $0700. The other rows pass 2 and don't depend on it.
        int oamPage;
        Space space;
        int start;
        int length;
        bool sprites;
    };
    const Case cases[] = {
        {"10", 2, Space::Cpu, 0x10, 1, false},
        {"$C000", 2, Space::Cpu, 0xC000, 1, false},
        {"0xc0de", 2, Space::Cpu, 0xC0DE, 1, false},
        {"FFFF", 2, Space::Cpu, 0xFFFF, 1, false},
        {"0200-02FF", 2, Space::Cpu, 0x200, 256, false},
        {"$300-$300", 2, Space::Cpu, 0x300, 1, false},
        {"0300:10", 2, Space::Cpu, 0x300, 16, false},
        {"FFF0:10", 2, Space::Cpu, 0xFFF0, 16, false},
        {"zp", 2, Space::Cpu, 0x0000, 256, false},
        {"stack", 2, Space::Cpu, 0x0100, 256, false},
        {"oam", 2, Space::Cpu, 0x0200, 256, true},
        {"oam", 7, Space::Cpu, 0x0700, 256, true},
        {"ppu:3F00:20", 2, Space::Ppu, 0x3F00, 32, false},
        {"ppu:2000-23FF", 2, Space::Ppu, 0x2000, 1024, false},
        {"ppu:7FFF", 2, Space::Ppu, 0x7FFF, 1, false},
        {"Frame", 2, Space::Cpu, 0x63, 1, false},
        {"PlayerX:2", 2, Space::Cpu, 0x0F, 2, false},
        {"PlayerX-PlayerY", 2, Space::Cpu, 0x0F, 2, false},
        {"Frame-FF", 2, Space::Cpu, 0x63, 0x9D, false},
        {"ppu:Frame", 2, Space::Ppu, 0x63, 1, false},
        // A label wins over digits; "$" or "0x" is always the number; labels match case and all.
        {"BEEF", 2, Space::Cpu, 0x30, 1, false},
        {"$BEEF", 2, Space::Cpu, 0xBEEF, 1, false},
        {"0xBEEF", 2, Space::Cpu, 0xBEEF, 1, false},
        {"Add:2", 2, Space::Cpu, 0x31, 2, false},
        {"ADD", 2, Space::Cpu, 0x0ADD, 1, false},
        {"BEEF-$BEEF", 2, Space::Cpu, 0x30, 0xBEEF - 0x30 + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The labels go in by pointer, since a null pointer means that no labels file was given;
        // the checks after this loop use that.
        MemRange range = ParseRange(c.text, &labels, c.oamPage);
        // The name stays as it was typed, with its "$", "ppu:" or label, because the views print
        // it as their heading.
        EXPECT_EQ(range.name, c.text);
        EXPECT_EQ(range.space, c.space);
        EXPECT_EQ(range.start, c.start);
        EXPECT_EQ(range.length, c.length);
        EXPECT_EQ(range.sprites, c.sprites);
    }
    // Without labels the same words are numbers.
    EXPECT_EQ(ParseRange("BEEF", nullptr).start, 0xBEEF);
    // Hexadecimal digits match in either case, so without labels "Add" is $0ADD, while the label
    // Add in the table above stands for $31.
    EXPECT_EQ(ParseRange("Add", nullptr).start, 0x0ADD);
    // An address alone for poke and freeze, by the same rule; bytes.
    MemRange target = ParseAddress("ppu:PlayerY", &labels);
    // The prefix picks the space and the label gives just the number: PlayerY is $10 whichever
    // space it is used in.
    EXPECT_EQ(target.space, Space::Ppu);
    EXPECT_EQ(target.start, 0x10);
    EXPECT_EQ(ParseAddress("BEEF", &labels).start, 0x30);
    EXPECT_EQ(ParseAddress("$BEEF", &labels).start, 0xBEEF);
    EXPECT_EQ(ParseByte("7f"), 0x7F);
    EXPECT_EQ(ParseByte("$0"), 0);
    EXPECT_EQ(ParseByte("0xFF"), 0xFF);
}

// Rejected texts must end in a MemToolError with status 2, the status of a usage error, and its
// message must name the part that could not be read. The message column is a part of the text, not
// the whole, so a row can leave out wording that it doesn't care about.
TEST(MemTool, BadInputSaysWhatIsWrong) {
    LabelTable labels = ParseLabelText(Labels, "demo.lbl");
    struct Case {
        const char* text;
        // Whether the labels table is passed. An unknown word gets a different message each way:
        // without labels it hints at --labels, with them it says that the file has no such label.
        bool withLabels;
        const char* message;
    };
    // The bounds are tried one byte too far. FFF0:11 is 17 bytes and would end at $10000;
    // ppu:7F00:101 would end at $8000, one past $7FFF. The 19-digit number does not fit in 64 bits
    // and must still be reported as beyond the space, not wrapped round into it.
    const Case cases[] = {
        {"", true, "an empty range"},
        {"$", true, "$: \"$\" is not a hexadecimal number"},
        {"$12G", true, "$12G: \"$12G\" is not a hexadecimal number"},
        {"Frame", false, "Frame: \"Frame\" is not a hexadecimal address (a label needs --labels FILE)"},
        {"Frme", true, "Frme: no label \"Frme\" in the labels file"},
        {"Twice", true, "Twice"},
        {"10000", true, "10000: $10000 lies beyond the CPU address space ($0000-$FFFF)"},
        {"123456789ABCDEF0123", true, "lies beyond the CPU address space"},
        {"ppu:8000", true, "ppu:8000: $8000 lies beyond the PPU address space ($0000-$7FFF)"},
        {"C000-B000", true, "C000-B000: the end comes before the start"},
        {"0:0", true, "0:0: a length of 0 names no byte"},
        {"FFF0:11", true, "FFF0:11: runs past the end of the CPU address space ($0000-$FFFF)"},
        {"ppu:7F00:101", true, "runs past the end of the PPU address space"},
        {"10:", true, "10:: the length \"\" is not a hexadecimal number"},
        {"10:x", true, "10:x: the length \"x\" is not a hexadecimal number"},
        {"-10", true, "-10: an address is missing"},
        {"10-", true, "10-: an address is missing"},
        {"1-2-3", true, "1-2-3: \"2-3\" is not an address"},
        {"ppu:zp", true, "ppu:zp: zp, stack and oam are ranges of the CPU address space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParseRange(c.text, c.withLabels ? &labels : nullptr);
            // Reached when nothing was thrown. ADD_FAILURE records the failure and goes on, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const MemToolError& error) {
            EXPECT_EQ(error.status, 2);
            EXPECT_NE(Message(error).find(c.message), std::string::npos) << Message(error);
            // The program prints the message as a single line of standard error, so it must not
            // contain a line break itself.
            EXPECT_EQ(Message(error).find('\n'), std::string::npos);
        }
    }
    // The first two are good ranges, but poke and freeze take their length from the number of
    // bytes given, so an address with an end or a length is refused.
    for (const char* text : {"10-11", "10:2", ""}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ParseAddress(text, &labels), MemToolError);
    }
    // A byte ends at FF: "100" is 256. A prefix without digits and a sign are refused too.
    for (const char* text : {"100", "zz", "", "$", "-1"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ParseByte(text), MemToolError);
    }
}

// CheckWritable looks at the whole span from start over count bytes, not just at its first byte,
// and its refusals carry status 1: the input was well formed, but the write is not allowed.
TEST(MemTool, WritesReachingTheRegistersOrPastTheSpaceAreRefused) {
    struct Case {
        Space space;
        int start;
        int count;
        const char* refusal; // nullptr: allowed
    };
    // The rows stand on both sides of each edge. $1FFF with one byte passes, with two it touches
    // $2000. $3FF0 with $20 bytes covers $3FF0-$400F, and the message names the first register in
    // it, $4000. The PPU space has no registers, so the same numbers pass there.
    const Case cases[] = {
        {Space::Cpu, 0x1FFF, 1, nullptr},
        {Space::Cpu, 0x1FFF, 2, "$2000 is a register of the machine"},
        {Space::Cpu, 0x2000, 1, "$2000 is a register of the machine"},
        {Space::Cpu, 0x2007, 1, "$2007 is a register"},
        {Space::Cpu, 0x2008, 1, nullptr},
        {Space::Cpu, 0x3FFF, 1, nullptr},
        {Space::Cpu, 0x3FF0, 0x20, "$4000 is a register"},
        {Space::Cpu, 0x4014, 1, "$4014 is a register"},
        {Space::Cpu, 0x4017, 1, "$4017 is a register"},
        {Space::Cpu, 0x4018, 1, nullptr},
        {Space::Cpu, 0x0000, 0x2000, nullptr},
        {Space::Cpu, 0xFFFF, 1, nullptr},
        {Space::Cpu, 0xFFFF, 2, "writing 2 bytes at $FFFF runs past the end of the CPU address space"},
        {Space::Ppu, 0x2000, 8, nullptr},
        {Space::Ppu, 0x4000, 0x18, nullptr},
        {Space::Ppu, 0x7FFF, 2, "runs past the end of the PPU address space"},
    };
    // Writes into the program ROM are allowed, with a warning the program gives.
    EXPECT_FALSE(ReachesProgramRom(ParseAddress("7FFF", nullptr), 1));
    // Two bytes from $7FFF cover $7FFF and $8000, so a span counts as reaching the ROM by its last
    // byte even when it starts below.
    EXPECT_TRUE(ReachesProgramRom(ParseAddress("7FFF", nullptr), 2));
    EXPECT_TRUE(ReachesProgramRom(ParseAddress("FFFF", nullptr), 1));
    EXPECT_FALSE(ReachesProgramRom(ParseAddress("ppu:7FFF", nullptr), 1));
    for (const Case& c : cases) {
        // The number of bytes is handed to CheckWritable separately, so the range needs just its
        // space and start here.
        MemRange target;
        target.space = c.space;
        target.start = c.start;
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
        if (c.refusal == nullptr) {
            EXPECT_NO_THROW(CheckWritable(target, c.count));
            continue;
        }
        try {
            CheckWritable(target, c.count);
            ADD_FAILURE() << "allowed";
        } catch (const MemToolError& error) {
            EXPECT_EQ(error.status, 1);
            EXPECT_NE(Message(error).find(c.refusal), std::string::npos) << Message(error);
        }
    }
}

struct MemToolFiles : testing::Test {
    TempDirectory directory;
    std::string Dir() const { return directory.path().string(); }

    // The message OpenMemory gives, or "" when it opens.
    std::string OpenFails(Space space, bool writable) {
        // The file is opened and closed again at once, so a file that fits leaves no mapping
        // behind for the next case. An empty result makes a later find give npos, so a check that
        // expects a refusal fails when the open succeeds.
        try {
            MappedMemory memory = OpenMemory(Dir(), space, writable);
            CloseMemory(memory);
            return "";
        } catch (const MemToolError& error) {
            EXPECT_EQ(error.status, 1);
            return error.what();
        }
    }
};

// Each step puts something else under the same file name, tries to open it and removes it again.
// The steps share one directory, so their order matters: the check for missing files needs it
// empty, and "elsewhere" must exist before the links to it are made.
TEST_F(MemToolFiles, MissingWrongSizeLinkedAndOddFilesAreRefusedAndLeftAsTheyWere) {
    // Missing: nothing is created, for reading or writing.
    for (bool writable : {false, true}) {
        EXPECT_NE(OpenFails(Space::Cpu, writable).find("MEMORY.VRL: No such file or directory"),
                  std::string::npos);
        EXPECT_NE(OpenFails(Space::Ppu, writable).find("VRAM.VRL: No such file or directory"),
                  std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(directory.path()));

    struct Case {
        Space space;
        size_t size;
        bool fits;
    };
    // MEMORY.VRL fits at exactly 65536 bytes. VRAM.VRL fits at 32768 and also at 32767, where the
    // last address, $7FFF, has no byte in the file.
    const Case cases[] = {
        {Space::Cpu, 65536, true},  {Space::Cpu, 65535, false}, {Space::Cpu, 65537, false},
        {Space::Cpu, 0, false},     {Space::Ppu, 32768, true},  {Space::Ppu, 32767, true},
        {Space::Ppu, 32766, false}, {Space::Ppu, 65536, false},
    };
    for (const Case& c : cases) {
        const char* name = SpaceFileName(c.space);
        SCOPED_TRACE(std::string(name) + " of " + std::to_string(c.size));
        // Removing a file that isn't there is no error for fs::remove, so the first round for each
        // name works as well.
        fs::remove(directory / name);
        WriteFile(directory / name, std::vector<uint8_t>(c.size, 0xA5));
        for (bool writable : {false, true}) {
            std::string message = OpenFails(c.space, writable);
            if (c.fits) {
                EXPECT_EQ(message, "");
            } else {
                EXPECT_NE(
                    message.find(std::string(name) + ": " + std::to_string(c.size) + " bytes, not the "),
                    std::string::npos)
                    << message;
            }
            // Checked for both ways of opening: neither may cut or extend a file to the size it
            // wants.
            EXPECT_EQ(fs::file_size(directory / name), c.size);
        }
    }

    // A link in the file's place is not followed, even to a file that fits; a directory and a FIFO
    // are refused (the FIFO without waiting for a writer).
    fs::remove(directory / "MEMORY.VRL");
    // Filled with 7 so that a write through the link would show when the bytes are compared
    // afterwards.
    WriteFile(directory / "elsewhere", std::vector<uint8_t>(65536, 7));
    fs::create_symlink(directory / "elsewhere", directory / "MEMORY.VRL");
    for (bool writable : {false, true})
        EXPECT_NE(OpenFails(Space::Cpu, writable).find("MEMORY.VRL: is a symbolic link, not followed"),
                  std::string::npos);
    EXPECT_EQ(ReadFileBytes(directory / "elsewhere"), std::vector<uint8_t>(65536, 7));
    // A hard link is the other file's name as well: read, but never written through.
    fs::remove(directory / "MEMORY.VRL");
    // "elsewhere" is still there, so the file now has two names; that count is what tells a hard
    // link from an ordinary file.
    fs::create_hard_link(directory / "elsewhere", directory / "MEMORY.VRL");
    EXPECT_EQ(OpenFails(Space::Cpu, false), "");
    EXPECT_NE(OpenFails(Space::Cpu, true)
                  .find("MEMORY.VRL: is a hard link (the file has other names), not written through"),
              std::string::npos);
    fs::remove(directory / "MEMORY.VRL");
    fs::create_directory(directory / "MEMORY.VRL");
    EXPECT_NE(OpenFails(Space::Cpu, false).find("MEMORY.VRL: not a regular file"), std::string::npos);
    fs::remove(directory / "MEMORY.VRL");
    // Opening a FIFO for reading normally blocks until a writer comes. If OpenMemory did so, this
    // test would hang here instead of failing.
    ASSERT_EQ(mkfifo((directory / "MEMORY.VRL").c_str(), 0600), 0);
    EXPECT_NE(OpenFails(Space::Cpu, false).find("MEMORY.VRL: not a regular file"), std::string::npos);
}

// The file layer counts positions from 1, so address $63 is its position 0x64. The vectors count
// from 0, so their index is the address itself. A second mapping and a fresh read of the file both
// check that the stores land there.
TEST_F(MemToolFiles, BytesAreAtAddressPlusOneAndSeenByEveryMappingAtOnce) {
    std::vector<uint8_t> cpu(65536), ppu(32767);
    // Neighbouring bytes differ by 7, so a read that is one address off gives other values and
    // fails.
    for (size_t i = 0; i < cpu.size(); ++i)
        cpu[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < ppu.size(); ++i)
        ppu[i] = static_cast<uint8_t>(i * 3 + 1);
    WriteFile(directory / "MEMORY.VRL", cpu);
    WriteFile(directory / "VRAM.VRL", ppu);

    // Both mappings stay open together: the reader must see the writer's bytes without being
    // opened again.
    MappedMemory reader = OpenMemory(Dir(), Space::Cpu, false);
    MappedMemory writer = OpenMemory(Dir(), Space::Cpu, true);
    MemRange range = ParseRange("FFFC:4", nullptr);
    EXPECT_EQ(ReadRange(reader, range), (std::vector<uint8_t>(cpu.end() - 4, cpu.end())));
    WriteRange(writer, ParseAddress("0063", nullptr), {0x11, 0x22});
    // Reads one byte on either side of the two written, to show that the write touched nothing
    // beside them.
    EXPECT_EQ(ReadRange(reader, ParseRange("0062:4", nullptr)),
              (std::vector<uint8_t>{cpu[0x62], 0x11, 0x22, cpu[0x65]}));
    CloseMemory(writer);
    std::vector<uint8_t> after = ReadFileBytes(directory / "MEMORY.VRL");
    cpu[0x63] = 0x11;
    cpu[0x64] = 0x22;
    EXPECT_EQ(after, cpu); // file position 0x64 is address 0x63; nothing else moved

    // A VRAM.VRL of 32767 bytes: $7FFF reads as 0 and is never written, since that would grow it.
    MappedMemory video = OpenMemory(Dir(), Space::Ppu, true);
    // The byte before the missing one is 0x7FFE * 3 + 1, whose low byte is $FB, so the 0 expected
    // after it cannot be mistaken for file data.
    EXPECT_EQ(ReadRange(video, ParseRange("ppu:7FFE:2", nullptr)), (std::vector<uint8_t>{ppu[0x7FFE], 0}));
    try {
        WriteRange(video, ParseAddress("ppu:7FFF", nullptr), {1});
        ADD_FAILURE() << "grew VRAM.VRL";
    } catch (const MemToolError& error) {
        EXPECT_NE(Message(error).find("writing it would grow the file"), std::string::npos) << Message(error);
    }
    WriteRange(video, ParseAddress("ppu:3F00", nullptr), {0x0F});
    CloseMemory(video);
    EXPECT_EQ(fs::file_size(directory / "VRAM.VRL"), 32767u);
    EXPECT_EQ(ReadFileBytes(directory / "VRAM.VRL")[0x3F00], 0x0F);

    // A file another program shrinks under the mapping is noticed before it is read.
    fs::resize_file(directory / "MEMORY.VRL", 4096);
    // The mapping still spans 65536 bytes, but the file now ends after 4096. A load from a page
    // past the end would raise SIGBUS, which no catch can handle, so the size has to be asked for
    // before the bytes are read.
    EXPECT_THROW(CheckMemorySize(reader), MemToolError);
    CloseMemory(reader);
}

// VIRLOP holds an exclusive lock on its memory files while it runs; virlop-mem opens them beside
// it, before or after VIRLOP takes the lock, and sees its stores.
TEST_F(MemToolFiles, OpensBesideTheLockVirlopHolds) {
    // OpenMemory creates nothing, so the file must exist, at its full size, before the first open.
    WriteFile(directory / "MEMORY.VRL", std::vector<uint8_t>(65536, 0));
    MappedMemory before = OpenMemory(Dir(), Space::Cpu, true);
    // Asking whether a VIRLOP runs leaves no lock behind: VIRLOP takes its own after the question.
    EXPECT_EQ(MemoryLockState(before), LockState::Free);
    Files files;
    // Takes the lock while a mapping of virlop-mem is already open. The relative name must reach
    // the same file as Dir(), so the test relies on its directory being the working directory.
    EXPECT_NO_THROW(OpenForByteAccess(files, 2, "MEMORY.VRL", WhenMissing::Create, Locking::Exclusive));
    MappedMemory after = OpenMemory(Dir(), Space::Cpu, true);
    EXPECT_EQ(MemoryLockState(before), LockState::Held);
    EXPECT_EQ(MemoryLockState(after), LockState::Held);
    // The + 1 turns the address into the file layer's position; ParseRange takes the address $63
    // itself.
    WriteFileByte(files.files[2], 0x63 + 1, 0x5A);
    EXPECT_EQ(ReadRange(before, ParseRange("63", nullptr)), std::vector<uint8_t>{0x5A});
    WriteRange(after, ParseAddress("64", nullptr), {0xA5});
    EXPECT_EQ(ReadFileByte(files.files[2], 0x64 + 1), 0xA5);
    CloseAllFiles(files);
    CloseMemory(before);
    CloseMemory(after);
}

// RenderRange takes the bytes now and the bytes of the view before, and marks where they differ;
// an empty earlier view marks nothing. The same data then goes through RangesAsJson, to check that
// both outputs agree on addresses and sprites.
TEST(MemTool, ViewsShowHexAsciiAndSpritesAndMarkWhatChanged) {
    // The length 12 is hexadecimal: 18 bytes from $0010, so the view has one full row of 16 and a
    // second row of 2.
    MemRange range = ParseRange("0010:12", nullptr);
    range.name = "bytes";
    std::vector<uint8_t> before = {'H', 'e', 'l', 'l', 'o', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x7E, 0x7F};
    std::vector<uint8_t> now = before;
    // Index 1 is address $0011, where 'e' ($65) becomes 'a' ($61); index 16 is $0020, the first
    // byte of the second row. This tries a mark inside a row and one at its start.
    now[1] = 'a';
    now[16] = 0x20;
    EXPECT_EQ(PlainText(RenderRange(range, before, {})),
              "bytes  CPU $0010-$0021\n"
              "0010  48 65 6C 6C 6F 00 01 02  03 04 05 06 07 08 09 0A  Hello...........\n"
              "0020  7E 7F                                             ~.\n");
    // The star takes the place of the space before a changed byte, so the columns keep their
    // width. $20 prints as a space in the text column, while $7F, like other bytes that can't be
    // printed, becomes a dot.
    EXPECT_EQ(PlainText(RenderRange(range, now, before)),
              "bytes  CPU $0010-$0021\n"
              "0010  48*61 6C 6C 6F 00 01 02  03 04 05 06 07 08 09 0A  Hallo...........\n"
              "0020 *20 7F                                              .\n");
    std::vector<ViewLine> lines = RenderRange(range, now, before);
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(lines[1].changed.size(), 1u);
    // The first number of a changed entry is the position in the line's text where the two digits
    // begin, so a caller can highlight them without searching.
    EXPECT_EQ(lines[1].text.substr(static_cast<size_t>(lines[1].changed[0].first), 2), "61");

    MemRange oam = ParseRange("oam", nullptr);
    std::vector<uint8_t> sprites(256, 0xF0);
    // A sprite's four bytes are Y, tile, attributes and X. Here Y is $30 = 48 and X is 8. The
    // attributes $E3 are 1110 0011: the low two bits give palette 3, and the top three give
    // v-flip, h-flip and behind.
    sprites[0] = 0x30, sprites[1] = 0x85, sprites[2] = 0xE3, sprites[3] = 0x08;
    std::vector<uint8_t> moved = sprites;
    moved[3] = 0x09;
    lines = RenderRange(oam, moved, sprites);
    ASSERT_EQ(lines.size(), 2u + 64u);
    EXPECT_EQ(lines[0].text, "oam  CPU $0200-$02FF: 64 sprites");
    // The star stands before 09 because X went from 8 to 9. The filler $F0 is 1111 0000: palette 0
    // with all three flags set. Its Y of 240 lies below the 240 lines of the picture, hence
    // "hidden".
    EXPECT_EQ(PlainText({lines[2], lines[65]}),
              "  0  30 85 E3*09   at   9, 48  tile $85  palette 3  h-flip  v-flip  behind\n"
              " 63  F0 F0 F0 F0   at 240,240  tile $F0  palette 0  h-flip  v-flip  behind  hidden\n");

    // Ranges and byte lists belong together by position, so both lists must have the same order
    // and length.
    nlohmann::json json = nlohmann::json::parse(RangesAsJson({range, oam}, {now, moved}));
    ASSERT_EQ(json["ranges"].size(), 2u);
    EXPECT_EQ(json["ranges"][0]["name"], "bytes");
    EXPECT_EQ(json["ranges"][0]["space"], "cpu");
    EXPECT_EQ(json["ranges"][0]["start"], 0x10);
    EXPECT_EQ(json["ranges"][0]["bytes"].get<std::vector<int>>(), (std::vector<int>(now.begin(), now.end())));
    EXPECT_FALSE(json["ranges"][0].contains("sprites"));
    ASSERT_EQ(json["ranges"][1]["sprites"].size(), 64u);
    EXPECT_EQ(json["ranges"][1]["sprites"][0]["x"], 9);
    EXPECT_EQ(json["ranges"][1]["sprites"][0]["attributes"], 0xE3);
}

// The program itself: run in the test's directory with a fixed locale and terminal type and a
// time limit, its output and standard error in files.
struct MemToolProgram : testing::Test {
    TempDirectory directory;
    // Starts at a value no program exits with, so a check made before Run cannot pass as a
    // success.
    int status = -1;
    std::string out, err;

    // Each call overwrites status, out and err, so a test must check them before it calls Run
    // again. The fixed locale and TERM keep the output independent of the machine the tests run
    // on.
    void Run(const std::string& arguments) {
        RunSettings settings;
        settings.locale = "C.UTF-8";
        settings.environment = "TERM=xterm";
        settings.timeoutSeconds = 20;
        ProgramRun run = RunCommand(directory.path(), BuildPath("virlop-mem"), arguments, settings);
        status = run.status;
        out = run.out;
        err = run.err;
    }
    // Needed before any command that opens the memory files. VRAM.VRL gets the shorter of its two
    // accepted sizes.
    void MakeFiles() {
        fs::create_directory(directory / "run");
        WriteFile(directory / "run" / "MEMORY.VRL", std::vector<uint8_t>(65536, 0));
        WriteFile(directory / "run" / "VRAM.VRL", std::vector<uint8_t>(32767, 0));
    }
};

// A hang-up the tool was started with ignored (nohup) stays ignored: freeze goes on after one;
// terminate still ends it, with its status.
TEST_F(MemToolProgram, AHangUpIgnoredAtStartStaysIgnored) {
    // The subshell ignores the hang-up and then uses exec, which keeps ignored signals ignored.
    // After the HUP, kill -0 asks whether the process is still there. If it is, TERM ends it and
    // wait gives 128 + 15 = 143, hence "kept 143"; a tool that took the HUP would print "ended"
    // instead.
    MakeFiles();
    WriteTextFile(directory / "hangup.sh",
                  "( trap '' HUP; exec \"$1\" --dir run --for 20 freeze 0010 01 ) & pid=$!\n"
                  "sleep 0.5; kill -HUP $pid; sleep 0.5\n"
                  "if kill -0 $pid 2>/dev/null; then kill -TERM $pid; wait $pid; echo \"kept $?\"\n"
                  "else wait $pid; echo \"ended $?\"; fi\n");
    RunSettings settings;
    settings.timeoutSeconds = 30;
    ProgramRun run =
        RunCommand(directory.path(), "/bin/bash", "hangup.sh " + Quoted(BuildPath("virlop-mem")), settings);
    EXPECT_EQ(run.out, "kept 143\n") << run.err;
}

// Status 2 is for a command line that can't be understood, status 1 for a request that was
// understood but refused or failed. Each row gives the start of standard error; the number of
// lines is checked by status.
TEST_F(MemToolProgram, StatusesAndOneLineMessages) {
    MakeFiles();
    struct Case {
        const char* arguments;
        int status;
        const char* err; // the start of standard error
    };
    const Case cases[] = {
        {"--version", 0, ""},
        {"", 2, "virlop-mem: a command is missing: watch, peek, poke or freeze\nTry 'virlop-mem --help'"},
        {"look zp", 2, "virlop-mem: unknown command \"look\""},
        {"--bogus peek zp", 2, "virlop-mem: unknown option --bogus\nTry"},
        {"peek", 2, "virlop-mem: peek needs at least one RANGE\n"},
        {"poke 10", 2, "virlop-mem: poke needs an ADDR and at least one BYTE\n"},
        {"-d run peek 10000", 2, "virlop-mem: 10000: $10000 lies beyond"},
        {"-d run --format xml peek zp", 2, "virlop-mem: --format is hex or json"},
        {"-d run --for 0 watch zp", 2, "virlop-mem: --for takes"},
        {"-d run --count x watch zp", 2, "virlop-mem: --count takes"},
        {"-d run --oam-page 100 peek oam", 2, "virlop-mem: --oam-page takes"},
        {"-d run poke 2002 80", 1,
         "virlop-mem: $2002 is a register of the machine ($2000-$2007, $4000-$4017)"},
        {"-d run freeze 4016 1", 1, "virlop-mem: $4016 is a register"},
        {"-d run poke 10 100", 2, "virlop-mem: 100: not a byte"},
        {"-d nowhere peek zp", 1, "virlop-mem: nowhere/MEMORY.VRL: No such file or directory"},
        {"-d run -l missing.dbg peek zp", 1, "virlop-mem: missing.dbg: No such file or directory\n"},
        {"-d run -l run/MEMORY.VRL peek Frame", 1, "virlop-mem: run/MEMORY.VRL"},
        {"--help=yes", 2, "virlop-mem: option --help takes no value\n"},
        {"--version=1", 2, "virlop-mem: option --version takes no value\n"},
        {"--dir", 2, "virlop-mem: option --dir needs a value\n"},
        {"-x peek zp", 2, "virlop-mem: unknown option -x\n"},
        {"--bogus=1 peek zp", 2, "virlop-mem: unknown option --bogus\n"},
        // An empty value is no value.
        {"--dir '' peek zp", 2, "virlop-mem: --dir takes a directory, not an empty value\n"},
        {"--dir= peek zp", 2, "virlop-mem: --dir takes a directory, not an empty value\n"},
        {"-d run --labels '' peek zp", 2, "virlop-mem: --labels takes a file, not an empty value\n"},
        {"-d run peek ''", 2, "virlop-mem: an empty range\n"},
        {"-d run poke '' 1", 2, "virlop-mem: an empty address\n"},
        {"-d run --oam-page '' peek oam", 2, "virlop-mem: --oam-page takes"},
        {"-d run --for '' watch zp", 2, "virlop-mem: --for takes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        Run(c.arguments);
        EXPECT_EQ(status, c.status);
        // Compares as many characters as the row gives, so that a row can stop before the parts of
        // a message that it doesn't test.
        EXPECT_EQ(err.substr(0, std::string(c.err).size()), c.err) << err;
        // A failure is one line; a usage error the line and the hint.
        if (c.status == 1) {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
        if (c.status == 2) {
            EXPECT_EQ(Lines(err).size(), 2u) << err;
            EXPECT_EQ(Lines(err).back(), "Try 'virlop-mem --help' for more information.");
        }
    }
    // --help and --version where standard output cannot take them: status 1 and a line.
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        RunSettings settings;
        // Every write to /dev/full fails with "no space left". Only the tool's own output goes
        // there, so the echo still reaches the captured output. The inner Quoted protects the
        // program's path inside the command, the outer one keeps the whole command a single
        // argument of bash -c.
        ProgramRun full = RunCommand(directory.path(), "/bin/bash",
                                     "-c " + Quoted(Quoted(BuildPath("virlop-mem")) + " " + option +
                                                    " >/dev/full; echo \"status $?\""),
                                     settings);
        EXPECT_EQ(full.out, "status 1\n");
        EXPECT_EQ(full.err, "virlop-mem: standard output: No space left on device\n");
    }
    Run("--version");
    // The full text is compared, so this line has to change together with the program's version.
    EXPECT_EQ(out, "VIRLOP 0.12\n");
    // Nothing was written by the refused pokes, and no file was made.
    EXPECT_EQ(ReadFileBytes(directory / "run" / "MEMORY.VRL"), std::vector<uint8_t>(65536, 0));
    EXPECT_FALSE(fs::exists(directory / "nowhere"));
}

TEST_F(MemToolProgram, HelpNamesEveryCommandRangeAndOption) {
    Run("--help");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.substr(0, 6), "Usage:");
    // A word may stand anywhere in the text, so the help can be rearranged freely, but a renamed
    // command or option fails here.
    for (const char* word : {"watch RANGE",
                             "peek RANGE",
                             "poke ADDR BYTE",
                             "freeze ADDR BYTE",
                             "ADDR-ADDR",
                             "ADDR:LEN",
                             "zp",
                             "stack",
                             "oam",
                             "ppu:",
                             "--dir",
                             "--labels",
                             "--format",
                             "--oam-page",
                             "--for",
                             "--count",
                             "--help",
                             "--version",
                             "Exit status:",
                             "MEMORY.VRL",
                             "VRAM.VRL"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
}

TEST_F(MemToolProgram, PokesArePeekedBackAndWatchPrintsPlainDumpsToAFile) {
    MakeFiles();
    WriteTextFile(directory / "demo.lbl", Labels);
    // PlayerX is $0F, so the three bytes land at $0F, $10 and $11; the reads below rely on them.
    Run("-d run -l demo.lbl poke PlayerX 12 34 56");
    ASSERT_EQ(status, 0) << err;
    Run("--dir=run poke ppu:3F00 0F");
    ASSERT_EQ(status, 0) << err;
    std::vector<uint8_t> memory = ReadFileBytes(directory / "run" / "MEMORY.VRL");
    EXPECT_EQ(memory[0x0F], 0x12);
    EXPECT_EQ(memory[0x10], 0x34);
    EXPECT_EQ(memory[0x11], 0x56);
    EXPECT_EQ(ReadFileBytes(directory / "run" / "VRAM.VRL")[0x3F00], 0x0F);

    Run("-d run -l demo.lbl peek PlayerX-PlayerY ppu:3F00");
    EXPECT_EQ(status, 0) << err;
    // A row starts at the range's own first address, $000F, not at a multiple of 16. Ranges are
    // separated by an empty line, with none after the last. $12 can't be printed and becomes a
    // dot, $34 is the character 4.
    EXPECT_EQ(out, "PlayerX-PlayerY  CPU $000F-$0010\n"
                   "000F  12 34                                             .4\n"
                   "\n"
                   "ppu:3F00  PPU $3F00\n"
                   "3F00  0F                                                .\n");
    Run("-d run --format json peek 0F:3");
    EXPECT_EQ(nlohmann::json::parse(out)["ranges"][0]["bytes"].get<std::vector<int>>(),
              (std::vector<int>{0x12, 0x34, 0x56}));

    // Standard output is a file here, though TERM names a terminal: plain dumps, no escape codes,
    // one a refresh, each followed by an empty line.
    Run("-d run --count 3 watch 0F:3");
    EXPECT_EQ(status, 0) << err;
    std::string dump =
        "0F:3  CPU $000F-$0011\n000F  12 34 56                                          .4V\n\n";
    // Nothing writes to the file between the refreshes, so all three dumps are alike and carry no
    // change marks.
    EXPECT_EQ(out, dump + dump + dump);
    Run("-d run --for 0.2 watch zp");
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_NE(out.find("zp  CPU $0000-$00FF\n"), std::string::npos);

    // freeze ends by --for, with the bytes in place.
    Run("-d run --for 0.1 freeze 0F 99");
    // Address $0F held $12 from the first poke, so $99 can come from freeze alone.
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(ReadFileBytes(directory / "run" / "MEMORY.VRL")[0x0F], 0x99);
}

// Files no VIRLOP holds are an earlier run's: peek and poke say so on standard error, their output
// unchanged; while the locks are held, as VIRLOP holds them, they say nothing. A poke into the
// program ROM is made, with a warning.
TEST_F(MemToolProgram, SaysWhenNoVirlopRunsAndWarnsOfTheProgramRom) {
    // Three states are tried in turn: files without a lock, a poke into the ROM that gives both
    // notes, and files locked by the test itself, where just the ROM warning may remain.
    MakeFiles();
    const std::string stale =
        "virlop-mem: no VIRLOP is running in run (its memory files are not locked): these are the bytes an "
        "earlier run left\n";
    Run("-d run peek 10");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.substr(0, 16), "10  CPU $0010\n00");
    EXPECT_EQ(err, stale);
    Run("-d run --format json peek 10");
    // The note goes to standard error, so standard output must still parse as JSON.
    EXPECT_EQ(nlohmann::json::parse(out)["ranges"][0]["bytes"], nlohmann::json::array({0}));
    EXPECT_EQ(err, stale);
    Run("-d run poke C000 EA");
    EXPECT_EQ(status, 0);
    // Both notes appear, the ROM warning first and the one about VIRLOP second.
    ASSERT_EQ(Lines(err).size(), 2u) << err;
    EXPECT_EQ(Lines(err)[0].substr(0, 62), "virlop-mem: warning: $C000 is in the program ROM ($8000-$FFFF)");
    EXPECT_NE(Lines(err)[1].find("no VIRLOP is running in run"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(directory / "run" / "MEMORY.VRL")[0xC000], 0xEA);

    // The locks as VIRLOP takes them.
    int memoryLock = open("run/MEMORY.VRL", O_RDWR | O_CLOEXEC);
    int videoLock = open("run/VRAM.VRL", O_RDWR | O_CLOEXEC);
    // A flock lock belongs to this one opening of the file. virlop-mem opens the file for itself
    // and so meets the lock as another's. LOCK_NB makes the call fail at once instead of waiting
    // if the lock is already taken.
    ASSERT_EQ(flock(memoryLock, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(flock(videoLock, LOCK_EX | LOCK_NB), 0);
    // Reads from both spaces, so both files must be locked for standard error to stay empty.
    Run("-d run peek 10 ppu:10");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    Run("-d run poke 10 1");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    Run("-d run poke 7FFF 1 2");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Lines(err).size(), 1u) << err;
    // The poke starts at $7FFF, but the warning names $8000, the first of its addresses that lies
    // in the ROM.
    EXPECT_EQ(err.substr(0, 39), "virlop-mem: warning: $8000 is in the pr");
    close(memoryLock);
    close(videoLock);
}

// How watch and freeze end: by q on a terminal with 0, by a signal with 128 + its number, in both
// cases after putting things in order (the terminal's screen given back), not killed by it.
struct MemToolEnding : MemToolProgram {
    // Starts virlop-mem in the test's directory, standard output into out.txt, or with a terminal of
    // its own (24 x 80) as standard input and output when master is given (its other side).
    pid_t Start(const std::vector<std::string>& arguments, int* master = nullptr) {
        // RunCommand returns when the program has ended; these tests must signal it or type to it
        // while it runs, so Start forks and hands back the process id. The caller has to collect
        // the child, with End or waitpid, and close the master side.
        std::string program = BuildPath("virlop-mem");
        std::vector<std::string> words = {program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment = {"TERM=xterm", "LC_ALL=C.UTF-8",
                                                "HOME=" + directory.path().string()};
        // The pointers lead into the strings of words and environment, so neither vector may
        // change after this until the child has called execve. Both lists must end with a null
        // pointer.
        std::vector<char*> argv, envp;
        for (std::string& word : words)
            argv.push_back(word.data());
        for (std::string& word : environment)
            envp.push_back(word.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        std::string terminal;
        if (master != nullptr) {
            *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            // An ASSERT can't be used in a function that returns a value, so the caller asserts on
            // master itself.
            EXPECT_GE(*master, 0);
            EXPECT_EQ(grantpt(*master), 0);
            EXPECT_EQ(unlockpt(*master), 0);
            // ptsname returns a pointer to a buffer it will reuse, so the name is copied into a
            // string, before the fork.
            terminal = ptsname(*master);
            // Rows come first, then columns. The size is set before the fork so that the tool
            // finds it when it starts.
            winsize size{24, 80, 0, 0};
            ioctl(*master, TIOCSWINSZ, &size);
        }
        pid_t child = fork();
        if (child == 0) {
            int output = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int errors = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int input = open("/dev/null", O_RDONLY);
            if (!terminal.empty()) {
                // The new session has no terminal yet, so on Linux the first one it opens, without
                // O_NOCTTY, becomes its own. The open must therefore come after setsid.
                setsid();
                input = output = open(terminal.c_str(), O_RDWR); // the session's terminal
            }
            // The copies made by dup2 stay open across execve. The master side was opened with
            // O_CLOEXEC, so the tool doesn't inherit it.
            dup2(input, 0);
            dup2(output, 1);
            dup2(errors, 2);
            execve(program.c_str(), argv.data(), envp.data());
            // Reached when execve fails. _exit leaves without running the test program's exit
            // handlers or flushing its copied output buffers a second time.
            _exit(127);
        }
        return child;
    }

    // Whether the condition came true within ten seconds.
    template <typename Condition> static bool Within(Condition condition) {
        // 1000 tries with 10 ms between them make the ten seconds. The condition runs on each try,
        // so it may do work as well, such as draining the terminal or collecting the child.
        for (int tries = 0; tries < 1000; ++tries) {
            if (condition()) return true;
            usleep(10'000);
        }
        return false;
    }

    // The terminal's output so far, read without waiting.
    static void Drain(int master, std::string& text) {
        char buffer[4096];
        for (;;) {
            pollfd ready{master, POLLIN, 0};
            // With a timeout of 0, poll returns at once and the loop ends when nothing is waiting.
            // After the other side has closed, read gives an error or 0, which ends it too.
            if (poll(&ready, 1, 0) != 1) return;
            ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0) return;
            text.append(buffer, static_cast<size_t>(got));
        }
    }

    // The child's wait status; killed and failed when it does not end within ten seconds.
    static int End(pid_t child, int master = -1) {
        // Returns the raw status from waitpid, which the caller must take apart with WIFEXITED and
        // WEXITSTATUS.
        int raw = 0;
        std::string ignored;
        bool ended = Within([&] {
            // A terminal holds a limited amount of unread output. Without this the child could
            // block in a write and never reach its exit.
            if (master >= 0) Drain(master, ignored);
            return waitpid(child, &raw, WNOHANG) == child;
        });
        if (!ended) {
            kill(child, SIGKILL);
            // Waits without a time limit, which is fine after SIGKILL, so that no dead child is
            // left uncollected.
            waitpid(child, &raw, 0);
            ADD_FAILURE() << "virlop-mem did not end";
        }
        return raw;
    }
};

TEST_F(MemToolEnding, WatchAndFreezeEndBySignalsWithTheirStatus) {
    MakeFiles();
    // The expected statuses are 130 for SIGINT (2), 143 for SIGTERM (15) and 129 for SIGHUP (1).
    // The --for 30 of both commands is longer than the ten seconds that End waits, so running out
    // of time can't pass for ending by the signal.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        // watch, to a file: running once its first view is out.
        pid_t watch = Start({"--dir", "run", "--for", "30", "watch", "10"});
        EXPECT_TRUE(
            Within([&] { return ReadText(directory / "out.txt").find("\n\n") != std::string::npos; }));
        kill(watch, signal);
        int raw = End(watch);
        // WIFEXITED tells a tool that caught the signal and exited by itself from one killed by
        // it; a shell would show the same number for both.
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 128 + signal) << "watch: wait status " << raw;

        // freeze: running once its byte is in place.
        WriteFile(directory / "run" / "MEMORY.VRL", std::vector<uint8_t>(65536, 0));
        pid_t freeze = Start({"--dir", "run", "--for", "30", "freeze", "10", "5A"});
        EXPECT_TRUE(Within([&] { return ReadFileBytes(directory / "run" / "MEMORY.VRL")[0x10] == 0x5A; }));
        kill(freeze, signal);
        raw = End(freeze);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 128 + signal) << "freeze: wait status " << raw;
    }
}

// Each round starts watch on a terminal of its own, waits for the title that fits the lock, ends
// the tool by key or signal, and checks its status and the codes it sends on leaving.
TEST_F(MemToolEnding, WatchOnATerminalEndsByQWithZeroAndByTerminateWith143) {
    MakeFiles();
    for (bool byKey : {true, false}) {
        SCOPED_TRACE(byKey ? "q" : "terminate");
        // Ended by q beside the locks as VIRLOP holds them, by terminate on files no VIRLOP holds.
        int memoryLock = -1;
        // Stays -1 in the round without a lock, so that the close at the end is skipped.
        if (byKey) {
            memoryLock = open("run/MEMORY.VRL", O_RDWR | O_CLOEXEC);
            ASSERT_EQ(flock(memoryLock, LOCK_EX | LOCK_NB), 0);
        }
        int master = -1;
        pid_t watch = Start({"--dir", "run", "--for", "30", "watch", "10"}, &master);
        ASSERT_GE(master, 0);
        std::string screen;
        // The title names the directory and whether a VIRLOP runs on these files.
        const char* state = byKey ? "VIRLOP runs here" : "no VIRLOP: an earlier run's bytes";
        // The output may arrive in pieces, so each try adds to screen and searches all of it.
        // Seeing the title also shows that watch is running before the key or the signal is sent.
        EXPECT_TRUE(Within([&] {
            Drain(master, screen);
            return screen.find(state) != std::string::npos;
        })) << screen;
        EXPECT_NE(screen.find("virlop-mem watch run"), std::string::npos);
        if (byKey)
            EXPECT_EQ(write(master, "q", 1), 1);
        else
            kill(watch, SIGTERM);
        // Kept apart from screen, so that the check for the restored screen sees what arrived
        // after the request to end, not the output of the start.
        std::string rest;
        bool ended = false;
        int raw = 0;
        EXPECT_TRUE(Within([&] {
            Drain(master, rest);
            // A child can be collected just once; a second waitpid would return -1. The flag
            // therefore stays true and keeps waitpid from being called again.
            ended = ended || waitpid(watch, &raw, WNOHANG) == watch;
            return ended;
        }));
        if (!ended) raw = End(watch, master);
        // The loop drains before it asks whether the child has ended, so the last bytes, written
        // in between, may still be waiting here.
        Drain(master, rest);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == (byKey ? 0 : 143)) << "wait status " << raw;
        // xterm's screen is given back: the main screen again, the cursor shown.
        EXPECT_NE(rest.find("\x1b[?1049l"), std::string::npos) << rest;
        close(master);
        // Closing the file gives up the lock, so the next round finds the files held by no one.
        if (memoryLock >= 0) close(memoryLock);
    }
}

} // namespace
