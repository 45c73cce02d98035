#include "watch.h"

StopReason RunWatched(Session& session, const RunRequest& request, RunWatch& watch) {
    // The session's own stops (--until) stay stops; the watched addresses join them for this run.
    std::vector<int> added;
    for (int a = 0; a <= 0xFFFF; ++a)
        if (watch.watched[static_cast<size_t>(a)] && !IsStopAddress(session, a)) {
            AddStopAddress(session, a);
            added.push_back(a);
        }
    std::vector<uint8_t> own(0x10000);
    for (int a : added)
        own[static_cast<size_t>(a)] = 1;
    auto watchedHere = [&]() {
        int32_t pc = NextInstructionAddress(session);
        return pc >= 0 && pc <= 0xFFFF && own[static_cast<size_t>(pc)] != 0;
    };
    const int64_t start = session.Results().turns;
    StopReason why = StopReason::None;
    for (;;) {
        RunRequest step = request;
        if (request.turns) step.turns = *request.turns - (session.Results().turns - start);
        if (watchedHere()) {
            if (watch.endHere && watch.endHere(session)) {
                watch.ended = true;
                why = StopReason::Address;
                break;
            }
            if (step.turns && *step.turns <= 0) {
                why = StopReason::InstructionLimit;
                break;
            }
            TurnAhead ahead = LookAhead(session);
            for (auto& told : watch.before)
                told(session, ahead);
            int64_t turnsBefore = session.Results().turns;
            step.turns = 1;
            step.leaveAddress = true;
            why = RunSession(session, step);
            if (session.Results().turns > turnsBefore)
                for (auto& told : watch.after)
                    told(session, ahead);
            // Landing on a stop is looked at by the next round: a watched address runs on, a stop of
            // the session's own ends the run there.
            if (why != StopReason::InstructionLimit && why != StopReason::Address) break;
            continue;
        }
        step.leaveAddress = false;
        why = RunSession(session, step);
        if (why == StopReason::Address && watchedHere()) continue;
        break;
    }
    for (int a : added)
        RemoveStopAddress(session, a);
    return why;
}
