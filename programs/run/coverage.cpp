/*
 * Counts how often the cartridge's instructions ran and turns the counts into an lcov tracefile.
 * StartCoverage lists the instructions and branches, marks the branches that need watching and
 * points the loop at the counters; StopCoverage detaches them and settles a branch left pending;
 * CoverageText then combines the counts with the debug info. The loop and the watch's callback
 * refer directly to the Coverage, and the Coverage points to the DebugInfo, so both must stay
 * alive while they are used.
 */
#include "coverage.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "cpu/opcode_table.h"
#include "memory/byte_access.h"
#include "run_files.h"

namespace fs = std::filesystem;

namespace {

// These are all two-byte instructions, which is why the code below finds a branch's fall-through
// at its address plus 2.
bool IsConditionalBranch(Mnemonic mnemonic) {
    switch (mnemonic) {
    case Mnemonic::BPL:
    case Mnemonic::BMI:
    case Mnemonic::BVC:
    case Mnemonic::BVS:
    case Mnemonic::BCC:
    case Mnemonic::BCS:
    case Mnemonic::BNE:
    case Mnemonic::BEQ: return true;
    default: return false;
    }
}

// The operand is a signed offset from the instruction after the branch: at $8000, an offset byte
// of $FE is -2, so $8002 - 2 leads back to $8000. The masks wrap at the end of the address space.
int BranchTarget(Machine& machine, int address) {
    return (address + 2 + static_cast<int8_t>(PeekCpu(machine, (address + 1) & 0xFFFF))) & 0xFFFF;
}

// Where the instruction after the one that ran went: pc, or, when the turn ended with the NMI
// taken, the return address it pushed.
int NextAfterTurn(Session& session, const TurnAhead& ahead) {
    Machine& machine = *session.machine;
    int pc = NextInstructionAddress(session);
    // Three signs are needed together: a vertical blank passed during the turn, pc is at the
    // handler, and the NMI is enabled. Without this case, a branch interrupted right after it ran
    // would look as if it had jumped to the handler.
    if (session.Results().verticalBlanks != ahead.frames && pc == machine.cartridge.NmiVector &&
        (machine.ppu.PpuControl & 0x80) != 0) {
        // An NMI pushes the return address high byte first, then low, then the status. With sp at
        // $FA afterwards, the status is at $01FB, the low byte at $01FC and the high byte at
        // $01FD.
        int sp = machine.cpu.sp;
        return PeekCpu(machine, 0x100 + ((sp + 2) & 0xFF)) | PeekCpu(machine, 0x100 + ((sp + 3) & 0xFF)) << 8;
    }
    return pc;
}

// The source path as lcov wants it: absolute. A relative one counts from where the assembler ran,
// which the debug info does not say: the first of the directory the runner was started in, the
// debug info's folder and the folder above it where the file is, else the first.
std::string AbsoluteSource(const Coverage& coverage, const std::string& name) {
    fs::path path(name);
    if (path.is_absolute()) return path.lexically_normal().string();
    fs::path info = fs::path(coverage.info->path).parent_path();
    std::error_code error;
    // With an error code, a folder that cannot be examined counts as not holding the file, instead
    // of throwing.
    for (const fs::path& base : {coverage.startDirectory, info, fs::path(info.parent_path())})
        if (fs::exists(base / path, error)) return (base / path).lexically_normal().string();
    return (coverage.startDirectory / path).lexically_normal().string();
}

// ran separates a branch that was never executed from one that ran but never went a given way; the
// tracefile writes these differently.
struct BranchCounts {
    bool ran = false;
    uint64_t taken = 0, notTaken = 0;
};

} // namespace

void StartCoverage(Coverage& coverage, const DebugInfo& info, Session& session, RunWatch& watch,
                   int startPc) {
    Machine& machine = *session.machine;
    coverage.info = &info;
    coverage.instructions = CodeInstructions(info, machine);
    for (int a : coverage.instructions)
        if (IsConditionalBranch(OpcodeTable[PeekCpu(machine, a)].mnemonic)) coverage.branches.push_back(a);
    // The binary searches in StopCoverage and CoverageText depend on both lists being sorted.
    std::sort(coverage.instructions.begin(), coverage.instructions.end());
    std::sort(coverage.branches.begin(), coverage.branches.end());

    // The places something besides the instruction before reaches: jump, call and branch targets,
    // labels, the vectors and the start.
    std::set<int> reached = {machine.cartridge.NmiVector, machine.cartridge.BrkVector,
                             PeekCpu(machine, 0xFFFC) | PeekCpu(machine, 0xFFFD) << 8, startPc};
    for (int a : coverage.instructions) {
        const OpcodeCell& cell = OpcodeTable[PeekCpu(machine, a)];
        if (IsConditionalBranch(cell.mnemonic)) reached.insert(BranchTarget(machine, a));
        // An absolute operand is the target itself. An indirect JMP takes its target from memory
        // at run time, so none can be read from the code here.
        if ((cell.mnemonic == Mnemonic::JMP || cell.mnemonic == Mnemonic::JSR) && cell.form == Form::Absolute)
            reached.insert(PeekCpu(machine, (a + 1) & 0xFFFF) | PeekCpu(machine, (a + 2) & 0xFFFF) << 8);
    }
    for (const DebugSymbol& symbol : info.symbols)
        if (symbol.value && symbol.type == "lab") reached.insert(static_cast<int>(*symbol.value));
    for (int a : coverage.branches) {
        int after = (a + 2) & 0xFFFF;
        // When nothing else reaches the fall-through, its count already tells how often the branch
        // was not taken, so the branch is left out of the slower watching.
        if (!reached.contains(after) && BranchTarget(machine, a) != after) continue;
        coverage.watched[a] = {0, 0};
        watch.watched[static_cast<size_t>(a)] = 1;
    }
    // The callback sees other watched addresses too, such as a call's return address, so it
    // ignores those that are not in its map.
    if (!coverage.watched.empty())
        watch.after.push_back([&coverage](Session& running, const TurnAhead& ahead) {
            auto found = coverage.watched.find(ahead.address);
            if (found == coverage.watched.end()) return;
            // Landing on the instruction after the branch adds to the second count, not taken; any
            // other place adds to the first, taken.
            if (NextAfterTurn(running, ahead) == ((ahead.address + 2) & 0xFFFF))
                ++found->second.second;
            else
                ++found->second.first;
        });
    // The counters are cleared before the loop gets the raw pointer. The vector must not be
    // resized until StopCoverage has taken the pointer back.
    std::fill(coverage.counts.begin(), coverage.counts.end(), 0);
    machine.loop.TurnCounts = coverage.counts.data();
}

void StopCoverage(Coverage& coverage, Session& session) {
    if (!session.machine) return;
    // Detached before the early returns below, so the loop no longer writes to the counters
    // whichever way this ends.
    session.machine->loop.TurnCounts = nullptr;
    // The run ended right after a branch that fell through: its next instruction has not run yet.
    if (session.Results().end != StopReason::None || session.Results().turns == 0) return;
    int pc = NextInstructionAddress(session);
    int branch = (pc - 2) & 0xFFFF;
    // A watched branch had its outcome recorded by the callback, so adjusting it here would count
    // it twice.
    if (pc < 0 || pc > 0xFFFF || coverage.watched.contains(branch)) return;
    // If the branch ran 5 times and its fall-through 4, the last pass is still pending.
    // CoverageText then adds 1, giving 5 not taken and 0 taken.
    if (std::binary_search(coverage.branches.begin(), coverage.branches.end(), branch) &&
        coverage.counts[static_cast<size_t>(branch)] > coverage.counts[static_cast<size_t>(pc)])
        coverage.endedAfterBranch = branch;
}

std::string CoverageText(const Coverage& coverage, const std::string& testName) {
    const DebugInfo& info = *coverage.info;
    // Lines with code, by file: the instructions run on each.
    std::map<int, std::map<int, uint64_t>> linesOfFile;
    // One source line can hold several branches, for instance through a macro, hence a list for
    // each line.
    std::map<int, std::map<int, std::vector<BranchCounts>>> branchesOfFile;
    auto lineOf = [&](int address) -> const DebugLine* { return LineOfAddress(info, address); };
    // Instructions on the same line add up: two instructions run 3 times each give the line a
    // count of 6. Addresses without a source line are skipped.
    for (int a : coverage.instructions)
        if (const DebugLine* line = lineOf(a))
            linesOfFile[line->file][line->line] += coverage.counts[static_cast<size_t>(a)];
    for (int a : coverage.branches) {
        const DebugLine* line = lineOf(a);
        if (line == nullptr) continue;
        BranchCounts counts;
        uint64_t ran = coverage.counts[static_cast<size_t>(a)];
        counts.ran = ran > 0;
        if (auto found = coverage.watched.find(a); found != coverage.watched.end()) {
            counts.taken = found->second.first;
            counts.notTaken = found->second.second;
        } else {
            // A branch that ran 10 times with a fall-through count of 4 was not taken 4 times and
            // taken 6. The minimum keeps the unsigned subtraction from wrapping if the
            // fall-through's count is the larger.
            uint64_t after = coverage.counts[static_cast<size_t>((a + 2) & 0xFFFF)] +
                             (a == coverage.endedAfterBranch ? 1 : 0);
            counts.notTaken = std::min<uint64_t>(ran, after);
            counts.taken = ran - counts.notTaken;
        }
        branchesOfFile[line->file][line->line].push_back(counts);
    }
    // Routines: the global code labels at an instruction, by their line.
    std::map<int, std::vector<std::pair<int, std::string>>> routinesOfFile; // file: (line, name)
    std::map<std::string, uint64_t> entries;
    std::set<std::string> named;
    for (const auto& [address, symbol] : info.routineStarts) {
        if (!std::binary_search(coverage.instructions.begin(), coverage.instructions.end(), address))
            continue;
        const DebugLine* line = lineOf(address);
        const std::string& name = info.symbols[static_cast<size_t>(symbol)].name;
        // The first start with a source line keeps the name and later ones are skipped, because
        // entries is keyed by name. The null test comes first so that a start without a line does
        // not use the name up.
        if (line == nullptr || !named.insert(name).second) continue;
        routinesOfFile[line->file].emplace_back(line->line, name);
        entries[name] = coverage.counts[static_cast<size_t>(address)];
    }

    std::string name = testName;
    // The cast matters because isalnum is undefined for negative char values. "my-game 1" becomes
    // "my_game_1".
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
    std::string out;
    for (const auto& [file, lines] : linesOfFile) {
        out += "TN:" + name + "\n";
        out += "SF:" + AbsoluteSource(coverage, info.files[static_cast<size_t>(file)]) + "\n";
        // Indexing creates an empty list for a file without routines, so its totals are written as
        // 0.
        const auto& routines = routinesOfFile[file];
        for (const auto& [line, routine] : routines)
            out += "FN:" + std::to_string(line) + "," + routine + "\n";
        int hitRoutines = 0;
        for (const auto& [line, routine] : routines) {
            out += "FNDA:" + std::to_string(entries[routine]) + "," + routine + "\n";
            if (entries[routine] > 0) ++hitRoutines;
        }
        out += "FNF:" + std::to_string(routines.size()) + "\nFNH:" + std::to_string(hitRoutines) + "\n";
        int found = 0, hit = 0;
        for (const auto& [line, branches] : branchesOfFile[file]) {
            // block numbers the branches of one line from 0, and which is 0 for taken and 1 for
            // not taken, so each branch adds two to the total found.
            for (size_t block = 0; block < branches.size(); ++block) {
                const BranchCounts& counts = branches[block];
                for (int which = 0; which < 2; ++which) {
                    uint64_t taken = which == 0 ? counts.taken : counts.notTaken;
                    // A branch that never ran gets "-" for both ways; one that ran 3 times and was
                    // always taken gets 3 and 0.
                    out += "BRDA:" + std::to_string(line) + "," + std::to_string(block) + "," +
                           std::to_string(which) + "," +
                           (counts.ran ? std::to_string(taken) : std::string("-")) + "\n";
                    ++found;
                    if (counts.ran && taken > 0) ++hit;
                }
            }
        }
        out += "BRF:" + std::to_string(found) + "\nBRH:" + std::to_string(hit) + "\n";
        int lineHits = 0;
        // Lines that never ran are written with a count of 0 and still belong to the total, but
        // not to the hits.
        for (const auto& [line, count] : lines) {
            out += "DA:" + std::to_string(line) + "," + std::to_string(count) + "\n";
            if (count > 0) ++lineHits;
        }
        out +=
            "LF:" + std::to_string(lines.size()) + "\nLH:" + std::to_string(lineHits) + "\nend_of_record\n";
    }
    return out;
}

void WriteCoverage(const Coverage& coverage, const std::string& path, const std::string& testName) {
    WriteWholeFile(path, CoverageText(coverage, testName));
}
