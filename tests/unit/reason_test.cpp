// Why a call failed: the reason each documented call keeps for the calling
// thread, the texts of the reasons, and that one thread's reason is never
// another's.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "library/library.h"
#include "netservice/counters.h"
#include "netservice/service.h"
#include "netservice/supervision.h"
#include "platform/sim/sim_platform.h"
#include "protocol/send.h"
#include "protocol/services.h"
#include "queues/region.h"
#include "queues/wait.h"
#include "shared/reason.h"

using namespace veltram;

namespace {

// One computer whose service runs for node 5 (started by Starter), and a
// second process on it that did not start it.
struct Running {
    sim::World W;
    sim::Computer* C = W.AddComputer();
    sim::Process* Starter = C->Load();
    sim::Process* Other = C->Load();
    // The check here is EXPECT because a constructor cannot use ASSERT. If the start fails, the
    // case still runs and reports its own mismatch as well.
    Running() { EXPECT_EQ(CreateBrdThread(&Starter->St, 5, 0), 1); }
};

// Result and Reason are checked separately because neither follows from the other. A send with its
// links down returns 1 with a reason, tail 0 returns 0 without one, and SetNetType returns 0 when
// done and 1 when refused.
struct Case {
    const char* Name;
    std::function<uint16_t(Running&)> Call;
    uint16_t Result;   // the documented result
    int32_t Reason;
};

TEST(LastReason, EachRefusalKeepsItsReasonAndASuccessClearsIt) {
    // Static, so that the lambdas in the table can use it without capturing anything. It is also
    // the buffer that the queue data cases read into.
    static uint8_t payload[600];
    static const Case kCases[] = {
        {"create: node beyond 128", [](Running& r) { return CreateBrdThread(&r.Other->St, 129, 0); }, 0,
         VELTRAM_E_NODE},
        {"create: the node is there", [](Running& r) { return CreateBrdThread(&r.Other->St, 5, 0); }, 0,
         VELTRAM_E_NODE_EXISTS},
        {"create: one more node", [](Running& r) { return CreateBrdThread(&r.Other->St, 6, 0); }, 1,
         VELTRAM_OK},
        {"delete: not the starter", [](Running& r) { return DeleteBrdThread(&r.Other->St, 5); }, 0,
         VELTRAM_E_NOT_STARTER},
        {"send: no record", [](Running& r) { return SendDataPacket(&r.Other->St, nullptr, payload); },
         0, VELTRAM_E_ARGUMENT},
        {"send: payload too long",
         [](Running& r) {
             // The third field is the payload length: 497 is one byte more than the 496 that
             // follow the 16-byte header in a full 512-byte datagram.
             PacketInfo info = {0xFFFF, 5, 497, 17, 0, 0};
             return SendDataPacket(&r.Other->St, &info, payload);
         },
         0, VELTRAM_E_LENGTH},
        {"send: source beyond 127",
         [](Running& r) {
             // The bounds differ by one between calls: creating a node is refused from 129 on, but
             // a packet's source is already refused at 128.
             PacketInfo info = {0xFFFF, 128, 4, 17, 0, 0};
             return SendDataPacket(&r.Other->St, &info, payload);
         },
         0, VELTRAM_E_NODE},
        {"send: payload promised, none given",
         [](Running& r) {
             // A null payload is refused here because the length is 4. With length 0 it is
             // accepted, as the send without a service below relies on.
             PacketInfo info = {0xFFFF, 5, 4, 17, 0, 0};
             return SendDataPacket(&r.Other->St, &info, nullptr);
         },
         0, VELTRAM_E_ARGUMENT},
        {"send: handed over, but the links are not up yet",
         [](Running& r) {
             // A fresh Running has no link up. The result is 1 all the same, so only the reason
             // tells the caller that nothing was sent.
             PacketInfo info = {0xFFFF, 5, 4, 17, 0, 0};
             return SendDataPacket(&r.Other->St, &info, payload);
         },
         1, VELTRAM_E_NOT_SENT_LINK_DOWN},
        {"send: sent on net A",
         [](Running& r) {
             // Only net A is marked up, straight in the shared record, and that one net is enough
             // for the send to count as sent.
             r.C->Shared.NetStatusTable[0].LinkState = kLinkUp;
             PacketInfo info = {0xFFFF, 5, 4, 17, 0, 0};
             return SendDataPacket(&r.Other->St, &info, payload);
         },
         1, VELTRAM_OK},
        {"queue size: no queue 4", [](Running& r) { return GetQueueSize(&r.Other->St, 4); }, 0,
         VELTRAM_E_QUEUE},
        {"queue tail: no queue 4", [](Running& r) { return GetQueueTail(&r.Other->St, 4); }, 0,
         VELTRAM_E_QUEUE},
        {"queue tail: tail 0 is a value", [](Running& r) { return GetQueueTail(&r.Other->St, 0); }, 0,
         VELTRAM_OK},
        {"wait: no queue 4", [](Running& r) { return WaitQueueTail(&r.Other->St, 4, 0, 0); }, 0,
         VELTRAM_E_QUEUE},
        {"queue data: index beyond the ring",
         [](Running& r) {
             PacketInfo info;
             return GetQueueData(&r.Other->St, 2, 64, &info, payload);
         },
         0, VELTRAM_E_INDEX},
        {"queue data: no buffer",
         [](Running& r) {
             PacketInfo info;
             return GetQueueData(&r.Other->St, 0, 0, &info, nullptr);
         },
         0, VELTRAM_E_ARGUMENT},
        {"queue data: an entry", [](Running& r) {
             // Nothing needs to have been filed: queue 0 still has tail 0 in a fresh Running, and
             // index 0 reads with 1 because it lies within the ring.
             PacketInfo info;
             return GetQueueData(&r.Other->St, 0, 0, &info, payload);
         },
         1, VELTRAM_OK},
        {"net status: no net 2",
         [](Running& r) {
             veltram::NetStatus status;
             return GetNetStatus(&r.Other->St, 2, &status);
         },
         0, VELTRAM_E_NET},
        {"net status: no record", [](Running& r) { return GetNetStatus(&r.Other->St, 0, nullptr); },
         0, VELTRAM_E_ARGUMENT},
        {"local net type 4: refused", [](Running& r) { return SetNetType(&r.Other->St, 4, 0); }, 1,
         VELTRAM_E_VALUE},
        {"local net type 1: done", [](Running& r) { return SetNetType(&r.Other->St, 1, 0); }, 0,
         VELTRAM_OK},
        {"counters: Size too small",
         [](Running& r) {
             // The caller states the size of its record in Size before the call, and a value too
             // small for the record is refused.
             VeltramCounters c;
             c.Size = 7;
             return GetNetCounters(&r.Other->St, &c);
         },
         0, VELTRAM_E_RECORD_SIZE},
        {"counters: no record", [](Running& r) { return GetNetCounters(&r.Other->St, nullptr); }, 0,
         VELTRAM_E_ARGUMENT},
        {"user number", [](Running& r) { return GetUserNumber(&r.Other->St); }, 2, VELTRAM_OK},
        {"delete: the starter stops", [](Running& r) { return DeleteBrdThread(&r.Starter->St, 5); },
         1, VELTRAM_OK},
    };
    for (const Case& c : kCases) {
        // Each case gets its own world, so a deleted node or a raised link does not reach the next
        // one. The constructor's CreateBrdThread records a reason on this thread too, so the
        // leftover reason must be planted after it and before the call.
        Running r;
        // A reason left over from an earlier call is replaced, whatever it was.
        RecordReason(c.Reason == VELTRAM_OK ? VELTRAM_E_THREAD : VELTRAM_OK);
        EXPECT_EQ(c.Call(r), c.Result) << c.Name;
        // The buffer must hold the longest reason text with its terminator, or the comparison with
        // the full text fails on a cut one.
        char text[128];
        EXPECT_EQ(ReadLastReason(text, sizeof text), c.Reason) << c.Name;
        EXPECT_STREQ(text, ReasonText(c.Reason)) << c.Name;
    }
}

TEST(LastReason, ASendWithoutServiceAndARemoteNetTypeWithoutNets) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* p = c->Load();
    // Length 0 makes the null payload valid, so the send gets past the argument checks and fails
    // only because no service runs.
    PacketInfo info = {0xFFFF, 5, 0, 17, 0, 0};
    EXPECT_EQ(SendDataPacket(&p->St, &info, nullptr), 0);
    EXPECT_EQ(ReadLastReason(nullptr, 0), VELTRAM_E_NOT_RUNNING);
    // A request to another station keeps its documented 1; the reason says
    // it was not sent.
    EXPECT_EQ(SetNetType(&p->St, 1, 7), 1);
    EXPECT_EQ(ReadLastReason(nullptr, 0), VELTRAM_E_NOT_RUNNING);
    // No queue memory in a process whose region could not be mapped.
    c->FailCall(sim::Op::RegionOpen, 1, kRegionMapFailed);
    // The failure is armed after p was loaded and before this load, so only this process lacks the
    // region. Queue, index and buffers below are all valid, which leaves the missing region as the
    // one cause.
    sim::Process* bare = c->Load();
    PacketInfo got;
    uint8_t data[512];
    EXPECT_EQ(GetQueueData(&bare->St, 0, 0, &got, data), 0);
    EXPECT_EQ(ReadLastReason(nullptr, 0), VELTRAM_E_NO_QUEUES);
}

// A start that fails on the way says where.
TEST(LastReason, AFailedStartSaysWhatFailed) {
    // Answer is what the simulated platform returns for the failing call, and Count is how many
    // calls fail, starting with the first. Binding fails on every call, because the expected
    // reason is that both nets failed.
    struct {
        const char* Name;
        sim::Op Operation;
        int64_t Answer;
        int Count;
        int32_t Reason;
    } const kCases[] = {
        {"no service thread", sim::Op::StartBrdThread, kThreadNoWindow, 1, VELTRAM_E_THREAD},
        {"no socket", sim::Op::SocketOpen, kNoSocket, 1, VELTRAM_E_SOCKET},
        {"neither net binds", sim::Op::SocketBind, -1, sim::kEveryCall, VELTRAM_E_NETS_FAILED},
    };
    for (const auto& k : kCases) {
        sim::World w;
        sim::Computer* c = w.AddComputer();
        sim::Process* p = c->Load();
        c->FailCall(k.Operation, 1, k.Answer, k.Count);
        EXPECT_EQ(CreateBrdThread(&p->St, 5, 0), 0) << k.Name;
        EXPECT_EQ(ReadLastReason(nullptr, 0), k.Reason) << k.Name;
    }
}

// Net type 2 switches to 0 and stores it: done (0) also when the file cannot
// be written, and the reason says that the file did not keep it.
TEST(LastReason, AStoredNetTypeThatTheFileCouldNotKeep) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* p = c->Load();
    c->FailCall(sim::Op::ConfigWrite, 1, -1);
    // Type 3 ends as type 1 and is written to the file, so it meets the failing write.
    EXPECT_EQ(SetNetType(&p->St, 3, 0), 0);
    EXPECT_EQ(ReadLastReason(nullptr, 0), VELTRAM_E_CONFIG_WRITE);
    EXPECT_EQ(GetNetType(&p->St, 0), 1) << "switched all the same";
    // The failure was armed for one write only. This one succeeds, and its success replaces the
    // reason left by the first.
    EXPECT_EQ(SetNetType(&p->St, 2, 0), 0);
    EXPECT_EQ(ReadLastReason(nullptr, 0), VELTRAM_OK);
}

TEST(LastReason, ReadingItChangesNothing) {
    RecordReason(VELTRAM_E_QUEUE);
    EXPECT_EQ(ReadLastReason(nullptr, 0), VELTRAM_E_QUEUE);
    EXPECT_EQ(ReadLastReason(nullptr, 0), VELTRAM_E_QUEUE);
    // The tests share one thread and therefore one kept reason, so it is cleared before the next
    // test.
    RecordReason(VELTRAM_OK);
}

TEST(ReasonText, EveryReasonHasALineOfItsOwn) {
    // One slot per reason from VELTRAM_OK down to kLastReason. The codes must run without gaps,
    // and the array must grow if they exceed 32.
    std::string seen[32];
    int n = 0;
    for (int32_t r = VELTRAM_OK; r >= kLastReason; r--) {
        std::string text = ReasonText(r);
        EXPECT_FALSE(text.empty()) << r;
        EXPECT_EQ(text.find('\n'), std::string::npos) << r;
        EXPECT_NE(text, "unknown reason") << r;
        for (int i = 0; i < n; i++) EXPECT_NE(seen[i], text) << r;
        seen[n++] = text;
    }
    // These are the neighbours just outside the range and the extremes. INT32_MIN has no positive
    // counterpart, which matters to a lookup that negates the code.
    for (int32_t r : {1, kLastReason - 1, -1000, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(ReasonText(r), "unknown reason") << r;
}

TEST(ReasonText, CutToTheRoomAndAlwaysTerminated) {
    // Size counts the terminator: 5 leaves room for the four characters "the ", and 16 for
    // fifteen. A null Want means that the whole text fits.
    struct {
        uint16_t Size;
        const char* Want;
    } const kCases[] = {{1, ""}, {5, "the "}, {16, "the queue regio"}, {200, nullptr}};
    for (const auto& c : kCases) {
        char text[256];
        std::memset(text, 'x', sizeof text);
        CopyReasonText(VELTRAM_E_NO_QUEUES, text, c.Size);
        const char* want = c.Want ? c.Want : ReasonText(VELTRAM_E_NO_QUEUES);
        EXPECT_STREQ(text, want) << c.Size;
        // With Size 5 the terminator is at index 4, so index 5 must still hold the fill. At 200
        // this also shows that the unused room is not padded with zeros.
        EXPECT_EQ(text[std::strlen(want) + 1], 'x') << "nothing written past the terminator";
    }
    // No room, or no buffer: nothing is written.
    char untouched[4] = {'a', 'b', 'c', 0};
    CopyReasonText(VELTRAM_E_QUEUE, untouched, 0);
    EXPECT_STREQ(untouched, "abc");
    CopyReasonText(VELTRAM_E_QUEUE, nullptr, 100);
    RecordReason(VELTRAM_E_NODE);
    EXPECT_EQ(ReadLastReason(nullptr, 100), VELTRAM_E_NODE);
    RecordReason(VELTRAM_OK);
}

TEST(LastReason, EachThreadKeepsItsOwn) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* p = c->Load();
    RecordReason(VELTRAM_OK);
    // 1 is no valid reason, so a thread that never stored its result would be noticed.
    int32_t seen[2] = {1, 1};
    // Each thread fails in its own way, then both read, after both have failed.
    std::atomic<int> failed{0};
    auto run = [&](int i) {
        // Net 7 comes with a null record, yet VELTRAM_E_NET is expected below: the net number is
        // checked before the record.
        if (i == 0) GetQueueSize(&p->St, 9);
        else GetNetStatus(&p->St, 7, nullptr);
        // Counting up only after the failure and then waiting for 2 puts both failures before
        // either read. If the reason were shared, both threads would read the same one and a check
        // below would fail.
        failed++;
        while (failed.load() < 2) std::this_thread::yield();
        seen[i] = ReadLastReason(nullptr, 0);
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(seen[0], VELTRAM_E_QUEUE);
    EXPECT_EQ(seen[1], VELTRAM_E_NET);
    EXPECT_EQ(ReadLastReason(nullptr, 0), VELTRAM_OK) << "the test's own thread called nothing";
}

}  // namespace
