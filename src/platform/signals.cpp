#include "platform/signals.h"

#include "platform/platform.h"

volatile std::sig_atomic_t EndSignal = 0;

namespace {

void NoteEndSignal(int signal) {
    EndSignal = signal;
}

} // namespace

void CatchEndSignals() {
    struct sigaction action = {};
    action.sa_handler = NoteEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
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
