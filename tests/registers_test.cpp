// The memory-mapped registers in front of MEMORY.VRL, driven through ReadByte and WriteByte as
// instructions drive them.
#include <functional>
#include <vector>

#include "memory/byte_access.h"
#include "test_support.h"

namespace {

// One data access of an instruction: a write of value, or a read that must give value.
struct Access {
    char kind; // 'w' or 'r'
    int32_t address;
    int value;
};

// One scripted run: setup prepares a machine with start-up values, the accesses follow in order,
// and check looks at what they left. Both functions are called without a test for empty, so a case
// with nothing to do there must pass Nothing.
struct RegisterCase {
    const char* name;
    std::function<void(Machine&)> setup;
    std::vector<Access> accesses;
    std::function<void(Machine&)> check;
};

// A kind other than 'w' is taken as a read. A wrong value is recorded without stopping, so later
// accesses still run and the trace tells which one failed.
void RunAccesses(Machine& machine, const std::vector<Access>& accesses) {
    int index = 0;
    for (const Access& access : accesses) {
        SCOPED_TRACE(testing::Message() << "access " << index++ << " at $" << std::hex << access.address);
        if (access.kind == 'w')
            WriteByte(machine, access.address, access.value);
        else
            EXPECT_EQ(ReadByte(machine, access.address), access.value);
    }
}

void Nothing(Machine&) {}

// Start-up sets these two; everything else starts at 0.
void StartLikeStartup(Machine& machine) {
    // While this is 1, the next $2007 read leaves the address where it is and clears the flag.
    machine.ppu.VramAddressFresh = 1;
    // The mask picks the button bit that the next $4016 read reports and doubles with each read.
    // After eight reads it is 256, beyond the eight buttons, and stays there while further reads
    // give 0.
    machine.ppu.JoypadShiftMask = 1;
}

// Consecutive reads of one address, each with its own expected value.
std::vector<Access> Reads(int32_t address, std::initializer_list<int> values) {
    std::vector<Access> reads;
    for (int value : values)
        reads.push_back({'r', address, value});
    return reads;
}

// Strings writes and runs of reads into one sequence. In the falling-edge case, state $81 gives 1,
// 0, then after a repeated 0 write goes on with five 0s and the 1 of bit 7; only 1 followed by 0
// starts over.
std::vector<Access> Join(std::initializer_list<std::vector<Access>> parts) {
    std::vector<Access> joined;
    for (const auto& part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// Bit 3 of the joypad state, so the fourth read after the strobe reports it.
constexpr int Start = 0x08;

const std::vector<RegisterCase>& Cases() {
    static const std::vector<RegisterCase> cases = {
        {"the first $2007 read after $2006 does not advance",
         [](Machine& m) {
             // The first read gives $AA and stays at $2000, the second gives $AA again and moves
             // to $2001, the third gives $BB and ends at $2002.
             PokeVideo(m, 0x2000, 0xAA);
             PokeVideo(m, 0x2001, 0xBB);
         },
         {{'w', 0x2006, 0x20},
          {'w', 0x2006, 0x00},
          {'r', 0x2007, 0xAA},
          {'r', 0x2007, 0xAA},
          {'r', 0x2007, 0xBB}},
         [](Machine& m) { EXPECT_EQ(m.ppu.VramAddress, 0x2002); }},
        {"$2007 reads step 32 and a fresh $2006 write restarts the pairing",
         [](Machine& m) {
             // The three reads leave the address at $2440. The next two $2006 writes turn it into
             // $4024 and then $2400, and the read after them gives 1 again.
             PokeVideo(m, 0x2400, 1);
             PokeVideo(m, 0x2420, 2);
         },
         {{'w', 0x2000, 0x04},
          {'w', 0x2006, 0x24},
          {'w', 0x2006, 0x00},
          {'r', 0x2007, 1},
          {'r', 0x2007, 1},
          {'r', 0x2007, 2},
          {'w', 0x2006, 0x24},
          {'w', 0x2006, 0x00},
          {'r', 0x2007, 1}},
         Nothing},
        {"$2006 has no toggle: each write shifts the low byte up",
         Nothing,
         {{'w', 0x2006, 0x21}, {'w', 0x2006, 0x08}, {'w', 0x2006, 0x3F}},
         [](Machine& m) {
             // Each write makes the address its low byte times 256 plus the new value: $0021, then
             // $2108, then $083F. The $21 of the first write is gone.
             EXPECT_EQ(m.ppu.VramAddress, 0x083F);
             EXPECT_EQ(m.ppu.VramAddressFresh, 1);
         }},
        {"$2007 writes step 32 with bit 2 of PpuControl",
         Nothing,
         {{'w', 0x2000, 0x04},
          {'w', 0x2006, 0x20},
          {'w', 0x2006, 0x00},
          {'w', 0x2007, 1},
          {'w', 0x2007, 2},
          {'w', 0x2007, 3}},
         [](Machine& m) {
             // Unlike reads, the first write after $2006 already advances, so three writes fill
             // $2000, $2020 and $2040.
             EXPECT_EQ(PeekVideo(m, 0x2000), 1);
             EXPECT_EQ(PeekVideo(m, 0x2020), 2);
             EXPECT_EQ(PeekVideo(m, 0x2040), 3);
             EXPECT_EQ(PeekVideo(m, 0x2001), 0);
             EXPECT_EQ(m.ppu.VramAddress, 0x2060);
         }},
        {"$2007 writes fold from $7FFF to $0000",
         Nothing,
         {{'w', 0x2006, 0x7F}, {'w', 0x2006, 0xFF}, {'w', 0x2007, 0x11}, {'w', 0x2007, 0x22}},
         [](Machine& m) {
             EXPECT_EQ(PeekVideo(m, 0x7FFF), 0x11);
             EXPECT_EQ(PeekVideo(m, 0x0000), 0x22);
             // Only writes fold. The read case that follows steps from $7FFF to $8000 and later
             // from $FFFF to $10000.
             EXPECT_EQ(m.ppu.VramAddress, 1);
         }},
        {"$2007 reads do not fold and give 0 past the end of VRAM.VRL",
         [](Machine& m) { PokeVideo(m, 0x7FFE, 0x5A); },
         {{'w', 0x2006, 0x7F},
          {'w', 0x2006, 0xFE},
          {'r', 0x2007, 0x5A},
          {'r', 0x2007, 0x5A},
          {'r', 0x2007, 0},
          {'r', 0x2007, 0},
          {'w', 0x2006, 0xFF},
          {'w', 0x2006, 0xFF},
          {'r', 0x2007, 0},
          {'r', 0x2007, 0}},
         [](Machine& m) { EXPECT_EQ(m.ppu.VramAddress, 0x10000); }},
        {"$2005 pairs X then Y; a $2002 read between them does not reset the pairing",
         Nothing,
         {{'w', 0x2005, 12}, {'r', 0x2002, 0}, {'w', 0x2005, 34}, {'w', 0x2005, 56}},
         [](Machine& m) {
             // 12 goes to X, 34 to Y and 56 to X again. The latch is left at 1, so the next write
             // would set Y.
             EXPECT_EQ(m.ppu.ScrollX, 56);
             EXPECT_EQ(m.ppu.ScrollY, 34);
             EXPECT_EQ(m.ppu.ScrollLatch, 1);
         }},
        {"$2002 read returns PpuStatus and clears bit 7 only",
         [](Machine& m) { m.ppu.PpuStatus = 0xC0; },
         {{'r', 0x2002, 0xC0}, {'r', 0x2002, 0x40}},
         [](Machine& m) {
             EXPECT_EQ(m.ppu.PpuStatus, 0x40);
             EXPECT_EQ(m.ppu.VramAddressFresh, 1);
         }},
        {"$2004 write at OamAddress 255 wraps to 0; $2004 reads do not advance",
         [](Machine& m) { m.memory.SpriteTable[0] = 0x99; },
         {{'w', 0x2003, 0xFF}, {'w', 0x2004, 0x77}, {'r', 0x2004, 0x99}, {'r', 0x2004, 0x99}},
         [](Machine& m) {
             // The write fills index 255 before the address moves on to 0, where both reads then
             // find the $99 from setup.
             EXPECT_EQ(m.memory.SpriteTable[255], 0x77);
             EXPECT_EQ(m.ppu.OamAddress, 0);
         }},
        {"joypad: strobe 1 then 0, nine reads with Start held", [](Machine& m) { m.ppu.JoypadState = Start; },
         Join({{{'w', 0x4016, 1}, {'w', 0x4016, 0}}, Reads(0x4016, {0, 0, 0, 1, 0, 0, 0, 0, 0})}),
         [](Machine& m) { EXPECT_EQ(m.ppu.JoypadShiftMask, 256); }},
        {"joypad: only the falling edge of the strobe restarts the reports",
         [](Machine& m) { m.ppu.JoypadState = 0x81; },
         Join({{{'w', 0x4016, 1}, {'w', 0x4016, 0}},
               Reads(0x4016, {1, 0}),
               {{'w', 0x4016, 0}},
               Reads(0x4016, {0, 0, 0, 0, 0, 1, 0}),
               {{'w', 0x4016, 1}, {'w', 0x4016, 1}},
               Reads(0x4016, {0}),
               {{'w', 0x4016, 0}},
               Reads(0x4016, {1})}),
         Nothing},
        {"all buttons held: eight 1s, then 0s; $4017 always reads 0",
         [](Machine& m) { m.ppu.JoypadState = 255; },
         Join({{{'w', 0x4016, 1}, {'w', 0x4016, 0}},
               Reads(0x4016, {1, 1, 1, 1, 1, 1, 1, 1, 0, 0}),
               Reads(0x4017, {0, 0})}),
         Nothing},
        {"register writes never reach the file; their file bytes read back",
         Nothing,
         {{'w', 0x2000, 0x55},
          {'r', 0x2000, 0},
          {'w', 0x2001, 0x1E},
          {'r', 0x2001, 0},
          {'w', 0x4000, 0x3F},
          {'w', 0x4015, 0x0F},
          {'w', 0x4017, 0x40},
          {'r', 0x4000, 0},
          {'r', 0x4017, 0}},
         [](Machine& m) {
             EXPECT_EQ(m.ppu.PpuControl, 0x55);
             EXPECT_EQ(m.ppu.PpuMask, 0x1E);
             // The values reach the machine's registers or are dropped, but the stored bytes under
             // these addresses stay 0.
             for (int32_t address : {0x2000, 0x2001, 0x4000, 0x4015, 0x4017})
                 EXPECT_EQ(PeekCpu(m, address), 0) << std::hex << address;
         }},
        {"$2008 and up are plain bytes, and the program ROM is writable",
         Nothing,
         {{'w', 0x2008, 0x12},
          {'r', 0x2008, 0x12},
          {'w', 0x3FFF, 0x34},
          {'r', 0x3FFF, 0x34},
          {'w', 0x4018, 0x56},
          {'r', 0x4018, 0x56},
          {'w', 0x8000, 0x78},
          {'r', 0x8000, 0x78}},
         [](Machine& m) {
             EXPECT_EQ(PeekCpu(m, 0x2008), 0x12);
             EXPECT_EQ(PeekCpu(m, 0x8000), 0x78);
             // On the real chip $2008 repeats $2000; here it does not, so PpuControl is untouched.
             EXPECT_EQ(m.ppu.PpuControl, 0);
         }},
    };
    return cases;
}

// The order of the members matters: directory is made before machine and removed after it, and the
// destructor closes the files while both still exist.
class RegistersTest : public testing::Test {
  protected:
    RegistersTest() {
        OpenMemoryFiles(*machine);
        StartLikeStartup(*machine);
    }
    ~RegistersTest() override { CloseAllFiles(machine->platform.files); }
    TempDirectory directory;
    std::unique_ptr<Machine> machine = MakeMachine();
};

} // namespace

// Every case gets its own directory and machine, so registers and memory left by one case cannot
// help or disturb the next.
TEST(RegistersCases, EachCaseFromAFreshMachine) {
    for (const RegisterCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        TempDirectory directory;
        auto machine = MakeMachine();
        OpenMemoryFiles(*machine);
        StartLikeStartup(*machine);
        c.setup(*machine);
        RunAccesses(*machine, c.accesses);
        c.check(*machine);
        CloseAllFiles(machine->platform.files);
    }
}

// The DMA copies the whole page with plain reads, whatever page it is, and leaves OamAddress alone.
TEST_F(RegistersTest, SpriteDmaCopiesAPageAndCosts513Cycles) {
    struct DmaCase {
        int page;
        const char* what;
    };
    for (DmaCase c :
         {DmaCase{0x02, "work RAM"}, DmaCase{0xC0, "program ROM"}, DmaCase{0xFF, "the last page"}}) {
        SCOPED_TRACE(c.what);
        // The exclusive or with the page number makes every index differ from the previous case,
        // so bytes left from an earlier copy cannot pass.
        for (int k = 0; k < 256; ++k)
            PokeCpu(*machine, c.page * 256 + k, static_cast<uint8_t>(k ^ c.page));
        machine->ppu.OamAddress = 0x10;
        float before = machine->cpu.cycles;
        WriteByte(*machine, 0x4014, c.page);
        for (int k = 0; k < 256; ++k)
            ASSERT_EQ(machine->memory.SpriteTable[k], k ^ c.page) << "index " << k;
        EXPECT_EQ(machine->cpu.cycles, before + 513);
        // The non-zero start value shows two things: the copy fills the table from index 0 rather
        // than from OamAddress, and it does not move OamAddress.
        EXPECT_EQ(machine->ppu.OamAddress, 0x10);
        EXPECT_EQ(PeekCpu(*machine, 0x4014), 0);
    }
}

// From page $20 the DMA sees the file bytes under the PPU ports, not the ports themselves.
TEST_F(RegistersTest, SpriteDmaFromThePortPageReadsTheFile) {
    // Reading through the ports would put $80 at index 2, from $2002, and $66 at index 7, from
    // $2007. It would also clear the status bit and the fresh flag, which are checked below.
    machine->ppu.PpuStatus = 0x80;
    machine->ppu.VramAddress = 0x2000;
    PokeVideo(*machine, 0x2000, 0x66);
    WriteByte(*machine, 0x4014, 0x20);
    EXPECT_EQ(machine->memory.SpriteTable[2], 0);
    EXPECT_EQ(machine->memory.SpriteTable[7], 0);
    EXPECT_EQ(machine->ppu.PpuStatus, 0x80);
    EXPECT_EQ(machine->ppu.VramAddress, 0x2000);
    EXPECT_EQ(machine->ppu.VramAddressFresh, 1);
}

// Values are bytes: wider values passed in keep only their low byte.
TEST_F(RegistersTest, WrittenValuesAreTakenAsBytes) {
    WriteByte(*machine, 0x2003, 0x1FF);
    EXPECT_EQ(machine->ppu.OamAddress, 0xFF);
    WriteByte(*machine, 0x2006, 0x1FF);
    // If the high bits were kept, this would give $FF00 + $2FF = $101FF instead of $FFFF.
    WriteByte(*machine, 0x2006, 0x2FF);
    EXPECT_EQ(machine->ppu.VramAddress, 0xFFFF);
    WriteByte(*machine, 0x0010, 0x1AB);
    EXPECT_EQ(PeekCpu(*machine, 0x0010), 0xAB);
}

// Reads of $2007 keep advancing unreduced, but the address stays a defined whole number that a
// $2006 write can still shift, and every read out there gives 0.
TEST_F(RegistersTest, EndlessVideoReadsStayDefined) {
    machine->ppu.PpuControl = 0x04;
    // The start lies just below 2^24, the point from which a single-precision float no longer
    // holds every whole number. With the fresh flag at 0 every read may advance, by 32 each.
    machine->ppu.VramAddress = (1 << 24) - 40;
    machine->ppu.VramAddressFresh = 0;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(ReadByte(*machine, 0x2007), 0);
    int32_t reached = machine->ppu.VramAddress;
    EXPECT_GE(reached, 1 << 24);
    // Two reads reach 2^24 + 24. Ten unlimited steps would end at 2^24 + 280, so this bound
    // requires the address to stop growing.
    EXPECT_LE(reached, (1 << 24) + 32);
    WriteByte(*machine, 0x2006, 0x10);
    // The expected value comes from the address reached, since the bounds above allow several.
    // From 2^24 + 24, whose low byte is $18, it would be $1810.
    EXPECT_EQ(machine->ppu.VramAddress, (reached & 0xFF) * 256 + 0x10);
}
