// Interrupt, terminate and hang-up end the program as closing the window does, with the status
// 128 + the signal's number. The handler only notes the signal; the host tick, which runs every
// TickInterval polls and in every wait for a key, ends the program from there.
#pragma once

#include <csignal>

struct Platform;

// 0, or the signal that asked the program to end.
extern volatile std::sig_atomic_t EndSignal;

// Catches SIGINT, SIGTERM and SIGHUP into EndSignal; one that is ignored already stays ignored.
void CatchEndSignals();

// Closes the files (the memory files keep what was written) and throws ProgramEnd{128 + signal}.
[[noreturn]] void EndBySignal(Platform& platform);

// Ends the program when a signal has asked for it; the host tick calls it.
inline void EndIfSignalled(Platform& platform) {
    if (EndSignal != 0) [[unlikely]]
        EndBySignal(platform);
}
