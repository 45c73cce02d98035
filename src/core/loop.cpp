#include "core/loop.h"

#include <stdexcept>

#include "core/machine.h"

void RunTurn(Machine&) { throw std::logic_error("not built yet"); }

void RunBareTurn(Machine&) { throw std::logic_error("not built yet"); }

void RunInstructionLoop(Machine& machine) {
    for (;;)
        RunTurn(machine);
}
