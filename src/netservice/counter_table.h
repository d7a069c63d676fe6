// Every counter of the counters record (VeltramCounters) once: its name, what
// it is counted by, where it is, the record version that added it and what
// it means. status, the Prometheus metrics, the bridge's state messages and
// Python (through its generated tables) all walk this table, so a counter
// added here reaches all four. Also the words of the net states and the
// window within which a source counts as heard. Pure: no state, no heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "veltram.h"

namespace veltram {

// A source counts as heard on a net while its last datagram there is at
// most this old (three keep-alive periods); older, it is lost.
constexpr int32_t kHeardWithinMs = 3000;

// The word of a net state ("open", "not started", "closed", "failed");
// "?" for a value the header does not list.
const char* NetStateWord(int32_t state);

// What a counter is counted by, and so its labels.
enum class CounterBy : uint8_t {
    Station,     // one value
    Queue,       // by queue id: 4 values
    LocalNode,   // by slot of LocalNodes: 16 values, a slot with node 0 left out
    Net,         // by net A, B
    NetQueue,    // by net, then by queue id
    SourceNet,   // by source node 0 to 127, then by net
};

struct CounterRow {
    const char* Name;     // JSON key and Python name; a Group's member key
    const char* Group;    // rows of one group nest as "group":{name:...}; null when none
    const char* Metric;   // the Prometheus family
    const char* Reason;   // the family's reason label; null when none
    CounterBy By;
    uint32_t Offset;      // of the first value in VeltramCounters
    uint32_t NetStride;   // bytes from net A's value to net B's
    uint32_t Stride;      // bytes from one queue, slot or source to the next
    uint32_t Version;     // the counters version that added it
    const char* Help;     // what it counts; on a family's first row, the family's help
};

extern const CounterRow kCounterRows[];
extern const int kCounterRowCount;

// Whether the library filled all of a row's values (its Size covers them).
bool CounterFilled(const VeltramCounters& c, const CounterRow& row);
// The value of a row for `index` (queue, slot or source; 0 when By has
// none) and `net` (0 when By has none).
uint32_t CounterValue(const VeltramCounters& c, const CounterRow& row, int index, int net);
// How many indexes a row has (1, 4, 16 or 128), and whether the nets count.
int CounterIndexes(const CounterRow& row);
bool CounterByNet(const CounterRow& row);

// Which rows CountersJson writes.
enum class CounterPart : uint8_t {
    Net,       // those counted by net (Net, NetQueue), for one net
    Station,   // those of the station (Station, Queue, LocalNode)
    Sources,   // those counted by source (SourceNet)
};

// One filled row as a JSON member: "invalid":N, "filed":{"rtdb":N,...},
// "entries":{"rtdb":N,...}, "foreign_use":{"12":N}, or "received":{"12":[A,B]}
// for the sources whose value is not 0 on both nets. Its length, 0 when it
// is not filled or does not fit `room` (out then holds "").
size_t CounterJson(char* out, size_t room, const VeltramCounters& c, const CounterRow& row, int net);
// The filled rows of a part as JSON members, each after a comma; rows of one
// Group nest ("not_sent":{"link_down":N,"socket":N}). `net` for Net. Its
// length, 0 when it does not fit `room` (out then holds "").
size_t CountersJson(char* out, size_t room, const VeltramCounters& c, CounterPart part, int net);

}  // namespace veltram
