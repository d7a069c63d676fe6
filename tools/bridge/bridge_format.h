// How the bridge writes a queue entry as an MQTT message: the JSON form
// (header fields, arrival time, and the payload decoded by kind: RTDB
// records one by one, the alarm record's fields, messages as text) and the
// raw form (the entry's bytes as the queue holds them). Pure formatting,
// so its cases are checked without a broker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "veltram.h"

// One entry as a reader took it from its queue.
struct BridgeEntry {
    int queue;              // VELTRAM_QUEUE_...
    unsigned index;         // its place in the ring
    PacketInfo info;        // rtdb, ptp, msg (for alarm: source and type from the record)
    const uint8_t* data;    // DataLength bytes, or the 68-byte alarm record
    uint64_t arrivalMs;     // when the reader took it: milliseconds since 1970, UTC
    // Its id with its queue, the same when it is published again: the run
    // of the station and its number among the entries filed in the queue
    // in that run (from 1; not the ring index, which wraps).
    uint64_t generation, number;
};

// The JSON object of the entry, for station `station`; its length, 0 when
// it does not fit in `room` (never happens with kBridgeBodyRoom).
size_t BridgeJson(char* out, size_t room, unsigned station, const BridgeEntry& e);
// The entry's bytes: the 12-byte PacketInfo and its payload, or the alarm record.
size_t BridgeRaw(char* out, size_t room, const BridgeEntry& e);
// PREFIX/STATION/QUEUE/SOURCE; its length, 0 when it does not fit.
size_t BridgeTopic(char* out, size_t room, const char* prefix, unsigned station, const BridgeEntry& e);

// Room for the longest JSON form: 82 narrow or 49 wide records, or 500
// payload bytes as hex, with the header fields.
const size_t kBridgeBodyRoom = 4096;

// An ISO 8601 UTC time with milliseconds, "2026-12-25T01:02:03.456Z".
void BridgeTime(char* out, size_t room, uint64_t ms);
