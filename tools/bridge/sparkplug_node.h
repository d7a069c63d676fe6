// The bridge as a Sparkplug B edge node (--format sparkplug): the glue
// between the bridge's buffer and client and the edge node's state
// (sparkplug.h). The readers put each entry's raw form into the buffer;
// the main thread turns it into a DDATA when it hands it out, after the
// device's DBIRTH where one is due, so every message of the node carries
// the next seq of the session it goes out in. Births, the node's own data
// and device deaths are the bridge's own messages: their acknowledgements
// free no entry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sparkplug.h"

struct Bridge;
struct Client;
struct Slot;

struct SparkplugNode {
    sparkplug::Edge* edge;           // main thread only
    std::atomic<int> hostOnline;     // the primary host's STATE: 1, 0, or -1 not yet heard
    std::atomic<bool> rebirth;       // an NCMD asked for one
    std::atomic<uint64_t> refused;   // commands refused
    bool born;                       // NBIRTH out in the session now
    uint64_t lastDataMs;             // node metrics up to this time are published
    char seqFile[600];               // keeps bdSeq across restarts of the bridge
    char ncmd[sparkplug::kTopicRoom], dcmd[sparkplug::kTopicRoom], state[sparkplug::kTopicRoom];
};

// The edge node's state; false (said) when there is no memory for it.
bool OpenSparkplug(Bridge* b);
void CloseSparkplug(Bridge* b);
// A new session is about to be made: the next bdSeq, kept in the state
// folder; the will (an NDEATH) into `topic` and `body`, its length.
size_t SparkplugWill(Bridge* b, char* topic, size_t topicRoom, uint8_t* body, size_t room);
// The session is up: the command and STATE topics subscribed; the birth
// follows when publishing is allowed (SparkplugHandOut).
void SparkplugBegin(Bridge* b, Client* c);
// The NDEATH of a clean stop, since a clean disconnect sends no will.
void SparkplugEnd(Bridge* b, Client* c);
// True while the node may publish: a session, and the primary host (when
// one is named) online. Gives the birth that is due first.
bool SparkplugReady(Bridge* b, Client* c);
// The entry of a slot as its device's DDATA (after a DBIRTH where due);
// false when the session is lost. An entry that gives no metric is
// acknowledged at once.
bool SparkplugPublishEntry(Bridge* b, Client* c, Slot* slot);
// Once a second: the station's state as node metrics (NDATA of what
// changed), and the DDEATH of each device the station lost.
void SparkplugTick(Bridge* b, Client* c);
// What the broker delivered on a topic of the node (client's thread).
// True when it was one (command or STATE).
bool SparkplugMessage(Bridge* b, const char* topic, const void* payload, int length);
// The body of an entry in the buffer: arrival time, then the raw form; 0
// when it does not fit.
inline size_t SparkplugBody(char* out, size_t room, uint64_t arrivalMs, const char* raw, size_t length) {
    if (room < sizeof arrivalMs + length) return 0;
    std::memcpy(out, &arrivalMs, sizeof arrivalMs);
    std::memcpy(out + sizeof arrivalMs, raw, length);
    return sizeof arrivalMs + length;
}
