// --send: what the broker delivers to PREFIX/STATION/send/TYPE/DEST. The
// client's thread only checks a message and copies it here, and a thread of
// its own calls SendDataPacket, so the bridge acknowledges as fast as the
// broker delivers and the broker never queues for it (it drops what its
// queue cannot hold, mosquitto's max_queued_messages, and no one is told).
// What finds this buffer full is counted and said instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "buffer.h"
#include "veltram_loader.h"

struct OutMessage {
    PacketInfo info;
    char topic[kTopicRoom];
    uint8_t data[VELTRAM_SEND_PAYLOAD_MAX];
};

// Refusal lines: at most kRefusalLines in each kRefusalWindowMs, then one
// line that counts the rest.
const unsigned kRefusalLines = 10;
const uint64_t kRefusalWindowMs = 10000;

struct Outbox {
    std::mutex lock;
    std::condition_variable changed;
    OutMessage* slots;
    unsigned capacity;
    uint64_t head, tail;
    // What the counters topic reports.
    uint64_t received, sent, refused, overflow;
    uint64_t windowStartMs;
    unsigned linesInWindow;
    uint64_t untold;   // refusals not logged in this window
};

const unsigned kOutboxCapacity = 8192;

bool OpenOutbox(Outbox* o, unsigned capacity);
void CloseOutbox(Outbox* o);
// One message from the broker: `topic` whole, `rest` what follows
// PREFIX/STATION/send/. Counted as received; queued, or refused and said.
struct Settings;
void TakeMessage(Outbox* o, const Settings& s, unsigned station, const char* topic, const char* rest,
                 const void* payload, int length);
// The sending thread's work until `stop`: SendDataPacket of each queued one.
void SendQueued(Outbox* o, const VeltramApi& api, const std::atomic<bool>& stop);
// Counts a refusal and says why, within the rate limit.
void Refuse(Outbox* o, const char* topic, const char* why);
// Once the window is over: one line for the refusals it did not log.
void TellUntold(Outbox* o);
