// PREFIX/STATION/state/events and .../counters, once a second.
#pragma once

#include <cstdint>

#include "bridge.h"

// What the last second's look saw, to publish only changes.
struct Seen {
    bool valid;
    int32_t link[2];
    bool heard[128][2];
    uint64_t lossesSaid[4];
    VeltramCounters counters;
};

// Link and peer changes since the last look, one message each, and the
// counters of the station and of the bridge.
void PublishState(Bridge* b, Seen* seen);
// What was lost is said in the log as well as in the counters topic.
void LogLosses(Bridge* b, Seen* seen);
