#include "platform/signals.h"

#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "platform/platform.h"

volatile std::sig_atomic_t EndSignal = 0;

namespace {

void NoteEndSignal(int signal) {
    EndSignal = signal;
}

volatile std::sig_atomic_t DeadlineSignal = 0;

void NoteDeadline(int) {
    EndSignal = DeadlineSignal;
}

} // namespace

void CatchEndSignals(std::initializer_list<int> more) {
    struct sigaction action = {};
    action.sa_handler = NoteEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: a blocked call comes back, so the end is not held up
    std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP};
    signals.insert(signals.end(), more.begin(), more.end());
    for (int signal : signals) {
        // One the program was started with ignored (under nohup, or as a shell's background job)
        // stays ignored, as whoever started it asked.
        struct sigaction previous = {};
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

void EndBySignal(Platform& platform) {
    int signal = EndSignal;
    CloseAllFiles(platform.files);
    throw ProgramEnd{128 + signal};
}

void EndIfInterrupted() {
    if (EndSignal != 0) throw ProgramEnd{128 + static_cast<int>(EndSignal)};
}

void ArmEndDeadline(int signal, int milliseconds) {
    DeadlineSignal = signal;
    struct sigaction action = {};
    action.sa_handler = NoteDeadline;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);
    itimerval deadline = {};
    deadline.it_value.tv_sec = milliseconds / 1000;
    deadline.it_value.tv_usec = milliseconds % 1000 * 1000;
    setitimer(ITIMER_REAL, &deadline, nullptr);
}
