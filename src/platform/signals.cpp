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
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

void EndBySignal(Platform& platform) {
    int signal = EndSignal;
    CloseAllFiles(platform.files);
    throw ProgramEnd{128 + signal};
}
