// The Sparkplug B form without a broker: what each entry becomes, the
// node's sequence and birth/death numbers, births that carry every metric,
// and the commands that are taken or refused.
#include "sparkplug.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sparkplug_b.pb-c.h"

using namespace sparkplug;
using PbPayload = Org__Eclipse__Tahu__Protobuf__Payload;
using PbMetric = Org__Eclipse__Tahu__Protobuf__Payload__Metric;

namespace {

// NewEdge takes the Edge from calloc, so it has to go back through free; the default deleter would
// call delete on it.
struct EdgeFree {
    void operator()(Edge* e) const { std::free(e); }
};
// Gives each test a zeroed edge node of group "plant" and name "host1" with its first session
// already begun, so bdSeq stands at 0 and a test calls NewSession only for later sessions. The
// check on Init is an EXPECT because an ASSERT cannot be used in a function that returns a value.
std::unique_ptr<Edge, EdgeFree> NewEdge() {
    Edge* e = static_cast<Edge*>(std::calloc(1, sizeof(Edge)));
    EXPECT_TRUE(Init(e, "plant", "host1"));
    NewSession(e);
    return std::unique_ptr<Edge, EdgeFree>(e);
}

// Owns one unpacked message. What Named returns points into it, so a Decoded has to outlive each
// metric pointer taken from it. The null allocator matches the one Decode unpacks with.
struct Decoded {
    PbPayload* p = nullptr;
    ~Decoded() {
        if (p) org__eclipse__tahu__protobuf__payload__free_unpacked(p, nullptr);
    }
};

// Callers write the encoder call as the argument for n, so `out` is filled before this body reads
// it. A length of 0 is how the encoders say that nothing was written, and it fails here. Unpacking
// copies the strings and bytes, so `out` can be reused while earlier messages are still being
// looked at.
void Decode(const std::vector<uint8_t>& bytes, size_t n, Decoded* d) {
    ASSERT_GT(n, 0u);
    d->p = org__eclipse__tahu__protobuf__payload__unpack(nullptr, n, bytes.data());
    ASSERT_NE(d->p, nullptr);
}

// The first metric of that name, or null. Metrics without a name are passed over, since a DDATA
// carries aliases only; look names up in a birth.
const PbMetric* Named(const PbPayload* p, const char* name) {
    for (size_t i = 0; i < p->n_metrics; ++i)
        if (p->metrics[i]->name && std::strcmp(p->metrics[i]->name, name) == 0) return p->metrics[i];
    return nullptr;
}

// Low byte first, whatever the host's own order: 4097 (0x1001) becomes 01 10.
void Put16(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Zeroed first, so that a field the tests do not set reads as 0 and not as what the stack held.
PacketInfo Info(unsigned source, unsigned type, unsigned length) {
    PacketInfo i;
    std::memset(&i, 0, sizeof i);
    i.SourceNode = static_cast<uint16_t>(source);
    i.DestNode = VELTRAM_BROADCAST;
    i.PacketType = static_cast<uint16_t>(type);
    i.DataLength = static_cast<uint16_t>(length);
    return i;
}

// A 2026-12-25 01:02:03.456 SYSTEMTIME at p.
void Stamp(uint8_t* p) {
    // The third word of a SYSTEMTIME is the day of the week and comes before the day: 5 is the
    // Friday, 25 the date.
    const unsigned f[8] = {2026, 12, 5, 25, 1, 2, 3, 456};
    for (int i = 0; i < 8; ++i) Put16(p + 2 * i, f[i]);
}
// The stamp read as UTC: 20812 days since 1970 give 1798156800 s, 01:02:03 adds 3723 s, and 456 ms
// follow.
const uint64_t kStampMs = 1798160523456ull;

}  // namespace

// The device's name comes after the edge node's, and the kind of message before both. Ten bytes
// cannot hold the 26 characters of the NBIRTH topic, and the answer is then 0, not a topic cut
// short.
TEST(Sparkplug, TopicsNameTheEdgeNodeAndItsDevices) {
    auto e = NewEdge();
    char t[kTopicRoom];
    ASSERT_GT(Topic(t, sizeof t, *e, Kind::NBirth), 0u);
    EXPECT_STREQ(t, "spBv1.0/plant/NBIRTH/host1");
    ASSERT_GT(Topic(t, sizeof t, *e, Kind::DData, 12), 0u);
    EXPECT_STREQ(t, "spBv1.0/plant/DDATA/host1/node-12");
    EXPECT_EQ(Topic(t, 10, *e, Kind::NBirth), 0u);
    for (const char* bad : {"", "a/b", "a+", "#", "tab\there"}) EXPECT_FALSE(ValidId(bad)) << bad;
}

// Each queue's entry, and the metrics its DDATA carries.
TEST(Sparkplug, EntriesBecomeMetricsByTheConvention) {
    struct Case {
        const char* what;
        int queue;
        unsigned source, type, length;
        std::vector<uint8_t> data;
        std::vector<std::string> names;
        std::vector<uint32_t> types;
    };
    // A wide record takes 10 bytes: id (32 bits), low part of the value (32), high part (16). A
    // narrow one takes 6: id (32), value (16). An alarm record starts with node and item (16 bits
    // each), then the 16 bytes of the stamp, and its text begins at byte 20.
    std::vector<uint8_t> wide(20), narrow(12), alarm(68), repeated(68), addressed(68), text(6), bytes(3, 0xee);
    Put32(&wide[0], 7), Put32(&wide[4], 0x01020304), Put16(&wide[8], 9);
    Put32(&wide[10], 8), Put32(&wide[14], 5), Put16(&wide[18], 0);
    // One id twice in one entry: two values have to come out, not one that replaced the other.
    Put32(&narrow[0], 100), Put16(&narrow[4], 42), Put32(&narrow[6], 100), Put16(&narrow[10], 43);
    Put16(&alarm[0], 12), Put16(&alarm[2], 4097), Stamp(&alarm[4]);
    Put16(&repeated[0], 12), Put16(&repeated[2], 4101), Stamp(&repeated[4]), std::memcpy(&repeated[20], "twice", 5);
    // This form has a 16-bit addressee at byte 20, which moves the text to byte 22.
    Put16(&addressed[0], 13), Put16(&addressed[2], 8209), Stamp(&addressed[4]), Put16(&addressed[20], 11);
    std::memcpy(&addressed[22], "hi", 2);
    std::memcpy(text.data(), "hello", 6);
    // The alarm cases pass 0 as source and type, so the device and the item can come only from the
    // record itself. Three bytes of 0xee are not text, which is why that case expects the "/bytes"
    // name.
    const std::vector<Case> cases = {
        {"wide records", VELTRAM_QUEUE_RTDB, 12, 17, 20, wide, {"rtdb/7", "rtdb/8"}, {kUInt64, kUInt64}},
        {"narrow records, one id twice", VELTRAM_QUEUE_RTDB, 12, 18, 12, narrow, {"rtdb/100", "rtdb/100"},
         {kUInt16, kUInt16}},
        {"wide alarm item", VELTRAM_QUEUE_ALARM, 0, 0, 0, alarm, {"alarm/4097/stamp", "alarm/4097/item"},
         {kDateTime, kBytes}},
        {"station repeated", VELTRAM_QUEUE_ALARM, 0, 0, 0, repeated, {"alarm/4101/at", "alarm/4101/text"},
         {kDateTime, kString}},
        {"addressed", VELTRAM_QUEUE_ALARM, 0, 0, 0, addressed, {"alarm/8209/at", "alarm/8209/to", "alarm/8209/text"},
         {kDateTime, kUInt16, kString}},
        {"text message", VELTRAM_QUEUE_MSG, 12, 5, 6, text, {"msg/5"}, {kString}},
        {"binary point to point", VELTRAM_QUEUE_PTP, 12, 300, 3, bytes, {"ptp/300/bytes"}, {kBytes}},
    };
    // A new edge node per case, so that no metric, alias or birth of one case helps the next.
    for (const Case& c : cases) {
        auto e = NewEdge();
        EntryMetrics m;
        ASSERT_TRUE(TakeEntry(e.get(), c.queue, Info(c.source, c.type, c.length), c.data.data(), 5000, &m)) << c.what;
        ASSERT_EQ(m.count, c.names.size()) << c.what;
        const Device& d = e->devices[m.node];
        // An entry's values hold indexes into the metrics of its device; name and type are found
        // there.
        for (size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(d.metrics[m.values[i].index].name, c.names[i]) << c.what;
            EXPECT_EQ(d.metrics[m.values[i].index].value.type, c.types[i]) << c.what;
        }
        std::vector<uint8_t> out(1 << 18);
        // The first entry of a device asks for a birth, and the DBIRTH has to be made before the
        // DDATA, whose aliases mean nothing to a host without it.
        ASSERT_TRUE(NeedsBirth(*e, m.node));
        Decoded birth, data;
        Decode(out, DeviceBirth(e.get(), m.node, 6000, out.data(), out.size()), &birth);
        Decode(out, DeviceData(e.get(), m, 6000, out.data(), out.size()), &data);
        ASSERT_EQ(data.p->n_metrics, c.names.size()) << c.what;
        for (size_t i = 0; i < data.p->n_metrics; ++i) {
            EXPECT_EQ(data.p->metrics[i]->name, nullptr) << "data goes by alias";
            // The metric keeps the entry's arrival time (5000), not the time at which the message
            // was made (6000).
            EXPECT_EQ(data.p->metrics[i]->timestamp, 5000u);
        }
    }
}

TEST(Sparkplug, ValuesKeepEveryWordAndEveryRepeat) {
    auto e = NewEdge();
    std::vector<uint8_t> wide(10), narrow(12), out(1 << 18);
    // The low word has its top bit set: sign extension on the way to 64 bits would overwrite the
    // high part 0xabcd. The right result is 0xabcd over 0xfffffffe, or 0xabcdfffffffe.
    Put32(&wide[0], 7), Put32(&wide[4], 0xfffffffe), Put16(&wide[8], 0xabcd);
    EntryMetrics m;
    ASSERT_TRUE(TakeEntry(e.get(), VELTRAM_QUEUE_RTDB, Info(3, 1, 10), wide.data(), 1, &m));
    DeviceBirth(e.get(), 3, 1, out.data(), out.size());
    Decoded a;
    Decode(out, DeviceData(e.get(), m, 1, out.data(), out.size()), &a);
    EXPECT_EQ(a.p->metrics[0]->long_value, 0xabcdfffffffeull);

    Put32(&narrow[0], 9), Put16(&narrow[4], 1), Put32(&narrow[6], 9), Put16(&narrow[10], 2);
    ASSERT_TRUE(TakeEntry(e.get(), VELTRAM_QUEUE_RTDB, Info(3, 2, 12), narrow.data(), 2, &m));
    ASSERT_TRUE(NeedsBirth(*e, 3)) << "a metric after the device's birth asks for a new one";
    Decoded rebirth, b;
    Decode(out, DeviceBirth(e.get(), 3, 2, out.data(), out.size()), &rebirth);
    // Three values were taken but only two ids, 7 and 9, so the birth has two metrics. The one for
    // id 9 shows 2, its later value, while the DDATA below still carries 1 and then 2 under one
    // alias.
    EXPECT_EQ(rebirth.p->n_metrics, 2u) << "a birth carries every metric known so far";
    ASSERT_NE(Named(rebirth.p, "rtdb/7"), nullptr);
    EXPECT_EQ(Named(rebirth.p, "rtdb/9")->int_value, 2u) << "with its last value";
    Decode(out, DeviceData(e.get(), m, 2, out.data(), out.size()), &b);
    ASSERT_EQ(b.p->n_metrics, 2u);
    EXPECT_EQ(b.p->metrics[0]->int_value, 1u);
    EXPECT_EQ(b.p->metrics[1]->int_value, 2u);
    EXPECT_EQ(b.p->metrics[0]->alias, b.p->metrics[1]->alias);
    EXPECT_EQ(b.p->metrics[0]->alias, Named(rebirth.p, "rtdb/9")->alias);
}

TEST(Sparkplug, AlarmStampAndTextAreDecoded) {
    auto e = NewEdge();
    std::vector<uint8_t> r(68), out(1 << 16);
    Put16(&r[0], 12), Put16(&r[2], 4101), Stamp(&r[4]), std::memcpy(&r[20], "node 12 twice", 13);
    EntryMetrics m;
    ASSERT_TRUE(TakeEntry(e.get(), VELTRAM_QUEUE_ALARM, Info(0, 0, 0), r.data(), 1, &m));
    EXPECT_EQ(m.node, 12u);
    Decoded birth;
    Decode(out, DeviceBirth(e.get(), 12, 1, out.data(), out.size()), &birth);
    EXPECT_EQ(Named(birth.p, "alarm/4101/at")->long_value, kStampMs);
    EXPECT_STREQ(Named(birth.p, "alarm/4101/text")->string_value, "node 12 twice");
}

TEST(Sparkplug, ADeviceHoldsABoundedNumberOfMetrics) {
    auto e = NewEdge();
    std::vector<uint8_t> narrow(6);
    EntryMetrics m;
    // Each id is a new metric. The first kMetricsPerDevice are taken; each of the five after them
    // is refused and counted, and the device stays as it was.
    for (unsigned id = 0; id < kMetricsPerDevice + 5; ++id) {
        Put32(&narrow[0], id);
        bool took = TakeEntry(e.get(), VELTRAM_QUEUE_RTDB, Info(4, 2, 6), narrow.data(), 1, &m);
        EXPECT_EQ(took, id < kMetricsPerDevice) << id;
    }
    EXPECT_EQ(e->devices[4].count, kMetricsPerDevice);
    EXPECT_EQ(e->refusedMetrics, 5u);
    std::vector<uint8_t> out(1 << 18);
    EXPECT_GT(DeviceBirth(e.get(), 4, 1, out.data(), out.size()), 0u) << "a full device's birth fits";
}

// NBIRTH takes seq 0, the one DBIRTH 1, and 300 DDATA 2 to 301. The count wraps to 0 at the 255th
// DDATA, and the DDEATH gets 302 % 256 = 46.
TEST(Sparkplug, SeqRunsOverEveryMessageAndWraps) {
    auto e = NewEdge();
    std::vector<uint8_t> out(1 << 16), msg(6);
    std::memcpy(msg.data(), "hello", 6);
    Decoded nb;
    Decode(out, NodeBirth(e.get(), 1, out.data(), out.size()), &nb);
    EXPECT_EQ(nb.p->seq, 0u);
    ASSERT_NE(Named(nb.p, "bdSeq"), nullptr);
    ASSERT_NE(Named(nb.p, "Node Control/Rebirth"), nullptr);
    unsigned want = 1;
    for (int i = 0; i < 300; ++i) {
        EntryMetrics m;
        ASSERT_TRUE(TakeEntry(e.get(), VELTRAM_QUEUE_MSG, Info(5, 5, 6), msg.data(), 1, &m));
        Decoded d;
        // A birth uses up a seq like any other message, so the expected number moves on for it
        // too.
        if (NeedsBirth(*e, 5)) {
            Decode(out, DeviceBirth(e.get(), 5, 1, out.data(), out.size()), &d);
            EXPECT_EQ(d.p->seq, want % 256);
            ++want;
        }
        Decoded dd;
        Decode(out, DeviceData(e.get(), m, 1, out.data(), out.size()), &dd);
        EXPECT_EQ(dd.p->seq, want % 256);
        ++want;
    }
    Decoded death;
    Decode(out, DeviceDeath(e.get(), 5, 1, out.data(), out.size()), &death);
    EXPECT_EQ(death.p->seq, want % 256);
    EXPECT_TRUE(NeedsBirth(*e, 5)) << "a lost device is born again at its next entry";
}

// 258 sessions take bdSeq through 0 to 255 and on to 0 and 1. Will and birth of a session must
// agree, since a host uses the number to tell which birth a death belongs to.
TEST(Sparkplug, BdSeqOfTheBirthIsTheWillsAndGrowsPerSession) {
    auto e = NewEdge();
    std::vector<uint8_t> out(1 << 16);
    for (unsigned session = 0; session < 258; ++session) {
        // NewEdge has already begun session 0.
        if (session) NewSession(e.get());
        Decoded will, birth;
        Decode(out, NodeDeath(*e, 1, out.data(), out.size()), &will);
        Decode(out, NodeBirth(e.get(), 1, out.data(), out.size()), &birth);
        EXPECT_EQ(Named(will.p, "bdSeq")->long_value, session % 256);
        EXPECT_EQ(Named(birth.p, "bdSeq")->long_value, session % 256);
        EXPECT_FALSE(will.p->has_seq) << "an NDEATH carries no seq";
    }
}

TEST(Sparkplug, NodeMetricsGoInTheBirthAndChangesInData) {
    auto e = NewEdge();
    std::vector<uint8_t> out(1 << 16);
    EXPECT_TRUE(SetNodeMetric(e.get(), "net/A/up", kBoolean, 1, 10));
    EXPECT_TRUE(SetNodeMetric(e.get(), "net/A/received", kUInt64, 5, 10));
    Decoded b;
    Decode(out, NodeBirth(e.get(), 10, out.data(), out.size()), &b);
    // The two metrics set above, plus bdSeq and "Node Control/Rebirth", which the node adds
    // itself.
    EXPECT_EQ(b.p->n_metrics, 4u);
    EXPECT_FALSE(SetNodeMetric(e.get(), "net/A/up", kBoolean, 1, 20)) << "unchanged";
    EXPECT_TRUE(SetNodeMetric(e.get(), "net/A/received", kUInt64, 9, 20));
    Decoded d;
    // Takes the changes later than 10: "net/A/received" changed at 20 and goes, "net/A/up" still
    // dates from 10 and stays out. From 20 on there is nothing newer, so the length is 0.
    Decode(out, NodeData(e.get(), 10, 20, out.data(), out.size()), &d);
    ASSERT_EQ(d.p->n_metrics, 1u);
    EXPECT_EQ(d.p->metrics[0]->long_value, 9u);
    EXPECT_EQ(d.p->metrics[0]->alias, Named(b.p, "net/A/received")->alias);
    EXPECT_EQ(NodeData(e.get(), 20, 30, out.data(), out.size()), 0u) << "nothing changed, nothing sent";
    EXPECT_FALSE(NodeNeedsBirth(*e));
    EXPECT_TRUE(SetNodeMetric(e.get(), "net/B/up", kBoolean, 1, 40));
    EXPECT_TRUE(NodeNeedsBirth(*e)) << "a metric after the birth has no alias the host knows";
    NodeBirth(e.get(), 40, out.data(), out.size());
    EXPECT_FALSE(NodeNeedsBirth(*e));
}

// The commands a broker can deliver, and what each becomes.
TEST(Sparkplug, CommandsAreTakenOnlyInTheirOneForm) {
    auto e = NewEdge();
    // Packs `metrics` copies (1 or 2) of one metric, holding a boolean or bytes. The casts only
    // satisfy the generated structs; packing just reads, and it is done before `bytes` can go
    // away.
    auto payload = [](const char* name, bool boolean, const std::vector<uint8_t>& bytes, int metrics = 1) {
        PbPayload p = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__INIT;
        PbMetric m[2] = {ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__INIT,
                         ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__INIT};
        PbMetric* list[2] = {&m[0], &m[1]};
        // value_case selects which member is packed; a value set without it would be left out.
        for (PbMetric& one : m) {
            one.name = const_cast<char*>(name);
            if (boolean) {
                one.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
                one.boolean_value = 1;
            } else {
                one.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BYTES_VALUE;
                one.bytes_value.len = bytes.size();
                one.bytes_value.data = const_cast<uint8_t*>(bytes.data());
            }
        }
        p.n_metrics = static_cast<size_t>(metrics);
        p.metrics = list;
        std::vector<uint8_t> out(org__eclipse__tahu__protobuf__payload__get_packed_size(&p));
        org__eclipse__tahu__protobuf__payload__pack(&p, out.data());
        return out;
    };
    const std::vector<uint8_t> two = {1, 2};
    // Each refused case departs from a good command in one point: another name or node, a number
    // with a leading zero, a node above 127, a type above 16 bits, a wrong value kind, two
    // metrics, 497 bytes, or bytes that are no payload.
    struct Case {
        const char* topic;
        std::vector<uint8_t> payload;
        Command::What what;
    } cases[] = {
        {"spBv1.0/plant/NCMD/host1", payload("Node Control/Rebirth", true, {}), Command::Rebirth},
        {"spBv1.0/plant/NCMD/host1", payload("Node Control/Reboot", true, {}), Command::Refused},
        {"spBv1.0/plant/NCMD/host2", payload("Node Control/Rebirth", true, {}), Command::Refused},
        {"spBv1.0/plant/DCMD/host1/node-12", payload("send/5", false, two), Command::Send},
        {"spBv1.0/plant/DCMD/host1/node-012", payload("send/5", false, two), Command::Refused},
        {"spBv1.0/plant/DCMD/host1/node-128", payload("send/5", false, two), Command::Refused},
        {"spBv1.0/plant/DCMD/host1/node-12", payload("send/05", false, two), Command::Refused},
        {"spBv1.0/plant/DCMD/host1/node-12", payload("send/65536", false, two), Command::Refused},
        {"spBv1.0/plant/DCMD/host1/node-12", payload("send/5", true, {}), Command::Refused},
        {"spBv1.0/plant/DCMD/host1/node-12", payload("send/5", false, two, 2), Command::Refused},
        {"spBv1.0/plant/DCMD/host1/node-12", payload("send/5", false, std::vector<uint8_t>(497)), Command::Refused},
        {"spBv1.0/plant/DCMD/host1/node-12", {0xff, 0xff, 0xff}, Command::Refused},
    };
    for (const Case& c : cases) {
        Command cmd;
        ReadCommand(*e, c.topic, c.payload.data(), c.payload.size(), &cmd);
        EXPECT_EQ(cmd.what, c.what) << c.topic << (cmd.why ? cmd.why : "");
        // A refusal must come with its reason.
        if (c.what == Command::Refused) {
            EXPECT_NE(cmd.why, nullptr);
        }
        if (c.what == Command::Send) {
            EXPECT_EQ(cmd.node, 12u);
            EXPECT_EQ(cmd.type, 5u);
            EXPECT_EQ(cmd.length, 2u);
        }
    }
}

// The answer is -1 unless the text has an "online" member with a value; blanks around the colon do
// no harm, and a bare ONLINE does not count.
TEST(Sparkplug, PrimaryHostState) {
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"{\"online\":true,\"timestamp\":1}", 1}, {"{\"online\" : false, \"timestamp\":1}", 0},
        {"{\"timestamp\":1}", -1}, {"ONLINE", -1}, {"", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadHostState(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text)), c.want) << c.text;
}
