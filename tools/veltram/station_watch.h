// What the station tells a service manager that started it (systemd's
// Type=notify): READY=1 once the service runs, STATUS= with each net's
// state whenever it changes, and WATCHDOG=1 only for ticks of the service
// thread, so that a thread that no longer ticks gets the station restarted.
#pragma once

#include <cstdint>

#include "veltram_loader.h"

struct StationWatch {
    bool notify;          // a manager listens on $NOTIFY_SOCKET
    uint64_t watchdogUs;  // how often it wants WATCHDOG=1; 0: not watched
    uint32_t ticks;       // the service thread's ticks when last seen
    uint64_t polledMs;
    char status[200];     // the STATUS= last sent
};

// After the start: READY=1 and the first STATUS=.
void StationWatchReady(StationWatch* w, const VeltramApi& api);
// From the station's wait loop, as often as it likes: reads the counters
// at most four times a second.
void StationWatchPoll(StationWatch* w, const VeltramApi& api);
// Before the service stops: STOPPING=1.
void StationWatchStopping(StationWatch* w);
