#include "readers.h"

#include <cstdio>
#include <cstring>

#include "clock.h"
#include "sparkplug_node.h"
#include "protocol/entry_decode.h"

namespace {

// A count this far below the reader's cannot be a count not yet updated:
// the station started again, whatever its uptime says.
const uint32_t kSurelyRestarted = 16;

struct QueueReader {
    Bridge* b;
    int queue;
    uint16_t q;
    unsigned size;
    uint16_t tail;
    Position pos;
    VeltramCounters counters;
    uint8_t data[VELTRAM_RTDB_ENTRY_SIZE];
    char body[kBridgeBodyRoom];
    char topic[kTopicRoom];
};

void Count(Bridge* b, uint64_t QueueCounts::*what, int queue, uint64_t n) {
    std::lock_guard<std::mutex> hold(b->buffer.lock);
    b->buffer.counts[queue].*what += n;
}

bool ReadCounters(QueueReader* r) {
    r->counters.Size = sizeof r->counters;
    return r->b->api.GetNetCounters(&r->counters) == 1;
}

// The count went back below the reader's. Either the station started again
// (true: the reader goes on at its tail, in the new run's generation), or
// the count was read just before the writer updated it (false).
bool StartedAgain(QueueReader* r, uint32_t written) {
    bool surely = static_cast<uint32_t>(r->pos.count) - written >= kSurelyRestarted;
    uint64_t generation = GenerationOf(&r->b->run, StationStartMs(r->counters), surely, r->pos.generation);
    if (generation == r->pos.generation) return false;
    std::fprintf(stderr, "veltram bridge: %s: the station started again; going on at its tail\n",
                 veltram::QueueName(r->queue));
    r->pos.index = r->size > 1 ? r->tail % r->size : 0;
    r->pos.count = written;
    r->pos.generation = generation;
    return true;
}

// The oldest entry is the one at the tail, next to be written over: a
// reader a whole ring behind goes on after it, the rest counted as missed.
void Lapped(QueueReader* r, uint32_t ahead) {
    uint32_t keep = r->size - 1;
    Count(r->b, &QueueCounts::missed, r->queue, ahead - keep);
    r->pos.count += ahead - keep;
    r->pos.index = (r->tail % r->size + 1) % r->size;
}

// Sparkplug B: the arrival time and the raw form, which the main thread
// turns into the device's DDATA when it hands the entry out.
size_t SparkplugEntryBody(QueueReader* r, const BridgeEntry& e) {
    static thread_local char raw[kBridgeBodyRoom];
    size_t n = BridgeRaw(raw, sizeof raw, e);
    return n ? SparkplugBody(r->body, sizeof r->body, e.arrivalMs, raw, n) : 0;
}

// Takes the entry at pos.index, formats it and puts it into the buffer.
void ReadEntry(QueueReader* r) {
    BridgeEntry e;
    std::memset(&e, 0, sizeof e);
    e.queue = r->queue;
    e.index = r->pos.index;
    e.data = r->data;
    bool ok = r->b->api.GetQueueData(r->q, static_cast<uint16_t>(r->pos.index), &e.info, r->data) == 1;
    e.arrivalMs = static_cast<uint64_t>(WallClockMs());
    r->pos.index = r->pos.index + 1 < r->size ? r->pos.index + 1 : 0;
    r->pos.count++;
    e.generation = r->pos.generation;
    e.number = r->pos.count;
    const Settings& s = r->b->settings;
    size_t t = ok ? BridgeTopic(r->topic, sizeof r->topic, s.prefix, r->b->station, e) : 0;
    size_t n = t == 0 ? 0
               : s.sparkplug ? SparkplugEntryBody(r, e)
               : s.raw       ? BridgeRaw(r->body, sizeof r->body, e)
                             : BridgeJson(r->body, sizeof r->body, r->b->station, e);
    if (n == 0)
        Count(r->b, &QueueCounts::unreadable, r->queue, 1);
    else
        Push(&r->b->buffer, r->queue, r->pos, r->topic, t, r->body, n);
}

// A one-entry ring (the alarm queue of a node that is no VMB node) never
// moves its tail: its count of entries written tells instead.
void ReadOneEntryRing(QueueReader* r) {
    SleepMs(20);
    if (!ReadCounters(r)) return;
    uint32_t written = r->counters.Entries[r->q];
    uint32_t ahead = written - static_cast<uint32_t>(r->pos.count);
    if (static_cast<int32_t>(ahead) < 0) StartedAgain(r, written);
    if (ahead == 0 || static_cast<int32_t>(ahead) < 0) return;
    if (ahead > 1) {
        Count(r->b, &QueueCounts::missed, r->queue, ahead - 1);
        r->pos.count += ahead - 1;
    }
    r->pos.index = 0;
    ReadEntry(r);
}

// Waits for the tail to move, then reads up to it. The count of entries
// written tells what the indexes cannot: a reader a whole ring behind (its
// position equal to the tail again), or a station started anew.
void ReadRing(QueueReader* r) {
    r->tail = r->b->api.WaitQueueTail(r->q, r->tail, 200);
    if (ReadCounters(r)) {
        uint32_t written = r->counters.Entries[r->q];
        uint32_t ahead = written - static_cast<uint32_t>(r->pos.count);
        if (static_cast<int32_t>(ahead) < 0) {
            if (!StartedAgain(r, written)) return;
        } else if (ahead >= r->size) {
            Lapped(r, ahead);
        }
    }
    while (r->pos.index != r->tail % r->size && !r->b->stop) ReadEntry(r);
}

}  // namespace

int64_t StationStartMs(const VeltramCounters& counters) {
    return WallClockMs() - static_cast<int64_t>(counters.UpSeconds) * 1000;
}

bool SameRun(int64_t startMs, int64_t otherMs) {
    return startMs - otherMs <= 2000 && otherMs - startMs <= 2000;
}

uint64_t GenerationOf(Run* run, int64_t startMs, bool surelyNew, uint64_t mine) {
    std::lock_guard<std::mutex> hold(run->lock);
    if (SameRun(run->startMs, startMs) && !(surelyNew && run->generation == mine)) return run->generation;
    uint64_t byClock = startMs > 0 ? static_cast<uint64_t>(startMs) : 0;
    run->generation = byClock > run->generation ? byClock : run->generation + 1;
    run->startMs = startMs;
    return run->generation;
}

void ReadQueue(Bridge* b, int queue, Position from) {
    QueueReader* r = new QueueReader();
    r->b = b;
    r->queue = queue;
    r->q = static_cast<uint16_t>(queue);
    r->size = b->api.GetQueueSize(r->q);
    r->tail = b->api.GetQueueTail(r->q);
    r->pos = from;
    while (!b->stop && r->size) {
        if (r->size == 1)
            ReadOneEntryRing(r);
        else
            ReadRing(r);
    }
    delete r;
}

void StartPositions(Bridge* b, const VeltramCounters& counters, const SavedState& saved, Position start[4]) {
    int64_t began = StationStartMs(counters);
    bool resume = saved.valid && saved.station == b->station && SameRun(saved.stationStartMs, began);
    uint64_t highest = 0;
    for (int q = 0; q < 4 && saved.valid; ++q)
        if (saved.next[q].generation > highest) highest = saved.next[q].generation;
    b->run.startMs = resume ? saved.stationStartMs : began;
    if (resume)
        b->run.generation = highest ? highest : static_cast<uint64_t>(saved.stationStartMs);
    else
        b->run.generation = static_cast<uint64_t>(began) > highest ? static_cast<uint64_t>(began) : highest + 1;
    for (int q = 0; q < 4; ++q) {
        uint16_t queue = static_cast<uint16_t>(q);
        unsigned size = b->api.GetQueueSize(queue);
        uint32_t written = counters.Entries[q];
        start[q].index = size ? b->api.GetQueueTail(queue) % size : 0;
        start[q].count = written;
        start[q].generation = b->run.generation;
        if (!resume) continue;
        const Position& was = saved.next[q];
        uint32_t since = written - static_cast<uint32_t>(was.count);
        if (static_cast<int32_t>(since) < 0) continue;
        if (was.generation) start[q].generation = was.generation;
        start[q].count = was.count + since;
        if (size > 1 && since < size && was.index < size) {
            start[q].index = was.index;
            start[q].count = was.count;
        } else if (size > 1 && since > 0) {
            // More than the ring holds: what is still there is published,
            // from the entry after the tail's (the next to be written over),
            // and the rest is counted as missed.
            uint32_t keep = size - 1;
            b->buffer.counts[q].missed += since - keep;
            start[q].index = (start[q].index + 1) % size;
            start[q].count = was.count + since - keep;
        }
        if (since)
            std::fprintf(stderr, "veltram bridge: %s: %lu entries filed since the last one published%s\n",
                         veltram::QueueName(q), static_cast<unsigned long>(since),
                         size > 1 && since >= size ? ", more than the ring holds: the oldest are missed" : "");
    }
    for (int q = 0; q < 4; ++q) b->buffer.done[q] = start[q];
}
