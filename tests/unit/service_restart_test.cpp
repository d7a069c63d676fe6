// A station that comes back: after a stop, after its owner's unload, and
// after its owner was killed, the next CreateBrdThread from any process
// runs the service again, and the computer shows no service meanwhile.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netservice/counters.h"
#include "netservice/service.h"
#include "library/library.h"
#include "netservice/supervision.h"
#include "platform/sim/sim_platform.h"
#include "protocol/send.h"
#include "queues/region.h"

using namespace veltram;

namespace {

// Station computer (node 5, then whoever comes back) and a peer computer
// (node 9) on both nets; a reader process keeps the library loaded.
struct Plant {
    sim::World W;
    sim::Computer* Here;
    sim::Computer* Peer;
    sim::Process* Reader;
    sim::Process* PeerStation;
    uint16_t PeerParam = 0;

    Plant() {
        Here = W.AddComputer();
        Peer = W.AddComputer();
        Reader = Here->Load();
        PeerStation = Peer->Load();
        EXPECT_EQ(CreateBrdThread(&PeerStation->St, 9, 0), 1);
    }

    static uint16_t Send(sim::Process* p, uint16_t source, uint16_t type, uint16_t param1) {
        PacketInfo info{0xFFFF, source, 0, type, param1, 0};
        return SendDataPacket(&p->St, &info, nullptr);
    }

    // Traffic from the peer for two ticks: the station's links come up.
    void PeerTraffic() {
        for (int i = 0; i < 2; i++) {
            Send(PeerStation, 9, 5, PeerParam++);
            W.Pump();
            W.Tick();
        }
    }

    veltram::NetStatus Status(sim::Process* p, uint16_t net) {
        veltram::NetStatus s{};
        EXPECT_EQ(GetNetStatus(&p->St, net, &s), 1);
        return s;
    }

    // What a reader sees while no service runs.
    void ExpectNoService(const char* when) {
        SCOPED_TRACE(when);
        for (uint16_t net = 0; net < 2; net++) {
            EXPECT_EQ(Status(Reader, net).LinkState, kLinkDown);
            EXPECT_EQ(Here->Shared.NetSockets[net].State, kStateClosed);
        }
        EXPECT_EQ(Send(Reader, 6, 5, 0), 0);
    }

    // A new station starts, its links come up under the peer's traffic, it
    // files the peer's packet once and its own goes out on both nets.
    sim::Process* ExpectComesBack(uint16_t node, const char* when) {
        SCOPED_TRACE(when);
        sim::Process* station = Here->Load();
        size_t noticesBefore = Here->Notices.size();
        EXPECT_EQ(CreateBrdThread(&station->St, node, 0), 1);
        EXPECT_TRUE(station->St.Process->IsOwner);
        EXPECT_EQ(Here->ThreadOwner, station);
        EXPECT_EQ(W.OpenSocketCount(station), 2);
        EXPECT_EQ(Here->Notices.size(), noticesBefore);
        // A new station says hello first, so the peer's links see it.
        EXPECT_EQ(Send(station, node, 5, 0), 1);
        PeerTraffic();
        for (uint16_t net = 0; net < 2; net++) EXPECT_EQ(Status(Reader, net).LinkState, kLinkUp);

        uint16_t tail = GetQueueTail(&Reader->St, kQueueMsg);
        size_t sent = W.Sent.size();
        EXPECT_EQ(Send(PeerStation, 9, 512, 77), 1);
        W.Pump();
        EXPECT_EQ(GetQueueTail(&Reader->St, kQueueMsg), tail + 1);
        PacketInfo got{};
        uint8_t data[500];
        EXPECT_EQ(GetQueueData(&Reader->St, kQueueMsg, tail, &got, data), 1);
        EXPECT_EQ(got.Param1, 77);

        uint32_t sentA = Status(Reader, 0).SendCount, sentB = Status(Reader, 1).SendCount;
        EXPECT_EQ(Send(station, node, 512, 1), 1);
        EXPECT_EQ(Status(Reader, 0).SendCount, sentA + 1);
        EXPECT_EQ(Status(Reader, 1).SendCount, sentB + 1);
        int nets = 0;
        for (size_t i = sent; i < W.Sent.size(); i++) {
            const auto& b = W.Sent[i].Bytes;
            if (b.size() >= 16 && b[6] == node + 200 && b[10] == 0 && b[11] == 2) nets |= 1 << W.Sent[i].Net;
        }
        EXPECT_EQ(nets, 3);
        W.Pump();
        return station;
    }
};

TEST(ServiceRestart, ComesBackAfterAStopAnUnloadAndAKill) {
    Plant t;
    sim::Process* other = t.Here->Load();
    sim::Process* first = t.Here->Load();
    ASSERT_EQ(CreateBrdThread(&first->St, 5, 0), 1);
    ASSERT_EQ(CreateBrdThread(&other->St, 12, 0), 1);   // a node of another process
    t.PeerTraffic();
    ASSERT_EQ(t.Status(t.Reader, 0).LinkState, kLinkUp);
    uint16_t tail = GetQueueTail(&t.Reader->St, kQueueMsg);

    struct Way {
        const char* Name;
        std::function<void(sim::Computer*, sim::Process*)> End;
    } ways[] = {
        {"stop", [](sim::Computer*, sim::Process* p) { EXPECT_EQ(DeleteBrdThread(&p->St, 5), 1); }},
        {"unload", [](sim::Computer* c, sim::Process* p) { c->Unload(p); }},
        {"kill", [](sim::Computer* c, sim::Process* p) { c->Kill(p); }},
        {"kill again", [](sim::Computer* c, sim::Process* p) { c->Kill(p); }},
    };
    sim::Process* owner = first;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.Name);
        way.End(t.Here, owner);
        t.ExpectNoService(way.Name);
        // The queues stay as they were; so does the other process's node.
        EXPECT_EQ(GetQueueTail(&t.Reader->St, kQueueMsg), tail);
        EXPECT_GE(veltram::GetUserNumber(&t.Reader->St), 3);
        owner = t.ExpectComesBack(5, way.Name);
        tail = GetQueueTail(&t.Reader->St, kQueueMsg);
        int found = 0;
        for (uint16_t n : t.Here->Shared.LocalNodeTable) found += (n == 12) + 10 * (n == 5);
        EXPECT_EQ(found, 11);
    }
}

TEST(ServiceRestart, ALivingOwnerIsNeverTakenOver) {
    Plant t;
    sim::Process* owner = t.Here->Load();
    ASSERT_EQ(CreateBrdThread(&owner->St, 5, 0), 1);
    // Another process's start only registers, also with mode 1.
    sim::Process* other = t.Here->Load();
    EXPECT_EQ(CreateBrdThread(&other->St, 6, 0), 1);
    EXPECT_EQ(CreateBrdThread(&other->St, 7, 1), 1);
    EXPECT_EQ(t.Here->ThreadOwner, owner);
    EXPECT_EQ(t.W.OpenSocketCount(other), 0);
    EXPECT_EQ(t.Send(other, 6, 5, 0), 1);

    // Killed, its id given to a new process: that one is not the owner.
    uint32_t pid = owner->Pid;
    t.Here->Kill(owner);
    t.Here->Unload(other);
    sim::Process* reused = t.Here->Load(pid);
    EXPECT_EQ(t.Send(reused, 6, 5, 0), 0);
    EXPECT_EQ(CreateBrdThread(&reused->St, 5, 0), 1);
    EXPECT_EQ(t.Here->ThreadOwner, reused);
    EXPECT_EQ(t.Send(t.Reader, 6, 5, 0), 1);
    // The old starter's stop in a process of its own would touch nothing:
    // only this process's own stop ends this service.
    EXPECT_EQ(DeleteBrdThread(&t.Reader->St, 5), 0);
    EXPECT_TRUE(t.Here->ThreadRunning);
    EXPECT_EQ(DeleteBrdThread(&reused->St, 5), 1);
    t.ExpectNoService("stopped");
}

}  // namespace

namespace {

// Another process of the computer rewrites the shared words that steer the
// station: the owner and both nets' broadcast addresses. Sends still go
// where the owner recorded, no second service starts, even where the
// owner's mark would let another process take it (as on Windows), and the
// owner's tick puts the words back, counted and named.
TEST(ServiceRestart, SharedWordsThatSteerAreOfNoUseToAnotherProcess) {
    Plant t;
    sim::Process* owner = t.Here->Load();
    ASSERT_EQ(CreateBrdThread(&owner->St, 5, 0), 1);
    SharedNodeState& s = t.Here->Shared;
    const uint64_t claim = s.ServiceOwner;
    const SockAddrIn broadcast[2] = {s.NetSockets[0].BroadcastAddr, s.NetSockets[1].BroadcastAddr};
    s.ServiceOwner = 0;
    for (auto& net : s.NetSockets) net.BroadcastAddr.Addr[3] = 7;

    size_t sent = t.W.Sent.size();
    EXPECT_EQ(t.Send(t.Reader, 6, 5, 0), 1);
    ASSERT_EQ(t.W.Sent.size(), sent + 2);
    for (size_t i = sent; i < t.W.Sent.size(); i++)
        EXPECT_EQ(std::memcmp(t.W.Sent[i].To.Addr, broadcast[t.W.Sent[i].Net].Addr, 4), 0);

    sim::Process* other = t.Here->Load();
    t.Here->FailCall(sim::Op::OwnerMarkTake, 1, 1, sim::kEveryCall);
    EXPECT_EQ(CreateBrdThread(&other->St, 6, 0), 1);
    EXPECT_EQ(t.Here->ThreadOwner, owner) << "only registered";
    t.Here->ClearFaults();

    t.W.Tick();
    EXPECT_EQ(s.ServiceOwner, claim);
    for (int n = 0; n < 2; n++) EXPECT_EQ(std::memcmp(&s.NetSockets[n].BroadcastAddr, &broadcast[n], 16), 0);
    VeltramCounters c{};
    c.Size = sizeof c;
    ASSERT_EQ(GetNetCounters(&t.Reader->St, &c), 1);
    EXPECT_EQ(c.Restored, 1u);
    EXPECT_EQ(c.RestoredWords, static_cast<uint32_t>(VELTRAM_RESTORED_OWNER | VELTRAM_RESTORED_BROADCAST_A |
                                                     VELTRAM_RESTORED_BROADCAST_B));
    t.W.Tick();
    ASSERT_EQ(GetNetCounters(&t.Reader->St, &c), 1);
    EXPECT_EQ(c.Restored, 1u) << "nothing more to put back";
}

}  // namespace
