// The bridge's Sparkplug B form: this computer is one edge node, each
// station heard is one device "node-N". This part keeps the node's state
// (bdSeq, seq, the devices and their metrics with aliases) and writes and
// reads the payloads; it touches no broker, so its cases run without one.
//
// The mapping of entries to metrics is VELTRAM's own convention:
//   RTDB record        rtdb/ID            ID the record's first word; the
//                                         value its other words: UInt16 for
//                                         a narrow record, UInt64 (second
//                                         word + third word << 32) for a wide
//   alarm record       alarm/TYPE/FIELD   items: stamp (DateTime), item (Bytes);
//                                         4101: at, text; 8209/8465: at, to, text
//   PTP, msg entry     ptp/TYPE, msg/TYPE String when the payload is text;
//                      ptp/TYPE/bytes, msg/TYPE/bytes   Bytes otherwise
#pragma once

#include <cstddef>
#include <cstdint>

#include "veltram.h"

namespace sparkplug {

// Sparkplug B data types used here.
enum DataType : uint32_t {
    kInt64 = 4,
    kUInt16 = 6,
    kUInt32 = 7,
    kUInt64 = 8,
    kBoolean = 11,
    kString = 12,
    kDateTime = 13,
    kBytes = 17,
};

constexpr unsigned kMetricsPerDevice = 256;   // a device's bound; more are refused and counted
constexpr unsigned kDevices = 128;            // node-0 .. node-127
constexpr unsigned kNodeMetrics = 256;         // the edge node's own
constexpr size_t kNameRoom = 48;
constexpr size_t kValueRoom = VELTRAM_ENTRY_PAYLOAD_MAX;
constexpr size_t kTopicRoom = 256;
constexpr size_t kIdRoom = 64;                // group and edge node ids

struct Value {
    uint32_t type;      // DataType
    uint64_t number;    // integers, booleans, DateTime (ms since 1970)
    uint16_t length;    // String and Bytes
    uint8_t bytes[kValueRoom];
};

struct Metric {
    char name[kNameRoom];
    uint64_t alias;
    uint64_t timestamp;   // of the value below
    Value value;
};

struct Device {
    bool heard;           // an entry of it was seen: it exists
    bool born;            // its DBIRTH went out in this birth of the node
    bool needsBirth;      // a metric came after its DBIRTH
    uint16_t count;
    Metric metrics[kMetricsPerDevice];
};

// One entry's values, as they go out in one DDATA: each its own, also
// where one metric occurs twice in the entry.
struct EntryValue {
    uint16_t index;          // into the device's metrics
    uint16_t length;         // String and Bytes
    uint64_t number;
    const uint8_t* bytes;    // String and Bytes: into the entry's data
};
struct EntryMetrics {
    unsigned node;        // the device
    uint16_t count;
    EntryValue values[VELTRAM_ENTRY_PAYLOAD_MAX / 6 + 1];
    uint64_t timestamp;
};

struct Edge {
    char group[kIdRoom], edge[kIdRoom];
    uint64_t bdSeq;       // of the session now: in NBIRTH and in the will's NDEATH
    uint8_t seq;          // the next message's
    bool sessionStarted;
    bool nodeBorn;            // NBIRTH out in this session
    bool nodeNeedsBirth;      // a node metric came after the NBIRTH
    uint32_t refusedMetrics;   // over a device's bound
    uint16_t nodeCount;
    Metric node[kNodeMetrics];   // the edge node's own: bdSeq, rebirth, the station's state
    Device devices[kDevices];
};

enum class Kind { NBirth, NData, NDeath, NCmd, DBirth, DData, DDeath, DCmd };

// An id (group, edge node) may not hold '/', '+', '#' or be empty.
bool ValidId(const char* id);
// Sets the ids; the rest empty. false when an id is not valid.
bool Init(Edge* e, const char* group, const char* edge);

// spBv1.0/GROUP/KIND/EDGE[/node-N]; its length, 0 when it does not fit.
size_t Topic(char* out, size_t room, const Edge& e, Kind kind, int node = -1);

// A new MQTT session: the next bdSeq (0 to 255, as the will's NDEATH
// carries it), every device unborn.
void NewSession(Edge* e);
// The NDEATH for the session now (registered as the will, and sent at a
// clean stop): only the bdSeq metric.
size_t NodeDeath(const Edge& e, uint64_t nowMs, uint8_t* out, size_t room);

// Sets one of the edge node's own metrics (the station's state); true when
// its value changed (or it is new). A new one after the NBIRTH asks for a
// new birth (NodeNeedsBirth).
bool SetNodeMetric(Edge* e, const char* name, uint32_t type, uint64_t number, uint64_t nowMs);
// True when the node must be born (again) before it publishes more.
bool NodeNeedsBirth(const Edge& e);
// NBIRTH: seq 0, bdSeq, Node Control/Rebirth and every node metric; every
// device becomes unborn again.
size_t NodeBirth(Edge* e, uint64_t nowMs, uint8_t* out, size_t room);
// NDATA of the node metrics whose value changed since `sinceMs`.
size_t NodeData(Edge* e, uint64_t sinceMs, uint64_t nowMs, uint8_t* out, size_t room);

// Takes one queue entry (`data` as GetQueueData gave it: DataLength bytes,
// or the 68-byte alarm record) into its device's metrics: values set,
// metrics new to the device added (up to the bound). Fills `m` with what
// the DDATA carries, pointing into `data`, which must stay until
// DeviceData; false when the entry gives no metric at all.
bool TakeEntry(Edge* e, int queue, const PacketInfo& info, const uint8_t* data, uint64_t arrivalMs,
               EntryMetrics* m);
// True when the device must be born (again) before its DDATA.
bool NeedsBirth(const Edge& e, unsigned node);
// DBIRTH of a device: every metric known so far, with names, aliases and
// their last values.
size_t DeviceBirth(Edge* e, unsigned node, uint64_t nowMs, uint8_t* out, size_t room);
// DDATA of one entry's values, by alias, each with the entry's time.
size_t DeviceData(Edge* e, const EntryMetrics& m, uint64_t nowMs, uint8_t* out, size_t room);
// DDEATH of a device the station lost; it is born again at its next entry.
size_t DeviceDeath(Edge* e, unsigned node, uint64_t nowMs, uint8_t* out, size_t room);

// What an NCMD or DCMD asks.
struct Command {
    enum What { None, Rebirth, Send, Refused } what;
    unsigned node;            // DCMD: node-N
    uint16_t type;            // Send: the packet type of metric send/TYPE
    uint16_t length;
    uint8_t payload[VELTRAM_SEND_PAYLOAD_MAX];
    const char* why;          // Refused: a short reason
};
// Reads a message that came on the node's NCMD or a device's DCMD topic.
// Anything but a Rebirth (NCMD) or one send/TYPE Bytes metric (DCMD) is
// refused with a reason.
void ReadCommand(const Edge& e, const char* topic, const uint8_t* payload, size_t length, Command* c);

// A primary host's STATE payload ({"online":true|false,"timestamp":N}):
// 1 online, 0 offline, -1 not such a payload.
int ReadHostState(const uint8_t* payload, size_t length);

}  // namespace sparkplug
