// Coverage of a cartridge's own source: the instructions run at each address, counted by the
// loop (LoopState::TurnCounts), summed by source line from the ld65 debug info, and written as an
// lcov tracefile. Conditional branches count taken and not taken: from the count of the
// instruction after the branch where nothing else reaches it, and by watching the branch one
// turn at a time where something may (a label there, a jump or branch to it, a vector).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "debug_info.h"
#include "session.h"
#include "watch.h"

struct Coverage {
    const DebugInfo* info = nullptr;
    std::vector<uint64_t> counts = std::vector<uint64_t>(0x10000);
    std::vector<int> instructions; // the instruction starts of the code the debug info knows
    std::vector<int> branches;     // the conditional branches among them
    // The branches watched one turn at a time: taken and not taken as seen.
    std::map<int, std::pair<uint64_t, uint64_t>> watched;
    int endedAfterBranch = -1;            // the branch whose fall-through is where the run ended
    std::filesystem::path startDirectory; // where the runner was started (for relative sources)
};

// Finds the code and the branches of the loaded cartridge, adds the uncertain branches to the
// watch and starts the counting (the counters live as long as the Coverage). startPc is where the
// run starts (--pc), which counts as a place that something else reaches.
void StartCoverage(Coverage& coverage, const DebugInfo& info, Session& session, RunWatch& watch, int startPc);
// Stops the counting; the branch before where the run ended (its fall-through not yet run) is
// counted as not taken.
void StopCoverage(Coverage& coverage, Session& session);

// The tracefile: one record for each source file with code. testName is its TN (letters,
// digits and _ only; others become _). Throws RunFileError.
void WriteCoverage(const Coverage& coverage, const std::string& path, const std::string& testName);
// The tracefile's text, as WriteCoverage writes it.
std::string CoverageText(const Coverage& coverage, const std::string& testName);
