// The send sockets of a process that does not own the service, on the
// simulated platform: kept from send to send, opened anew when the service
// they were opened for is no longer the one that runs; and how long a
// sender believes that the owner lives.
#include <gtest/gtest.h>

#include <functional>

#include "netservice/service.h"
#include "platform/sim/sim_platform.h"
#include "protocol/send.h"
#include "shared/service_owner.h"

using namespace veltram;

namespace {

// A computer whose owner runs the service, and an application beside it.
struct Box {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* owner = c->Load();
    sim::Process* app = c->Load();

    Box() { EXPECT_EQ(CreateBrdThread(&owner->St, 1, 1), 1); }
    uint16_t Send(sim::Process* p) {
        PacketInfo info{0xFFFF, 1, 0, 5, 0, 0};
        return SendDataPacket(&p->St, &info, nullptr);
    }
    // The source address of the last datagram on net A.
    uint8_t LastSourceOnA() const {
        for (size_t i = w.Sent.size(); i-- > 0;)
            if (w.Sent[i].Net == 0) return w.Sent[i].From.Addr[3];
        return 0;
    }
};

struct SenderFixture : ::testing::Test, Box {};

TEST(SendSockets, OpenedOnceAndAnewWhenTheServiceIsAnother) {
    struct Case {
        const char* Name;
        std::function<void(Box&)> Change;
        bool Reopens;
        uint8_t SourceOnA;   // last byte of net A's source afterwards
    } cases[] = {
        {"nothing changed", [](Box&) {}, false, 1},
        {"the owner stopped and started the service",
         [](Box& f) {
             ASSERT_EQ(DeleteBrdThread(&f.owner->St, 1), 1);
             ASSERT_EQ(CreateBrdThread(&f.owner->St, 1, 1), 1);
         },
         true, 1},
        {"net A's address changed",
         [](Box& f) {
             f.c->OwnAddrs.push_back({198, 51, 100, 77});
             f.c->Shared.NetSockets[0].LocalAddr.Addr[3] = 77;
             // As the owner records it where only the station's user writes.
             reinterpret_cast<StationSteering*>(f.c->Steering)->LocalAddr[0].Addr[3] = 77;
         },
         true, 77},
        {"another process changed the shared words alone",
         [](Box& f) {
             f.c->OwnAddrs.push_back({198, 51, 100, 77});
             f.c->Shared.NetSockets[0].LocalAddr.Addr[3] = 77;
             f.c->Shared.ServiceGeneration += 5;
             f.c->Shared.ServiceOwner += 1;
         },
         false, 1},
        {"the owner was killed and the service started by another process",
         [](Box& f) {
             f.c->Kill(f.owner);
             f.owner = f.c->Load();
             ASSERT_EQ(CreateBrdThread(&f.owner->St, 1, 1), 1);
         },
         true, 1},
        {"a forked child of the sender sends",
         [](Box& f) { f.app->Pid += 500; }, true, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        Box f;
        ASSERT_EQ(f.Send(f.app), 1);
        ASSERT_EQ(f.Send(f.app), 1);
        EXPECT_EQ(f.c->OpensAt, 2) << "one socket per net for both sends";
        k.Change(f);
        ASSERT_EQ(f.Send(f.app), 1);
        EXPECT_EQ(f.c->OpensAt, k.Reopens ? 4 : 2);
        EXPECT_EQ(f.LastSourceOnA(), k.SourceOnA);
        EXPECT_EQ(f.w.OpenSocketCount(f.app), 2) << "the old ones closed";
    }
}

TEST_F(SenderFixture, ClosedAtUnload) {
    ASSERT_EQ(Send(app), 1);
    EXPECT_EQ(w.OpenSocketCount(app), 2);
    c->Unload(app);
    EXPECT_EQ(w.OpenSocketCount(app), 0);
}

TEST_F(SenderFixture, AnOwnerFoundAliveIsBelievedForAShortWhile) {
    ASSERT_EQ(Send(app), 1);
    uint64_t asked = w.NowMs;
    c->Kill(owner);
    w.NowMs = asked + kLivenessMs - 1;
    EXPECT_EQ(Send(app), 1) << "the answer of a moment ago still holds";
    w.NowMs = asked + kLivenessMs;
    EXPECT_EQ(Send(app), 0) << "asked again: the owner has gone";
    EXPECT_EQ(c->Shared.ServiceOwner, 0u);
}

}  // namespace
