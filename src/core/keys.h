// The keyboard during emulation: joypad buttons and the control keys.
#pragma once

struct Machine;

void DispatchKey(Machine& machine);
void ToggleJoypadBit(Machine& machine, int bit);
