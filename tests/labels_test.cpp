// The label file reader: both kinds of linker file, the preferred label of an address, and faults.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "labels.h"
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
        std::vector<std::pair<int, const char*>> named;  // address -> preferred label (nullptr: none)
    };
    const Case cases[] = {
        {ViceText,
         {{0xC0DF, "ShowByte"}, {0x0005, "status"}, {0xC03B, "LoadSprites"}, {0xC055, "Finished"},
          {0x0300, "Buttons"}, {0x1234, nullptr}}},
        {DebugText,
         {{0xC0DF, "ShowByte"}, {0xC055, "@done"}, {0xC03B, "LoadSprites"}, {0x2002, "PPUSTATUS"},
          {0x0005, "status"}, {0x0080, nullptr}, {0x0000, nullptr}}},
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
        {"version\tmajor=3,minor=0\n", "f.lbl:1: a debug-info version this program does not read: major=3,minor=0"},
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

// The build writes both files beside each of our cartridges; they agree on every label the VICE
// file holds that is the code's own.
TEST(Labels, TheBuildsTwoFilesOfTheDemoAgree) {
    TempDirectory directory;
    std::string base = CartPath("demo");
    base.resize(base.size() - 4);
    LabelTable debug = ReadLabelFile(base + ".dbg");
    LabelTable vice = ReadLabelFile(base + ".lbl");
    ASSERT_GT(vice.labels.size(), 5u);
    int compared = 0;
    for (const Label& label : vice.labels) {
        if (label.rank == 3) continue;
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

} // namespace
