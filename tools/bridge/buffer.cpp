/*
 * Keeps messages in a ring under one mutex, steered by three counters with head <= next <= tail.
 * Push advances tail, TakeNext advances next and Acknowledge advances head; only Rewind moves one
 * back, setting next to head for a new session.
 */
#include "buffer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

bool OpenBuffer(Buffer* b, unsigned capacity) {
    b->capacity = capacity;
    b->head = b->next = b->tail = 0;
    b->slots = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
    return b->slots != nullptr;
}

void CloseBuffer(Buffer* b) {
    std::free(b->slots);
    b->slots = nullptr;
}

bool Push(Buffer* b, int queue, const Position& after, const char* topic, size_t topicLength, const char* body,
          size_t bodyLength) {
    if (topicLength >= kTopicRoom || bodyLength > kBridgeBodyRoom) return false;
    std::lock_guard<std::mutex> hold(b->lock);
    if (b->tail - b->head >= b->capacity) {
        if (queue >= 0) b->counts[queue].overflow++;
        return false;
    }
    // The counters run on and only the slot number wraps: with capacity 256, message 300 uses slot
    // 44.
    Slot& s = b->slots[b->tail % b->capacity];
    std::memcpy(s.topic, topic, topicLength);
    s.topic[topicLength] = 0;
    s.topicLength = static_cast<uint32_t>(topicLength);
    std::memcpy(s.body, body, bodyLength);
    s.bodyLength = static_cast<uint32_t>(bodyLength);
    s.queue = queue;
    s.after = after;
    b->tail++;
    if (queue >= 0) b->counts[queue].read++;
    if (b->idle) b->changed.notify_all();
    return true;
}

bool HasRoom(Buffer* b, unsigned limit) {
    std::lock_guard<std::mutex> hold(b->lock);
    return b->tail - b->head < limit;
}

Slot* TakeNext(Buffer* b, unsigned window) {
    std::lock_guard<std::mutex> hold(b->lock);
    if (b->next >= b->tail || b->next - b->head >= window) return nullptr;
    // The slot is read after the lock is released; Push cannot reuse it while head has not passed
    // it.
    return &b->slots[b->next++ % b->capacity];
}

void Acknowledge(Buffer* b) {
    std::lock_guard<std::mutex> hold(b->lock);
    // With nothing handed out there is nothing to free, and head must not overtake next.
    if (b->head >= b->next) return;
    const Slot& s = b->slots[b->head % b->capacity];
    if (s.queue >= 0) {
        b->done[s.queue] = s.after;
        b->positionsDirty = true;
        b->counts[s.queue].published++;
    }
    b->head++;
    if (b->idle) b->changed.notify_all();
}

void Rewind(Buffer* b) {
    std::lock_guard<std::mutex> hold(b->lock);
    if (b->next > b->head) b->republished += b->next - b->head;
    b->next = b->head;
}

void WaitForNews(Buffer* b, unsigned ms, unsigned window, bool connected) {
    std::unique_lock<std::mutex> hold(b->lock);
    // Tested under the lock, so a message pushed since the last TakeNext is not slept through.
    if (connected && b->next < b->tail && b->next - b->head < window) return;
    b->idle = true;
    b->changed.wait_for(hold, std::chrono::milliseconds(ms));
    b->idle = false;
}

void WakeClient(Buffer* b) {
    std::lock_guard<std::mutex> hold(b->lock);
    b->changed.notify_all();
}
