/*
 * Checks messages bound for the station, queues them in a ring and sends them from another thread.
 * TakeMessage copies each message that passes its checks into the slot at the tail; SendQueued
 * takes from the head and calls SendDataPacket without holding the lock, so a slow send doesn't
 * hold up the receiving side. Both share the Outbox's lock, head, tail and counters. Refusals from
 * either side end in Refuse, which counts each one but limits the lines logged. OpenOutbox has to
 * succeed before the ring is used.
 */
#include "outbox.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "deliverable.h"
#include "settings.h"

namespace {

// Called with the lock held.
void Roll(Outbox* o, uint64_t now) {
    // With 13 refusals in one window, 10 are logged and 3 counted in untold; the first call after
    // the window ends reports those 3 and starts a new window.
    if (now - o->windowStartMs < kRefusalWindowMs) return;
    if (o->untold)
        std::fprintf(stderr, "veltram bridge: %llu more refused messages in the last %llu s not logged "
                     "(the counters' \"refused\" has them all)\n",
                     static_cast<unsigned long long>(o->untold),
                     static_cast<unsigned long long>((now - o->windowStartMs) / 1000));
    o->untold = 0;
    o->linesInWindow = 0;
    o->windowStartMs = now;
}

// The broker's topic as a log can show it: what is no printable ASCII
// (a line feed among it) as '?', so no topic writes lines of its own.
void Printable(const char* topic, char* out, size_t room) {
    size_t n = 0;
    for (; topic[n] && n + 1 < room; ++n) {
        unsigned char c = static_cast<unsigned char>(topic[n]);
        out[n] = c < 0x20 || c >= 0x7f ? '?' : static_cast<char>(c);
    }
    out[n] = 0;
}

const char* Why(Undeliverable u) {
    switch (u) {
        case Undeliverable::kNone:
            break;
        case Undeliverable::kSource:
            return "this station's node cannot send";
        case Undeliverable::kDest:
            return "DEST is a node 1..127 or 'all'";
        case Undeliverable::kLength:
            return "the payload is longer than 496 bytes";
        case Undeliverable::kMsgLength:
            return "receivers file a broadcast message only up to 116 bytes";
    }
    return "";
}

}  // namespace

bool OpenOutbox(Outbox* o, unsigned capacity) {
    o->capacity = capacity;
    o->head = o->tail = 0;
    o->windowStartMs = NowMs();
    o->slots = static_cast<OutMessage*>(std::calloc(capacity, sizeof(OutMessage)));
    return o->slots != nullptr;
}

// Takes no lock, so neither TakeMessage nor SendQueued may still be using the slots.
void CloseOutbox(Outbox* o) {
    std::free(o->slots);
    o->slots = nullptr;
}

// Takes the lock itself, and std::mutex is not recursive: callers must have released it first.
void Refuse(Outbox* o, const char* topic, const char* why) {
    std::lock_guard<std::mutex> hold(o->lock);
    o->refused++;
    Roll(o, NowMs());
    if (o->linesInWindow >= kRefusalLines) {
        o->untold++;
        return;
    }
    o->linesInWindow++;
    char shown[kTopicRoom];
    Printable(topic, shown, sizeof shown);
    std::fprintf(stderr, "veltram bridge: refused to send %s: %s\n", shown, why);
}

void TellUntold(Outbox* o) {
    std::lock_guard<std::mutex> hold(o->lock);
    Roll(o, NowMs());
}

void TakeMessage(Outbox* o, const Settings& s, unsigned station, const char* topic, const char* rest,
                 const void* payload, int length) {
    {
        std::lock_guard<std::mutex> hold(o->lock);
        o->received++;
    }
    uint16_t type, dest;
    if (!ParseSendTopic(rest, &type, &dest))
        return Refuse(o, topic, "not TYPE/DEST in decimal (no leading zero, sign or blank), DEST 1..127 or 'all'");
    if (!Allowed(s, type, dest)) return Refuse(o, topic, "not listed in --allow");
    // Checked before the length is narrowed to 16 bits below and used as a copy size.
    if (length < 0 || length > VELTRAM_SEND_PAYLOAD_MAX)
        return Refuse(o, topic, Why(Undeliverable::kLength));
    PacketInfo info;
    std::memset(&info, 0, sizeof info);
    info.DestNode = dest;
    info.SourceNode = static_cast<uint16_t>(station);
    info.DataLength = static_cast<uint16_t>(length);
    info.PacketType = type;
    Undeliverable u = JudgeDeliverable(info, static_cast<size_t>(length));
    if (u != Undeliverable::kNone) return Refuse(o, topic, Why(u));
    std::unique_lock<std::mutex> hold(o->lock);
    // head and tail are running counts, reduced only to pick a slot: with capacity 8192, head 8
    // and tail 8200 the ring is full. A message refused here counts in both overflow and refused.
    if (o->tail - o->head >= o->capacity) {
        o->overflow++;
        hold.unlock();
        return Refuse(o, topic, "the bridge's send buffer is full");
    }
    OutMessage& m = o->slots[o->tail % o->capacity];
    m.info = info;
    std::snprintf(m.topic, sizeof m.topic, "%s", topic);
    if (length) std::memcpy(m.data, payload, static_cast<size_t>(length));
    o->tail++;
    o->changed.notify_one();
}

void SendQueued(Outbox* o, const VeltramApi& api, const std::atomic<bool>& stop) {
    while (!stop) {
        OutMessage* m = nullptr;
        {
            std::unique_lock<std::mutex> hold(o->lock);
            // The time limit lets the loop see `stop` while nothing arrives. A wakeup proves
            // nothing, so the ring is tested again.
            if (o->head == o->tail) o->changed.wait_for(hold, std::chrono::milliseconds(100));
            if (o->head != o->tail) m = &o->slots[o->head % o->capacity];
        }
        if (!m) continue;
        // The slot stays ours until head passes it: TakeMessage writes only at the tail.
        PacketInfo info = m->info;
        bool ok = api.SendDataPacket(&info, m->data) == 1;
        char why[160] = "SendDataPacket returned 0: ";
        if (!ok) {
            size_t at = std::strlen(why);
            api.GetLastReason(why + at, static_cast<unsigned short>(sizeof why - at));
        }
        // Copied before head moves on, since TakeMessage may then overwrite the slot.
        char topic[kTopicRoom];
        std::memcpy(topic, m->topic, sizeof topic);
        {
            std::lock_guard<std::mutex> hold(o->lock);
            // Moves on after a failure too: a message is tried once, never again.
            o->head++;
            if (ok) o->sent++;
        }
        if (!ok) Refuse(o, topic, why);
    }
}
