// The receive path, one datagram at a time, on a started station.
#include <gtest/gtest.h>

#include "protocol/receive.h"
#include "protocol_rig.h"

using namespace veltram;
using veltram::test::Datagram;
using veltram::test::Hex;
using veltram::test::Pattern;
using veltram::test::Rig;

namespace {

// Host 2 is another station. Host 1 with these ports equals the LocalAddr the rig sets up on each
// net, which is how a datagram passes for the station's own.
const SockAddrIn kOther = Rig::Address(0, 2, 3300);
const SockAddrIn kOtherB = Rig::Address(1, 2, 3301);
const SockAddrIn kSelfA = Rig::Address(0, 1, 3300);
const SockAddrIn kSelfB = Rig::Address(1, 1, 3301);

// Runs one datagram through DispatchDatagram from a scratch buffer, so the caller's vector stays
// unchanged and can be delivered again as a repeat. The size assertion leaves only this helper,
// not the calling test.
void Deliver(Rig& r, const std::vector<uint8_t>& d, int net = 0, const SockAddrIn& from = kOther) {
    uint8_t buffer[kReceiveBufferSize] = {};
    ASSERT_LE(d.size(), sizeof buffer);
    std::memcpy(buffer, d.data(), d.size());
    DispatchDatagram(&r.St, net, buffer, static_cast<int32_t>(d.size()), &from);
}

// Builds n wide records in wire form. Record i has first value i + 1, third i and second 0x1000 +
// i, so a lost, doubled or shifted record shows up after expansion.
std::vector<uint8_t> WideWire(int n) {
    std::vector<uint8_t> v(n * 8);
    for (int i = 0; i < n; i++) {
        Store16(&v[i * 8], static_cast<uint16_t>(i + 1));
        Store16(&v[i * 8 + 2], static_cast<uint16_t>(i));
        Store32(&v[i * 8 + 4], 0x1000u + i);
    }
    return v;
}

// The narrow counterpart: 4 bytes per record, first value i + 1 and second 0x300 + i.
std::vector<uint8_t> NarrowWire(int n) {
    std::vector<uint8_t> v(n * 4);
    for (int i = 0; i < n; i++) {
        Store16(&v[i * 4], static_cast<uint16_t>(i + 1));
        Store16(&v[i * 4 + 2], static_cast<uint16_t>(0x300 + i));
    }
    return v;
}

struct SplitCase {
    uint16_t Type;
    int Records;
    uint16_t First, Second;   // entry DataLengths; 0 = no second entry
};

TEST(ReceivePath, LongNetType1RtdbPacketsSplitInTwo) {
    // Records grow when expanded, from 8 to 10 bytes or from 4 to 6, so a full packet may not fit
    // one entry. The first entry takes 49 wide records (490 bytes) or 82 narrow ones (492). Of 62
    // wide records 13 are left, 130 bytes; of 124 narrow ones 42 are left, 252 bytes. Exactly 49
    // or 82 records must not leave an empty second entry.
    const SplitCase cases[] = {
        {1, 62, 490, 130}, {17, 50, 490, 10}, {273, 49, 490, 0},
        {2, 124, 492, 252}, {18, 83, 492, 6}, {274, 82, 492, 0},
    };
    for (const SplitCase& c : cases) {
        Rig r(1);
        bool wide = c.Type == 1 || c.Type == 17 || c.Type == 273;
        Deliver(r, Datagram(1, 0, 0xFFFF, 9, c.Type,
                            wide ? WideWire(c.Records) : NarrowWire(c.Records)));
        ASSERT_EQ(r.Tail(0), c.Second ? 2 : 1) << c.Type << "/" << c.Records;
        EXPECT_EQ(Load16(r.Entry(0, 0) + 4), c.First);
        if (!c.Second) continue;
        // In an entry the source is at offset 2, DataLength at 4, the type at 6 and the records
        // start at 12. The second entry repeats the source and type but has its own length.
        const uint8_t* e = r.Entry(0, 1);
        EXPECT_EQ(Load16(e + 2), 9);
        EXPECT_EQ(Load16(e + 4), c.Second);
        EXPECT_EQ(Load16(e + 6), c.Type);
        // The second entry goes on with the record after the first's last.
        int firstCount = wide ? 49 : 82;
        int size = wide ? 10 : 6;
        for (int i = 0; i < c.Second / size; i++) {
            // Record firstCount + i was built with first value firstCount + i + 1, so a second
            // wide entry starts at 50 and a narrow one at 83. The 32-bit read also checks that the
            // upper half was filled with zeros.
            ASSERT_EQ(Load32(e + 12 + i * size), static_cast<uint32_t>(firstCount + i + 1)) << i;
            if (wide) ASSERT_EQ(Load32(e + 12 + i * size + 4), 0x1000u + firstCount + i) << i;
            else ASSERT_EQ(Load16(e + 12 + i * size + 4), 0x300 + firstCount + i) << i;
        }
    }
}

TEST(ReceivePath, NetType0RtdbPacketIsOneEntry) {
    Rig r(0);
    // Net type 0 carries records in full form, so nothing grows and even the longest payload stays
    // whole. 496 is no multiple of the 10-byte record, and the length is still kept as sent.
    Deliver(r, Datagram(0, 0, 0xFFFF, 9, 17, Pattern(496)));
    EXPECT_EQ(r.Tail(0), 1);
    EXPECT_EQ(Load16(r.Entry(0, 0) + 4), 496);
    EXPECT_EQ(Load16(r.Entry(0, 0)), 0xFFFF) << "plain node numbers in the entry";
    EXPECT_EQ(Load16(r.Entry(0, 0) + 2), 9);
}

// Hosted is the only node the rig takes as local, and Dest is the packet's destination.
struct PairCase {
    uint16_t Hosted, Dest;
    bool Accepted;
};

TEST(ReceivePath, AddressedPacketsAndTheNodePairing) {
    // A station takes packets for its own node and for the partner 20 away, in both directions.
    // The cases place the lower node of a pair in 1 to 20 or 61 to 80: 5 pairs with 25 and 80 with
    // 100, but 25 does not pair with 45, nor 60 with 80. Node 0 is not accepted even when it
    // equals the table entry.
    const PairCase cases[] = {
        {25, 5, true},   {5, 25, true},   {100, 80, true}, {80, 100, true}, {21, 1, true},
        {1, 21, true},   {40, 20, true},  {20, 40, true},  {81, 61, true},  {61, 81, true},
        {25, 25, true},  {25, 45, false}, {81, 101, false}, {45, 25, false}, {60, 80, false},
        {41, 21, false}, {101, 81, false}, {0, 0, false},   {120, 100, false}, {20, 0, false},
    };
    for (const PairCase& c : cases) {
        Rig r(0, c.Hosted);
        // Type 1 would go to queue 0 as a broadcast; addressed to a node, it goes to queue 2.
        Deliver(r, Datagram(0, 0, c.Dest, 9, 1, Pattern(4)));
        EXPECT_EQ(r.Tail(2), c.Accepted ? 1 : 0) << c.Hosted << " takes " << c.Dest;
    }
    // One entry, however many slots would accept it.
    Rig r(0, 5);
    // Slot 0 now accepts 25 as the partner of 5, and slot 3 accepts it as its own node.
    r.Shared.LocalNodeTable[3] = 25;
    Deliver(r, Datagram(0, 0, 25, 9, 300, Pattern(4)));
    EXPECT_EQ(r.Tail(2), 1);
}

TEST(ReceivePath, AddressedAlarmTypes) {
    struct Case {
        const char* Name;
        uint16_t Dest, Type;
        int RtdbMode;
        // Ptp and Alarm are the expected entry counts of queues 2 and 1. In RTDB mode 8209 and
        // 8465 reach queue 1 whatever node they are addressed to, and a local destination adds a
        // separate entry in queue 2. The other types here get only the queue 2 entry.
        int Ptp, Alarm;
    } cases[] = {
        {"8209 for another node", 9, 8209, 1, 0, 1},
        {"8209 for a local node", 3, 8209, 1, 1, 1},
        {"8209 outside RTDB mode", 3, 8209, 0, 1, 0},
        {"8465 for another node", 9, 8465, 1, 0, 1},
        {"8208 for a local node", 3, 8208, 1, 1, 0},
        {"8224", 3, 8224, 1, 1, 0},
        {"4097 addressed", 3, 4097, 1, 1, 0},
    };
    for (const auto& c : cases) {
        Rig r(0, 3);
        r.Shared.RtdbReceiveMode = c.RtdbMode;
        Deliver(r, Datagram(0, 0, c.Dest, 12, c.Type, Pattern(36)));
        EXPECT_EQ(r.Tail(2), c.Ptp) << c.Name;
        EXPECT_EQ(r.Tail(1), c.Alarm) << c.Name;
    }
}

TEST(ReceivePath, NetTypeSetOnlyWhenAddressedToALocalNode) {
    struct Case {
        const char* Name;
        uint16_t Dest, Type, Value;
        // The net type expected afterwards. The rig starts in 0, so 1 means the packet was obeyed
        // and 0 that it was ignored. The +20 partner, which ordinary addressed packets may use,
        // does not count here.
        uint16_t NetType;
    } cases[] = {
        {"to the local node", 5, 1576, 1, 1},
        {"broadcast", 0xFFFF, 1576, 1, 0},
        {"to the +20 partner", 25, 1576, 1, 0},
        {"type 1577", 5, 1577, 1, 0},
        {"value 4 refused", 5, 1576, 4, 0},
    };
    for (const auto& c : cases) {
        Rig r(0, 5);
        uint8_t value[2];
        Store16(value, c.Value);
        Deliver(r, Datagram(0, 0, c.Dest, 0, c.Type, {value[0], value[1]}));
        EXPECT_EQ(r.Shared.NetType, c.NetType) << c.Name;
        // All four tails are summed, so an entry in any queue fails the case, including the
        // ignored ones.
        EXPECT_EQ(r.Tail(2) + r.Tail(3) + r.Tail(0) + r.Tail(1), 0) << c.Name << ": never queued";
    }
}

struct RouteCase {
    uint16_t Type;
    int RtdbMode;
    int Queue;   // -1: nothing stored
};

TEST(ReceivePath, BroadcastRouting) {
    // Types 1, 2 and 4097 are listed in both modes: they are stored with RtdbReceiveMode 1 and
    // dropped with 0. Types 3, 17, 18, 273 and 274 reach queue 0 even with the mode off. 511 and
    // 768 bound the range 512 to 767 that goes to queue 3.
    const RouteCase cases[] = {
        {512, 0, 3},  {767, 0, 3},  {600, 1, 3},  {5, 0, 3},    {7, 0, 3},    {162, 0, 3},
        {1, 1, 0},    {1, 0, -1},   {2, 1, 0},    {2, 0, -1},   {257, 0, -1}, {258, 1, 0},
        {3, 0, 0},    {17, 0, 0},   {18, 0, 0},   {273, 0, 0},  {274, 0, 0},  {4097, 1, 1},
        {4097, 0, -1}, {4098, 1, 1}, {4100, 1, 1}, {4101, 1, 1}, {4101, 0, -1}, {4099, 1, -1},
        {4, 1, -1},   {511, 1, -1}, {768, 1, -1}, {1576, 1, -1}, {1577, 1, -1}, {8208, 1, -1},
        {8209, 1, -1}, {8224, 1, -1}, {8225, 1, -1}, {8465, 1, -1}, {34953, 1, -1}, {6, 1, -1},
    };
    for (const RouteCase& c : cases) {
        Rig r(0);
        r.Shared.RtdbReceiveMode = c.RtdbMode;
        Deliver(r, Datagram(0, 0, 0xFFFF, 9, c.Type, Pattern(36)));   // one alarm item
        // Every queue is checked, so a packet stored twice or in the wrong queue fails as well as
        // a missing one.
        for (int q = 0; q < kQueueCount; q++)
            EXPECT_EQ(r.Tail(q), q == c.Queue ? 1 : 0) << "type " << c.Type << " queue " << q;
    }
}

TEST(ReceivePath, FirstSeq0AfterAClearedWindowIsAccepted) {
    Rig r;
    std::vector<uint8_t> first = Datagram(0, 0, 0xFFFF, 9, 512, Pattern(4));
    // Seq 0 must not be mistaken for a number already seen just because an empty window holds
    // zeros.
    Deliver(r, first, 0);
    EXPECT_EQ(r.Tail(3), 1);
    Deliver(r, first, 1, kOtherB);   // its copy from net B
    EXPECT_EQ(r.Tail(3), 1);
    EXPECT_EQ(r.RecvCount(0), 1u);
    EXPECT_EQ(r.RecvCount(1), 1u) << "repeats from other stations are counted";

    // Sixteen more leave 0 in the window: a copy that late is still a repeat.
    for (uint16_t s = 1; s <= 16; s++) Deliver(r, Datagram(0, s, 0xFFFF, 9, 512, Pattern(4)));
    // The first packet and Seq 1 to 16 make 17 entries. Both ends of that run, 16 and 0, must then
    // be refused.
    EXPECT_EQ(r.Tail(3), 17);
    Deliver(r, Datagram(0, 16, 0xFFFF, 9, 512, Pattern(4)));
    EXPECT_EQ(r.Tail(3), 17);
    Deliver(r, first);
    EXPECT_EQ(r.Tail(3), 17);
    // Windows are per source.
    Deliver(r, Datagram(0, 16, 0xFFFF, 10, 512, Pattern(4)));
    EXPECT_EQ(r.Tail(3), 18);
    // A source that starts again, after the silence a start takes, is new.
    r.Ms += 2000;
    // The same bytes were refused a moment ago. The rig's clock stands still unless a test moves
    // it, so only the added 2000 ms can make them pass.
    Deliver(r, first);
    EXPECT_EQ(r.Tail(3), 19);
}

TEST(ReceivePath, OwnEchoIsRoutedButNotCounted) {
    // Both datagrams arrive on net 1, yet one comes from the net 0 address: either local address
    // marks an echo, whichever net delivers it.
    for (const SockAddrIn& self : {kSelfA, kSelfB}) {
        Rig r(0, 5);
        r.Shared.EchoAges[0] = 4;
        Deliver(r, Datagram(0, 0, 0xFFFF, 5, 512, Pattern(4)), 1, self);
        // An echo proves that the node's own broadcast came round, so the age goes from 4 back to
        // 0 while the receive counters stay still.
        EXPECT_EQ(r.Shared.EchoAges[0], 0);
        EXPECT_EQ(r.RecvCount(0) + r.RecvCount(1), 0u);
        EXPECT_EQ(r.Shared.AnyRepeated, 0);
        EXPECT_EQ(r.Tail(3), 1);
        // An own TimeSet leaves the clock alone.
        Deliver(r, Datagram(0, 1, 0xFFFF, 5, 6, Pattern(18)), 0, self);
        EXPECT_EQ(r.TimeSets, 0);
    }
}

TEST(ReceivePath, ForeignUseOfALocalNodeIsMarked) {
    Rig r(0, 5);
    // Node 7 sits in slot 2, so the flag must follow the matching slot and not simply the first
    // one.
    r.Shared.LocalNodeTable[2] = 7;
    r.Shared.EchoAges[2] = 3;
    Deliver(r, Datagram(0, 0, 0xFFFF, 7, 512, Pattern(4)));
    EXPECT_EQ(r.Shared.RepeatedFlags[2], 1);
    EXPECT_EQ(r.Shared.RepeatedFlags[0], 0);
    EXPECT_EQ(r.Shared.AnyRepeated, 1);
    // A foreign sender using the node number is no echo, so the age must not be reset.
    EXPECT_EQ(r.Shared.EchoAges[2], 3);
    EXPECT_EQ(r.RecvCount(0), 0u);
    // Its numbers are not ours: dropped before they reach our echo's window.
    EXPECT_EQ(r.Tail(3), 0);
    EXPECT_EQ(r.Shared.Counters.Guards[0].WrongSender, 1u);

    // The notice itself marks nothing.
    Rig s(0, 5);
    Deliver(s, Datagram(0, 0, 0xFFFF, 5, 4101, Pattern(24)));
    EXPECT_EQ(s.Shared.RepeatedFlags[0], 0);
    EXPECT_EQ(s.Shared.AnyRepeated, 0);
    // The source is again a local node at a foreign address, but type 4101 is exempt: it is still
    // filed in queue 1 and sets no flags.
    EXPECT_EQ(s.Tail(1), 1);

    // Without a local address on either net nothing is marked.
    Rig t(0, 5);
    // With both local addresses zero there is nothing to compare the sender with, so an own packet
    // could not be told from a foreign one.
    std::memset(t.Shared.NetSockets[0].LocalAddr.Addr, 0, 4);
    std::memset(t.Shared.NetSockets[1].LocalAddr.Addr, 0, 4);
    Deliver(t, Datagram(0, 0, 0xFFFF, 5, 512, Pattern(4)));
    EXPECT_EQ(t.Shared.AnyRepeated, 0);
}

TEST(ReceivePath, TimeSetFromAnotherStation) {
    Rig r;
    // The payload is a run of 16-bit values: two leading bytes, then year 0x07E9 = 2025, month 12,
    // day of week 3 and so on down to milliseconds 8.
    std::vector<uint8_t> payload = Hex("0000 e907 0c00 0300 0400 0500 0600 0700 0800");
    Deliver(r, Datagram(0, 0, 0xFFFF, 9, 6, payload));
    ASSERT_EQ(r.TimeSets, 1);
    EXPECT_EQ(r.LastTimeSet.Year, 2025);
    EXPECT_EQ(r.LastTimeSet.Month, 12);
    EXPECT_EQ(r.LastTimeSet.Milliseconds, 8);
    // Short: the missing fields read as zero.
    Deliver(r, Datagram(0, 1, 0xFFFF, 9, 6, Hex("0000 e907 0c00")));
    ASSERT_EQ(r.TimeSets, 2);
    EXPECT_EQ(r.LastTimeSet.Month, 12);
    EXPECT_EQ(r.LastTimeSet.DayOfWeek, 0);
    EXPECT_EQ(r.LastTimeSet.Milliseconds, 0);
    // Addressed: no time set.
    Deliver(r, Datagram(0, 2, 5, 9, 6, payload));
    EXPECT_EQ(r.TimeSets, 2);
}

TEST(ReceivePath, TimeRequestIsAnsweredForTheHighestOccupiedSlot) {
    Rig r(0, 5);
    r.Shared.LocalNodeTable[4] = 44;
    // Slot 9 is the highest occupied one although slot 4 holds the larger node number. The reply
    // must come from node 12, which net type 0 sends as 212.
    r.Shared.LocalNodeTable[9] = 12;
    Deliver(r, Datagram(0, 0, 0xFFFF, 5, 161, {}), 0, kSelfA);   // our own request too
    // One reply goes out on each of the two usable nets.
    ASSERT_EQ(r.Sends.size(), 2u);
    const std::vector<uint8_t>& d = r.Sends[0].Bytes;
    // The 16-byte header is followed by 64 payload bytes: 16 for the time, starting with the year
    // from the rig's fixed clock, and 48 zeros.
    ASSERT_EQ(d.size(), 80u);
    EXPECT_EQ(Load16(d.data() + kOffSourceNode), 212);
    EXPECT_EQ(Load16(d.data() + kOffPacketType), 162);
    EXPECT_EQ(Load16(d.data() + 16), 2026);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 32, d.end()), std::vector<uint8_t>(48, 0));
    EXPECT_EQ(r.Tail(3), 0) << "a request is not queued";
}

TEST(ReceivePath, RefusalsAreSilentAndCountOnlyValidForeignDatagrams) {
    Rig r;
    std::vector<uint8_t> badMagic = Datagram(0, 0, 0xFFFF, 9, 512, Pattern(4));
    Store16(badMagic.data() + kOffMagic, 1);
    std::vector<uint8_t> mismatch = Datagram(0, 1, 0xFFFF, 9, 512, Pattern(4));
    // The extra byte makes the size disagree with DataLength. It uses Seq 1 so that the valid
    // packet with the same number further down shows whether a refused one was remembered.
    mismatch.push_back(0);
    Deliver(r, std::vector<uint8_t>(15, 0));
    Deliver(r, badMagic);
    Deliver(r, mismatch);
    Deliver(r, Datagram(0, 2, 0xFFFF, 128, 512, {}));
    // Encoded for net type 1 while the rig runs in net type 0, so the Magic is 0.
    Deliver(r, Datagram(1, 3, 0xFFFF, 9, 512, {}));
    EXPECT_EQ(r.RecvCount(0), 0u);
    EXPECT_EQ(r.Tail(3), 0);
    // The refusals left the window alone: Seq 1 is still new.
    Deliver(r, Datagram(0, 1, 0xFFFF, 9, 512, Pattern(4)));
    EXPECT_EQ(r.Tail(3), 1);
    // Nets C and D count for A and B; other indexes do nothing.
    Deliver(r, Datagram(0, 5, 0xFFFF, 9, 1, Pattern(10)), 2);
    Deliver(r, Datagram(0, 6, 0xFFFF, 9, 1, Pattern(10)), 3);
    Deliver(r, Datagram(0, 7, 0xFFFF, 9, 1, Pattern(10)), 4);
    Deliver(r, Datagram(0, 8, 0xFFFF, 9, 1, Pattern(10)), -1);
    // Net 0 has the valid Seq 1 packet and the one from net 2; net 1 has only the one from net 3.
    // Indexes 4 and -1 add neither a count nor an entry.
    EXPECT_EQ(r.RecvCount(0), 2u);
    EXPECT_EQ(r.RecvCount(1), 1u);
    EXPECT_EQ(r.Tail(0), 2);
}

TEST(ReceivePath, ReceivePacketReadsOneDatagram) {
    Rig r;
    // The rig's SocketReceive hands this out once and clears it; later reads return
    // NextReceiveResult until a test sets a new datagram.
    r.NextDatagram = Datagram(0, 0, 0xFFFF, 9, 5, Pattern(4));
    r.NextFrom = kOther;
    ReceivePacket(&r.St, 0);
    EXPECT_EQ(r.Tail(3), 1);
    // A failed read and an empty one must both end without an entry or a count.
    for (int32_t result : {-1, 0}) {
        r.NextReceiveResult = result;
        ReceivePacket(&r.St, 1);
    }
    ReceivePacket(&r.St, 7);
    EXPECT_EQ(r.Tail(3), 1);
    EXPECT_EQ(r.RecvCount(1), 0u);
    // A 513-byte datagram is an error of the read: nothing is filed.
    r.NextDatagram = std::vector<uint8_t>(513, 0);
    ReceivePacket(&r.St, 0);
    // The count is still the 1 from the first datagram, so the oversized one was not counted
    // either.
    EXPECT_EQ(r.RecvCount(0), 1u);
}

}  // namespace
