// Several simulated stations on two nets: what one sends lands once in
// every other's queues, whatever the nets do to the copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "netservice/service.h"
#include "platform/sim/sim_platform.h"
#include "protocol/packet_format.h"
#include "protocol/send.h"
#include "queues/region.h"

using namespace veltram;

namespace {

// One queue entry read back: the header fields, and the payload cut to the header's DataLength so
// that tests can compare it whole.
struct Entry {
    PacketInfo Info;
    std::vector<uint8_t> Data;
};

// Stations[i] hosts node i + 1, so a destination of 2 means Stations[1]. Tests rely on this when
// they pick a sender or expect a packet at one station only.
struct Net {
    sim::World W;
    std::vector<sim::Process*> Stations;

    // Stations hosting nodes 1, 2, ... each on its own computer.
    explicit Net(int count, uint16_t netType = 0) {
        for (int i = 0; i < count; i++) {
            sim::Computer* c = W.AddComputer();
            // With netType 0 the key stays unset, so the station runs on its default. The key is
            // set before Load and CreateBrdThread, so it is in place whichever of them reads it.
            if (netType) c->SetConfig("NetType", std::to_string(netType));
            sim::Process* p = c->Load();
            // EXPECT and not ASSERT, because a fatal assertion returns from its function and
            // cannot be used in a constructor.
            EXPECT_EQ(CreateBrdThread(&p->St, static_cast<uint16_t>(i + 1), 1), 1);
            Stations.push_back(p);
        }
    }

    // Every station sends one message (types 5 to 7 pass a down link) and
    // a tick sees the traffic: all links are up.
    void BringLinksUp() {
        // This leaves one type 5 entry per station at the head of each message queue, the sender's
        // own included. Tests that call this look for their own messages from index 3 with three
        // stations, or index 2 with two.
        for (sim::Process* p : Stations) Send(p, 0xFFFF, 5, 0);
        // The copies must be delivered before the tick, or the tick would find no traffic to judge
        // the links by.
        W.Pump();
        W.Tick();
        for (sim::Process* p : Stations)
            for (int net = 0; net < 2; net++)
                ASSERT_EQ(p->Host->Shared.NetStatusTable[net].LinkState, kLinkUp);
    }

    uint16_t Send(sim::Process* p, uint16_t dest, uint16_t type, uint16_t param1,
                  std::vector<uint8_t> data = {}) {
        // The braces refuse a narrowing conversion, hence the cast of the size. The source node is
        // looked up from the process, so a caller cannot send under another station's number by
        // mistake.
        PacketInfo info{dest, NodeOf(p), static_cast<uint16_t>(data.size()), type, param1, 0};
        return SendDataPacket(&p->St, &info, data.data());
    }

    uint16_t NodeOf(sim::Process* p) const {
        // Hosts are compared, not processes: a second process loaded on a station's computer
        // counts as that station's node. A process on no station's computer gives 0.
        for (size_t i = 0; i < Stations.size(); i++)
            if (Stations[i]->Host == p->Host) return static_cast<uint16_t>(i + 1);
        return 0;
    }

    // Every entry of queue q written so far (the queue never wraps here).
    static std::vector<Entry> Queue(sim::Process* p, uint16_t q) {
        std::vector<Entry> out;
        // The tail is the index of the next write, so it equals the number of entries only until
        // the ring first wraps.
        uint16_t tail = GetQueueTail(&p->St, q);
        for (uint16_t i = 0; i < tail; i++) {
            Entry e{};
            // GetQueueData is given no buffer size, so the buffer is made large first and cut to
            // the real length after the read.
            e.Data.resize(500);
            EXPECT_EQ(GetQueueData(&p->St, q, i, &e.Info, e.Data.data()), 1);
            e.Data.resize(e.Info.DataLength);
            out.push_back(e);
        }
        return out;
    }
};

// Builds n records of 10 bytes: two 32-bit words and one 16-bit word, each different from record
// to record so that a swapped or shortened record shows. With n = 3 and first = 100 the second
// record starts at byte 10 and holds 100 + 1, 0xA0000001 and 0x7001; the whole is 30 bytes.
std::vector<uint8_t> WideRecords(int n, uint32_t first) {
    std::vector<uint8_t> v(n * 10);
    for (int i = 0; i < n; i++) {
        Store32(&v[i * 10], first + i);
        Store32(&v[i * 10 + 4], 0xA0000000u + i);
        Store16(&v[i * 10 + 8], static_cast<uint16_t>(0x7000 + i));
    }
    return v;
}

// Sends one packet for each of three queues and reads those queues at all stations, the sender
// included. The two broadcasts must appear everywhere, the packet addressed to node 2 only at
// Stations[1].
TEST(Stations, APacketLandsOnceInEveryStationsQueue) {
    for (uint16_t netType : {0, 1}) {
        Net n(3, netType);
        n.BringLinksUp();
        sim::Process* a = n.Stations[0];
        std::vector<uint8_t> records = WideRecords(3, 100);
        ASSERT_EQ(n.Send(a, 0xFFFF, 17, 77, records), 1);
        ASSERT_EQ(n.Send(a, 0xFFFF, 600, 78, {'h', 'i', 0}), 1);
        ASSERT_EQ(n.Send(a, 2, 300, 79, {1, 2, 3}), 1);
        n.W.Pump();
        for (size_t s = 0; s < 3; s++) {
            sim::Process* p = n.Stations[s];
            std::vector<Entry> rtdb = Net::Queue(p, kQueueRtdb);
            ASSERT_EQ(rtdb.size(), 1u) << "station " << s << " nt " << netType;
            EXPECT_EQ(rtdb[0].Info.SourceNode, 1);
            EXPECT_EQ(rtdb[0].Info.DataLength, 30);
            EXPECT_EQ(rtdb[0].Info.Param1, 77);
            EXPECT_EQ(rtdb[0].Data, records) << "nt1 records are restored whole";
            std::vector<Entry> msg = Net::Queue(p, kQueueMsg);
            // The link-up messages of all three, then the one message.
            ASSERT_EQ(msg.size(), 4u) << "station " << s;
            EXPECT_EQ(msg[3].Info.PacketType, 600);
            EXPECT_EQ(msg[3].Data, (std::vector<uint8_t>{'h', 'i', 0}));
            std::vector<Entry> ptp = Net::Queue(p, kQueuePtp);
            ASSERT_EQ(ptp.size(), s == 1 ? 1u : 0u) << "station " << s;
        }
    }
}

TEST(Stations, OwnBroadcastIsEchoRoutedButNotCounted) {
    // The links are not brought up first: type 7 passes a down link, and the counts below can then
    // be checked from zero.
    Net n(2);
    sim::Process* a = n.Stations[0];
    SharedNodeState& sh = a->Host->Shared;
    // A non-zero age is planted so that the 0 found later proves the echo reset it.
    sh.EchoAges[0] = 5;
    ASSERT_EQ(n.Send(a, 0xFFFF, 7, 1, {9}), 1);
    n.W.Pump();
    EXPECT_EQ(sh.EchoAges[0], 0);
    EXPECT_EQ(sh.NetStatusTable[0].RecvCount, 0u);
    EXPECT_EQ(sh.NetStatusTable[1].RecvCount, 0u);
    // Hearing its own node number must not look like a second computer using that number, since
    // the echo comes from the station's own address.
    EXPECT_EQ(sh.AnyRepeated, 0);
    EXPECT_EQ(Net::Queue(a, kQueueMsg).size(), 1u);
    // The other station counts both copies and files one.
    SharedNodeState& other = n.Stations[1]->Host->Shared;
    EXPECT_EQ(other.NetStatusTable[0].RecvCount, 1u);
    EXPECT_EQ(other.NetStatusTable[1].RecvCount, 1u);
    EXPECT_EQ(Net::Queue(n.Stations[1], kQueueMsg).size(), 1u);
}

TEST(Stations, WithNetACutEverythingArrivesOverNetB) {
    Net n(3);
    n.BringLinksUp();
    // Cut only after the links are up, so net A's count stops at the link-up messages and a later
    // copy over it would show.
    n.W.Faults[0].Cut = true;
    sim::Process* a = n.Stations[0];
    for (uint16_t i = 0; i < 100; i++) {
        ASSERT_EQ(n.Send(a, 0xFFFF, 5, i, {static_cast<uint8_t>(i)}), 1);
        // Pumping after each send keeps one packet in flight, which is why the order of Param1 can
        // be checked below.
        n.W.Pump();
    }
    for (size_t s = 1; s < 3; s++) {
        std::vector<Entry> msg = Net::Queue(n.Stations[s], kQueueMsg);
        ASSERT_EQ(msg.size(), 3u + 100) << s;
        for (uint16_t i = 0; i < 100; i++) ASSERT_EQ(msg[3 + i].Info.Param1, i) << s;
        // Two, not three: a station does not count its own echo, so only the other two stations'
        // link-up messages are in it.
        EXPECT_EQ(n.Stations[s]->Host->Shared.NetStatusTable[0].RecvCount, 2u) << "link-up only";
    }
}

TEST(Stations, IndependentLossOnEachNetLosesOnlyWhatBothNetsLost) {
    Net n(2);
    n.BringLinksUp();
    // The fixed seed makes a run repeat the same losses, so a failure can be reproduced.
    std::mt19937 rng(4711);
    // With 0.35 on each net, about 0.35 * 0.35 = 0.12 of the packets are lost on both, roughly 49
    // of 400. The checks on the sizes below make sure the draws really gave such losses.
    std::bernoulli_distribution lose(0.35);
    std::set<uint16_t> lost[2];
    for (int net = 0; net < 2; net++) {
        // The net index is captured by value because the loop variable is gone by the time Pump
        // calls this. The lost packet is noted by the Param1 read from the raw header, which the
        // sending loop sets to the packet's number.
        n.W.Faults[net].DropIf = [&, net](const uint8_t* d, int32_t) {
            if (!lose(rng)) return false;
            lost[net].insert(Load16(d + kOffParam1));
            return true;
        };
    }
    sim::Process* a = n.Stations[0];
    const uint16_t kCount = 400;
    for (uint16_t i = 0; i < kCount; i++) {
        ASSERT_EQ(n.Send(a, 0xFFFF, 5, i, {1, 2, 3, 4}), 1);
        n.W.Pump();
    }
    std::vector<uint16_t> expected;
    for (uint16_t i = 0; i < kCount; i++)
        if (!(lost[0].count(i) && lost[1].count(i))) expected.push_back(i);
    ASSERT_LT(expected.size(), kCount) << "some packets must be lost on both nets";
    ASSERT_GT(lost[0].size() + lost[1].size(), expected.size() / 2);
    // The sender is checked as well: its own entries come from its echo, so it must miss exactly
    // the packets lost on both nets.
    for (sim::Process* p : n.Stations) {
        std::vector<Entry> msg = Net::Queue(p, kQueueMsg);
        ASSERT_EQ(msg.size(), 2u + expected.size());
        for (size_t k = 0; k < expected.size(); k++)
            ASSERT_EQ(msg[2 + k].Info.Param1, expected[k]) << k;
    }
}

TEST(Stations, DuplicatedAndReorderedCopiesAreFiledOnce) {
    Net n(2);
    n.BringLinksUp();
    for (int net = 0; net < 2; net++) {
        n.W.Faults[net].Duplicate = 0.5;
        n.W.Faults[net].Reorder = 0.5;
    }
    sim::Process* a = n.Stations[0];
    // A multiset keeps repeats, so a count of 1 below rules out both a lost and a doubly filed
    // packet. Order is not checked, as reordering is allowed to change it.
    std::multiset<uint16_t> filed;
    for (int round = 0; round < 20; round++) {
        // Up to 12 packets in flight at once.
        for (uint16_t i = 0; i < 12; i++) n.Send(a, 0xFFFF, 5, static_cast<uint16_t>(round * 12 + i));
        // Pumped once per round and not per packet, so that there are several datagrams to
        // reorder. The 20 rounds of 12 number their packets 0 to 239 without a repeat.
        n.W.Pump();
    }
    std::vector<Entry> msg = Net::Queue(n.Stations[1], kQueueMsg);
    ASSERT_EQ(msg.size(), 2u + 240);
    for (size_t k = 2; k < msg.size(); k++) filed.insert(msg[k].Info.Param1);
    for (uint16_t i = 0; i < 240; i++) EXPECT_EQ(filed.count(i), 1u) << i;
}

// One source's packets as a receiving station meets them, each packet on
// both nets unless it is lost: the copies on the late net arrive `Lag`
// packets after those on the first net.
struct SourceRun {
    uint32_t SilenceMs;    // before the run's first packet
    // Packet k of the run carries FirstSeq + k cut to 16 bits: from 65000, packet 536 has Seq 0.
    uint16_t FirstSeq;
    uint32_t Count;
    uint32_t Lag;
    int FirstNet;
    // Must be at least 1, since it is used as a divisor; 1 keeps the order.
    uint32_t Reverse;      // the first net carries blocks of this many reversed
    uint32_t GapMs;        // between two packets
    uint32_t FirstLosesEvery;   // the first net loses packets 0, k, 2k, ... (0: none)
    bool LateCarriesOnlyLost;   // the late net carries only what the first lost
};

// The runs of a case go to the same station one after another, so a later run meets what the
// station remembers of the earlier one.
struct RepeatCase {
    const char* Name;
    std::vector<SourceRun> Runs;
};

TEST(Stations, EveryPacketOfASourceIsFiledExactlyOnce) {
    // Read a row by the fields of SourceRun: {0, 0, 60, 15, 0, 1, 0, 0, false} is 60 packets from
    // Seq 0 without silence, net A first and in order, net B 15 packets behind, no time between
    // packets and no loss.
    const RepeatCase cases[] = {
        {"the first Seq 0 after the start", {{0, 0, 1, 0, 0, 1, 0, 0, false}}},
        {"copies 0 apart, A first", {{0, 0, 40, 0, 0, 1, 1, 0, false}}},
        {"copies 0 apart, B first", {{0, 0, 40, 0, 1, 1, 1, 0, false}}},
        {"copies 15 apart, A first", {{0, 0, 60, 15, 0, 1, 0, 0, false}}},
        {"copies 15 apart, B first", {{0, 0, 60, 15, 1, 1, 0, 0, false}}},
        {"copies 16 apart, A first", {{0, 0, 60, 16, 0, 1, 0, 0, false}}},
        {"copies 16 apart, B first", {{0, 0, 60, 16, 1, 1, 0, 0, false}}},
        {"copies 17 apart, A first", {{0, 0, 60, 17, 0, 1, 0, 0, false}}},
        {"copies 17 apart, B first", {{0, 0, 60, 17, 1, 1, 0, 0, false}}},
        {"copies 500 apart, A first", {{0, 0, 600, 500, 0, 1, 0, 0, false}}},
        {"copies 500 apart, B first", {{0, 0, 600, 500, 1, 1, 0, 0, false}}},
        {"copies 1023 apart, A first", {{0, 0, 1100, 1023, 0, 1, 0, 0, false}}},
        {"copies 1023 apart, B first", {{0, 0, 1100, 1023, 1, 1, 0, 0, false}}},
        {"reordered within net A", {{0, 0, 200, 20, 0, 8, 0, 0, false}}},
        {"reordered within net B", {{0, 0, 200, 3, 1, 5, 0, 0, false}}},
        {"lost on one net, its copy 500 later", {{0, 0, 800, 500, 0, 1, 0, 7, false}}},
        // Further behind than the window, the copy is refused as a replay
        // would be (ReceiveGuard's attack table).
        {"lost on one net, its only copy 1000 behind", {{0, 0, 3000, 1000, 0, 1, 0, 7, true}}},
        {"the wrap at 65535", {{0, 65000, 1200, 300, 1, 4, 0, 0, false}}},
        {"a whole turn of Seq with no time between", {{0, 100, 66000, 17, 0, 1, 0, 0, false}}},
        {"starts again after two seconds at Seq 0, old highest 5",
         {{0, 0, 6, 0, 0, 1, 10, 0, false}, {2000, 0, 40, 3, 1, 1, 10, 0, false}}},
        {"starts again after two seconds at Seq 0, old highest 600",
         {{0, 0, 601, 20, 0, 1, 1, 0, false}, {2000, 0, 700, 20, 0, 1, 1, 0, false}}},
        {"silent for a second",
         {{0, 0, 10, 2, 0, 1, 10, 0, false}, {1000, 10, 10, 2, 0, 1, 10, 0, false}}},
    };
    // Node 9 is hosted by no station here, so its datagrams are injected as a foreign source's,
    // from one fixed address per net.
    const SockAddrIn from[2] = {sim::NetAddr(0, 9, 3300), sim::NetAddr(1, 9, 3301)};
    const SockAddrIn to[2] = {sim::NetAddr(0, 255, 3300), sim::NetAddr(1, 255, 3301)};
    for (const RepeatCase& c : cases) {
        // A new net for each case, so no sequence state carries over from the case before.
        Net n(1);
        sim::Process* p = n.Stations[0];
        std::vector<int> filed;   // per packet of the case
        std::vector<bool> sent;   // carried by at least one net
        uint16_t read = 0;
        // Injects one copy and at once reads whatever it caused to be filed. The payload holds the
        // packet's number within the case, because Seq repeats after a wrap or a restart and could
        // not tell packets apart.
        auto deliver = [&](int net, uint16_t seq, uint32_t packet) {
            std::vector<uint8_t> d(kHeaderSize + 4);
            PacketInfo info{0xFFFF, 9, 4, 512, 0, 0};
            EncodeHeader(d.data(), info, seq, 0);
            Store32(d.data() + kHeaderSize, packet);
            n.W.Inject(net, d, from[net], to[net]);
            n.W.Pump();
            // Follows the tail around the ring. Reading after each datagram lets a case run far
            // longer than the queue without an unread entry being overwritten.
            for (uint16_t tail = GetQueueTail(&p->St, kQueueMsg); read != tail;
                 read = static_cast<uint16_t>((read + 1) % kMsgQueueSize)) {
                PacketInfo got{};
                uint8_t data[500] = {};
                ASSERT_EQ(GetQueueData(&p->St, kQueueMsg, read, &got, data), 1);
                filed.at(Load32(data))++;
            }
        };
        for (const SourceRun& run : c.Runs) {
            n.W.NowMs += run.SilenceMs;
            // Numbering goes on across runs: after a first run of 6 packets, the second starts at
            // packet 6 even though its Seq starts at 0 again.
            const uint32_t base = static_cast<uint32_t>(filed.size());
            filed.resize(base + run.Count, 0);
            sent.resize(base + run.Count, false);
            int late = 1 - run.FirstNet;
            // The extra Lag steps let the late net finish: with Count 60 and Lag 15 it brings
            // packet 0 at step 15 and packet 59 at step 74.
            for (uint32_t i = 0; i < run.Count + run.Lag; i++) {
                if (i < run.Count) {
                    if (i > 0) n.W.NowMs += run.GapMs;
                    // Within a block of Reverse packets the last goes first.
                    uint32_t block = i / run.Reverse * run.Reverse;
                    // With blocks of 8, steps 0 to 7 give packets 7 down to 0. The min shortens a
                    // last block that is not full: with Count 10 and blocks of 4, steps 8 and 9
                    // give packets 9 and 8.
                    uint32_t k = std::min(block + run.Reverse, run.Count) - 1 - (i - block);
                    bool lost = run.FirstLosesEvery && k % run.FirstLosesEvery == 0;
                    if (!lost) {
                        sent[base + k] = true;
                        deliver(run.FirstNet, static_cast<uint16_t>(run.FirstSeq + k), base + k);
                    }
                }
                // The late net's copy can still be the earlier one when the first net is reversed:
                // with Lag 3 and blocks of 5, step 3 brings packet 0 here, while the first net
                // brings it at step 4.
                if (i >= run.Lag) {
                    uint32_t k = i - run.Lag;
                    bool lostFirst = run.FirstLosesEvery && k % run.FirstLosesEvery == 0;
                    if (run.LateCarriesOnlyLost && !lostFirst) continue;
                    sent[base + k] = true;
                    deliver(late, static_cast<uint16_t>(run.FirstSeq + k), base + k);
                }
                // A failed ASSERT inside the lambda leaves only the lambda, so the test has to be
                // ended here.
                if (HasFatalFailure()) return;
            }
        }
        int wrong = 0;
        for (size_t k = 0; k < filed.size(); k++) {
            int want = sent[k] ? 1 : 0;
            // Each mismatch raises the count, but only the first five are printed, so a broken
            // case of 66000 packets does not flood the output.
            if (filed[k] != want && wrong++ < 5)
                ADD_FAILURE() << c.Name << ": packet " << k << " filed " << filed[k] << " times";
        }
        EXPECT_EQ(wrong, 0) << c.Name;
    }
}

TEST(Stations, ASenderInAnotherProcessSendsFromTheOwnersAddresses) {
    Net n(2);
    n.BringLinksUp();
    // Only loaded, with no CreateBrdThread of its own; it shares the host with Stations[0], so
    // Send gives it source node 1.
    sim::Process* other = n.Stations[0]->Host->Load();
    ASSERT_NE(other, nullptr);
    size_t before = n.W.Sent.size();
    ASSERT_EQ(n.Send(other, 0xFFFF, 512, 5, {1}), 1);
    n.W.Pump();
    ASSERT_EQ(n.W.Sent.size(), before + 2);
    EXPECT_EQ(n.W.Sent[before].Net, 0);
    EXPECT_EQ(n.W.Sent[before].From.Addr[3], 1) << "sent from the owner's address";
    EXPECT_EQ(n.W.Sent[before + 1].Net, 1);
    EXPECT_EQ(n.W.OpenSocketCount(other), 2) << "its own socket per net, kept for the next send";
    EXPECT_EQ(Net::Queue(n.Stations[1], kQueueMsg).back().Info.PacketType, 512);
    // The count is shared by the computer's processes: one link-up message from the owner and this
    // one from the other process.
    EXPECT_EQ(n.Stations[0]->Host->Shared.NetStatusTable[0].SendCount, 2u);
}

TEST(Stations, AnOverlongDatagramIsNotFiled) {
    Net n(2);
    std::vector<uint8_t> d(600, 0);
    // The stated 584 bytes and the 16 before them add up to the 600 sent, so the header agrees
    // with the datagram and it is the size that is put to the test.
    PacketInfo info{0xFFFF, 9, 584, 5, 0, 0};
    EncodeHeader(d.data(), info, 0, 0);
    n.W.Inject(0, d, sim::NetAddr(0, 9, 3300), sim::NetAddr(0, 255, 3300));
    n.W.Pump();
    EXPECT_EQ(GetQueueTail(&n.Stations[1]->St, kQueueMsg), 0);
    EXPECT_EQ(n.Stations[1]->Host->Shared.NetStatusTable[0].RecvCount, 0u);
}

TEST(Stations, TimeRequestAnswersReachEveryStation) {
    Net n(3);
    // Needed here because type 161 is not among the types that pass a down link.
    n.BringLinksUp();
    sim::Process* a = n.Stations[0];
    ASSERT_EQ(n.Send(a, 0xFFFF, 161, 0), 1);
    n.W.Pump();
    // Three answers (one per station, the asker's own included) in every
    // station's message queue.
    for (sim::Process* p : n.Stations) {
        std::vector<Entry> msg = Net::Queue(p, kQueueMsg);
        int answers = 0;
        for (const Entry& e : msg) answers += e.Info.PacketType == 162 ? 1 : 0;
        EXPECT_EQ(answers, 3);
    }
    // Receiving the answers must not by itself set a station's clock.
    EXPECT_EQ(n.Stations[1]->Host->TimeSets, 0);
}

}  // namespace
