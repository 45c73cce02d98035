// A run with some instructions taken one at a time: the turns at the watched addresses run on
// their own with the watchers told before and after, the others in the session's batches. The
// coverage's uncertain branches, the call stack of the profile and the return of --call are
// watched so; the turns between them run at the batches' speed.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "call_stack.h"
#include "session.h"

struct RunWatch {
    std::vector<uint8_t> watched = std::vector<uint8_t>(0x10000); // the addresses taken one turn at a time
    // At a watched address, before anything else: true ends the run there (StopReason::Address).
    std::function<bool(Session&)> endHere;
    // Around each single turn at a watched address (called in the order added).
    std::vector<std::function<void(Session&, const TurnAhead&)>> before, after;
    bool ended = false; // endHere ended the run
};

// Runs the request as RunSession does (its turns, frames and stop set), with the watch. The
// addresses of the session's stop set stay stops of the run, before any watcher is told.
StopReason RunWatched(Session& session, const RunRequest& request, RunWatch& watch);
