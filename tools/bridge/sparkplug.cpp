/*
 * Builds the Sparkplug B payloads of one edge node and its devices, and reads the commands and
 * host state that come back. NewSession fixes the bdSeq that NodeDeath and NodeBirth both carry;
 * after NodeBirth each device needs its own DeviceBirth before DeviceData, because data names its
 * metrics by alias alone. TakeEntry turns a queue entry into metric values, keeps them as the
 * device's latest for births and lists them for DeviceData. Payloads go through one static builder
 * in the order Begin, Add, Pack, and share the sequence number in Edge. Commands are unpacked into
 * a separate static arena.
 */
#include "sparkplug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/entry_decode.h"
#include "sparkplug_b.pb-c.h"

namespace sparkplug {

namespace {

using PbPayload = Org__Eclipse__Tahu__Protobuf__Payload;
using PbMetric = Org__Eclipse__Tahu__Protobuf__Payload__Metric;

const char kNamespace[] = "spBv1.0";
const char kRebirth[] = "Node Control/Rebirth";
const char kBdSeq[] = "bdSeq";

// Aliases are unique over the node and its devices: the node's own take
// 1 to kNodeMetrics, a device's (node + 1) << 16 and up.
uint64_t DeviceAlias(unsigned node, unsigned index) { return (static_cast<uint64_t>(node) + 1) << 16 | (index + 1); }

// Stops at n when there is no zero, so a text that fills its field is not read beyond it.
unsigned TextLength(const uint8_t* p, unsigned n) {
    unsigned i = 0;
    while (i < n && p[i]) ++i;
    return i;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end and lets one formula give
    // the day of the year. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe
    // 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Integer division rounds toward zero; the 399 makes it round down for negative years, so yoe
    // stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A record's local time as a DateTime (ms since 1970), read as UTC since
// the record does not say its zone; false when it has none or is earlier.
bool StampMs(const veltram::DecodedEntry& d, uint64_t* ms) {
    const veltram::SystemTime& t = d.Time;
    // The result is unsigned, so a time before 1970 has no value here. One day and 1.5 seconds
    // after the epoch gives 86401500.
    if (!d.HasTime || t.Year < 1970) return false;
    int64_t days = DaysFromCivil(t.Year, t.Month, t.Day);
    *ms = static_cast<uint64_t>(((days * 24 + t.Hour) * 60 + t.Minute) * 60 + t.Second) * 1000 + t.Milliseconds;
    return true;
}

Metric* Find(Metric* list, unsigned count, const char* name) {
    for (unsigned i = 0; i < count; ++i)
        if (std::strcmp(list[i].name, name) == 0) return &list[i];
    return nullptr;
}

// ---- writing payloads ----------------------------------------------------------

// The protobuf-c records of one payload, built in place: the bridge writes
// one payload at a time from its main thread.
struct Builder {
    PbPayload payload;
    // Add does not check the count, so a payload must not be given more metrics than these arrays
    // hold.
    PbMetric metrics[kMetricsPerDevice + kNodeMetrics];
    PbMetric* list[kMetricsPerDevice + kNodeMetrics];
};

Builder& Begin(uint64_t nowMs, bool withSeq, uint8_t seq) {
    // The same object each time: a new Begin overwrites the payload before it, so that one must be
    // packed by then.
    static Builder b;
    org__eclipse__tahu__protobuf__payload__init(&b.payload);
    b.payload.has_timestamp = 1;
    b.payload.timestamp = nowMs;
    if (withSeq) {
        b.payload.has_seq = 1;
        // The number passes through a uint8_t, so 255 is followed by 0.
        b.payload.seq = seq;
    }
    b.payload.metrics = b.list;
    b.payload.n_metrics = 0;
    return b;
}

// Adds a metric: by name and alias in a birth, by alias alone in data.
void Add(Builder& b, const Metric& m, bool named, uint64_t timestamp) {
    PbMetric& pm = b.metrics[b.payload.n_metrics];
    org__eclipse__tahu__protobuf__payload__metric__init(&pm);
    // Only the pointer is stored, so the metric must stay alive and unchanged until Pack.
    if (named) pm.name = const_cast<char*>(m.name);
    // Alias 0 stands for "no alias"; bdSeq and Rebirth go out by name alone.
    if (m.alias) {
        pm.has_alias = 1;
        pm.alias = m.alias;
    }
    pm.has_timestamp = 1;
    pm.timestamp = timestamp;
    pm.has_datatype = 1;
    pm.datatype = m.value.type;
    switch (m.value.type) {
        case kUInt16:
        case kUInt32:
            pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE;
            pm.int_value = static_cast<uint32_t>(m.value.number);
            break;
        case kBoolean:
            pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
            pm.boolean_value = m.value.number != 0;
            break;
        case kString: {
            // The value's bytes hold no zero (IsText), and room for one stays.
            static char text[kMetricsPerDevice + kNodeMetrics][kValueRoom + 1];
            // Each position in the payload has its own buffer, because DeviceData passes the same
            // Metric again for every value.
            char* t = text[b.payload.n_metrics];
            std::memcpy(t, m.value.bytes, m.value.length);
            t[m.value.length] = 0;
            pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE;
            pm.string_value = t;
            break;
        }
        case kBytes:
            pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BYTES_VALUE;
            pm.bytes_value.len = m.value.length;
            // This points into the metric passed in, without a copy; DeviceData has to redirect it
            // afterwards.
            pm.bytes_value.data = const_cast<uint8_t*>(m.value.bytes);
            break;
        default:   // Int64, UInt64, DateTime
            pm.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
            pm.long_value = m.value.number;
            break;
    }
    b.list[b.payload.n_metrics] = &pm;
    b.payload.n_metrics++;
}

size_t Pack(const Builder& b, uint8_t* out, size_t room) {
    size_t n = org__eclipse__tahu__protobuf__payload__get_packed_size(&b.payload);
    // The pack call is given no limit, so the size is checked first. Callers take 0 to mean that
    // nothing was written.
    if (n > room) return 0;
    return org__eclipse__tahu__protobuf__payload__pack(&b.payload, out);
}

void SetNumber(Metric* m, uint32_t type, uint64_t number) {
    m->value.type = type;
    m->value.number = number;
    m->value.length = 0;
}

// n is not checked here; the caller must see that it fits value.bytes.
void SetBytes(Metric* m, uint32_t type, const uint8_t* p, unsigned n) {
    m->value.type = type;
    m->value.number = 0;
    m->value.length = static_cast<uint16_t>(n);
    std::memcpy(m->value.bytes, p, n);
}

// The device's metric of that name, added when new; null when the device
// holds as many as it may (counted).
Metric* DeviceMetric(Edge* e, unsigned node, const char* name, uint32_t type) {
    Device& d = e->devices[node];
    Metric* m = Find(d.metrics, d.count, name);
    if (m && m->value.type == type) return m;
    if (m) return nullptr;   // a name keeps its type: never the case for our names
    if (d.count == kMetricsPerDevice) {
        e->refusedMetrics++;
        return nullptr;
    }
    m = &d.metrics[d.count];
    std::memset(m, 0, sizeof *m);
    std::snprintf(m->name, sizeof m->name, "%s", name);
    // The position fixes the alias, and metrics are not removed or moved, so an alias keeps its
    // meaning across births and sessions. Node 2's first metric gets 3 << 16 | 1 = 196609.
    m->alias = DeviceAlias(node, d.count);
    m->value.type = type;
    d.count++;
    // The last birth did not declare this alias, so the device must be born again before data may
    // use it. An unborn device needs a birth anyway.
    if (d.born) d.needsBirth = true;
    return m;
}

// ---- reading commands ----------------------------------------------------------

// A command is read into this arena, never into the heap: one at a time,
// from the client's thread, and a payload too large for it is refused.
struct Arena {
    alignas(16) uint8_t bytes[96 * 1024];
    size_t used;
};
Arena g_arena;

void* ArenaAlloc(void* data, size_t size) {
    Arena* a = static_cast<Arena*>(data);
    // Rounds up to a multiple of 16, the alignment of the arena itself: with 20 bytes used, the
    // next block starts at 32.
    size_t at = (a->used + 15) & ~static_cast<size_t>(15);
    // The first test keeps the subtraction in the second from wrapping, and no sum is formed that
    // a huge size could overflow.
    if (at > sizeof a->bytes || size > sizeof a->bytes - at) return nullptr;
    a->used = at + size;
    return a->bytes + at;
}
// Single blocks are not given back; Unpack reclaims the whole arena at once.
void ArenaFree(void*, void*) {}

PbPayload* Unpack(const uint8_t* payload, size_t length) {
    // Everything from the previous command becomes invalid here, so ReadCommand copies out what it
    // wants to keep.
    g_arena.used = 0;
    ProtobufCAllocator allocator = {ArenaAlloc, ArenaFree, &g_arena};
    return org__eclipse__tahu__protobuf__payload__unpack(&allocator, length, payload);
}

// "node-N" with N canonical decimal 0 to 127; -1 when not.
int DeviceNode(const char* s) {
    if (std::strncmp(s, "node-", 5) != 0) return -1;
    s += 5;
    // Refuses "node-" without digits and leading zeros such as "node-07", so that a device has one
    // topic only.
    if (!*s || (s[0] == '0' && s[1])) return -1;
    unsigned n = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return -1;
        n = n * 10 + static_cast<unsigned>(*s - '0');
        // Tested after each digit, so a long row of digits ends the loop before n can overflow.
        if (n >= kDevices) return -1;
    }
    return static_cast<int>(n);
}

// "send/TYPE" with TYPE canonical decimal 0 to 65535; -1 when not.
long SendType(const char* s) {
    // A metric may come without a name, so null is accepted and gives -1.
    if (!s || std::strncmp(s, "send/", 5) != 0) return -1;
    s += 5;
    if (!*s || (s[0] == '0' && s[1])) return -1;
    long n = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return -1;
        n = n * 10 + (*s - '0');
        if (n > 65535) return -1;
    }
    return n;
}

}  // namespace

bool ValidId(const char* id) {
    size_t n = std::strlen(id);
    // A slash would add a level to the topic, and '+' and '#' are MQTT wildcards. The length limit
    // leaves a byte for the terminator in Edge's copies.
    if (n == 0 || n >= kIdRoom) return false;
    for (const char* c = id; *c; ++c)
        if (*c == '/' || *c == '+' || *c == '#' || static_cast<unsigned char>(*c) < 0x20) return false;
    return true;
}

bool Init(Edge* e, const char* group, const char* edge) {
    // Checked before anything is cleared, so a refused name leaves *e as it was.
    if (!ValidId(group) || !ValidId(edge)) return false;
    std::memset(e, 0, sizeof *e);
    std::snprintf(e->group, sizeof e->group, "%s", group);
    std::snprintf(e->edge, sizeof e->edge, "%s", edge);
    return true;
}

size_t Topic(char* out, size_t room, const Edge& e, Kind kind, int node) {
    // Indexed by the numeric value of Kind, so the two orders must change together. Group "plant",
    // edge "e1", DDATA and node 5 give "spBv1.0/plant/DDATA/e1/node-5".
    static const char* const kWords[] = {"NBIRTH", "NDATA", "NDEATH", "NCMD", "DBIRTH", "DDATA", "DDEATH", "DCMD"};
    int n = node >= 0 ? std::snprintf(out, room, "%s/%s/%s/%s/node-%d", kNamespace, e.group,
                                      kWords[static_cast<int>(kind)], e.edge, node)
                      : std::snprintf(out, room, "%s/%s/%s/%s", kNamespace, e.group, kWords[static_cast<int>(kind)],
                                      e.edge);
    // A topic that was cut short gives 0, not a shorter topic.
    return n > 0 && static_cast<size_t>(n) < room ? static_cast<size_t>(n) : 0;
}

void NewSession(Edge* e) {
    // The first session keeps the number that is there; each later one adds 1, with 255 followed
    // by 0. Called between a NodeDeath and its NodeBirth, this would make their bdSeq differ.
    if (e->sessionStarted) e->bdSeq = (e->bdSeq + 1) % 256;
    e->sessionStarted = true;
    e->nodeBorn = e->nodeNeedsBirth = false;
    // Only the birth flags are cleared. Metrics with their last values remain, so the next birth
    // can state them.
    for (Device& d : e->devices) d.born = d.needsBirth = false;
}

size_t NodeDeath(const Edge& e, uint64_t nowMs, uint8_t* out, size_t room) {
    // A node's death goes without a sequence number; its bdSeq ties it to the birth.
    Builder& b = Begin(nowMs, false, 0);
    Metric m = {};
    std::snprintf(m.name, sizeof m.name, "%s", kBdSeq);
    SetNumber(&m, kInt64, e.bdSeq);
    Add(b, m, true, nowMs);
    return Pack(b, out, room);
}

bool SetNodeMetric(Edge* e, const char* name, uint32_t type, uint64_t number, uint64_t nowMs) {
    Metric* m = Find(e->node, e->nodeCount, name);
    if (!m) {
        // False means "no change to publish", both for a full table and for an equal value.
        if (e->nodeCount == kNodeMetrics) return false;
        m = &e->node[e->nodeCount];
        std::memset(m, 0, sizeof *m);
        std::snprintf(m->name, sizeof m->name, "%s", name);
        // Counting starts at 1, because Add takes 0 for no alias.
        m->alias = e->nodeCount + 1;
        e->nodeCount++;
        if (e->nodeBorn) e->nodeNeedsBirth = true;
    } else if (m->value.type == type && m->value.number == number) {
        return false;
    }
    SetNumber(m, type, number);
    // The time moves only when the value does, and NodeData picks its metrics by that time.
    m->timestamp = nowMs;
    return true;
}

bool NodeNeedsBirth(const Edge& e) { return !e.nodeBorn || e.nodeNeedsBirth; }

size_t NodeBirth(Edge* e, uint64_t nowMs, uint8_t* out, size_t room) {
    e->seq = 0;
    e->nodeBorn = true;
    e->nodeNeedsBirth = false;
    // A node birth voids those of its devices: NeedsBirth holds for each of them until its
    // DeviceBirth succeeds.
    for (Device& d : e->devices) d.born = d.needsBirth = false;
    Builder& b = Begin(nowMs, true, e->seq++);
    // The builder keeps pointers to the names: one record each.
    static Metric bd, rebirth;
    std::snprintf(bd.name, sizeof bd.name, "%s", kBdSeq);
    SetNumber(&bd, kInt64, e->bdSeq);
    Add(b, bd, true, nowMs);
    std::snprintf(rebirth.name, sizeof rebirth.name, "%s", kRebirth);
    SetNumber(&rebirth, kBoolean, 0);
    Add(b, rebirth, true, nowMs);
    for (unsigned i = 0; i < e->nodeCount; ++i) Add(b, e->node[i], true, e->node[i].timestamp);
    return Pack(b, out, room);
}

size_t NodeData(Edge* e, uint64_t sinceMs, uint64_t nowMs, uint8_t* out, size_t room) {
    Builder& b = Begin(nowMs, true, e->seq);
    for (unsigned i = 0; i < e->nodeCount; ++i)
        if (e->node[i].timestamp > sinceMs) Add(b, e->node[i], false, e->node[i].timestamp);
    // With nothing newer than sinceMs, no payload is made and no sequence number is used.
    if (b.payload.n_metrics == 0) return 0;
    size_t n = Pack(b, out, room);
    // Advanced only when a payload was made; a failed Pack would otherwise leave a gap in the
    // numbering.
    if (n) e->seq++;
    return n;
}

bool TakeEntry(Edge* e, int queue, const PacketInfo& info, const uint8_t* data, uint64_t arrivalMs,
               EntryMetrics* m) {
    using veltram::EntryForm;
    m->count = 0;
    m->timestamp = arrivalMs;
    unsigned length = info.DataLength;
    // DataLength is checked against the queue's limit before the decoder sees the entry.
    if (queue == VELTRAM_QUEUE_RTDB || queue == VELTRAM_QUEUE_PTP) {
        if (length > VELTRAM_ENTRY_PAYLOAD_MAX) return false;
    } else if (queue == VELTRAM_QUEUE_MSG) {
        if (length > VELTRAM_MSG_PAYLOAD_MAX) return false;
    } else if (queue != VELTRAM_QUEUE_ALARM) {
        return false;
    }
    // The one decode of the entry: its records, alarm fields, time and text.
    const veltram::DecodedEntry d = queue == VELTRAM_QUEUE_ALARM
                                        ? veltram::DecodeAlarmRecord(data)
                                        : veltram::DecodeEntry(static_cast<uint16_t>(queue), info, data);
    unsigned node = d.Source;
    // node indexes e->devices below, so an entry from beyond the table is refused here.
    if (node >= kDevices) return false;
    m->node = node;
    Device& dev = e->devices[node];
    // Both value lambdas read this buffer by reference, so the name has to be written before each
    // call.
    char name[kNameRoom];
    // The metric takes the value as its last (for births); the entry keeps its own.
    auto number = [&](uint32_t type, uint64_t value) {
        Metric* metric = DeviceMetric(e, node, name, type);
        if (!metric) return;
        SetNumber(metric, type, value);
        metric->timestamp = arrivalMs;
        // The value is listed by its metric's position in the device, from which DeviceData looks
        // up alias and type.
        m->values[m->count++] = {static_cast<uint16_t>(metric - dev.metrics), 0, value, nullptr};
    };
    auto bytes = [&](uint32_t type, const uint8_t* p, unsigned n) {
        Metric* metric = DeviceMetric(e, node, name, type);
        if (!metric) return;
        SetBytes(metric, type, p, n);
        metric->timestamp = arrivalMs;
        // Keeps p itself, not a copy, so the bytes must stay in place until DeviceData has packed
        // them.
        m->values[m->count++] = {static_cast<uint16_t>(metric - dev.metrics), static_cast<uint16_t>(n), 0, p};
    };
    auto field = [&](const char* what) { std::snprintf(name, sizeof name, "alarm/%u/%s", d.Type, what); };
    uint64_t ms = 0;
    switch (d.Form) {
        case EntryForm::Records:
            if (queue != VELTRAM_QUEUE_RTDB) return false;
            for (uint16_t i = 0; i < d.RecordCount; ++i) {
                veltram::RtdbRecord r = veltram::EntryRecord(d, i);
                std::snprintf(name, sizeof name, "rtdb/%lu", static_cast<unsigned long>(r.First));
                // A wide record carries its low 32 bits in Second and the high ones in Third: 1
                // and 2 give 8589934593.
                if (d.Records == veltram::Compaction::RtdbWide)
                    number(kUInt64, r.Second | static_cast<uint64_t>(r.Third) << 32);
                else
                    number(kUInt16, r.Second);
            }
            break;
        case EntryForm::AlarmItem:
            // Without a usable time the metric is left out, so an alarm yields a varying number of
            // values.
            if (StampMs(d, &ms)) {
                field("stamp");
                number(kDateTime, ms);
            }
            field("item");
            bytes(kBytes, d.Body, d.ItemSize);
            break;
        case EntryForm::AlarmText:
        case EntryForm::AlarmAddressed:
            if (StampMs(d, &ms)) {
                field("at");
                number(kDateTime, ms);
            }
            if (d.Form == EntryForm::AlarmAddressed) {
                field("to");
                number(kUInt16, d.To);
            }
            field("text");
            bytes(kString, d.Text, TextLength(d.Text, d.TextRoom));
            break;
        default:
            // PTP and message entries: text as a String, else the bytes.
            if (queue != VELTRAM_QUEUE_PTP && queue != VELTRAM_QUEUE_MSG) return false;
            // Text and bytes of one packet type get different names, because DeviceMetric refuses
            // a known name with another type.
            std::snprintf(name, sizeof name, d.Form == EntryForm::Text ? "%s/%u" : "%s/%u/bytes",
                          veltram::QueueName(queue), info.PacketType);
            if (d.Form == EntryForm::Text)
                bytes(kString, data, TextLength(data, length));
            else
                bytes(kBytes, data, length);
            break;
    }
    // Nothing is left when an entry held no records or DeviceMetric refused every value; such an
    // entry does not mark the device as heard.
    if (m->count == 0) return false;
    dev.heard = true;
    return true;
}

bool NeedsBirth(const Edge& e, unsigned node) {
    return node < kDevices && (!e.devices[node].born || e.devices[node].needsBirth);
}

size_t DeviceBirth(Edge* e, unsigned node, uint64_t nowMs, uint8_t* out, size_t room) {
    if (node >= kDevices) return 0;
    Device& d = e->devices[node];
    Builder& b = Begin(nowMs, true, e->seq);
    // States every metric the device has, each with its latest value and the time of that value.
    // TakeEntry has stored the current entry by then, so its values are included.
    for (unsigned i = 0; i < d.count; ++i) Add(b, d.metrics[i], true, d.metrics[i].timestamp);
    size_t n = Pack(b, out, room);
    // After a failed Pack the flags stay as they were, so NeedsBirth goes on asking for the birth.
    if (n) {
        e->seq++;
        d.born = true;
        d.needsBirth = false;
    }
    return n;
}

size_t DeviceData(Edge* e, const EntryMetrics& m, uint64_t nowMs, uint8_t* out, size_t room) {
    if (m.node >= kDevices) return 0;
    Device& d = e->devices[m.node];
    Builder& b = Begin(nowMs, true, e->seq);
    // The entry's values, even where one repeats: each is an event.
    static Metric one;
    for (unsigned i = 0; i < m.count; ++i) {
        const EntryValue& v = m.values[i];
        // The alias alone identifies the metric in data, so the device's last birth must have
        // declared it.
        one.alias = d.metrics[v.index].alias;
        one.value.type = d.metrics[v.index].value.type;
        one.value.number = v.number;
        one.value.length = v.length;
        if (v.length) std::memcpy(one.value.bytes, v.bytes, v.length);
        Add(b, one, false, m.timestamp);
        // Bytes point at the metric passed in: point them at the entry's own.
        PbMetric& pm = b.metrics[i];
        // `one` is overwritten in each round, so every Bytes value would otherwise show the last
        // one's content. Begin starts at 0 and each round adds one metric, so i is the position
        // just filled. Strings need no such step, since Add copies them.
        if (pm.value_case == ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BYTES_VALUE)
            pm.bytes_value.data = const_cast<uint8_t*>(v.bytes);
    }
    size_t n = Pack(b, out, room);
    if (n) e->seq++;
    return n;
}

size_t DeviceDeath(Edge* e, unsigned node, uint64_t nowMs, uint8_t* out, size_t room) {
    if (node >= kDevices) return 0;
    // No metrics follow: the topic names the device, and the payload carries only time and
    // sequence number.
    Builder& b = Begin(nowMs, true, e->seq);
    size_t n = Pack(b, out, room);
    if (n) {
        e->seq++;
        e->devices[node].born = false;
        e->devices[node].needsBirth = false;
    }
    return n;
}

void ReadCommand(const Edge& e, const char* topic, const uint8_t* payload, size_t length, Command* c) {
    std::memset(c, 0, sizeof *c);
    // Refused until proven otherwise, so each early return only has to give its reason.
    c->what = Command::Refused;
    char ncmd[kTopicRoom], dcmd[kTopicRoom];
    size_t nl = Topic(ncmd, sizeof ncmd, e, Kind::NCmd);
    size_t dl = Topic(dcmd, sizeof dcmd, e, Kind::DCmd);
    bool isNode = nl && std::strcmp(topic, ncmd) == 0;
    int node = -1;
    // The slash after the prefix must be checked, or edge "e1" would take topics meant for "e10".
    if (!isNode && dl && std::strncmp(topic, dcmd, dl) == 0 && topic[dl] == '/') node = DeviceNode(topic + dl + 1);
    if (!isNode && node < 0) {
        c->why = "not this node's NCMD or a node-N DCMD topic";
        return;
    }
    // An unpacked message takes more memory than its wire form, so only a quarter of the arena,
    // 24576 bytes, is accepted. Where that is still too much, ArenaAlloc fails and the payload is
    // refused below.
    if (length > sizeof g_arena.bytes / 4) {
        c->why = "the payload is too long";
        return;
    }
    PbPayload* p = Unpack(payload, length);
    if (!p) {
        c->why = "not a Sparkplug B payload";
        return;
    }
    // Also keeps metrics[0] from being read when the list is empty.
    if (p->n_metrics != 1) {
        c->why = "a command carries one metric";
        return;
    }
    const PbMetric& m = *p->metrics[0];
    if (isNode) {
        bool rebirth = (m.name && std::strcmp(m.name, kRebirth) == 0) || (!m.name && m.has_alias && m.alias == 0);
        if (!rebirth || m.value_case != ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE ||
            !m.boolean_value) {
            c->why = "the node takes only Node Control/Rebirth = true";
            return;
        }
        c->what = Command::Rebirth;
        return;
    }
    long type = SendType(m.name);
    if (type < 0) {
        c->why = "a device takes only a metric send/TYPE";
        return;
    }
    if (m.value_case != ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BYTES_VALUE) {
        c->why = "send/TYPE carries Bytes";
        return;
    }
    // Checked before the copy below and before the length is narrowed to 16 bits.
    if (m.bytes_value.len > VELTRAM_SEND_PAYLOAD_MAX) {
        c->why = "the payload is longer than 496 bytes";
        return;
    }
    c->what = Command::Send;
    c->node = static_cast<unsigned>(node);
    c->type = static_cast<uint16_t>(type);
    c->length = static_cast<uint16_t>(m.bytes_value.len);
    // Copied because the bytes lie in the arena, which the next command reuses. An empty value may
    // come without a data pointer, so the copy is skipped then.
    if (c->length) std::memcpy(c->payload, m.bytes_value.data, c->length);
}

int ReadHostState(const uint8_t* payload, size_t length) {
    // {"online":true,"timestamp":N}: only the online member matters here.
    char text[512];
    // Returns 1 for online, 0 for offline and -1 when the payload tells neither. The upper limit
    // leaves room for the terminator that the string searches need.
    if (length == 0 || length >= sizeof text) return -1;
    std::memcpy(text, payload, length);
    text[length] = 0;
    // A zero byte would end the text early for strstr and hide whatever follows it.
    if (std::memchr(payload, 0, length)) return -1;
    const char* at = std::strstr(text, "\"online\"");
    if (!at) return -1;
    // Eight characters: the word "online" with its two quotes.
    at += 8;
    while (*at == ' ' || *at == '\t') ++at;
    if (*at != ':') return -1;
    ++at;
    while (*at == ' ' || *at == '\t') ++at;
    if (std::strncmp(at, "true", 4) == 0) return 1;
    if (std::strncmp(at, "false", 5) == 0) return 0;
    return -1;
}

}  // namespace sparkplug
