// Links that mean the cable: quiet stations keep each other's links up with
// keep-alives, a cut net goes down, and a packet that went out on no net is
// counted by why. A restart of the service takes a corrected configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netservice/counters.h"
#include "netservice/service.h"
#include "netservice/supervision.h"
#include "platform/sim/sim_platform.h"
#include "protocol/packet_format.h"
#include "protocol/send.h"
#include "protocol/services.h"
#include "queues/region.h"
#include "shared/reason.h"

using namespace veltram;

namespace {

int32_t Link(sim::Computer* c, int net) { return c->Shared.NetStatusTable[net].LinkState; }

uint16_t Tail(sim::Process* p, uint16_t queue) { return GetQueueTail(&p->St, queue); }

VeltramCounters Counters(sim::Process* p) {
    VeltramCounters c{};
    c.Size = sizeof c;
    EXPECT_EQ(GetNetCounters(&p->St, &c), 1);
    return c;
}

// Two computers that send nothing of their own: node 5 and node 25 (25 is
// node 5's pair, so it would take a packet addressed to 5). `keepAlive` is
// the key's text, or nullptr for no key.
struct QuietPair {
    sim::World W;
    sim::Computer* C[2];
    sim::Process* P[2];
    explicit QuietPair(const char* keepAlive) {
        const uint16_t nodes[2] = {5, 25};
        for (int i = 0; i < 2; i++) {
            C[i] = W.AddComputer();
            if (keepAlive) C[i]->SetConfig("Node_KeepAlive", keepAlive);
            else C[i]->ConfigExists = true, C[i]->Config = "IPAddress_Net1=198.51.100." + std::to_string(i + 1) +
                                "\nIPAddress_Net2=203.0.113." + std::to_string(i + 1) +
                                "\nIPAddress_Mask1=255.255.255.0\nIPAddress_Mask2=255.255.255.0\n";
            P[i] = C[i]->Load();
        }
        for (int i = 0; i < 2; i++) EXPECT_EQ(CreateBrdThread(&P[i]->St, nodes[i], 0), 1);
    }
    // The keep-alives on the wire so far, as (net, source node, dest node).
    std::vector<std::vector<int>> KeepAlives() const {
        std::vector<std::vector<int>> out;
        for (const auto& s : W.Sent) {
            const auto& b = s.Bytes;
            if (b.size() != kHeaderSize + kKeepAliveLength) continue;
            uint16_t type = static_cast<uint16_t>(b[10] | b[11] << 8);
            if (type != 5 || std::memcmp(b.data() + kHeaderSize, kKeepAlivePayload, kKeepAliveLength))
                continue;
            out.push_back({s.Net, (b[6] | b[7] << 8) - 200, (b[4] | b[5] << 8) - 200});
        }
        return out;
    }
};

TEST(KeepAlive, QuietStationsSeeBothLinksUpWithinTwoTicksAndFileNothing) {
    // The key absent takes the default period, one second; 1000 is the same.
    for (const char* key : {static_cast<const char*>(nullptr), "1000"}) {
        SCOPED_TRACE(key ? key : "no key");
        QuietPair t(key);
        uint16_t tails[2][4];
        for (int i = 0; i < 2; i++)
            for (uint16_t q = 0; q < 4; q++) tails[i][q] = Tail(t.P[i], q);
        t.W.Tick(2);
        for (int i = 0; i < 2; i++)
            for (int net = 0; net < 2; net++) EXPECT_EQ(Link(t.C[i], net), kLinkUp) << i << net;
        // A message from the first node to itself, on each net; the pair's
        // node files none of it, and neither does the sender from its echo.
        auto sent = t.KeepAlives();
        ASSERT_GE(sent.size(), 4u);
        for (const auto& k : sent) EXPECT_EQ(k[1], k[2]);
        for (int i = 0; i < 2; i++)
            for (uint16_t q = 0; q < 4; q++) EXPECT_EQ(Tail(t.P[i], q), tails[i][q]) << i << q;
        VeltramCounters c = Counters(t.P[0]);
        EXPECT_EQ(c.KeepAliveMs, 1000u);
        EXPECT_GE(c.KeepAlivesSent[0], 1u);
        EXPECT_GE(c.KeepAlivesSent[1], 1u);
        // They keep the links up for as long as nothing else moves.
        t.W.Tick(10);
        for (int i = 0; i < 2; i++)
            for (int net = 0; net < 2; net++) EXPECT_EQ(Link(t.C[i], net), kLinkUp);
    }
}

TEST(KeepAlive, OffLeavesQuietLinksDown) {
    QuietPair t("0");
    t.W.Tick(5);
    EXPECT_TRUE(t.KeepAlives().empty());
    for (int i = 0; i < 2; i++)
        for (int net = 0; net < 2; net++) EXPECT_EQ(Link(t.C[i], net), kLinkDown);
    EXPECT_EQ(Counters(t.P[0]).KeepAliveMs, 0u);
}

TEST(KeepAlive, ACutNetGoesDownWithinTheSupervisionTimeTheOtherStaysUp) {
    QuietPair t("1000");
    t.W.Tick(2);
    ASSERT_EQ(Link(t.C[0], 1), kLinkUp);
    t.W.Faults[1].Cut = true;
    t.W.Tick(3);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(Link(t.C[i], 0), kLinkUp);
        EXPECT_EQ(Link(t.C[i], 1), kLinkDown);
    }
    t.W.Faults[1].Cut = false;
    t.W.Tick(2);
    EXPECT_EQ(Link(t.C[0], 1), kLinkUp);
}

// What else the station sends (its messages, its answers) moves no
// keep-alive: each net gets one every period, so a peer's binding of this
// station's node never lapses between two of them.
TEST(KeepAlive, TrafficAndAnswersNeverPutOffTheNextKeepAlive) {
    QuietPair t("1000");
    t.W.Tick();
    size_t before = t.KeepAlives().size();
    for (int i = 0; i < 6; i++) {
        // Station 0 talks every second, and answers a ping from node 25.
        PacketInfo info{0xFFFF, 5, 1, 5, 0, 0};
        const uint8_t b = 1;
        ASSERT_EQ(SendDataPacket(&t.P[0]->St, &info, &b), 1);
        uint8_t group[2] = {5, 0};
        PacketInfo ping{0xFFFF, 25, 2, kTypePingRequest, static_cast<uint16_t>(i), 0};
        ASSERT_EQ(SendDataPacket(&t.P[1]->St, &ping, group), 1);
        t.W.Tick();
    }
    int fromFive[2] = {0, 0};
    auto all = t.KeepAlives();
    for (size_t i = before; i < all.size(); i++)
        if (all[i][1] == 5) fromFive[all[i][0] & 1]++;
    EXPECT_EQ(fromFive[0], 6);
    EXPECT_EQ(fromFive[1], 6);
}

TEST(NotSent, APacketThatWentOutOnNoNetIsCountedByWhy) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    // Net B's address is not this computer's: its set-up fails.
    c->SetConfig("IPAddress_Net2", "203.0.113.99");
    sim::Process* p = c->Load();
    ASSERT_EQ(CreateBrdThread(&p->St, 5, 0), 1);
    ASSERT_EQ(c->Shared.NetSockets[1].State, kStateSetupFailed);
    // An RTDB packet does not pass net A's down link; a message does.
    PacketInfo rtdb{0xFFFF, 5, 0, 17, 0, 0};
    PacketInfo msg{0xFFFF, 5, 0, 5, 0, 0};
    // Both are handed over (1); the reason tells the one that went nowhere.
    EXPECT_EQ(SendDataPacket(&p->St, &rtdb, nullptr), 1);
    EXPECT_EQ(LastReason(), kReasonNotSentLinkDown);
    EXPECT_EQ(SendDataPacket(&p->St, &msg, nullptr), 1);
    EXPECT_EQ(LastReason(), 0);
    VeltramCounters k = Counters(p);
    EXPECT_EQ(k.NotSentLinkDown[0], 1u);
    EXPECT_EQ(k.NotSentLinkDown[1], 0u);
    EXPECT_EQ(k.NotSentSocket[0], 0u);
    EXPECT_EQ(k.NotSentSocket[1], 2u);
    EXPECT_EQ(c->Shared.NetStatusTable[0].SendCount, 1u);

    struct Case {
        const char* Name;
        uint16_t Type;
        SendOutcome Outcome;
        int32_t Reason;
    } cases[] = {
        {"RTDB", 17, {0, 1, 2}, kReasonNotSentLinkDown},
        {"message", 5, {1, 0, 2}, 0},
    };
    for (const auto& k2 : cases) {
        SCOPED_TRACE(k2.Name);
        uint8_t packet[kHeaderSize] = {};
        PacketInfo info{0xFFFF, 5, 0, k2.Type, 0, 0};
        EncodeHeader(packet, info, 1, 0);
        SendOutcome o = SendPacketOnNets(&p->St, packet, sizeof packet);
        EXPECT_EQ(o.Sent, k2.Outcome.Sent);
        EXPECT_EQ(o.LinkDown, k2.Outcome.LinkDown);
        EXPECT_EQ(o.NoSocket, k2.Outcome.NoSocket);
        EXPECT_EQ(NotSentReason(o), k2.Reason);
    }
    EXPECT_EQ(NotSentReason(SendOutcome{0, 0, 3}), kReasonNotSentSocket);
}

TEST(ForeignUse, APacketOfALocalNodeFromAnotherComputerIsCountedPerSlot) {
    sim::World w;
    sim::Computer* a = w.AddComputer();
    sim::Computer* b = w.AddComputer();
    a->SetConfig("Node_SingleComputer", "1");
    b->SetConfig("Node_SingleComputer", "1");
    sim::Process* pa = a->Load();
    sim::Process* pb = b->Load();
    ASSERT_EQ(CreateBrdThread(&pa->St, 7, 0), 1);
    ASSERT_EQ(CreateBrdThread(&pa->St, 9, 0), 1);
    ASSERT_EQ(CreateBrdThread(&pb->St, 9, 0), 1);
    EXPECT_EQ(Counters(pa).ForeignAgeMs[1], VELTRAM_NEVER_HEARD);
    PacketInfo info{0xFFFF, 9, 0, 5, 0, 0};
    ASSERT_EQ(SendDataPacket(&pb->St, &info, nullptr), 1);
    w.Pump();
    VeltramCounters k = Counters(pa);
    EXPECT_EQ(k.LocalNodes[1], 9);
    EXPECT_EQ(k.ForeignUse[0], 0u);
    EXPECT_EQ(k.ForeignUse[1], 2u);   // once per net
    EXPECT_GE(k.ForeignAgeMs[1], 0);
    EXPECT_EQ(k.ForeignAgeMs[0], VELTRAM_NEVER_HEARD);
}

// A station stopped and started again while an application keeps the
// library loaded reads its addresses, masks and base port afresh.
TEST(ServiceStart, ARestartTakesTheCorrectedConfiguration) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    c->SetConfig("IPAddress_Net2", "203.0.113.99");   // not this computer's
    sim::Process* application = c->Load();
    sim::Process* station = c->Load();
    ASSERT_EQ(CreateBrdThread(&station->St, 5, 0), 1);
    ASSERT_EQ(c->Shared.NetSockets[1].State, kStateSetupFailed);
    ASSERT_EQ(DeleteBrdThread(&station->St, 5), 1);
    c->Unload(station);

    c->SetConfig("IPAddress_Net2", "203.0.113.1");
    c->SetConfig("IPAddress_Mask2", "255.255.0.0");
    c->SetConfig("IPAddress_BasePort", "4400");
    station = c->Load();
    ASSERT_EQ(CreateBrdThread(&station->St, 5, 0), 1);
    const NetSocket& b = c->Shared.NetSockets[1];
    EXPECT_EQ(b.State, kStateUsable);
    EXPECT_EQ(std::string(c->Shared.NetStatusTable[1].IpAddress), "203.0.113.1");
    const uint8_t broadcast[4] = {203, 0, 255, 255};
    EXPECT_EQ(std::memcmp(b.BroadcastAddr.Addr, broadcast, 4), 0);
    EXPECT_EQ(c->Shared.BasePort, 4400);
    // What the nets started with, for any process to show.
    VeltramCounters k = Counters(application);
    const uint8_t mask[4] = {255, 255, 0, 0};
    EXPECT_EQ(std::memcmp(k.NetMask[1], mask, 4), 0);
    EXPECT_EQ(std::memcmp(k.Broadcast[1], broadcast, 4), 0);
    EXPECT_EQ(k.BasePort, 4400);
    // The application's library state never went: it sends on the new nets.
    PacketInfo info{0xFFFF, 5, 0, 5, 0, 0};
    size_t sent = w.Sent.size();
    EXPECT_EQ(SendDataPacket(&application->St, &info, nullptr), 1);
    ASSERT_EQ(w.Sent.size(), sent + 2);
    EXPECT_EQ(w.Sent.back().Net, 1);
    EXPECT_EQ(w.Sent.back().To.Addr[2], 255);
    EXPECT_EQ(w.Sent.back().To.Port, static_cast<uint16_t>((4401 >> 8) | ((4401 & 0xFF) << 8)));
}

TEST(ServiceStart, AConfigurationThatNamesNoAddressKeepsTheFirstStartsAddresses) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* application = c->Load();
    sim::Process* station = c->Load();
    ASSERT_EQ(CreateBrdThread(&station->St, 5, 0), 1);
    ASSERT_EQ(DeleteBrdThread(&station->St, 5), 1);
    c->Config = "IPAddress_Mask1=255.255.255.0\nIPAddress_Mask2=255.255.255.0\n";
    ASSERT_EQ(CreateBrdThread(&station->St, 5, 0), 1);
    EXPECT_EQ(std::string(c->Shared.NetStatusTable[0].IpAddress), "198.51.100.1");
    EXPECT_EQ(c->Shared.NetSockets[0].State, kStateUsable);
    EXPECT_EQ(c->Shared.NetSockets[1].State, kStateUsable);
    (void)application;
}

TEST(ServiceStart, TheServerClosedNoticeEndsWithANewService) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* first = c->Load();
    sim::Process* application = c->Load();
    ASSERT_EQ(CreateBrdThread(&first->St, 5, 0), 1);
    c->Unload(first);
    ASSERT_EQ(c->Shared.ServerClosed, 1);
    sim::Process* station = c->Load();
    ASSERT_EQ(CreateBrdThread(&station->St, 5, 0), 1);
    EXPECT_EQ(c->Shared.ServerClosed, 0);
    // A process that loads now is told nothing.
    size_t notices = c->Notices.size();
    sim::Process* tool = c->Load();
    GetQueueTail(&tool->St, kQueueMsg);
    EXPECT_EQ(c->Notices.size(), notices);
    (void)application;
}

}  // namespace
