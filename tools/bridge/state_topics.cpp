// The bridge's own topics under PREFIX/STATION/state/: link and peer
// events as they change, and each second the counters of the station and
// of the bridge (what it read, published, dropped and missed per queue;
// what --send received, sent and refused).
#include "state_topics.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "client.h"
#include "shared/text.h"
#include "netservice/counter_table.h"
#include "protocol/entry_decode.h"

namespace {

using veltram::TextOut;
using veltram::TextPut;

void PutCounters(TextOut* b, const VeltramCounters& c, veltram::CounterPart part, int net) {
    if (b->cut) return;
    size_t n = veltram::CountersJson(b->at + b->used, b->room - b->used, c, part, net);
    if (n == 0 && b->room - b->used < 2) b->cut = true;
    b->used += n;
}

}  // namespace

namespace {

// Link and peer changes since the last look, one message each.
void PublishEvents(Bridge* b, Seen* seen, const NetStatus nets[2], const char* when) {
    Buffer& g = b->buffer;
    const VeltramCounters& c = seen->counters;
    char topic[kTopicRoom], body[kBridgeBodyRoom];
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
            bool heard = age != VELTRAM_NEVER_HEARD && age <= veltram::kHeardWithinMs;
            if (seen->valid && seen->heard[s][n] != heard) {
                int len = std::snprintf(body, sizeof body,
                                        "{\"event\":\"peer\",\"node\":%d,\"net\":\"%c\",\"heard\":%s,\"time\":\"%s\"}", s,
                                        'A' + n, heard ? "true" : "false", when);
                Push(&g, kStateMessage, Position{}, topic, std::strlen(topic), body, static_cast<size_t>(len));
            }
            seen->heard[s][n] = heard;
        }
    seen->valid = true;
}

// The counters of the station and of the bridge as one JSON object; false
// (said) when it does not fit.
bool CountersBody(Bridge* b, const VeltramCounters& c, const NetStatus nets[2], const char* when, char* body,
                  size_t room, size_t* length) {
    Buffer& g = b->buffer;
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
    TextOut o = {body, room, 0, false};
    TextPut(&o,
        "{\"time\":\"%s\",\"running\":%s,\"uptime\":%lu,\"links\":[%s,%s],\"bridge\":{\"buffered\":%llu,"
        "\"buffer\":%u,\"republished\":%llu,\"connects\":%llu,\"sent\":%llu,\"refused\":%llu,"
        "\"received\":%llu,\"send_overflow\":%llu",
        when, c.Running ? "true" : "false", static_cast<unsigned long>(c.UpSeconds),
        nets[0].LinkState == VELTRAM_LINK_UP ? "true" : "false", nets[1].LinkState == VELTRAM_LINK_UP ? "true" : "false",
        static_cast<unsigned long long>(buffered), g.capacity, static_cast<unsigned long long>(republished),
        static_cast<unsigned long long>(connects), static_cast<unsigned long long>(sent),
        static_cast<unsigned long long>(refused), static_cast<unsigned long long>(received),
        static_cast<unsigned long long>(sendOverflow));
    const char* names[] = {"read", "published", "overflow", "missed", "unreadable"};
    for (int k = 0; k < 5; ++k) {
        TextPut(&o, ",\"%s\":{", names[k]);
        for (int q = 0; q < 4; ++q)
            TextPut(&o, "%s\"%s\":%llu", q ? "," : "", veltram::QueueName(q), static_cast<unsigned long long>(rows[k][q]));
        TextPut(&o, "}");
    }
    TextPut(&o, "},\"nets\":[");
    // Every counter of the table, per net and then the station's.
    for (int n = 0; n < 2; ++n) {
        TextPut(&o, "%s{\"net\":\"%c\",\"state\":\"%s\",\"received\":%lu,\"sent\":%lu", n ? "," : "", 'A' + n,
            veltram::NetStateWord(c.NetState[n]), static_cast<unsigned long>(nets[n].RecvCount),
            static_cast<unsigned long>(nets[n].SendCount));
        PutCounters(&o, c, veltram::CounterPart::Net, n);
        TextPut(&o, "}");
    }
    TextPut(&o, "]");
    PutCounters(&o, c, veltram::CounterPart::Station, 0);
    TextPut(&o, "}");
    if (o.cut) {
        std::fprintf(stderr, "veltram bridge: the counters message does not fit %zu bytes: not sent\n", room);
        return false;
    }
    *length = o.used;
    return true;
}

// The counters by source, one message per counter.
void PublishSources(Bridge* b, const VeltramCounters& c, const char* when) {
    Buffer& g = b->buffer;
    char topic[kTopicRoom], body[kBridgeBodyRoom];
    // Each fits a slot with all 128 sources.
    StateTopic(*b, topic, sizeof topic, "sources");
    for (int i = 0; i < veltram::kCounterRowCount; ++i) {
        const veltram::CounterRow& r = veltram::kCounterRows[i];
        if (r.By != veltram::CounterBy::SourceNet || !veltram::CounterFilled(c, r)) continue;
        int head = std::snprintf(body, sizeof body, "{\"time\":\"%s\",", when);
        size_t n = veltram::CounterJson(body + head, sizeof body - head - 1, c, r, 0);
        if (n == 0) continue;
        body[head + n] = '}';
        Push(&g, kStateMessage, Position{}, topic, std::strlen(topic), body, static_cast<size_t>(head) + n + 1);
    }
}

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
    char when[40];
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    BridgeTime(when, sizeof when, static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
    PublishEvents(b, seen, nets, when);
    char topic[kTopicRoom], body[kBridgeBodyRoom];
    size_t length;
    if (!CountersBody(b, c, nets, when, body, sizeof body, &length)) return;
    StateTopic(*b, topic, sizeof topic, "counters");
    // Counters are news only while the buffer has room: a buffer three
    // quarters full keeps the rest for entries.
    {
        std::lock_guard<std::mutex> hold(g.lock);
        if (g.tail - g.head >= g.capacity / 4 * 3) return;
    }
    Push(&g, kStateMessage, Position{}, topic, std::strlen(topic), body, length);
    PublishSources(b, c, when);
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
                         veltram::QueueName(q), static_cast<unsigned long long>(lost),
                         static_cast<unsigned long long>(g.counts[q].overflow), g.capacity,
                         static_cast<unsigned long long>(g.counts[q].missed));
            said[q] = lost;
        }
    }
}
