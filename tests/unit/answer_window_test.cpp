// Answer windows on the simulated platform: a reader of a process that has
// just sent spins for the answer instead of sleeping, and the service
// thread polls its sockets for it; both give the window up when it brings
// nothing.
#include <gtest/gtest.h>

#include "netservice/service.h"
#include "netservice/supervision.h"
#include "platform/sim/sim_platform.h"
#include "protocol/send.h"
#include "protocol_rig.h"
#include "queues/region.h"
#include "queues/wait.h"
#include "queues/writers.h"
#include "shared/answer_window.h"

using namespace veltram;

namespace {

// A computer of one table case's own: `window` its answer window (null:
// the default), an owner to run the service and an application beside it.
struct CaseComputer {
    sim::World world;
    sim::Computer* host = world.AddComputer();
    sim::Process* owner = nullptr;
    sim::Process* app = nullptr;
    explicit CaseComputer(const char* window) {
        if (window) host->SetConfig("Node_AnswerWindowUs", window);
        owner = host->Load();
        app = host->Load();
    }
};

// One computer: the owner runs the service, the application sends and
// waits in its message queue.
struct WindowFixture : ::testing::Test {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* owner = nullptr;
    sim::Process* app = nullptr;
    std::vector<uint8_t> message = test::Datagram(1, 0, 0xFFFF, 9, 512, test::Pattern(4));
    // The same from node 9 of another station, as the nets bring it.
    std::vector<uint8_t> wire = test::Datagram(0, 0, 0xFFFF, 9, 512, test::Pattern(4));

    void Start(const char* window = nullptr) {
        if (window) c->SetConfig("Node_AnswerWindowUs", window);
        owner = c->Load();
        app = c->Load();
        ASSERT_EQ(CreateBrdThread(&owner->St, 1, 1), 1);
    }
    uint16_t Send(sim::Process* p) {
        PacketInfo info{0xFFFF, 1, 0, 5, 0, 0};
        return SendDataPacket(&p->St, &info, nullptr);
    }
    void File() { WriteMsgEntry(&owner->St, test::ViewOf(&owner->St, message)); }
    const QueueWaitTable& Table() const { return *app->State.QueueWaits; }
};

TEST_F(WindowFixture, AReaderThatJustSentCatchesTheAnswerWithoutASlot) {
    Start();
    ASSERT_EQ(Send(app), 1);
    uint16_t tail = GetQueueTail(&app->St, kQueueMsg);
    int yields = 0;
    c->DuringYield = [&] {
        // Checked while it spins: no slot taken, none armed.
        EXPECT_EQ(Table().Claimed[kQueueMsg], 0u);
        if (++yields == 10) File();
    };
    EXPECT_EQ(WaitQueueTail(&app->St, kQueueMsg, tail, 5000), tail + 1);
    EXPECT_EQ(yields, 10);
    EXPECT_TRUE(c->Waits.empty()) << "it never slept";
    EXPECT_EQ(Table().Armed[kQueueMsg], 0u);
    EXPECT_EQ(app->State.ReaderWindowUs, kAnswerWindowDefaultUs);
}

TEST_F(WindowFixture, WhoSpinsAndWhoSleepsAtOnce) {
    struct Case {
        const char* Name;
        const char* Window;   // Node_AnswerWindowUs, null: the default
        bool Sends;           // the reader's process sent just before
        bool Spins;
    } cases[] = {
        {"default window, just sent", nullptr, true, true},
        {"window 0 is as without windows", "0", true, false},
        {"a pure receiver never spins", nullptr, false, false},
        {"a window of its own", "50", true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        CaseComputer computer(k.Window);
        sim::World& world = computer.world;
        sim::Computer* host = computer.host;
        sim::Process* o = computer.owner;
        sim::Process* a = computer.app;
        ASSERT_EQ(CreateBrdThread(&o->St, 1, 1), 1);
        PacketInfo info{0xFFFF, 1, 0, 5, 0, 0};
        if (k.Sends) {
            ASSERT_EQ(SendDataPacket(&a->St, &info, nullptr), 1);
        }
        uint64_t before = world.NowMs * 1000 + world.NowUs;
        EXPECT_EQ(WaitQueueTail(&a->St, kQueueMsg, 0, 20), 0);
        EXPECT_EQ(host->Yields > 0, k.Spins);
        // Either way it then sleeps for the rest of its time, in a slot.
        EXPECT_EQ(host->Waits.size(), 1u);
        EXPECT_GE(world.NowMs * 1000 + world.NowUs - before, 20000u);
    }
}

TEST_F(WindowFixture, AnEmptyWindowHalvesAndAHitRestoresIt) {
    Start();
    const uint32_t whole = kAnswerWindowDefaultUs;
    uint32_t want = whole;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(Send(app), 1);
        EXPECT_EQ(WaitQueueTail(&app->St, kQueueMsg, 0, 1), 0);
        want /= 2;
        EXPECT_EQ(app->State.ReaderWindowUs, want);
    }
    // The answer came while it slept, but within the whole window: the
    // window is whole again.
    ASSERT_EQ(Send(app), 1);
    c->DuringWait = [&] { File(); };
    EXPECT_EQ(WaitQueueTail(&app->St, kQueueMsg, 0, 1000), 1);
    EXPECT_EQ(app->State.ReaderWindowUs, whole);
}

TEST_F(WindowFixture, TheServiceThreadPollsAfterALocalSendAndStillTicksAndStops) {
    Start();
    EXPECT_EQ(c->RunServiceThread(), 0) << "nothing sent: it sleeps";
    ASSERT_EQ(Send(app), 1);
    int tick = owner->State.TickCount;
    int looks = 0;
    c->DuringPoll = [&] {
        ++looks;
        // A tick falls due while it polls.
        if (looks == 20) c->NextTickMs = w.NowMs;
        if (looks == 60) {
            EXPECT_EQ(DeleteBrdThread(&owner->St, 1), 1);
        }
    };
    EXPECT_EQ(c->RunServiceThread(), 60) << "the stop ends the poll";
    EXPECT_EQ(owner->State.TickCount, tick + 1) << "the tick came through the poll";
    EXPECT_FALSE(c->ThreadRunning);
}

TEST_F(WindowFixture, TheServicePollEndsWithTheWindowAndHalvesWhenEmpty) {
    Start();
    ASSERT_EQ(Send(app), 1);
    int polled = c->RunServiceThread();
    EXPECT_GT(polled, 0);
    EXPECT_LE(polled, static_cast<int>(kAnswerWindowDefaultUs));
    EXPECT_EQ(owner->State.ServiceWindowUs, kAnswerWindowDefaultUs / 2);

    // Another station's datagram during the poll is a hit: the window is
    // whole again. (The send's own copy, read in the first round, is none.)
    ASSERT_EQ(Send(app), 1);
    int looks = 0;
    c->DuringPoll = [&] {
        if (++looks == 5) w.Inject(0, wire, sim::NetAddr(0, 9, 3300), sim::NetAddr(0, 255, 3300));
    };
    c->RunServiceThread();
    EXPECT_EQ(owner->State.ServiceWindowUs, kAnswerWindowDefaultUs);

    // After windows that brought nothing, down to none (sends far enough
    // apart not to be a stream): an answer that comes while the thread
    // sleeps but within the whole window makes it whole again.
    for (int i = 0; i < 10; i++) {
        w.AdvanceUs(kAnswerWindowDefaultUs / kStreamGapDivisor);
        ASSERT_EQ(Send(app), 1);
        c->DuringPoll = nullptr;
        c->RunServiceThread();
    }
    EXPECT_EQ(owner->State.ServiceWindowUs, 0u);
    ASSERT_EQ(Send(app), 1);
    EXPECT_EQ(c->RunServiceThread(), 0) << "no window: it sleeps";
    w.AdvanceUs(50);
    w.Inject(0, wire, sim::NetAddr(0, 9, 3300), sim::NetAddr(0, 255, 3300));
    c->RunServiceThread();
    EXPECT_EQ(owner->State.ServiceWindowUs, kAnswerWindowDefaultUs);
}

// Sends close together bring their own copies back one after another: the
// service keeps polling through them, so that no copy has to wake it,
// however little another station answers; once they stop, the poll ends
// with the window.
TEST_F(WindowFixture, AStreamOfSendsKeepsTheServicePolling) {
    Start();
    // Down to no window first, by sends that are no stream.
    for (int i = 0; i < 10; i++) {
        w.AdvanceUs(kAnswerWindowDefaultUs);
        ASSERT_EQ(Send(app), 1);
        c->RunServiceThread();
    }
    ASSERT_EQ(owner->State.ServiceWindowUs, 0u);
    // The stream's first send finds no window; its next, a few
    // microseconds on, is a stream.
    ASSERT_EQ(Send(app), 1);
    EXPECT_EQ(c->RunServiceThread(), 0);
    w.AdvanceUs(5);
    ASSERT_EQ(Send(app), 1);
    int sends = 0;
    c->DuringPoll = [&] {
        // A send at every look for a while.
        if (sends < 50) {
            sends++;
            ASSERT_EQ(Send(app), 1);
        }
    };
    int polled = c->RunServiceThread();
    EXPECT_GE(polled, 50) << "it polled through the stream";
    EXPECT_LE(polled, 50 + static_cast<int>(kAnswerWindowDefaultUs)) << "and stopped after it";
    EXPECT_EQ(owner->State.ServiceWindowUs, kAnswerWindowDefaultUs / 2)
        << "the stream's last window brought nothing";
}

TEST_F(WindowFixture, NoPollWithFewerThanThreeProcessorsOrWindowZero) {
    struct Case {
        const char* Name;
        int32_t Processors;
        const char* Window;
    } cases[] = {
        {"two processors", 2, nullptr},
        {"window 0", 8, "0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        sim::World world;
        sim::Computer* host = world.AddComputer();
        host->Processors = k.Processors;
        if (k.Window) host->SetConfig("Node_AnswerWindowUs", k.Window);
        sim::Process* o = host->Load();
        ASSERT_EQ(CreateBrdThread(&o->St, 1, 1), 1);
        PacketInfo info{0xFFFF, 1, 0, 5, 0, 0};
        ASSERT_EQ(SendDataPacket(&o->St, &info, nullptr), 1);
        EXPECT_EQ(host->RunServiceThread(), 0);
    }
}

}  // namespace

namespace {

// The stamp of the last send is a shared word: a process that sets it to
// "now" again and again under a flood from other stations keeps the
// service thread polling for no more than its budget of each second.
TEST_F(WindowFixture, AStampRewrittenWithoutEndPollsNoLongerThanTheBudget) {
    Start();
    ASSERT_EQ(Send(app), 1);
    int looks = 0;
    c->DuringPoll = [&] {
        c->Shared.LastLocalSendUs = StampNowUs(&app->Os);
        ++looks;
        w.Inject(0, wire, sim::NetAddr(0, 9, 3300), sim::NetAddr(0, 255, 3300));
    };
    int polled = c->RunServiceThread(4 * static_cast<int>(kServicePollBudgetUs));
    EXPECT_GT(polled, 0);
    EXPECT_LE(polled, static_cast<int>(kServicePollBudgetUs)) << "one budget, at one look a microsecond";
    // The next second has a budget of its own.
    w.AdvanceUs(kServicePollSecondUs);
    c->Shared.LastLocalSendUs = StampNowUs(&app->Os);
    w.Inject(0, wire, sim::NetAddr(0, 9, 3300), sim::NetAddr(0, 255, 3300));
    looks = 0;
    polled = c->RunServiceThread(4 * static_cast<int>(kServicePollBudgetUs));
    EXPECT_GT(polled, 0);
    EXPECT_LE(polled, static_cast<int>(kServicePollBudgetUs));
}

}  // namespace

namespace {

// Where the service thread does not poll, a stream of local sends keeps it
// off its sockets for short pauses, so that each copy the nets bring back
// wakes it no more; sends that are no stream, or no window, leave it
// waiting on its sockets.
TEST_F(WindowFixture, TheServiceThreadPausesOffItsSocketsOnlyDuringAStream) {
    struct Case {
        const char* Name;
        const char* Window;   // Node_AnswerWindowUs, null: the default
        uint32_t GapUs;       // between two sends
        bool Answered;        // another station's datagram read before each look
        bool Pauses;
    } cases[] = {
        {"sends 5 us apart are a stream", nullptr, 5, false, true},
        {"an exchange as fast keeps its wakes", nullptr, 5, true, false},
        {"sends just over a stream's gap apart are none", nullptr, kAnswerWindowDefaultUs / kStreamGapDivisor + 2,
         false, false},   // (+2: a stamp keeps its lowest bit set)
        {"a ping every 100 us is none", nullptr, 100, false, false},
        {"window 0 is as without windows", "0", 5, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        CaseComputer computer(k.Window);
        sim::World& world = computer.world;
        sim::Process* o = computer.owner;
        sim::Process* a = computer.app;
        ASSERT_EQ(CreateBrdThread(&o->St, 1, 1), 1);
        PacketInfo info{0xFFFF, 1, 0, 5, 0, 0};
        ASSERT_EQ(SendDataPacket(&a->St, &info, nullptr), 1);
        EXPECT_EQ(ServicePauseMicroseconds(&o->St), 0u) << "one send is no stream";
        // The thread looks after each send (woken by its copy), then once a
        // pause (sends meanwhile): across its pauses the stream goes on
        // while the sends do.
        uint32_t paused = 0;
        for (int i = 0; i < 100; i++) {
            uint32_t sends = i < 50 ? 1 : (kStreamPauseUs + k.GapUs - 1) / k.GapUs;
            for (uint32_t n = 0; n < sends; n++) {
                world.AdvanceUs(k.GapUs);
                ASSERT_EQ(SendDataPacket(&a->St, &info, nullptr), 1);
            }
            world.AdvanceUs(1);
            // As the receive path counts another computer's datagram.
            if (k.Answered) o->State.HeardElsewhere++;
            uint32_t pause = ServicePauseMicroseconds(&o->St);
            EXPECT_LE(pause, kStreamPauseUs);
            if (pause != 0) paused++;
        }
        EXPECT_EQ(paused, k.Pauses ? 100u : 0u);
        // The sends stop: the thread waits on its sockets again at once.
        world.AdvanceUs(kAnswerWindowDefaultUs / kStreamGapDivisor);
        EXPECT_EQ(ServicePauseMicroseconds(&o->St), 0u);
    }
}

}  // namespace

namespace {

// What the pause asks of the receive path: a datagram from another
// computer counts, the copies of this computer's sends never do, also
// under a source that is no node of this station.
TEST_F(WindowFixture, OnlyAnotherComputersDatagramCountsAsHeardElsewhere) {
    Start();
    for (uint16_t source : {uint16_t{1}, uint16_t{7}}) {
        PacketInfo info{0xFFFF, source, 0, 5, 0, 0};
        ASSERT_EQ(SendDataPacket(&app->St, &info, nullptr), 1);
    }
    c->RunServiceThread();
    ASSERT_GT(c->Shared.Counters.Sources[7].Received[0], 0u) << "the copies came back";
    EXPECT_EQ(owner->State.HeardElsewhere, 0u);
    w.Inject(0, wire, sim::NetAddr(0, 9, 3300), sim::NetAddr(0, 255, 3300));
    c->RunServiceThread();
    EXPECT_EQ(owner->State.HeardElsewhere, 1u);
}

}  // namespace
