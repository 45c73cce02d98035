// Conformance with the single-instruction vectors of a hardware-verified 6502 model: every case runs
// as one turn of our processor, with this machine's own rules applied where they differ from the
// chip. Cases those rules make meaningless are skipped, counted and reported per opcode.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "cpu/opcode_table.h"
#include "cpu_fixture.h"
#include "opcode_cycles.h"

namespace {

struct Entry {
    int32_t address;
    int value;
};

struct CpuState {
    int pc, s, a, x, y, p;
    std::vector<Entry> memory;
};

struct BusCycle {
    int32_t address;
    int value;
    char kind;
};

struct VectorCase {
    CpuState initial, final;
    std::vector<BusCycle> cycles;
};

class Reader {
  public:
    explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    bool AtEnd() const { return offset_ >= bytes_.size(); }
    int Byte() {
        if (offset_ >= bytes_.size()) throw std::runtime_error("vector file ends inside a case");
        return bytes_[offset_++];
    }
    int Word() {
        int hi = Byte();
        return hi * 256 + Byte();
    }
    void Skip(size_t count) { offset_ += count; }

  private:
    const std::vector<uint8_t>& bytes_;
    size_t offset_ = 0;
};

CpuState ReadState(Reader& reader) {
    CpuState state{};
    state.pc = reader.Word();
    state.s = reader.Byte();
    state.a = reader.Byte();
    state.x = reader.Byte();
    state.y = reader.Byte();
    state.p = reader.Byte();
    int count = reader.Byte();
    for (int i = 0; i < count; ++i) {
        int32_t address = reader.Word();
        state.memory.push_back({address, reader.Byte()});
    }
    return state;
}

std::vector<VectorCase> ReadCases(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Reader reader(bytes);
    std::vector<VectorCase> cases;
    while (!reader.AtEnd()) {
        VectorCase c;
        reader.Skip(10); // the case's name
        c.initial = ReadState(reader);
        c.final = ReadState(reader);
        int count = reader.Byte();
        for (int i = 0; i < count; ++i) {
            int32_t address = reader.Word();
            int value = reader.Byte();
            c.cycles.push_back({address, value, static_cast<char>(reader.Byte())});
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

std::optional<int> ValueAt(const std::vector<Entry>& memory, int32_t address) {
    for (const Entry& entry : memory)
        if (entry.address == address) return entry.value;
    return std::nullopt;
}

bool IsRegisterAddress(int32_t address) {
    return (address >= 0x2000 && address <= 0x2007) || (address >= 0x4000 && address <= 0x4017);
}

// Why a case cannot be held against this machine's rules.
enum class Skip { None, Decimal, Register, PcPastTop, PointerConflict };

const char* SkipText(Skip skip) {
    switch (skip) {
    case Skip::Decimal: return "decimal-mode arithmetic (always binary here)";
    case Skip::Register: return "touches a register address";
    case Skip::PcPastTop: return "pc would run past $FFFF (never folded here)";
    case Skip::PointerConflict: return "the unfolded second pointer byte holds other data";
    default: return "";
    }
}

// What the case becomes under this machine's rules: the state to start from and what must come out.
struct Adjusted {
    Skip skip = Skip::None;
    std::vector<Entry> extraMemory; // bytes placed where the rules read what the chip read elsewhere
    CpuState expected;
    int cycles = 0;
};

int InitialByte(const VectorCase& c, int32_t address) {
    return ValueAt(c.initial.memory, address).value_or(0);
}

Adjusted AdjustToTheRules(const VectorCase& c, int opcode) {
    const OpcodeCell cell = OpcodeTable[opcode];
    const CpuState& in = c.initial;
    Adjusted result;
    result.expected = c.final;
    result.cycles = ListedCycles(opcode);
    auto skip = [&](Skip why) {
        result.skip = why;
        return result;
    };

    // The instruction stream is read plainly (the immediate byte excepted), and the byte behind a
    // one-byte instruction, which the chip reads and discards, is not read here at all.
    int length = 1 + OperandByteCount(cell.form);
    auto readPlainly = [&](const BusCycle& cycle) {
        int32_t offset = cycle.address - in.pc;
        if (cycle.kind != 'r' || offset < 0) return false;
        if (offset == 0) return true;
        if (length == 1) return offset == 1;
        return offset < length && cell.form != Form::Immediate;
    };
    for (const BusCycle& cycle : c.cycles)
        if (IsRegisterAddress(cycle.address) && !readPlainly(cycle)) return skip(Skip::Register);
    if ((cell.mnemonic == Mnemonic::ADC || cell.mnemonic == Mnemonic::SBC) && (in.p & FlagD))
        return skip(Skip::Decimal);

    // pc is never folded: the instruction's bytes and the address it continues at must lie below
    // $10000 for the chip's folded result to be ours.
    if (in.pc + length - 1 > 0xFFFF) return skip(Skip::PcPastTop);
    int64_t next = in.pc + length;
    int b = InitialByte(c, in.pc + 1);
    switch (cell.mnemonic) {
    case Mnemonic::JMP:
    case Mnemonic::JSR:
    case Mnemonic::RTI: next = c.final.pc; break;
    case Mnemonic::RTS:
        next = InitialByte(c, 0x100 + ((in.s + 1) & 0xFF)) +
               256 * InitialByte(c, 0x100 + ((in.s + 2) & 0xFF)) + 1;
        break;
    case Mnemonic::BRK: next = (in.p & FlagI) ? in.pc + 1 : c.final.pc; break;
    default:
        if (cell.form == Form::Relative && c.final.pc != ((in.pc + 2) & 0xFFFF))
            next = in.pc + 2 + (b > 127 ? b - 256 : b);
    }
    if (next < 0 || next > 0xFFFF || (cell.mnemonic == Mnemonic::BRK && in.pc + 2 > 0xFFFF))
        return skip(Skip::PcPastTop);

    // The second pointer byte comes from the plain next address, where the chip stays in the page:
    // the chip's byte is placed there, unless that address holds something else in this case.
    std::optional<std::pair<int32_t, int32_t>> pointer; // {chip's address, ours}
    if (cell.form == Form::IndirectX && ((b + in.x) & 0xFF) == 0xFF)
        pointer = {{0x0000, 0x0100}};
    else if (cell.form == Form::IndirectY && b == 0xFF)
        pointer = {{0x0000, 0x0100}};
    else if (cell.form == Form::Indirect && b == 0xFF) {
        int32_t q = b + 256 * InitialByte(c, in.pc + 2);
        pointer = {{q & 0xFF00, q + 1}};
    }
    if (pointer) {
        auto [chips, ours] = *pointer;
        int value = InitialByte(c, chips);
        if (ours > 0xFFFF) {
            if (value != 0) return skip(Skip::PcPastTop); // beyond the file every byte reads 0
        } else if (std::optional<int> there = ValueAt(c.initial.memory, ours)) {
            if (*there != value) return skip(Skip::PointerConflict);
        } else {
            result.extraMemory.push_back({ours, value});
        }
    }

    // The status byte keeps bits 4 and 5 as stored: the chip always reports 1 and 0 there.
    int bits45 = in.p & 0x30;
    if (cell.mnemonic == Mnemonic::PLP) bits45 = InitialByte(c, 0x100 + ((in.s + 1) & 0xFF)) & 0x30;
    if (cell.mnemonic == Mnemonic::RTI) bits45 = InitialByte(c, 0x100 + ((in.s + 1) & 0xFF)) & 0x20;
    result.expected.p = (c.final.p & ~0x30) | bits45;

    // PHP pushes p as held, where the chip sets B in the pushed copy.
    if (cell.mnemonic == Mnemonic::PHP)
        for (Entry& entry : result.expected.memory)
            if (entry.address == 0x100 + in.s) entry.value = in.p;

    // BRK does nothing at all while I is set.
    if (cell.mnemonic == Mnemonic::BRK && (in.p & FlagI)) {
        result.expected = in;
        result.expected.pc = in.pc + 1;
    }
    return result;
}

struct OpcodeTally {
    int ran = 0;
    int failed = 0;
    std::map<Skip, int> skipped;
};

// The two ways a case runs: a bare turn, whose every access is checked, and a whole turn, which
// takes the mapped access where the case allows it (the breakpoint kept away from every address).
struct Way {
    const char* name;
    void (*turn)(Machine&);
};
constexpr Way Ways[] = {{"bare turn", RunBareTurn}, {"whole turn", RunTurn}};

struct CpuVectors : CpuFixture {
    // Runs one case as one turn; returns a description of the first mismatch, or "".
    std::string RunCase(const VectorCase& c, const Adjusted& adjusted, const Way& way) {
        const CpuState& in = c.initial;
        for (const Entry& entry : in.memory)
            PokeCpu(*machine, entry.address, static_cast<uint8_t>(entry.value));
        for (const Entry& entry : adjusted.extraMemory)
            PokeCpu(*machine, entry.address, static_cast<uint8_t>(entry.value));
        machine->cartridge.BrkVector = InitialByte(c, 0xFFFE) + 256 * InitialByte(c, 0xFFFF);
        cpu = CpuRegisters{};
        cpu.a = static_cast<int16_t>(in.a);
        cpu.x = static_cast<int16_t>(in.x);
        cpu.y = static_cast<int16_t>(in.y);
        cpu.p = static_cast<int16_t>(in.p);
        cpu.sp = static_cast<int16_t>(in.s);
        cpu.pc = static_cast<float>(in.pc + 1);

        machine->loop.Breakpoint = -1;

        std::string mismatch;
        try {
            way.turn(*machine);
        } catch (const ServiceFailure& failure) {
            mismatch = "failed: " + FailureLine(failure);
        }
        const CpuState& out = adjusted.expected;
        char text[160];
        if (mismatch.empty()) {
            if (cpu.pc != static_cast<float>(out.pc + 1) || cpu.a != out.a || cpu.x != out.x ||
                cpu.y != out.y || cpu.p != out.p || cpu.sp != out.s) {
                std::snprintf(text, sizeof text,
                              "got pc %04X a %02X x %02X y %02X p %02X sp %02X, expected pc %04X a %02X "
                              "x %02X y %02X p %02X sp %02X",
                              static_cast<int>(cpu.pc) - 1, cpu.a, cpu.x, cpu.y, cpu.p, cpu.sp, out.pc, out.a,
                              out.x, out.y, out.p, out.s);
                mismatch = text;
            } else if (cpu.cycles != static_cast<float>(adjusted.cycles)) {
                mismatch = "cycles " + std::to_string(cpu.cycles);
            }
        }
        for (const Entry& entry : out.memory) {
            int value = PeekCpu(*machine, entry.address);
            if (mismatch.empty() && value != entry.value) {
                std::snprintf(text, sizeof text, "memory $%04X holds %02X, expected %02X", entry.address,
                              value, entry.value);
                mismatch = text;
            }
        }

        // Back to zeros for the next case.
        for (const std::vector<Entry>* list : {&in.memory, &c.final.memory, &adjusted.extraMemory})
            for (const Entry& entry : *list)
                PokeCpu(*machine, entry.address, 0);
        for (const BusCycle& cycle : c.cycles)
            PokeCpu(*machine, cycle.address, 0);
        return mismatch;
    }
};

TEST_F(CpuVectors, EveryCasePassesUnderTheMachinesRules) {
    SKIP_WITHOUT_SHARED("cpu-vectors");
    int totalRan = 0;
    int totalSkipped = 0;
    for (int opcode = 0; opcode < 256; ++opcode) {
        const OpcodeCell cell = OpcodeTable[opcode];
        if (ListedCycles(opcode) < 0) continue;
        char name[16];
        std::snprintf(name, sizeof name, "%02x.bin", opcode);
        std::string path = SharedDirectory() + "/cpu-vectors/" + name;
        std::vector<VectorCase> cases = ReadCases(path);
        ASSERT_FALSE(cases.empty()) << "no vectors for opcode " << name << " at " << path;

        OpcodeTally tally;
        for (const VectorCase& c : cases) {
            ASSERT_EQ(InitialByte(c, c.initial.pc), opcode) << path;
            Adjusted adjusted = AdjustToTheRules(c, opcode);
            if (adjusted.skip != Skip::None) {
                ++tally.skipped[adjusted.skip];
                continue;
            }
            ++tally.ran;
            for (const Way& way : Ways) {
                std::string mismatch = RunCase(c, adjusted, way);
                if (!mismatch.empty() && ++tally.failed <= 3)
                    ADD_FAILURE() << "opcode $" << std::hex << opcode << " " << MnemonicText(cell.mnemonic)
                                  << " at $" << c.initial.pc << " (a " << c.initial.a << " x " << c.initial.x
                                  << " y " << c.initial.y << " p " << c.initial.p << " sp " << c.initial.s
                                  << "), " << way.name << ": " << mismatch;
            }
        }
        EXPECT_EQ(tally.failed, 0) << "opcode $" << std::hex << opcode;
        EXPECT_GT(tally.ran, static_cast<int>(cases.size()) / 3) << "opcode $" << std::hex << opcode;

        std::string report = std::string(name, 2) + " " + MnemonicText(cell.mnemonic) + ": " +
                             std::to_string(tally.ran) + " ran";
        int skipped = 0;
        for (auto [why, count] : tally.skipped) {
            report += ", " + std::to_string(count) + " skipped: " + SkipText(why);
            skipped += count;
        }
        std::printf("%s\n", report.c_str());
        totalRan += tally.ran;
        totalSkipped += skipped;
    }
    std::printf("all opcodes: %d cases ran, %d skipped\n", totalRan, totalSkipped);
}

} // namespace
