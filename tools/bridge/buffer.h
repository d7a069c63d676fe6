// The bridge's one bounded buffer: the four readers put each entry, already
// formatted, at its tail in the order they read them; the client hands
// them to the broker from `next`, and an entry leaves at `head` only once
// the broker acknowledged it (at QoS 0, once it is written). MQTT
// acknowledges in order, so the acknowledged ones are always the oldest,
// and after a reconnect everything from `head` on is published again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "bridge_format.h"

const size_t kTopicRoom = 160;
const int kStateMessage = -1;   // a Slot's queue: a state message of the bridge's own

// Per queue: where the next entry to publish is, and whose it is.
struct Position {
    uint32_t index;        // its place in the ring
    uint64_t count;        // entries of this generation filed before it
    uint64_t generation;   // the run of the station it belongs to (readers.h)
};

struct Slot {
    uint32_t topicLength, bodyLength;
    int queue;        // 0..3 an entry; kStateMessage
    Position after;   // the queue's position once this entry is published
    char topic[kTopicRoom];
    char body[kBridgeBodyRoom];
};

struct QueueCounts {
    uint64_t read, published, overflow, unreadable, missed;
};

struct Buffer {
    std::mutex lock;
    std::condition_variable changed;
    Slot* slots;
    unsigned capacity;
    uint64_t head, next, tail;   // oldest unacknowledged, next to hand out, next free
    Position done[4];            // per queue, just after the acknowledged ones
    bool positionsDirty;
    bool idle;                   // the client's thread waits for news: wake it
    QueueCounts counts[4];
    uint64_t republished, connects;
};

// False when there is no memory for `capacity` messages.
bool OpenBuffer(Buffer* b, unsigned capacity);
void CloseBuffer(Buffer* b);
// Puts a message at the tail; false (counted as overflow) when it is full.
bool Push(Buffer* b, int queue, const Position& after, const char* topic, size_t topicLength, const char* body,
          size_t bodyLength);
// True while fewer than `limit` messages wait (state messages keep room for entries).
bool HasRoom(Buffer* b, unsigned limit);
// The next message to hand out while fewer than `window` are unacknowledged,
// or null. The slot stays put until Acknowledge frees it.
Slot* TakeNext(Buffer* b, unsigned window);
// The oldest message handed out is acknowledged.
void Acknowledge(Buffer* b);
// A new session: what was handed out and not acknowledged goes again.
void Rewind(Buffer* b);
// Unless a message could be handed out now (`connected`, within `window`),
// waits until something changes, at most `ms`.
void WaitForNews(Buffer* b, unsigned ms, unsigned window, bool connected);
void WakeClient(Buffer* b);
