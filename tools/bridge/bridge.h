// veltram-bridge: every entry this computer's station files, published to
// an MQTT broker; and, when asked, packets sent from what the broker
// delivers. Linux only: the Windows build has no MQTT client.
//
// Four readers (readers.h, one per queue) wait in WaitQueueTail and put each
// entry, already formatted, into one bounded buffer (buffer.h) in the order
// they read it. The main thread (bridge.cpp) hands the buffer's messages to
// the broker's client (client.h) in that order, at most a window of them
// unacknowledged, so a broker that goes away loses nothing. An entry that
// finds the buffer full is dropped and counted, and the count is published
// (state_topics.cpp) and logged. Where each queue was published up to is
// kept in a small state file (state_file.h). What the broker delivers to
// the send topics goes through a buffer of its own (outbox.h), so the
// bridge takes it as fast as the broker gives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "buffer.h"
#include "outbox.h"
#include "settings.h"
#include "sparkplug_node.h"
#include "veltram_loader.h"

// The run of the station that the entries' ids name. The library tells no
// number for a run, so the bridge makes one: the station's start as the
// wall clock less its uptime (ms since 1970), kept in the state file while
// the run lasts, and always above the generation before it.
struct Run {
    std::mutex lock;
    int64_t startMs;
    uint64_t generation;
};

struct Bridge {
    Settings settings;
    VeltramApi api;
    unsigned station;   // the node the topics carry: the station's first
    Buffer buffer;
    Outbox outbox;
    Run run;
    SparkplugNode spark;   // --format sparkplug
    int stateFd;
    std::atomic<bool> stop;
};

// Runs the bridge until a stop request; the exit status.
int RunBridgeProgram(Bridge* b);
