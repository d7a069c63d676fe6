// The bridge's own topics under PREFIX/STATION/state/: link and peer
// events as they change, and each second the counters of the station and
// of the bridge (what it read, published, dropped and missed per queue;
// what --send received, sent and refused).
#include "state_topics.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "client.h"

namespace {

const char* const kQueueNames[] = {"rtdb", "alarm", "ptp", "msg"};

}  // namespace

// Link and peer changes since the last second, one message each, and the
// counters of the station and of the bridge.
void PublishState(Bridge* b, Seen* seen) {
    Buffer& g = b->buffer;
    VeltramCounters& c = seen->counters;
    std::memset(&c, 0, sizeof c);
    c.Size = sizeof c;
    if (b->api.GetNetCounters(&c) != 1) return;
    NetStatus nets[2];
    for (uint16_t n = 0; n < 2; ++n) {
        std::memset(&nets[n], 0, sizeof nets[n]);
        b->api.GetNetStatus(n, &nets[n]);
    }
    char when[40], topic[kTopicRoom], body[kBridgeBodyRoom];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    BridgeTime(when, sizeof when, static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
    StateTopic(*b, topic, sizeof topic, "events");
    for (int n = 0; n < 2; ++n) {
        if (seen->valid && seen->link[n] != nets[n].LinkState) {
            int len = std::snprintf(body, sizeof body, "{\"event\":\"link\",\"net\":\"%c\",\"up\":%s,\"time\":\"%s\"}",
                                    'A' + n, nets[n].LinkState == VELTRAM_LINK_UP ? "true" : "false", when);
            Push(&g, kStateMessage, Position{}, topic, std::strlen(topic), body, static_cast<size_t>(len));
        }
        seen->link[n] = nets[n].LinkState;
    }
    for (int s = 0; s < 128; ++s)
        for (int n = 0; n < 2; ++n) {
            int32_t age = c.Sources[s].HeardAgeMs[n];
            bool heard = age != VELTRAM_NEVER_HEARD && age <= 3000;
            if (seen->valid && seen->heard[s][n] != heard) {
                int len = std::snprintf(body, sizeof body,
                                        "{\"event\":\"peer\",\"node\":%d,\"net\":\"%c\",\"heard\":%s,\"time\":\"%s\"}", s,
                                        'A' + n, heard ? "true" : "false", when);
                Push(&g, kStateMessage, Position{}, topic, std::strlen(topic), body, static_cast<size_t>(len));
            }
            seen->heard[s][n] = heard;
        }
    seen->valid = true;

    uint64_t rows[5][4], received, sent, refused, sendOverflow, republished, connects, buffered;
    {
        std::lock_guard<std::mutex> hold(g.lock);
        for (int q = 0; q < 4; ++q) {
            const QueueCounts& k = g.counts[q];
            rows[0][q] = k.read;
            rows[1][q] = k.published;
            rows[2][q] = k.overflow;
            rows[3][q] = k.missed;
            rows[4][q] = k.unreadable;
        }
        republished = g.republished;
        connects = g.connects;
        buffered = g.tail - g.head;
    }
    {
        std::lock_guard<std::mutex> hold(b->outbox.lock);
        received = b->outbox.received;
        sent = b->outbox.sent;
        refused = b->outbox.refused;
        sendOverflow = b->outbox.overflow;
    }
    size_t used = static_cast<size_t>(std::snprintf(
        body, sizeof body,
        "{\"time\":\"%s\",\"running\":%s,\"uptime\":%lu,\"links\":[%s,%s],\"bridge\":{\"buffered\":%llu,"
        "\"buffer\":%u,\"republished\":%llu,\"connects\":%llu,\"sent\":%llu,\"refused\":%llu,"
        "\"received\":%llu,\"send_overflow\":%llu",
        when, c.Running ? "true" : "false", static_cast<unsigned long>(c.UpSeconds),
        nets[0].LinkState == VELTRAM_LINK_UP ? "true" : "false", nets[1].LinkState == VELTRAM_LINK_UP ? "true" : "false",
        static_cast<unsigned long long>(buffered), g.capacity, static_cast<unsigned long long>(republished),
        static_cast<unsigned long long>(connects), static_cast<unsigned long long>(sent),
        static_cast<unsigned long long>(refused), static_cast<unsigned long long>(received),
        static_cast<unsigned long long>(sendOverflow)));
    const char* names[] = {"read", "published", "overflow", "missed", "unreadable"};
    for (int k = 0; k < 5; ++k)
        used += static_cast<size_t>(std::snprintf(
            body + used, sizeof body - used, ",\"%s\":{\"rtdb\":%llu,\"alarm\":%llu,\"ptp\":%llu,\"msg\":%llu}",
            names[k], static_cast<unsigned long long>(rows[k][0]), static_cast<unsigned long long>(rows[k][1]),
            static_cast<unsigned long long>(rows[k][2]), static_cast<unsigned long long>(rows[k][3])));
    used += static_cast<size_t>(std::snprintf(body + used, sizeof body - used, "},\"nets\":["));
    for (int n = 0; n < 2; ++n) {
        const VeltramNetCounters& k = c.Nets[n];
        used += static_cast<size_t>(std::snprintf(
            body + used, sizeof body - used,
            "%s{\"net\":\"%c\",\"received\":%lu,\"sent\":%lu,\"invalid\":%lu,\"repeats\":%lu,\"not_for_us\":%lu,"
            "\"filed\":{\"rtdb\":%lu,\"alarm\":%lu,\"ptp\":%lu,\"msg\":%lu},\"unfiled\":%lu",
            n ? "," : "", 'A' + n, static_cast<unsigned long>(nets[n].RecvCount),
            static_cast<unsigned long>(nets[n].SendCount), static_cast<unsigned long>(k.Invalid),
            static_cast<unsigned long>(k.Repeats), static_cast<unsigned long>(k.NotForUs),
            static_cast<unsigned long>(k.Filed[0]), static_cast<unsigned long>(k.Filed[1]),
            static_cast<unsigned long>(k.Filed[2]), static_cast<unsigned long>(k.Filed[3]),
            static_cast<unsigned long>(k.Unfiled)));
        // Counted by libraries of counters version 2 on.
        if (c.Size >= offsetof(VeltramCounters, NotSentSocket) + sizeof c.NotSentSocket)
            used += static_cast<size_t>(std::snprintf(body + used, sizeof body - used,
                                                      ",\"not_sent\":{\"link_down\":%lu,\"socket\":%lu}",
                                                      static_cast<unsigned long>(c.NotSentLinkDown[n]),
                                                      static_cast<unsigned long>(c.NotSentSocket[n])));
        used += static_cast<size_t>(std::snprintf(body + used, sizeof body - used, "}"));
    }
    used += static_cast<size_t>(std::snprintf(body + used, sizeof body - used, "]}"));
    StateTopic(*b, topic, sizeof topic, "counters");
    // Counters are news only while the buffer has room: a buffer three
    // quarters full keeps the rest for entries.
    {
        std::lock_guard<std::mutex> hold(g.lock);
        if (g.tail - g.head >= g.capacity / 4 * 3) return;
    }
    Push(&g, kStateMessage, Position{}, topic, std::strlen(topic), body, used);
}

// What was lost is said in the log as well as in the counters topic.
void LogLosses(Bridge* b, Seen* seen) {
    Buffer& g = b->buffer;
    uint64_t* said = seen->lossesSaid;
    std::lock_guard<std::mutex> hold(g.lock);
    for (int q = 0; q < 4; ++q) {
        uint64_t lost = g.counts[q].overflow + g.counts[q].missed;
        if (lost != said[q]) {
            std::fprintf(stderr,
                         "veltram bridge: %s: %llu entries not published so far (%llu found the buffer of %u full, "
                         "%llu were written over in the ring before they were read)\n",
                         kQueueNames[q], static_cast<unsigned long long>(lost),
                         static_cast<unsigned long long>(g.counts[q].overflow), g.capacity,
                         static_cast<unsigned long long>(g.counts[q].missed));
            said[q] = lost;
        }
    }
}
