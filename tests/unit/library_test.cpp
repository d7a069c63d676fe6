// Library load and unload: the shared record's life and the first load.
#include <gtest/gtest.h>

#include <cstring>

#include "library/library.h"
#include "platform/sim/sim_platform.h"
#include "queues/region.h"

using namespace veltram;

namespace {

// Loads and unloads the library in simulated processes and checks what each step leaves in two
// places: c->Shared, the block all processes of a computer use, and p->State, which belongs to one
// process. The first load on a computer reads the settings into the block, and later loads take
// what is there, so a test must call SetConfig before the first Load for a value to count. Several
// tests write fields of the block by hand to stand for a running service or a stalled load.
// Messages to the user collect in c->Notices.
TEST(SharedNodeStateTest, FreshBlockHoldsTheInitialValues) {
    SharedNodeState s = MakeInitialSharedNodeState();
    SharedNodeState zero{};
    EXPECT_EQ(s.BasePort, 3300);
    EXPECT_EQ(s.FirstLoadPending, 1);
    EXPECT_EQ(s.AutoConfigPending, 1);
    EXPECT_EQ(s.IsVmbNode, 1);
    EXPECT_EQ(s.NetSockets[0].Socket, -1);
    EXPECT_EQ(s.ExtraSockets[0], -1);
    EXPECT_EQ(s.PingGroupList[0], -1);
    // Every other field reads 0.
    zero.BasePort = 3300;
    zero.FirstLoadPending = 1;
    zero.AutoConfigPending = 1;
    zero.IsVmbNode = 1;
    // Only element 0 of each array is expected at -1; NetSockets[1].Socket, for one, has to read
    // 0.
    zero.NetSockets[0].Socket = -1;
    zero.ExtraSockets[0] = -1;
    zero.PingGroupList[0] = -1;
    // Comparing the whole block means that a new field with a non-zero start value fails here
    // until it is also set in the expected copy.
    EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
}

TEST(LibraryTest, FirstLoadWithAnEmptyConfiguration) {
    sim::World w;
    sim::Computer* c = w.AddComputer(false);
    sim::Process* p = c->Load();
    const SharedNodeState& s = c->Shared;
    EXPECT_EQ(s.FirstLoadPending, 0);
    EXPECT_EQ(s.BasePort, 3300);
    EXPECT_EQ(s.NetType, 0);
    EXPECT_EQ(s.SingleComputer, 0);
    EXPECT_EQ(s.FirstProcessId, p->Pid);
    EXPECT_STREQ(p->State.AutoSetIp, "NO");
    // A load opens no net: both stay not started until a service is created.
    EXPECT_EQ(s.NetSockets[0].State, kStateNotStarted);
    EXPECT_EQ(s.NetSockets[1].State, kStateNotStarted);
    for (int n = 0; n < 2; n++) {
        const veltram::NetStatus& ns = s.NetStatusTable[n];
        EXPECT_EQ(ns.Irq, 10);
        EXPECT_EQ(ns.IoAddr, n == 0 ? 800 : 832);
        EXPECT_EQ(ns.LinkState, 255);
        EXPECT_EQ(ns.RecvCount, 0u);
        EXPECT_EQ(ns.SendCount, 0u);
        EXPECT_EQ(ns.Reserved, 0);
        EXPECT_STREQ(ns.IpAddress, "");
        EXPECT_STREQ(ns.DriverName, "NE2000");
        EXPECT_STREQ(ns.NetIp, "");
    }
    // Absent keys take their defaults silently; a notice is for values that were given and
    // refused.
    EXPECT_TRUE(c->Notices.empty());
}

TEST(LibraryTest, FirstLoadReadsTheComputerWideSettings) {
    sim::World w;
    sim::Computer* c = w.AddComputer(false);
    c->SetConfig("Node_SingleComputer", "1");
    c->SetConfig("NetType", "1");
    c->SetConfig("AutoSetIP", "yes");
    c->SetConfig("IPAddress_BasePort", "4400");
    // The key's number is one more than the table index: IRQ2 and DRV2 land in entry 1, IOAddr1
    // and NetIP1 in entry 0.
    c->SetConfig("IRQ2", "3");
    c->SetConfig("IOAddr1", "65535");
    c->SetConfig("DRV2", "EL90X");
    c->SetConfig("NetIP1", "198.51.100");
    sim::Process* p = c->Load();
    const SharedNodeState& s = c->Shared;
    EXPECT_EQ(s.SingleComputer, 1);
    EXPECT_EQ(s.NetType, 1);
    EXPECT_STREQ(p->State.AutoSetIp, "yes");
    EXPECT_EQ(s.BasePort, 4400);
    EXPECT_EQ(s.NetStatusTable[1].Irq, 3);
    EXPECT_EQ(s.NetStatusTable[0].IoAddr, 65535);
    EXPECT_STREQ(s.NetStatusTable[1].DriverName, "EL90X");
    EXPECT_STREQ(s.NetStatusTable[0].DriverName, "NE2000");
    EXPECT_STREQ(s.NetStatusTable[0].NetIp, "198.51.100");
}

TEST(LibraryTest, UserCountFollowsLoadsAndUnloads) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* a = c->Load();
    EXPECT_EQ(GetUserNumber(&a->St), 1);
    sim::Process* b = c->Load();
    EXPECT_EQ(GetUserNumber(&a->St), 2);
    EXPECT_EQ(GetUserNumber(&b->St), 2);
    c->Unload(b);
    EXPECT_EQ(GetUserNumber(&a->St), 1);
    EXPECT_EQ(c->Shared.ServerClosed, 0);   // not the FirstProcess
}

TEST(LibraryTest, SecondProcessDoesNotRereadTheSettings) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    c->SetConfig("IPAddress_BasePort", "4400");
    sim::Process* a = c->Load();
    // Changed between the two loads, so a second process that read the file again would show 5500
    // in the shared block.
    c->SetConfig("IPAddress_BasePort", "5500");
    c->SetConfig("AutoSetIP", "YES");
    sim::Process* b = c->Load();
    EXPECT_EQ(c->Shared.BasePort, 4400);
    EXPECT_EQ(c->Shared.FirstProcessId, a->Pid);
    EXPECT_STREQ(b->State.AutoSetIp, "");   // only the FirstProcess has it
    // After every process has gone, the next load starts afresh.
    c->Unload(a);
    c->Unload(b);
    sim::Process* d = c->Load();
    EXPECT_EQ(c->Shared.BasePort, 5500);
    // Process a was the first process and left while b was still loaded, which sets ServerClosed
    // to 1. Reading 0 here shows that the last unload ended that block and the new load began with
    // a fresh one.
    EXPECT_EQ(c->Shared.ServerClosed, 0);
    EXPECT_STREQ(d->State.AutoSetIp, "YES");
}

TEST(LibraryTest, LoadAfterTheServiceStartedLeavesTheSocketStates) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    c->Load();
    // Stands for a running service. Both states set below differ from kStateNotStarted, the state
    // a first load leaves, so a second load that reset them would be caught on either net.
    c->Shared.ServiceStarted = 1;
    c->Shared.NetSockets[0].State = kStateUsable;
    c->Shared.NetSockets[1].State = kStateSetupFailed;
    c->Load();
    EXPECT_EQ(c->Shared.NetSockets[0].State, kStateUsable);
    EXPECT_EQ(c->Shared.NetSockets[1].State, kStateSetupFailed);
}

TEST(LibraryTest, NetworkStackFailureIsShownAndTheLoadGoesOn) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    c->FailCall(sim::Op::NetStartup, 1, 10091);
    sim::Process* p = c->Load();
    ASSERT_EQ(c->Notices.size(), 1u);
    EXPECT_EQ(c->Notices[0], "10091 is the error");
    // The queues must be there even when the network stack does not start.
    EXPECT_NE(p->State.QueueBase[kQueueRtdb], nullptr);
}

TEST(LibraryTest, FirstProcessUnloadClosesTheServerForTheOthersOnce) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    sim::Process* first = c->Load();
    sim::Process* other = c->Load();
    sim::Process* third = c->Load();
    // A non-zero tail lets the checks below tell the real value from a plain 0 returned because
    // the server is closed.
    c->Shared.Queues[kQueueMsg].Tail = 7;
    c->Unload(first);
    EXPECT_EQ(c->Shared.ServerClosed, 1);
    EXPECT_EQ(GetQueueTail(&other->St, kQueueMsg), 7);   // still returns the tail
    EXPECT_EQ(GetQueueTail(&other->St, kQueueMsg), 7);
    EXPECT_EQ(GetQueueTail(&third->St, kQueueRtdb), 0);
    // Three calls give two notices: other is told on its first call and not on its second, and
    // third is told on its only one.
    ASSERT_EQ(c->Notices.size(), 2u);   // once in each remaining process
    EXPECT_EQ(c->Notices[0], "Network server was have Closed.\n Please restart LURAQ Application.");
    c->Unload(third);
    EXPECT_EQ(c->Shared.ServerClosed, 1);   // stays for the block's life
}

}  // namespace

namespace {

// The mark of a first load that runs is a word any process of the group can
// set: it holds up one load at most (none where loads come in turn), is
// cleared by it, and the notice names no process as the cause.
TEST(LibraryTest, FirstLoadMarkLeftSetHoldsUpOneLoadAtMost) {
    struct Case {
        const char* Name;
        bool InTurn;
        uint32_t MostWaitMs;
        const char* Notice;
    };
    const Case cases[] = {
        {"loads at once", false, 5100,
         "The shared block marked a first load of the library as running, and none finished in 5 "
         "seconds: the mark is cleared and this process goes on with the settings in place"},
        {"loads in turn", true, 0,
         "The shared block marked a first load of the library as running, and none finished "
         "(loads come one at a time here): the mark is cleared and this process goes on with "
         "the settings in place"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        sim::World w;
        sim::Computer* c = w.AddComputer(false);
        c->LoadsInTurn = k.InTurn;
        c->Load();
        // As if the first process had stopped in its first load, or another
        // process had set the word.
        c->Shared.FirstLoadPending = kFirstLoadRunning;
        uint64_t before = w.NowMs;
        sim::Process* p = c->Load();
        EXPECT_LE(w.NowMs - before, k.MostWaitMs);
        EXPECT_EQ(c->Notices, std::vector<std::string>{k.Notice});
        EXPECT_EQ(c->Shared.FirstLoadPending, 0);
        before = w.NowMs;
        c->Load();
        EXPECT_LE(w.NowMs - before, 10u) << "the next load does not wait";
        EXPECT_EQ(c->Notices.size(), 1u);
        EXPECT_EQ(GetUserNumber(&p->St), 3);
    }
}

}  // namespace

namespace {

// Values the library refuses, with a notice that names them, and what it
// uses instead.
struct RefusedCase {
    const char* Key;
    const char* Value;
    const char* NoticeHas;   // null: taken without a notice
    // The three expected values are given in every row, so a row also shows that refusing one key
    // leaves the other settings at their defaults: 3300, 0 and 0.
    int32_t BasePort;
    uint16_t NetType;
    uint32_t TrustedSet;
};

TEST(LibraryTest, RefusedSettingsAreNamedAndReplaced) {
    // Rows sit at the edges of each range. 65532 is the highest base port taken, and 65533 is
    // already refused. NetType 65537 would become 1, a valid type, if cut to 16 bits (65537 -
    // 65536), so the range has to be checked before the value is narrowed. In the trusted list a
    // blank separates entries as a comma does, entries are counted from 1, and a refused entry
    // still leaves the list set.
    const RefusedCase cases[] = {
        {"IPAddress_BasePort", "65535", "IPAddress_BasePort=65535", 3300, 0, 0},
        {"IPAddress_BasePort", "65533", "IPAddress_BasePort=65533", 3300, 0, 0},
        {"IPAddress_BasePort", "0", "IPAddress_BasePort=0", 3300, 0, 0},
        {"IPAddress_BasePort", "65532", nullptr, 65532, 0, 0},
        {"NetType", "5", "NetType=5", 3300, 0, 0},
        {"NetType", "65535", "NetType=65535", 3300, 0, 0},
        {"NetType", "65537", "NetType=65537", 3300, 0, 0},
        {"NetType", "1", nullptr, 3300, 1, 0},
        {"Node_TrustedSources", "3, x", "entry 2 of \"3, x\"", 3300, 0, 1},
        {"Node_TrustedSources", "3 4", nullptr, 3300, 0, 1},
    };
    for (const RefusedCase& k : cases) {
        // Each row needs its own world, since only a computer's first load reads the settings and
        // notices would otherwise add up across rows.
        sim::World w;
        sim::Computer* c = w.AddComputer(false);
        c->SetConfig(k.Key, k.Value);
        sim::Process* p = c->Load();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(c->Shared.BasePort, k.BasePort) << k.Key << "=" << k.Value;
        EXPECT_EQ(c->Shared.NetType, k.NetType) << k.Key << "=" << k.Value;
        EXPECT_EQ(c->Shared.Trusted.Set, k.TrustedSet) << k.Key << "=" << k.Value;
        if (!k.NoticeHas) {
            EXPECT_TRUE(c->Notices.empty()) << k.Key << "=" << k.Value;
            continue;
        }
        ASSERT_EQ(c->Notices.size(), 1u) << k.Key << "=" << k.Value;
        EXPECT_NE(c->Notices[0].find(k.NoticeHas), std::string::npos) << c->Notices[0];
    }
}

}  // namespace
