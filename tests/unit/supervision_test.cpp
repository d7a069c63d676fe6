// The service thread's events on simulated computers with a virtual clock:
// socket messages, link supervision, echo ageing, the station-repeated check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "netservice/service.h"
#include "netservice/supervision.h"
#include "protocol/packet_format.h"
#include "protocol/receive.h"
#include "queues/region.h"
#include "platform/sim/sim_platform.h"
#include "protocol/send.h"

using namespace veltram;

namespace {

constexpr uint16_t kMessageType = 5;   // passes a down link; filed in the message queue

// Two started computers on both nets: station 1 hosts node 5, station 2 node 2.
struct TwoStations {
    sim::World W;
    sim::Computer* C1;
    sim::Computer* C2;
    sim::Process* P1;
    sim::Process* P2;
    explicit TwoStations(bool vmb1 = false) {
        C1 = W.AddComputer();
        C2 = W.AddComputer();
        // Let the notices out while the links are down.
        C1->SetConfig("Node_SingleComputer", "1");
        C2->SetConfig("Node_SingleComputer", "1");
        if (vmb1) C1->SetConfig("Node_Type", "VMB");
        P1 = C1->Load();
        P2 = C2->Load();
        EXPECT_EQ(CreateBrdThread(&P1->St, 5, 0), 1);
        EXPECT_EQ(CreateBrdThread(&P2->St, 2, 0), 1);
    }
    SharedNodeState& S1() { return C1->Shared; }

    uint16_t Send(sim::Process* from, uint16_t source) {
        PacketInfo info{0xFFFF, source, 4, kMessageType, 0, 0};
        const uint8_t data[4] = {'p', 'i', 'n', 'g'};
        return SendDataPacket(&from->St, &info, data);
    }
    // Station-repeated notices that station 1 put on the wire for `node`.
    int NoticesFrom1(uint16_t node) {
        std::string text = std::to_string(node) + "# Station is repeated";
        int n = 0;
        for (const auto& s : W.Sent) {
            if (s.From.Addr[3] != 1) continue;
            auto it = std::search(s.Bytes.begin(), s.Bytes.end(), text.begin(), text.end());
            n += it != s.Bytes.end() && it - s.Bytes.begin() >= 16 ? 1 : 0;
        }
        return n;
    }
};

int32_t Link(sim::Computer* c, int net) { return c->Shared.NetStatusTable[net].LinkState; }

TEST(SupervisionTick, LinkFollowsTrafficFromOtherStations) {
    // 'T': station 2 sends one packet before the tick; '.': it sends nothing.
    const char* pattern = "..T.T..TT...";
    const int32_t expected[] = {255, 255, 0, 0, 0, 0, 255, 0, 0, 0, 255, 255};
    TwoStations t;
    ASSERT_EQ(Link(t.C1, 0), kLinkDown);
    for (int i = 0; pattern[i]; i++) {
        if (pattern[i] == 'T') {
            ASSERT_EQ(t.Send(t.P2, 2), 1);
            t.W.Pump();
        }
        t.W.Tick();
        EXPECT_EQ(Link(t.C1, 0), expected[i]) << "net A, tick " << i + 1;
        EXPECT_EQ(Link(t.C1, 1), expected[i]) << "net B, tick " << i + 1;
    }
}

TEST(SupervisionTick, OwnPacketsAloneNeverBringTheLinkUp) {
    TwoStations t;
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(t.Send(t.P1, 5), 1);
        t.W.Pump();
        t.W.Tick();
        EXPECT_EQ(Link(t.C1, 0), kLinkDown);
    }
    EXPECT_EQ(t.S1().NetStatusTable[0].RecvCount, 0u);
}

TEST(SupervisionTick, FirstTrafficAfterALongQuietBringsTheLinkUp) {
    TwoStations t;
    t.W.Tick(100);
    EXPECT_EQ(Link(t.C1, 0), kLinkDown);
    t.Send(t.P2, 2);
    t.W.Pump();
    t.W.Tick();
    EXPECT_EQ(Link(t.C1, 0), kLinkUp);
}

TEST(SupervisionTick, ACutNetGoesDownAloneAndComesBack) {
    TwoStations t;
    for (int i = 0; i < 8; i++) {
        if (i == 2) t.W.Faults[0].Cut = true;
        if (i == 6) t.W.Faults[0].Cut = false;
        t.Send(t.P2, 2);
        t.W.Pump();
        t.W.Tick();
        EXPECT_EQ(Link(t.C1, 1), kLinkUp) << i;
        // Cut before ticks 3 to 6: down at the second quiet tick, up at the first new one.
        EXPECT_EQ(Link(t.C1, 0), i >= 3 && i <= 5 ? kLinkDown : kLinkUp) << i;
    }
}

TEST(SupervisionTick, AClosedNetGoesDownWithinTwoTicks) {
    TwoStations t;
    t.Send(t.P2, 2);
    t.W.Pump();
    t.W.Tick();
    ASSERT_EQ(Link(t.C1, 0), kLinkUp);
    t.W.Tick();   // a quiet tick first, so the closing cannot hide behind a fresh count
    ASSERT_EQ(Link(t.C1, 0), kLinkUp);

    SocketHandle a = t.S1().NetSockets[0].Socket;
    OnNetEvent(&t.P1->St, 0, kFdClose);
    EXPECT_FALSE(t.W.Find(a)->Open);
    EXPECT_EQ(t.S1().NetSockets[0].Socket, kNoSocket);
    EXPECT_EQ(t.S1().NetSockets[0].State, kStateClosed);

    // Whatever the count does (nets C and D count into A and B), A stays down.
    for (int i = 0; i < 2; i++) {
        t.S1().NetStatusTable[0].RecvCount++;
        t.Send(t.P2, 2);
        t.W.Pump();
        t.W.Tick();
    }
    EXPECT_EQ(Link(t.C1, 0), kLinkDown);
    EXPECT_EQ(Link(t.C1, 1), kLinkUp);
    // Nothing reopens it, and station 1 now sends on net B only.
    size_t sent = t.W.Sent.size();
    t.Send(t.P1, 5);
    ASSERT_EQ(t.W.Sent.size(), sent + 1);
    EXPECT_EQ(t.W.Sent.back().Net, 1);
}

TEST(SupervisionTick, EchoAgesStopAtFiveForOccupiedSlotsOnly) {
    TwoStations t;
    t.W.Tick(3);
    EXPECT_EQ(t.S1().EchoAges[0], 3);
    t.Send(t.P1, 5);   // own echo
    t.W.Pump();
    EXPECT_EQ(t.S1().EchoAges[0], 0);
    t.W.Tick(12);
    EXPECT_EQ(t.S1().EchoAges[0], 5);
    EXPECT_EQ(t.S1().EchoAges[1], 0);
}

TEST(SupervisionTick, RepeatedNodeIsReportedAtTheTenthTick) {
    TwoStations t;
    for (int tick = 1; tick <= 20; tick++) {
        t.Send(t.P1, 5);   // station 1 keeps being heard for node 5
        if (tick == 3 || tick == 13) t.Send(t.P2, 5);   // station 2 uses node 5 too
        t.W.Pump();
        if (tick == 3) {
            EXPECT_EQ(t.S1().RepeatedFlags[0], 1);
            EXPECT_EQ(t.S1().AnyRepeated, 1);
        }
        t.W.Tick();
        int expected = tick < 10 ? 0 : tick < 20 ? 1 : 2;
        EXPECT_EQ(t.NoticesFrom1(5), expected * 2) << "tick " << tick;   // nets A and B
        if (tick == 10) {
            EXPECT_EQ(t.S1().RepeatedFlags[0], 0);
            EXPECT_EQ(t.S1().AnyRepeated, 0);
        }
    }
    // The notice goes to the ports of nets C and D.
    for (const auto& s : t.W.Sent) {
        if (s.From.Addr[3] == 1 && s.Bytes.size() > 16 && s.Bytes[16] == '5') {
            EXPECT_EQ(sim::PortOf(s.To), 3302 + s.Net);
        }
    }
}

TEST(SupervisionTick, NoNoticeForANodeNotHeardForFiveTicks) {
    TwoStations t;
    t.Send(t.P1, 5);
    t.W.Pump();
    for (int tick = 1; tick <= 10; tick++) {
        if (tick == 7) t.Send(t.P2, 5);
        t.W.Pump();
        t.W.Tick();
    }
    EXPECT_EQ(t.S1().EchoAges[0], 5);
    EXPECT_EQ(t.NoticesFrom1(5), 0);
    EXPECT_EQ(t.S1().RepeatedFlags[0], 0);
    EXPECT_EQ(t.S1().AnyRepeated, 0);
}

TEST(SupervisionTick, NoNoticeForASlotFreedSinceItWasMarked) {
    TwoStations t;
    sim::Process* other = t.C1->Load();
    for (int tick = 1; tick <= 10; tick++) {
        if (tick < 5) t.Send(t.P1, 5);
        if (tick == 4) t.Send(t.P2, 5);
        t.W.Pump();
        if (tick == 5) {
            EXPECT_EQ(DeleteBrdThread(&other->St, 5), 0);
        }
        t.W.Tick();
    }
    EXPECT_EQ(t.NoticesFrom1(5), 0);
    EXPECT_EQ(t.NoticesFrom1(0), 0);
    EXPECT_EQ(t.S1().RepeatedFlags[0], 0);
}

TEST(OnNetEvent, EventsOfNetsAAndB) {
    TwoStations t(true);
    SharedNodeState& s = t.S1();
    // Station 2's packets wait in station 1's sockets; nothing pumps them.
    for (int i = 0; i < 3; i++) t.Send(t.P2, 2);
    sim::SimSocket* a = t.W.Find(s.NetSockets[0].Socket);
    ASSERT_EQ(a->Inbox.size(), 3u);

    // An error code in the high half: ignored, no receive; so is another
    // event, and a net that is none of the four.
    OnNetEvent(&t.P1->St, 0, (10050 << 16) | kFdRead);
    OnNetEvent(&t.P1->St, 0, (10050 << 16) | kFdClose);
    OnNetEvent(&t.P1->St, 0, 2);
    OnNetEvent(&t.P1->St, 4, kFdClose);
    OnNetEvent(&t.P1->St, -1, kFdRead);
    EXPECT_EQ(a->Inbox.size(), 3u);
    EXPECT_EQ(s.NetStatusTable[0].RecvCount, 0u);
    EXPECT_TRUE(a->Open);

    // One notification, one datagram.
    OnNetEvent(&t.P1->St, 0, kFdRead);
    EXPECT_EQ(a->Inbox.size(), 2u);
    EXPECT_EQ(s.NetStatusTable[0].RecvCount, 1u);
    EXPECT_EQ(s.NetStatusTable[1].RecvCount, 0u);

    SocketHandle b = s.NetSockets[1].Socket;
    OnNetEvent(&t.P1->St, 1, kFdClose);
    EXPECT_FALSE(t.W.Find(b)->Open);
    EXPECT_EQ(s.NetSockets[1].Socket, kNoSocket);
    EXPECT_EQ(s.NetSockets[1].State, kStateClosed);
    EXPECT_EQ(s.NetSockets[0].State, kStateUsable);
    // A closed net has nothing to read.
    OnNetEvent(&t.P1->St, 1, kFdRead);
    EXPECT_EQ(s.NetStatusTable[1].RecvCount, 0u);
}

TEST(OnNetEvent, EventsOfNetsCAndD) {
    TwoStations t(true);
    SharedNodeState& s = t.S1();
    // Type 4101 goes to the ports of nets C and D.
    PacketInfo info{0xFFFF, 2, 6, 4101, 0, 0};
    const char text[6] = "2# xy";
    ASSERT_EQ(SendDataPacket(&t.P2->St, &info, text), 1);
    sim::SimSocket* d = t.W.Find(s.ExtraSockets[1]);
    ASSERT_EQ(d->Inbox.size(), 1u);

    // Net D counts into net B.
    OnNetEvent(&t.P1->St, 3, kFdRead);
    EXPECT_TRUE(d->Inbox.empty());
    EXPECT_EQ(s.NetStatusTable[1].RecvCount, 1u);

    SocketHandle c = s.ExtraSockets[0];
    OnNetEvent(&t.P1->St, 2, kFdClose);
    EXPECT_FALSE(t.W.Find(c)->Open);
    EXPECT_EQ(s.ExtraSockets[0], kNoSocket);
    EXPECT_EQ(s.NetSockets[0].State, kStateUsable);
    EXPECT_NE(s.ExtraSockets[1], kNoSocket);
}

// A poll that finds both nets readable: what they hold is read in turn, a
// batch of each net per round, at most kDrainRounds rounds per call.
TEST(OnNetsReadable, DrainsTheNetsInTurnWithinABound) {
    TwoStations t(true);
    SharedNodeState& s = t.S1();
    const int bound = kDrainRounds * kReceiveBatch;
    const int sent = bound + 10;
    for (int i = 0; i < sent; i++) t.Send(t.P2, 2);
    sim::SimSocket* a = t.W.Find(s.NetSockets[0].Socket);
    sim::SimSocket* b = t.W.Find(s.NetSockets[1].Socket);
    ASSERT_EQ(a->Inbox.size(), static_cast<size_t>(sent));
    ASSERT_EQ(b->Inbox.size(), static_cast<size_t>(sent));
    uint16_t tail = s.Queues[kQueueMsg].Tail;

    OnNetsReadable(&t.P1->St, 1u << 0 | 1u << 1);
    EXPECT_EQ(a->Inbox.size(), 10u);
    EXPECT_EQ(b->Inbox.size(), 10u);
    // Each packet filed once: its second copy followed its first at once.
    EXPECT_EQ(s.Queues[kQueueMsg].Tail, tail + bound);

    // The rest at the next turn; an empty net ends its part of the turn.
    OnNetsReadable(&t.P1->St, 1u << 0 | 1u << 1 | 1u << 3);
    EXPECT_TRUE(a->Inbox.empty());
    EXPECT_TRUE(b->Inbox.empty());
    EXPECT_EQ(s.Queues[kQueueMsg].Tail, tail + sent);
    EXPECT_EQ(s.NetStatusTable[0].RecvCount, static_cast<uint32_t>(sent));
    EXPECT_EQ(s.NetStatusTable[1].RecvCount, static_cast<uint32_t>(sent));
}

TEST(GetNetStatus, CopiesNinetyFourBytesOfNetsAAndBOnly) {
    TwoStations t;
    t.S1().NetStatusTable[1].RecvCount = 77;
    uint8_t buffer[100];
    std::memset(buffer, 0xCC, sizeof buffer);
    EXPECT_EQ(GetNetStatus(&t.P1->St, 1, buffer), 1);
    EXPECT_EQ(std::memcmp(buffer, &t.S1().NetStatusTable[1], kNetStatusSize), 0);
    for (size_t i = kNetStatusSize; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], 0xCC) << i;
    veltram::NetStatus copy;
    std::memcpy(&copy, buffer, kNetStatusSize);
    EXPECT_EQ(copy.RecvCount, 77u);
    EXPECT_STREQ(copy.IpAddress, "203.0.113.1");

    for (uint16_t net : {2, 3, 0xFFFF}) {
        std::memset(buffer, 0xCC, sizeof buffer);
        EXPECT_EQ(GetNetStatus(&t.P1->St, net, buffer), 0);
        for (uint8_t byte : buffer) ASSERT_EQ(byte, 0xCC);
    }
}

}  // namespace

namespace {

// One datagram of the order cases: its source and number on the wire.
struct Numbered {
    uint16_t Source, Seq;
};

// A message whose payload is its own source and number, as computer 2
// sends it on `net`, put straight into station 1's socket of that net.
void Queue(TwoStations& t, int net, Numbered n) {
    uint8_t d[16 + 4];
    PacketInfo info{0xFFFF, n.Source, 4, kMessageType, 0, 0};
    EncodeHeader(d, info, n.Seq, t.S1().NetType);
    Store16(d + 16, n.Source);
    Store16(d + 18, n.Seq);
    sim::SimSocket* s = t.W.Find(t.S1().NetSockets[net].Socket);
    s->Inbox.push_back(sim::Datagram{std::vector<uint8_t>(d, d + sizeof d), sim::NetAddr(net, 2, 0)});
}

std::vector<Numbered> Numbers(uint16_t source, uint16_t first, int count, std::vector<uint16_t> lost = {}) {
    std::vector<Numbered> out;
    for (int i = 0; i < count; i++) {
        uint16_t seq = static_cast<uint16_t>(first + i);
        if (std::find(lost.begin(), lost.end(), seq) == lost.end()) out.push_back({source, seq});
    }
    return out;
}

// Two runs of two sources, one number of each in turn.
std::vector<Numbered> Interleaved(std::vector<Numbered> x, std::vector<Numbered> y) {
    std::vector<Numbered> out;
    for (size_t i = 0; i < x.size() || i < y.size(); i++) {
        if (i < x.size()) out.push_back(x[i]);
        if (i < y.size()) out.push_back(y[i]);
    }
    return out;
}

}  // namespace

// A station behind the nets reads a batch of each: a packet lost on one net
// and waiting on the other is filed in its source's order, once, whatever
// the batches hold around it.
TEST(OnNetsReadable, ALossOnOneNetIsFiledFromTheOtherInItsSourcesOrder) {
    struct OrderCase {
        const char* Name;
        std::vector<Numbered> A, B, Filed;
    };
    const OrderCase cases[] = {
        {"k lost on A, on B in the same batch", Numbers(2, 100, 32, {110}), Numbers(2, 100, 32),
         Numbers(2, 100, 32)},
        {"several lost on A, the first and last of the batch among them",
         Numbers(2, 100, 32, {100, 101, 117, 131}), Numbers(2, 100, 32), Numbers(2, 100, 32)},
        {"losses on both nets, each covered by the other", Numbers(2, 100, 30, {104, 120}),
         Numbers(2, 100, 30, {105, 121, 129}), Numbers(2, 100, 30)},
        {"across the wrap of the number", Numbers(2, 65520, 32, {65535, 0, 7}), Numbers(2, 65520, 32),
         Numbers(2, 65520, 32)},
        {"B's socket behind A's: what A lost before its batch comes first", Numbers(2, 120, 20),
         Numbers(2, 100, 32), Numbers(2, 100, 40)},
        {"two sources interleaved, each with a loss on A",
         Interleaved(Numbers(2, 100, 16, {103}), Numbers(7, 65530, 16, {65535})),
         Interleaved(Numbers(2, 100, 16), Numbers(7, 65530, 16)), {}},
        {"two sources, B's turns a few places apart from A's",
         Interleaved(Numbers(2, 100, 16, {109}), Numbers(7, 500, 16, {501, 514})),
         [] {
             // Source 7's turns come three places later on B than on A.
             std::vector<Numbered> b = Numbers(2, 100, 3);
             std::vector<Numbered> rest = Interleaved(Numbers(7, 500, 16), Numbers(2, 103, 13));
             b.insert(b.end(), rest.begin(), rest.end());
             return b;
         }(),
         {}},
    };
    for (const OrderCase& c : cases) {
        TwoStations t;
        SharedNodeState& s = t.S1();
        // Only the case's datagrams in station 1's sockets.
        t.W.Find(s.NetSockets[0].Socket)->Inbox.clear();
        t.W.Find(s.NetSockets[1].Socket)->Inbox.clear();
        uint32_t recv[2] = {s.NetStatusTable[0].RecvCount, s.NetStatusTable[1].RecvCount};
        uint32_t repeats = s.Counters.Nets[0].Repeats + s.Counters.Nets[1].Repeats;
        uint16_t tail = s.Queues[kQueueMsg].Tail;
        for (Numbered n : c.A) Queue(t, 0, n);
        for (Numbered n : c.B) Queue(t, 1, n);
        OnNetsReadable(&t.P1->St, 1u << 0 | 1u << 1);
        std::vector<Numbered> filed;
        for (uint16_t i = tail; i != s.Queues[kQueueMsg].Tail; i++) {
            PacketInfo info{};
            uint8_t data[VELTRAM_ENTRY_PAYLOAD_MAX];
            ASSERT_EQ(CopyQueueEntry(&t.P1->St, kQueueMsg, i, &info, data), 0);
            filed.push_back({Load16(data), Load16(data + 2)});
        }
        // Every packet of either net once; each source's numbers in order.
        std::vector<Numbered> want = c.Filed;
        if (want.empty()) {
            want = c.B;
            std::stable_sort(want.begin(), want.end(),
                             [](Numbered x, Numbered y) { return x.Source < y.Source; });
            std::stable_sort(filed.begin(), filed.end(),
                             [](Numbered x, Numbered y) { return x.Source < y.Source; });
        }
        ASSERT_EQ(filed.size(), want.size()) << c.Name;
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_TRUE(filed[i].Source == want[i].Source && filed[i].Seq == want[i].Seq)
                << c.Name << ", entry " << i << ": " << filed[i].Source << "/" << filed[i].Seq
                << ", want " << want[i].Source << "/" << want[i].Seq;
        // Each net's datagrams counted on it, the copies as repeats.
        EXPECT_EQ(s.NetStatusTable[0].RecvCount - recv[0], c.A.size()) << c.Name;
        EXPECT_EQ(s.NetStatusTable[1].RecvCount - recv[1], c.B.size()) << c.Name;
        EXPECT_EQ(s.Counters.Nets[0].Repeats + s.Counters.Nets[1].Repeats - repeats,
                  c.A.size() + c.B.size() - want.size())
            << c.Name;
    }
}
