// The pattern-table view: both pattern tables as a 256x128 picture at (0, 300), drawn once. It is
// also the renderer's tile store.
#pragma once

constexpr int PatternViewX = 0;
constexpr int PatternViewY = 300;

struct Machine;

void DrawPatternTables(Machine& machine);
