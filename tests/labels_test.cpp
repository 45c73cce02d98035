// The label file reader: both kinds of linker file, the preferred label of an address, and faults.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "core/machine.h"
#include "cpu/trace.h"
#include "debug_info.h"
#include "labels.h"
#include "memory/byte_access.h"
#include "test_support.h"

namespace {

const char* const ViceText = "al 000300 .__BSS_LOAD__\n"
                             "al 00C0DF .ShowByte\n"
                             "al 000005 .status\n"
                             "al 00C055 .@done\n"
                             "al C:C03B .LoadSprites\n"
                             "al 00C055 .Finished\n"
                             "al 000300 .Buttons\n"
                             "al 00C090 .@loop\n"
                             "al 00C0A0 .@loop\n";

const char* const DebugText =
    "version\tmajor=2,minor=0\n"
    "info\tcsym=0,file=1,lib=0,line=2,mod=1,scope=1,seg=1,span=1,sym=6,type=1\n"
    "file\tid=0,name=\"/home/me/a, b.s\",size=10,mtime=0x6B2CABE4,mod=0\n"
    "seg\tid=0,name=\"CODE\",start=0x00C000,size=0x00F2,addrsize=absolute,type=ro,oname=\"x.nes\",ooffs=16\n"
    "sym\tid=0,name=\"ShowByte\",addrsize=absolute,scope=0,def=109,ref=105+100,val=0xC0DF,seg=0,type=lab\n"
    "sym\tid=1,name=\"@done\",addrsize=absolute,parent=2,def=26,ref=31,val=0xC055,seg=0,type=lab\n"
    "sym\tid=2,name=\"LoadSprites\",addrsize=absolute,scope=0,def=188,val=0xC03B,seg=0,type=lab\n"
    "sym\tid=3,name=\"PPUSTATUS\",addrsize=absolute,scope=0,def=82,val=0x2002,type=equ\n"
    "sym\tid=4,name=\"BUTTON_A\",addrsize=zeropage,scope=0,def=83,val=0x80,type=equ\n"
    "sym\tid=5,name=\"ReadJoypad\",addrsize=absolute,scope=0,type=imp,exp=9\n"
    "sym\tid=7,name=\"LOCAL-MACRO_SYMBOL-06CF\",addrsize=zeropage,scope=0,val=0x0,type=equ\n"
    "sym\tid=6,name=\"status\",addrsize=zeropage,size=1,scope=0,def=114,val=0x5,seg=4,type=lab\n";

TEST(Labels, BothKindsGiveLabelsOfAddressesAndAddressesOfLabels) {
    struct Case {
        const char* text;
        std::vector<std::pair<int, const char*>> named; // address -> preferred label (nullptr: none)
    };
    const Case cases[] = {
        {ViceText,
         {{0xC0DF, "ShowByte"},
          {0x0005, "status"},
          {0xC03B, "LoadSprites"},
          {0xC055, "Finished"},
          {0x0300, "Buttons"},
          {0x1234, nullptr}}},
        {DebugText,
         {{0xC0DF, "ShowByte"},
          {0xC055, "@done"},
          {0xC03B, "LoadSprites"},
          {0x2002, "PPUSTATUS"},
          {0x0005, "status"},
          {0x0080, nullptr},
          {0x0000, nullptr}}},
    };
    for (const Case& c : cases) {
        LabelTable table = ParseLabelText(c.text, "x");
        for (auto [address, name] : c.named) {
            SCOPED_TRACE(address);
            const std::string* found = LabelOfAddress(table, address);
            if (name == nullptr) {
                EXPECT_EQ(found, nullptr) << *found;
                continue;
            }
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, name);
            EXPECT_EQ(AddressOfLabel(table, name), address);
        }
        EXPECT_EQ(AddressOfLabel(table, "Nowhere"), std::nullopt);
    }
    // A zero-page equate is found by name though it names no address; an import has no value.
    LabelTable debug = ParseLabelText(DebugText, "x");
    EXPECT_EQ(AddressOfLabel(debug, "BUTTON_A"), 0x80);
    EXPECT_EQ(AddressOfLabel(debug, "ReadJoypad"), std::nullopt);
    // A local label used twice has no one address, but names both.
    ASSERT_NE(LabelOfAddress(ParseLabelText(ViceText, "x"), 0xC0A0), nullptr);
    EXPECT_EQ(*LabelOfAddress(ParseLabelText(ViceText, "x"), 0xC0A0), "@loop");
    EXPECT_THROW(AddressOfLabel(ParseLabelText(ViceText, "x"), "@loop"), std::invalid_argument);
}

TEST(Labels, FaultsAreOneLineWithFileAndLineNumber) {
    TempDirectory directory;
    const std::pair<const char*, const char*> cases[] = {
        {"", "f.lbl: an empty label file"},
        {"\n\n", "f.lbl: an empty label file"},
        {"hello\n", "f.lbl:1: neither an ld65 debug-info file nor a VICE label file"},
        {"al 00C0DF .A\nal 1C0DF0 .B\n", "f.lbl:2: bad address \"1C0DF0\""},
        {"al 00C0DF .A\nal zz .B\n", "f.lbl:2: bad address \"zz\""},
        {"al 00C0DF .A\n\nbreak C000\n", "f.lbl:3: expected \"al ADDRESS .NAME\", not \"break C000\""},
        {"al 00C0DF\n", "f.lbl:1: bad label name in \"al 00C0DF\""},
        {"version\tmajor=3,minor=0\n",
         "f.lbl:1: a debug-info version this program does not read: major=3,minor=0"},
        {"version\tmajor=2,minor=0\nsym\tid=0,name=\"A\",val=0xZZ,type=lab\n", "f.lbl:2: bad value \"0xZZ\""},
        {"version\tmajor=2,minor=0\nsym\tid=0,name=\"A,val=1\n", "f.lbl:2: an unclosed quote"},
        {"version\tmajor=2,minor=0\nsym id=0\n", "f.lbl:2: expected \"KIND<tab>FIELDS\""},
    };
    for (auto [text, message] : cases) {
        SCOPED_TRACE(text);
        WriteTextFile(directory / "f.lbl", text);
        try {
            ReadLabelFile("f.lbl");
            ADD_FAILURE() << "no fault";
        } catch (const LabelFileError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
    try {
        ReadLabelFile("missing.dbg");
        ADD_FAILURE() << "no fault";
    } catch (const LabelFileError& error) {
        EXPECT_EQ(std::string(error.what()), "missing.dbg: " + std::string(std::strerror(ENOENT)));
    }
    std::filesystem::create_directory(directory / "labels.dbg");
    try {
        ReadLabelFile("labels.dbg");
        ADD_FAILURE() << "a directory was read as a label file";
    } catch (const LabelFileError& error) {
        EXPECT_EQ(std::string(error.what()), "labels.dbg: " + std::string(std::strerror(EISDIR)));
    }
}

std::string DemoBase() {
    std::string base = CartPath("demo");
    base.resize(base.size() - 4);
    return base;
}

DebugInfo ReadDemoDebugInfo() {
    return ParseDebugInfo(ReadText(DemoBase() + ".dbg"), "demo.dbg");
}

// The build writes both files beside each of our cartridges; they agree on every label the VICE
// file holds that is the code's own. The VICE file knows no segments, so it also lists the labels
// of the character data, which the debug-info file keeps out of the CPU's addresses.
TEST(Labels, TheBuildsTwoFilesOfTheDemoAgree) {
    TempDirectory directory;
    std::string base = DemoBase();
    LabelTable debug = ReadLabelFile(base + ".dbg");
    LabelTable vice = ReadLabelFile(base + ".lbl");
    DebugInfo info = ReadDemoDebugInfo();
    std::set<std::string> unseen;
    for (const DebugSymbol& symbol : info.symbols)
        if (symbol.segment >= 0 && !info.segments[symbol.segment].cpuSees) unseen.insert(symbol.name);
    EXPECT_TRUE(unseen.count("BackgroundTiles"));
    EXPECT_EQ(AddressOfLabel(debug, "BackgroundTiles"), std::nullopt);
    ASSERT_GT(vice.labels.size(), 5u);
    int compared = 0;
    for (const Label& label : vice.labels) {
        if (label.rank == 3 || unseen.count(label.name)) continue;
        SCOPED_TRACE(label.name);
        auto [first, last] = debug.byName.equal_range(label.name);
        bool found = false;
        for (auto it = first; it != last; ++it)
            found = found || debug.labels[it->second].address == label.address;
        EXPECT_TRUE(found);
        ++compared;
    }
    EXPECT_GT(compared, 5);
    EXPECT_NE(AddressOfLabel(vice, "MainLoop"), std::nullopt);
}

// A zero-page operand is named by the zero-page label, not by a label of the character data at
// the same number (the demo's "LDA (ScriptPointer),Y"), nor by a label of absolute size.
TEST(Labels, AZeroPageOperandGetsTheZeroPageLabel) {
    TempDirectory directory;
    auto machine = MakeMachine();
    OpenMemoryFiles(*machine);
    PokeCpu(*machine, 0xC000, 0xB1); // LDA (zp),Y
    PokeCpu(*machine, 0xC001, 0x00);
    LabelTable demo = ReadLabelFile(DemoBase() + ".dbg");
    TraceLabels labels = [&](int address) { return LabelOfAddress(demo, address); };
    EXPECT_EQ(DisassembleInstruction(*machine, 0xC000, labels).rfind("LDA (ScriptPointer),Y", 0), 0u)
        << DisassembleInstruction(*machine, 0xC000, labels);

    // Either order in the file: the label sized for the zero page wins at the same rank.
    for (bool zeroPageFirst : {true, false}) {
        std::string zeroPage =
            "sym\tid=0,name=\"Counter\",addrsize=zeropage,size=1,scope=0,val=0x5,seg=0,type=lab\n";
        std::string absolute = "sym\tid=1,name=\"Table\",addrsize=absolute,scope=0,val=0x5,seg=0,type=lab\n";
        std::string text = "version\tmajor=2,minor=0\n"
                           "seg\tid=0,name=\"ZEROPAGE\",start=0x0,size=0x10,addrsize=zeropage,type=rw\n" +
                           (zeroPageFirst ? zeroPage + absolute : absolute + zeroPage);
        LabelTable table = ParseLabelText(text, "x");
        ASSERT_NE(LabelOfAddress(table, 5), nullptr);
        EXPECT_EQ(*LabelOfAddress(table, 5), "Counter");
    }
}

// The demo's source line of the joypad routine, counted in its source file.
int LineOf(const std::string& source, const std::string& text) {
    std::vector<std::string> lines = Lines(ReadText(source));
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == text) return static_cast<int>(i) + 1;
    return -1;
}

TEST(DebugInfo, SourceLinesAddressesAndRoutinesOfTheDemo) {
    DebugInfo info = ReadDemoDebugInfo();
    LabelTable labels = LabelsOfDebugInfo(info);
    std::string source = std::string(VIRLOP_SOURCE_DIR) + "/carts/demo/demo.s";
    int file = FileOfPath(info, source);
    ASSERT_GE(file, 0);
    EXPECT_EQ(FileOfPath(info, "elsewhere/demo.s"), file); // the only file of that name
    EXPECT_EQ(FileOfPath(info, "missing.s"), -1);
    int routine = LineOf(source, "ReadJoypad:");
    ASSERT_GT(routine, 0);
    std::optional<int> readJoypad = AddressOfLabel(labels, "ReadJoypad");
    ASSERT_TRUE(readJoypad);

    // The label's own line has no code: the next line, its first instruction, has it.
    std::optional<LineCode> code = CodeAtOrAfterLine(info, file, routine);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->line, routine + 1);
    EXPECT_EQ(code->address, *readJoypad);
    // And back: the address of the loop in it is a line further on, in the same routine.
    std::optional<int> loop = AddressOfLabel(labels, "@bit"); // the demo's only @bit
    ASSERT_TRUE(loop);
    const DebugLine* line = LineOfAddress(info, *loop);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->file, file);
    EXPECT_EQ(line->line, LineOf(source, "@bit:") + 1);
    EXPECT_EQ(LineOfAddress(info, *loop + 1), line); // the operand byte belongs to the same line
    EXPECT_EQ(RoutineOfAddress(info, *loop), "ReadJoypad");
    EXPECT_EQ(RoutineOfAddress(info, *readJoypad), "ReadJoypad");

    // Data lines (the palettes) and lines past the end have no code; nor does RAM.
    int palettes = LineOf(source, "Palettes:");
    code = CodeAtOrAfterLine(info, file, palettes);
    ASSERT_TRUE(code);
    EXPECT_GT(code->line, palettes + 8);
    EXPECT_FALSE(CodeAtOrAfterLine(info, file, 100000));
    EXPECT_EQ(LineOfAddress(info, 0x4000), nullptr);
    // The vectors are data the CPU sees, at the end of the address space.
    EXPECT_NE(LineOfAddress(info, 0xFFFA), nullptr);
    // The character data is at 0 for the video chip only: the zero page's lines are its own.
    const DebugLine* zeroPage = LineOfAddress(info, 0);
    ASSERT_NE(zeroPage, nullptr);
    EXPECT_EQ(
        zeroPage->line,
        LineOf(source,
               "ScriptPointer:  .res 2          ; the screen script being copied into the name tables"));
}

// The edges of what the files say: names the assembler made up, spans inside spans, two sources
// of one name in different folders, numbers written with 0X, and addresses the table has no room
// for.
TEST(DebugInfo, MadeUpNamesNestedSpansTwinSourcesAndFarAddresses) {
    // A macro's made-up names (they hold a '-') name no address in either kind of file.
    for (const char* text : {"al 00C000 .Start\nal 000000 .LOCAL-MACRO_SYMBOL-06CF\nal 00C010 .__m-1\n",
                             "version\tmajor=2,minor=0\n"
                             "sym\tid=0,name=\"Start\",addrsize=absolute,val=0xC000,type=lab\n"
                             "sym\tid=1,name=\"__m-1\",addrsize=absolute,val=0xC010,type=lab\n"}) {
        SCOPED_TRACE(text);
        LabelTable table = ParseLabelText(text, "x");
        EXPECT_EQ(AddressOfLabel(table, "Start"), 0xC000);
        EXPECT_EQ(LabelOfAddress(table, 0x0000), nullptr);
        EXPECT_EQ(LabelOfAddress(table, 0xC010), nullptr);
        EXPECT_EQ(AddressOfLabel(table, "__m-1"), std::nullopt);
    }

    // Line 10's span holds line 12's, and a macro's line holds a smaller one of its own; 0X is
    // the linker's 0x.
    const std::string text =
        "version\tmajor=2,minor=0\n"
        "file\tid=0,name=\"src/a/main.s\"\nfile\tid=1,name=\"src/b/main.s\"\nfile\tid=2,name=\"macros.inc\"\n"
        "seg\tid=0,name=\"CODE\",start=0X00C000,size=0X4000,addrsize=absolute,type=ro,oname=\"x.nes\",ooffs="
        "16\n"
        "span\tid=0,seg=0,start=0,size=16\nspan\tid=1,seg=0,start=4,size=2\n"
        "span\tid=2,seg=0,start=0X20,size=8\nspan\tid=3,seg=0,start=0x22,size=2\n"
        "line\tid=0,file=0,line=10,span=0\nline\tid=1,file=0,line=12,span=1\n"
        "line\tid=2,file=2,line=5,type=2,span=2\nline\tid=3,file=2,line=7,type=2,span=3\n"
        "line\tid=4,file=1,line=3,span=2\n";
    DebugInfo info = ParseDebugInfo(text, "d.dbg");
    struct Case {
        int address;
        int file, line; // -1: no line
    };
    const Case cases[] = {
        {0xC000, 0, 10},  {0xC004, 0, 12}, {0xC005, 0, 12},
        {0xC006, 0, 10},  {0xC020, 1, 3},  {0xC022, 1, 3}, // the source as written before the macro's lines
        {0xC030, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const DebugLine* line = LineOfAddress(info, c.address);
        if (c.line < 0) {
            EXPECT_EQ(line, nullptr);
            continue;
        }
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->file, c.file);
        EXPECT_EQ(line->line, c.line);
    }
    // An address past $FFFF (a program counter that ran off the end) is no address of a line,
    // however its low 16 bits read.
    for (int far : {0x1C000, 0x10000 + 0xC004, -0x10000 + 0xC000, 0x7FFFFFFF}) {
        EXPECT_EQ(LineOfAddress(info, far), nullptr) << far;
        EXPECT_EQ(LineIndexOfAddress(info, far), -1) << far;
    }
    EXPECT_EQ(LineIndexOfAddress(info, 0xC004), 1);

    // Two sources named main.s: each by its own path, and a third path is neither.
    EXPECT_EQ(FileOfPath(info, "src/a/main.s"), 0);
    EXPECT_EQ(FileOfPath(info, "src/b/../b/main.s"), 1);
    EXPECT_EQ(FileOfPath(info, "elsewhere/main.s"), -1);
    EXPECT_EQ(FileOfPath(info, "main.s"), -1);
    EXPECT_EQ(FileOfPath(info, "other/macros.inc"), 2); // the only one of its name

    // 0X is a number as 0x is, for every reader of an address.
    EXPECT_EQ(ReadAddressWord("0X10", nullptr).kind, AddressWord::Kind::Number);
    EXPECT_EQ(ReadAddressWord("0X10", nullptr).value, 0x10);
    EXPECT_EQ(LabelOfAddress(ParseLabelText("al 0X00C0DF .A\n", "x"), 0xC0DF) != nullptr, true);
    EXPECT_EQ(info.segments[0].start, 0xC000);
    EXPECT_EQ(info.spans[2].address, 0xC020);
}

TEST(DebugInfo, BrokenReferencesAreFaultsWithTheirLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"version\tmajor=2,minor=0\nline\tid=0,file=0,line=3,span=1\n",
         "d.dbg:2: refers to a record that is not there: 0"},
        {"version\tmajor=2,minor=0\nfile\tid=0,name=\"a.s\"\nline\tid=0,file=0,line=3,span=7\n",
         "d.dbg:3: refers to a record that is not there: 7"},
        {"version\tmajor=2,minor=0\nseg\tid=0,name=\"CODE\",start=0xZ,size=1\n",
         "d.dbg:2: bad start \"0xZ\""},
        {"version\tmajor=2,minor=0\nfile\tid=0,name=\"a.s\"\nfile\tid=0,name=\"b.s\"\n",
         "d.dbg:3: a second record with id 0"},
    };
    for (auto [text, message] : cases) {
        SCOPED_TRACE(text);
        try {
            ParseDebugInfo(text, "d.dbg");
            ADD_FAILURE() << "no fault";
        } catch (const LabelFileError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

} // namespace
