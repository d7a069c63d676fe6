// A reader of one queue's ring, keeping its own position as every reader
// of the queues does; for the commands that wait for answers.
#pragma once

#include <cstdint>
#include <cstring>

#include "veltram_loader.h"

struct RingReader {
    const VeltramApi* api;
    uint16_t queue;
    unsigned size;
    unsigned pos;
    uint16_t tail;   // the last tail seen

    // False when this process has no memory for the queue.
    bool Open(const VeltramApi* a, uint16_t q) {
        api = a;
        queue = q;
        size = api->GetQueueSize(q);
        tail = api->GetQueueTail(q);
        pos = size ? tail % size : 0;
        return size != 0;
    }

    // The next new entry, if any: its PacketInfo and payload (room for 500).
    bool Next(PacketInfo* info, uint8_t* data) {
        if (pos == tail % size) {
            tail = api->GetQueueTail(queue);
            if (pos == tail % size) return false;
        }
        std::memset(info, 0, sizeof *info);
        bool ok = api->GetQueueData(queue, static_cast<uint16_t>(pos), info, data) == 1;
        pos = pos + 1 < size ? pos + 1 : 0;
        return ok;
    }

    // Once every entry is read: sleeps until the next one is filed, or at
    // most `ms` milliseconds.
    void Wait(uint32_t ms) { tail = api->WaitQueueTail(queue, tail, ms); }
};

// Round-trip samples in microseconds and their percentiles.
struct Samples {
    static const unsigned kRoom = 1u << 20;
    uint32_t* values;   // kRoom of them, static storage of the caller
    unsigned count;

    void Add(uint64_t us) {
        if (count < kRoom) values[count++] = us > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
    }
    // Sorts the samples; then At(p) is the p-th percentile (0..100).
    void Sort();
    uint32_t At(double p) const;
};
