// WaitQueueTail and the writer's wake, on the simulated platform: the
// writer and the waiters are processes of one computer.
#include <gtest/gtest.h>

#include "platform/sim/sim_platform.h"
#include "protocol_rig.h"
#include "queues/region.h"
#include "queues/wait.h"
#include "queues/writers.h"

using namespace veltram;

namespace {

constexpr uint32_t kMsgChannel0 = kQueueMsg * kWaitSlotsPerQueue;

struct WaitFixture : ::testing::Test {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* reader = c->Load();
    sim::Process* owner = c->Load();
    std::vector<uint8_t> message = test::Datagram(1, 0, 0xFFFF, 9, 512, test::Pattern(4));

    void File() {
        WriteMsgEntry(&owner->St, test::ViewOf(&owner->St, message));
    }
    const QueueWaitTable& Table() const { return *reader->State.QueueWaits; }
};

TEST_F(WaitFixture, WokenByAnEntryOfAnotherProcess) {
    c->DuringWait = [&] { File(); };
    uint64_t before = w.NowMs;
    EXPECT_EQ(WaitQueueTail(&reader->St, kQueueMsg, 0, 5000), 1);
    EXPECT_EQ(w.NowMs, before) << "no time passed: it was woken, not timed out";
    EXPECT_EQ(c->Waits, std::vector<uint32_t>{kMsgChannel0});
    EXPECT_EQ(c->Wakes, std::vector<uint32_t>{kMsgChannel0});
    EXPECT_EQ(Table().Claimed[kQueueMsg], 0u);
    EXPECT_EQ(Table().Armed[kQueueMsg], 0u);
}

TEST_F(WaitFixture, TimesOutWithTheTailAsItIs) {
    uint64_t before = w.NowMs;
    EXPECT_EQ(WaitQueueTail(&reader->St, kQueueMsg, 0, 250), 0);
    EXPECT_EQ(w.NowMs, before + 250);
    EXPECT_EQ(Table().Claimed[kQueueMsg], 0u);
    // Nobody waits any more: the next entry wakes no one.
    File();
    EXPECT_TRUE(c->Wakes.empty());
}

TEST_F(WaitFixture, ReturnsAtOnceWithoutWaiting) {
    File();   // msg tail 1
    struct Case {
        uint16_t queue, tail;
        uint32_t ms;
        uint16_t want;
    } cases[] = {
        {4, 0, 1000, 0},           // no such queue
        {kQueueMsg, 0, 1000, 1},   // already moved on
        {kQueueMsg, 1, 0, 1},      // no time given
    };
    for (const Case& k : cases) {
        EXPECT_EQ(WaitQueueTail(&reader->St, k.queue, k.tail, k.ms), k.want) << k.queue;
    }
    EXPECT_TRUE(c->Waits.empty());
    EXPECT_EQ(w.NowMs, 0u);
}

TEST_F(WaitFixture, TwoWaitersEachHaveASlotAndBothAreWoken) {
    sim::Process* second = c->Load();
    int depth = 0;
    uint16_t secondGot = 99;
    // The first waiter sleeps; meanwhile a second one waits on the same
    // queue, and meanwhile the owner files.
    c->DuringWait = [&] {
        if (depth++ == 0)
            secondGot = WaitQueueTail(&second->St, kQueueMsg, 0, 5000);
        else
            File();
    };
    EXPECT_EQ(WaitQueueTail(&reader->St, kQueueMsg, 0, 5000), 1);
    EXPECT_EQ(secondGot, 1);
    EXPECT_EQ(c->Wakes, (std::vector<uint32_t>{kMsgChannel0, kMsgChannel0 + 1}));
}

TEST_F(WaitFixture, WriterPaysOnceForAWaiterThatDied) {
    // A waiter killed asleep leaves its slot armed.
    reader->State.QueueWaits->Claimed[kQueueMsg] = 1u << 5;
    reader->State.QueueWaits->Armed[kQueueMsg] = 1u << 5;
    File();
    File();
    EXPECT_EQ(c->Wakes, std::vector<uint32_t>{kMsgChannel0 + 5});
}

TEST_F(WaitFixture, WithoutAFreeSlotItLooksEveryMillisecond) {
    reader->State.QueueWaits->Claimed[kQueueMsg] = ~0u;
    EXPECT_EQ(WaitQueueTail(&reader->St, kQueueMsg, 0, 20), 0);
    EXPECT_GE(w.NowMs, 20u);
    EXPECT_LE(w.NowMs, 21u);
    EXPECT_TRUE(c->Waits.empty());
}

TEST_F(WaitFixture, SlotsOfAKilledProcessAreTakenBackWhenAllAreTaken) {
    // A reader of 32 threads was killed waiting: every slot is its.
    sim::Process* victim = c->Load();
    QueueWaitTable* t = reader->State.QueueWaits;
    t->Claimed[kQueueMsg] = ~0u;
    t->Armed[kQueueMsg] = ~0u;
    for (uint32_t& waiter : t->Waiter[kQueueMsg]) waiter = victim->Pid;
    // While it lives, its slots are its own: the later waiter polls.
    EXPECT_EQ(WaitQueueTail(&reader->St, kQueueMsg, 0, 5), 0);
    EXPECT_TRUE(c->Waits.empty());

    c->Kill(victim);
    c->DuringWait = [&] { File(); };
    EXPECT_EQ(WaitQueueTail(&reader->St, kQueueMsg, 0, 5000), 1);
    EXPECT_EQ(c->Waits, std::vector<uint32_t>{kMsgChannel0}) << "slept in the slot taken back";
    // Given up again when done; the other dead slots wait for the next.
    EXPECT_EQ(t->Claimed[kQueueMsg], ~0u - 1u);
    EXPECT_EQ(t->Waiter[kQueueMsg][0], 0u);
    EXPECT_EQ(t->Waiter[kQueueMsg][1], victim->Pid);
}

TEST_F(WaitFixture, ATailBeyondTheMappedEntriesIsNeverHandedOut) {
    File();
    const uint16_t size = GetQueueSize(&reader->St, kQueueMsg);
    for (uint16_t corrupt : {size, static_cast<uint16_t>(size + 1), uint16_t{60000}, uint16_t{65535}}) {
        c->Shared.Queues[kQueueMsg].Tail = corrupt;
        EXPECT_EQ(GetQueueTail(&reader->St, kQueueMsg), 0) << corrupt;
        EXPECT_EQ(WaitQueueTail(&reader->St, kQueueMsg, 7, 0), 0) << corrupt;
        EXPECT_EQ(WaitQueueTail(&reader->St, kQueueMsg, 0, 3), 0) << corrupt;
    }
    // A Size word changed behind the readers' back is not what they index.
    c->Shared.Queues[kQueueMsg].Size = 0;
    EXPECT_EQ(GetQueueSize(&reader->St, kQueueMsg), size);
}

}  // namespace
