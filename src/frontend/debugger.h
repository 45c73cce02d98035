// The debugger: the trace window while single-stepping, and the breakpoint entry.
#pragma once

struct Machine;

void ShowDebuggerPanel(Machine& machine);
// The panel's drawing alone, from the machine's registers and opcode, without its waits (a host
// that answered stops itself draws the ones that will be seen).
void DrawDebuggerPanel(Machine& machine);
void ScrollTraceWindow(Machine& machine);
// Dials a four-digit address; on Enter it replaces breakpoint, on Esc it leaves it alone.
void EnterBreakpoint(Machine& machine, float& breakpoint);
