// Interrupt, terminate and hang-up end the program as closing the window does, with the status
// 128 + the signal's number. The handler only notes the signal; the host tick, which runs every
// TickInterval polls and in every wait for a key, ends the program from there.
#pragma once

#include <csignal>
#include <initializer_list>

struct Platform;

// 0, or the signal that asked the program to end.
extern volatile std::sig_atomic_t EndSignal;

// Catches SIGINT, SIGTERM and SIGHUP into EndSignal, and the signals in more (a program that
// writes outputs a user may cut off with Ctrl-\\, kill -USR1 or a closed pipe: SIGQUIT, SIGUSR1,
// SIGPIPE); one that is ignored already stays ignored. A call the program is blocked in (an open
// of a FIFO nobody opens, a write into a pipe nobody reads) is not restarted after the signal:
// it fails with EINTR, and the services end the program as the tick would (EndIfInterrupted).
void CatchEndSignals(std::initializer_list<int> more = {});

// After a call failed with EINTR: throws ProgramEnd{128 + signal} when an end signal came,
// otherwise returns (the call is then made again).
void EndIfInterrupted();

// Closes the files (the memory files keep what was written) and throws ProgramEnd{128 + signal}.
[[noreturn]] void EndBySignal(Platform& platform);

// Ends the program when a signal has asked for it; the host tick calls it.
inline void EndIfSignalled(Platform& platform) {
    if (EndSignal != 0) [[unlikely]]
        EndBySignal(platform);
}

// After a signal has ended the work: what is left to write (the report, a picture, the trace's
// last lines) gets milliseconds more; a call still blocked then (the open of a FIFO nobody reads,
// a write into a full pipe) fails with EINTR, with EndSignal set to signal again, so that
// EndIfInterrupted ends it.
void ArmEndDeadline(int signal, int milliseconds = 500);
