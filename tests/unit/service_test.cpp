// CreateBrdThread and DeleteBrdThread on simulated computers: results,
// messages, sockets, and the start's single owner.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netservice/service.h"
#include "platform/sim/sim_platform.h"
#include "shared/os.h"

using namespace veltram;

namespace {

// One simulated computer with one loaded process, the setting for most tests here. Node_Type has
// to be set before Load, because loading is where configuration reaches the shared record: the
// base port test finds its 4400 there straight after Load. A test that needs other keys at load
// time builds its own World instead.
struct Station1 {
    sim::World W;
    sim::Computer* C;
    sim::Process* P;
    explicit Station1(bool vmb = false, bool configure = true) {
        C = W.AddComputer(configure);
        if (vmb) C->SetConfig("Node_Type", "VMB");
        P = C->Load();
    }
    SharedNodeState& S() { return C->Shared; }
    sim::SimSocket* Sock(SocketHandle h) { return W.Find(h); }
};

// Receive buffers hold what a 100 ms stall of the service thread lets pile
// up, unless the configuration asks for more; send buffers keep the sizes.
constexpr int32_t kRecvBuffer = 32 * 1024 * 1024;

// Checks one socket from its handle's record to its options. `net` picks the network of the local
// address, while `watchedAs` is the index under which events arrive: nets C and D sit on networks
// 0 and 1 but are watched as 2 and 3. The null check leaves only this helper, so the calling test
// goes on after it fails.
void ExpectBound(sim::SimSocket* s, int net, uint16_t port, int32_t buffer, int32_t watchedAs,
                 int32_t recvBuffer = kRecvBuffer) {
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->Open);
    EXPECT_TRUE(s->Bound);
    SockAddrIn want = sim::NetAddr(net, 1, port);
    // The whole address structure is compared, so bytes outside family, port and address have to
    // match what NetAddr produces as well.
    EXPECT_EQ(std::memcmp(&s->Local, &want, sizeof want), 0) << "net " << net << " port " << port;
    EXPECT_EQ(s->Options[kOptBroadcast], 1);
    EXPECT_EQ(s->Options[kOptRecvBuffer], recvBuffer);
    EXPECT_EQ(s->Options[kOptSendBuffer], buffer);
    EXPECT_TRUE(s->Watched);
    EXPECT_EQ(s->Net, watchedAs);
}

TEST(CreateBrdThread, FirstStartOpensNetsAAndB) {
    Station1 t;
    // Dirty entries are planted first, so that the zeros checked after the start prove that it
    // clears the table.
    t.P->State.DedupTable[3].Heard = 1;
    t.P->State.DedupTable[3].Seen[2] = 99;
    uint64_t before = t.W.NowMs;

    EXPECT_EQ(CreateBrdThread(&t.P->St, 5, 0), 1);
    EXPECT_TRUE(t.C->Notices.empty());
    EXPECT_EQ(t.S().ServiceStarted, 1);
    EXPECT_EQ(t.P->State.StartedHere, 1);
    EXPECT_EQ(t.P->State.IsOwner, 1);
    EXPECT_EQ(t.S().OwnerProcessId, t.P->Pid);
    EXPECT_EQ(t.S().LocalNodeTable[0], 5);
    EXPECT_EQ(t.P->State.DedupTable[3].Heard, 0);
    EXPECT_EQ(t.P->State.DedupTable[3].Seen[2], 0u);
    EXPECT_TRUE(t.C->ThreadRunning);
    EXPECT_NE(t.S().EventWindowHandle, 0u);
    EXPECT_EQ(t.S().EventWindowHandle, t.C->Window);
    // This is simulated time: sleeping moves NowMs forward, so the two second pause costs the test
    // nothing.
    EXPECT_GE(t.W.NowMs - before, 2000u);   // the pause before the first socket
    EXPECT_EQ(t.S().AutoConfigPending, 0);

    for (int net = 0; net < 2; net++) {
        NetSocket& ns = t.S().NetSockets[net];
        EXPECT_EQ(ns.State, kStateUsable);
        uint16_t port = static_cast<uint16_t>(3300 + net);
        ExpectBound(t.Sock(ns.Socket), net, port, 153600, net);
        SockAddrIn local = sim::NetAddr(net, 1, port);
        SockAddrIn broadcast = sim::NetAddr(net, 255, port);
        EXPECT_EQ(std::memcmp(&ns.LocalAddr, &local, 16), 0);
        EXPECT_EQ(std::memcmp(&ns.BroadcastAddr, &broadcast, 16), 0);
    }
    EXPECT_EQ(t.S().ExtraSockets[0], kNoSocket);
    EXPECT_EQ(t.S().ExtraSockets[1], kNoSocket);
    EXPECT_EQ(t.W.OpenSocketCount(t.P), 2);
}

// A VMB node opens four sockets on two networks. Nets C and D reuse the addresses of A and B with
// the ports base + 2 and base + 3, so 3302 is on network 0 and 3303 on network 1. The larger send
// size applies to all four.
TEST(CreateBrdThread, VmbNodeOpensNetsCAndDWithLargeBuffers) {
    Station1 t(true);
    ASSERT_EQ(t.S().IsVmbNode, 1);
    EXPECT_EQ(CreateBrdThread(&t.P->St, 5, 0), 1);
    ExpectBound(t.Sock(t.S().NetSockets[0].Socket), 0, 3300, 655360, 0);
    ExpectBound(t.Sock(t.S().NetSockets[1].Socket), 1, 3301, 655360, 1);
    ExpectBound(t.Sock(t.S().ExtraSockets[0]), 0, 3302, 655360, 2);
    ExpectBound(t.Sock(t.S().ExtraSockets[1]), 1, 3303, 655360, 3);
}

TEST(CreateBrdThread, ReceiveBufferKeyRaisesButNeverLowers) {
    // Key value, node type, the receive buffer asked for.
    const struct {
        const char* Value;
        bool Vmb;
        int32_t Want;
    } cases[] = {
        {"67108864", false, 67108864}, {"1000", false, 153600}, {"1000", true, 655360},
        {"-5", false, 153600},         {"2000000000", false, 1024 * 1024 * 1024},
    };
    for (const auto& c : cases) {
        Station1 t(c.Vmb);
        t.C->SetConfig("Node_RecvBuffer", c.Value);
        ASSERT_EQ(CreateBrdThread(&t.P->St, 5, 0), 1) << c.Value;
        int32_t send = c.Vmb ? 655360 : 153600;
        ExpectBound(t.Sock(t.S().NetSockets[0].Socket), 0, 3300, send, 0, c.Want);
        ExpectBound(t.Sock(t.S().NetSockets[1].Socket), 1, 3301, send, 1, c.Want);
    }
}

// Ports are the base plus the net's index, 4400 to 4403 here. Station1 does not fit, since its
// constructor loads the process before a test could set the base port. The lower-case "vmb" also
// shows that the node type is matched without regard to case.
TEST(CreateBrdThread, BasePortMovesEveryNet) {
    sim::World w;
    sim::Computer* c = w.AddComputer();
    c->SetConfig("Node_Type", "vmb");
    c->SetConfig("IPAddress_BasePort", "4400");
    sim::Process* p = c->Load();
    ASSERT_EQ(c->Shared.BasePort, 4400);
    EXPECT_EQ(CreateBrdThread(&p->St, 5, 0), 1);
    EXPECT_EQ(sim::PortOf(w.Find(c->Shared.NetSockets[0].Socket)->Local), 4400);
    EXPECT_EQ(sim::PortOf(w.Find(c->Shared.NetSockets[1].Socket)->Local), 4401);
    EXPECT_EQ(sim::PortOf(w.Find(c->Shared.ExtraSockets[0])->Local), 4402);
    EXPECT_EQ(sim::PortOf(w.Find(c->Shared.ExtraSockets[1])->Local), 4403);
}

struct NodeCheckCase {
    uint16_t Node, Mode, Result;
    int32_t Started, ReceiveMode;
};

// The receive mode is stored before the node number is checked. Node 129 with mode 1 is therefore
// refused with 0 and starts nothing, yet leaves RtdbReceiveMode at 1. The highest node accepted is
// 128, and a refusal shows no notice.
TEST(CreateBrdThread, NodeNumberCheckComesAfterTheMode) {
    const NodeCheckCase cases[] = {
        {128, 0, 1, 1, 0},
        {129, 0, 0, 0, 0},
        {129, 1, 0, 0, 1},
        {0xFFFF, 1, 0, 0, 1},
        {127, 1, 1, 1, 1},
    };
    for (const NodeCheckCase& k : cases) {
        SCOPED_TRACE(testing::Message() << "node " << k.Node << " mode " << k.Mode);
        Station1 t;
        EXPECT_EQ(CreateBrdThread(&t.P->St, k.Node, k.Mode), k.Result);
        EXPECT_EQ(t.S().ServiceStarted, k.Started);
        EXPECT_EQ(t.S().RtdbReceiveMode, k.ReceiveMode);
        EXPECT_EQ(t.S().LocalNodeTable[0], k.Started ? k.Node : 0);
        EXPECT_EQ(t.W.OpenSocketCount(t.P), k.Started ? 2 : 0);
        EXPECT_TRUE(t.C->Notices.empty());
    }
}

// An unused slot holds 0, so node 0 looks as if it were registered already and gets the notice. On
// a first start that does not end the call: the service starts, the result is 1 and every slot
// stays 0.
TEST(CreateBrdThread, NodeZeroIsReportedPresentButStartsTheService) {
    Station1 t;
    EXPECT_EQ(CreateBrdThread(&t.P->St, 0, 0), 1);
    ASSERT_EQ(t.C->Notices.size(), 1u);
    EXPECT_EQ(t.C->Notices[0], "Node NO. 0 already exist !");
    EXPECT_EQ(t.S().ServiceStarted, 1);
    for (uint16_t slot : t.S().LocalNodeTable) EXPECT_EQ(slot, 0);
    EXPECT_EQ(t.S().NetSockets[0].State, kStateUsable);
}

TEST(CreateBrdThread, LaterCallsOnlyRegister) {
    Station1 t;
    sim::Process* other = t.C->Load();
    ASSERT_EQ(CreateBrdThread(&t.P->St, 5, 0), 1);
    // Closed sockets stay in the World's list, so an unchanged size at the end proves that no
    // later call even opened one and closed it again.
    int sockets = static_cast<int>(t.W.Sockets.size());

    // Already present, from the owner or anyone else.
    EXPECT_EQ(CreateBrdThread(&t.P->St, 5, 0), 0);
    EXPECT_EQ(CreateBrdThread(&other->St, 5, 0), 0);
    ASSERT_EQ(t.C->Notices.size(), 2u);
    EXPECT_EQ(t.C->Notices[0], "Node NO. 5 already exist !");
    EXPECT_EQ(t.C->Notices[1], "Node NO. 5 already exist !");

    EXPECT_EQ(CreateBrdThread(&other->St, 6, 0), 1);
    EXPECT_EQ(t.S().LocalNodeTable[1], 6);

    // Mode 1 from another process: 1, and nothing registered.
    t.S().RtdbReceiveMode = 0;
    // The mode was reset to 0 just above, so the 1 found afterwards can only come from this call.
    // Node 9 is left out of the table although the result is 1.
    EXPECT_EQ(CreateBrdThread(&other->St, 9, 1), 1);
    EXPECT_EQ(t.S().RtdbReceiveMode, 1);
    EXPECT_EQ(t.S().LocalNodeTable[2], 0);

    EXPECT_EQ(other->State.StartedHere, 0);
    EXPECT_EQ(other->State.IsOwner, 0);
    EXPECT_EQ(t.S().OwnerProcessId, t.P->Pid);
    EXPECT_EQ(static_cast<int>(t.W.Sockets.size()), sockets);
    EXPECT_EQ(t.C->Notices.size(), 2u);
}

// The table has 16 slots, and nodes 1 to 16 fill them in order, node n in slot n - 1. The first
// call starts the service and the others only register.
TEST(CreateBrdThread, SeventeenthNodeFindsTheTableFull) {
    Station1 t;
    ASSERT_EQ(CreateBrdThread(&t.P->St, 1, 0), 1);
    for (uint16_t n = 2; n <= 16; n++) EXPECT_EQ(CreateBrdThread(&t.P->St, n, 0), 1) << n;
    EXPECT_TRUE(t.C->Notices.empty());
    EXPECT_EQ(CreateBrdThread(&t.P->St, 17, 0), 0);
    ASSERT_EQ(t.C->Notices.size(), 1u);
    EXPECT_EQ(t.C->Notices[0], "Total node > 16 in this node !");
    // Called directly, the registration gives its own error code, which CreateBrdThread reduces to
    // a plain 0.
    EXPECT_EQ(RegisterLocalNode(&t.P->St, 18), VELTRAM_E_NODES_FULL);
    // A freed slot is the one the next node takes.
    DeleteBrdThread(&t.C->Load()->St, 9);
    // Node 9 sat in slot 8, which node 17 now takes. The removal came from a freshly loaded
    // process because the same call from the starter would have stopped the service.
    EXPECT_EQ(CreateBrdThread(&t.P->St, 17, 0), 1);
    EXPECT_EQ(t.S().LocalNodeTable[8], 17);
}

// One way of breaking the set-up of nets A and B. Arrange runs before the process is loaded, and
// the states are those expected after the start.
struct NetFailureCase {
    const char* Name;
    std::function<void(sim::Computer*)> Arrange;
    uint16_t Result;
    int32_t StateA, StateB;
    const char* Notice = nullptr;   // the one notice, when there is one
};

// The start returns 0 only when neither net becomes usable; one working net is enough for 1. An
// address that cannot be parsed is reported by name, while failures to bind, set options or watch
// pass without a notice.
TEST(CreateBrdThread, NetSetUpFailures) {
    const NetFailureCase cases[] = {
        {"both binds fail",
         [](sim::Computer* c) {
             c->SetConfig("IPAddress_Net1", "198.51.100.99");
             c->SetConfig("IPAddress_Net2", "203.0.113.99");
         },
         0, kStateSetupFailed, kStateSetupFailed},
        {"net A bind fails", [](sim::Computer* c) { c->SetConfig("IPAddress_Net1", "198.51.100.99"); },
         1, kStateSetupFailed, kStateUsable},
        {"net B address does not parse",
         [](sim::Computer* c) { c->SetConfig("IPAddress_Net2", "netb"), c->HostAddrs.resize(1); }, 1,
         kStateUsable, kStateSetupFailed,
         "IPAddress_Net2: \"netb\" is not an IPv4 address: net B does not start"},
        {"net A address is no address",
         [](sim::Computer* c) { c->SetConfig("IPAddress_Net1", "999.51.100.7"); }, 1,
         kStateSetupFailed, kStateUsable,
         "IPAddress_Net1: \"999.51.100.7\" is not an IPv4 address: net A does not start"},
        {"options fail",
         [](sim::Computer* c) { c->FailCall(sim::Op::SocketSetOption, 1, -1, sim::kEveryCall); },
         0, kStateSetupFailed, kStateSetupFailed},
        {"watch fails",
         [](sim::Computer* c) { c->FailCall(sim::Op::SocketWatch, 1, -1, sim::kEveryCall); }, 0,
         kStateSetupFailed, kStateSetupFailed},
    };
    for (const NetFailureCase& k : cases) {
        SCOPED_TRACE(k.Name);
        sim::World w;
        sim::Computer* c = w.AddComputer();
        k.Arrange(c);
        sim::Process* p = c->Load();
        EXPECT_EQ(CreateBrdThread(&p->St, 5, 0), k.Result);
        if (k.Notice)
            EXPECT_EQ(c->Notices, std::vector<std::string>{k.Notice});
        else
            EXPECT_TRUE(c->Notices.empty());
        EXPECT_EQ(c->Shared.NetSockets[0].State, k.StateA);
        EXPECT_EQ(c->Shared.NetSockets[1].State, k.StateB);
        // Counts the nets that did not fail, to be compared with the sockets really open. A failed
        // net must have closed its socket, not just dropped the handle, or the process would own
        // more sockets than this.
        int open = 0;
        for (int net = 0; net < 2; net++) {
            if (c->Shared.NetSockets[net].State == kStateSetupFailed)
                EXPECT_EQ(c->Shared.NetSockets[net].Socket, kNoSocket);
            else
                open++;
        }
        EXPECT_EQ(w.OpenSocketCount(p), open);

        // The service counts as started: a later call only registers.
        sim::Process* other = c->Load();
        EXPECT_EQ(CreateBrdThread(&other->St, 7, 0), 1);
        // Node 7 lands in slot 1 because node 5 keeps slot 0, even in the cases where its start
        // returned 0.
        EXPECT_EQ(c->Shared.LocalNodeTable[1], 7);
        EXPECT_EQ(w.OpenSocketCount(other), 0);
        EXPECT_EQ(w.OpenSocketCount(p), open);
    }
}

// Failing to open a socket ends the start at once, unlike a failed bind, after which the next net
// is still tried. Auto-configuration comes after net A's socket is opened and before its address
// is used, so it stays pending in the first block and is done in the second.
TEST(CreateBrdThread, SocketOpenFailureStopsTheStart) {
    // Net A's socket cannot be had: no auto-configuration at all, ever.
    {
        Station1 t;
        t.C->FailCall(sim::Op::SocketOpen, 1, kNoSocket, sim::kEveryCall);
        EXPECT_EQ(CreateBrdThread(&t.P->St, 5, 0), 0);
        ASSERT_EQ(t.C->Notices.size(), 1u);
        EXPECT_EQ(t.C->Notices[0], "Init net fail");
        EXPECT_EQ(t.S().AutoConfigPending, 1);
        EXPECT_TRUE(t.C->RegOpened.empty());
        EXPECT_EQ(t.S().NetSockets[0].Socket, kNoSocket);
        EXPECT_EQ(t.S().NetSockets[1].State, kStateNotStarted);
        EXPECT_EQ(t.S().ServiceStarted, 1);
        // With the fault removed a new attempt would succeed, so the checks below show that none
        // is made: the pending flag and the registry stay untouched.
        t.C->ClearFaults();
        EXPECT_EQ(CreateBrdThread(&t.C->Load()->St, 6, 0), 1);
        EXPECT_EQ(t.S().AutoConfigPending, 1);
        EXPECT_TRUE(t.C->RegOpened.empty());
        EXPECT_EQ(t.W.OpenSocketCount(t.P), 0);
    }
    // Net B's: net A stays open.
    {
        Station1 t;
        // Nets are opened in order, so the second open call is net B's. Every later open fails
        // too.
        t.C->FailCall(sim::Op::SocketOpen, 2, kNoSocket, sim::kEveryCall);
        EXPECT_EQ(CreateBrdThread(&t.P->St, 5, 0), 0);
        ASSERT_EQ(t.C->Notices.size(), 1u);
        EXPECT_EQ(t.C->Notices[0], "Init net fail");
        EXPECT_EQ(t.S().NetSockets[0].State, kStateUsable);
        EXPECT_EQ(t.S().NetSockets[1].State, kStateNotStarted);
        EXPECT_EQ(t.S().NetSockets[1].Socket, kNoSocket);
        EXPECT_EQ(t.S().AutoConfigPending, 0);
    }
}

TEST(CreateBrdThread, VmbNetCFailures) {
    // Net C's socket cannot be created: 0 although nets A and B are usable.
    {
        Station1 t(true);
        // The third open call is net C's, after A and B. The result is 0 here, but without the
        // "Init net fail" notice that a failure on net A or B brings.
        t.C->FailCall(sim::Op::SocketOpen, 3, kNoSocket, sim::kEveryCall);
        EXPECT_EQ(CreateBrdThread(&t.P->St, 5, 0), 0);
        EXPECT_TRUE(t.C->Notices.empty());
        EXPECT_EQ(t.S().NetSockets[0].State, kStateUsable);
        EXPECT_EQ(t.S().NetSockets[1].State, kStateUsable);
        EXPECT_EQ(t.S().ExtraSockets[0], kNoSocket);
        EXPECT_EQ(t.S().ExtraSockets[1], kNoSocket);
        EXPECT_EQ(t.W.OpenSocketCount(t.P), 2);
    }
    // Net C cannot bind (its port is taken): closed, forgotten, the rest goes on.
    {
        Station1 t(true);
        sim::Process* squatter = t.C->Load();
        // Another process on the same computer takes net C's address and port first. Its socket is
        // not in the final count, which covers the starter alone: nets A, B and D make 3.
        SocketHandle h = OsSocketOpen(&squatter->Os);
        SockAddrIn taken = sim::NetAddr(0, 1, 3302);
        ASSERT_EQ(OsSocketBind(&squatter->Os, h, &taken), 0);
        EXPECT_EQ(CreateBrdThread(&t.P->St, 5, 0), 1);
        EXPECT_TRUE(t.C->Notices.empty());
        EXPECT_EQ(t.S().ExtraSockets[0], kNoSocket);
        ExpectBound(t.Sock(t.S().ExtraSockets[1]), 1, 3303, 655360, 3);
        EXPECT_EQ(t.W.OpenSocketCount(t.P), 3);
    }
}

// The thread is started after the node is registered and before any socket is opened. When it
// fails, node 5 therefore stays in slot 0, both nets are still in the not started state and the
// process owns no socket. Only the missing window is announced to the user.
TEST(CreateBrdThread, ThreadFailureNeverWaits) {
    struct Case {
        int32_t ThreadResult;
        const char* Notice;
    };
    const Case cases[] = {
        {kThreadNoWindow, "Create BoardCast Window Fail"},
        {kThreadNoThread, nullptr},
        {kThreadNoEvent, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ThreadResult);
        Station1 t;
        t.C->FailCall(sim::Op::StartBrdThread, 1, k.ThreadResult);
        EXPECT_EQ(CreateBrdThread(&t.P->St, 5, 0), 0);
        if (k.Notice) {
            ASSERT_EQ(t.C->Notices.size(), 1u);
            EXPECT_EQ(t.C->Notices[0], k.Notice);
        } else {
            EXPECT_TRUE(t.C->Notices.empty());
        }
        EXPECT_EQ(t.S().EventWindowHandle, 0u);
        EXPECT_EQ(t.S().ServiceStarted, 1);
        EXPECT_EQ(t.S().LocalNodeTable[0], 5);
        EXPECT_EQ(t.W.OpenSocketCount(t.P), 0);
        EXPECT_EQ(t.S().NetSockets[0].State, kStateNotStarted);
        // Not retried: a later call registers only.
        t.C->ClearFaults();
        EXPECT_EQ(CreateBrdThread(&t.P->St, 6, 0), 1);
        EXPECT_FALSE(t.C->ThreadRunning);
        // The stop closes nothing that is not there.
        EXPECT_EQ(DeleteBrdThread(&t.P->St, 5), 1);
        // The stop marks both nets closed although they never had a socket, so this state does not
        // prove that a net was once open.
        EXPECT_EQ(t.S().NetSockets[0].State, kStateClosed);
        EXPECT_EQ(t.S().NetSockets[1].State, kStateClosed);
    }
}

// The result 0 is no error: it tells a caller that did not start the service that only its node
// was removed. The slot is emptied in place, so node 5 stays in slot 0 and the service runs on.
TEST(DeleteBrdThread, AnotherProcessOnlyRemovesItsNode) {
    Station1 t;
    sim::Process* other = t.C->Load();
    ASSERT_EQ(CreateBrdThread(&t.P->St, 5, 0), 1);
    ASSERT_EQ(CreateBrdThread(&other->St, 7, 0), 1);
    EXPECT_EQ(DeleteBrdThread(&other->St, 7), 0);
    EXPECT_EQ(t.S().LocalNodeTable[1], 0);
    EXPECT_EQ(t.S().LocalNodeTable[0], 5);
    EXPECT_EQ(t.S().NetSockets[0].State, kStateUsable);
    EXPECT_EQ(t.S().NetSockets[1].State, kStateUsable);
    EXPECT_EQ(t.W.OpenSocketCount(t.P), 2);
    EXPECT_TRUE(t.C->ThreadRunning);
}

// Stopping depends on who calls, not on the node given. Node 99 is in no slot, yet the service
// stops and node 5 keeps its slot until a later call names it.
TEST(DeleteBrdThread, TheStarterStopsWhateverTheNode) {
    Station1 t(true);
    t.C->SetConfig("IPAddress_Net2", "203.0.113.99");   // net B fails, net D too
    ASSERT_EQ(CreateBrdThread(&t.P->St, 5, 0), 1);
    ASSERT_EQ(t.S().NetSockets[1].State, kStateSetupFailed);
    ASSERT_EQ(t.W.OpenSocketCount(t.P), 2);   // nets A and C

    EXPECT_EQ(DeleteBrdThread(&t.P->St, 99), 1);
    EXPECT_EQ(t.S().LocalNodeTable[0], 5);
    for (int net = 0; net < 2; net++) {
        EXPECT_EQ(t.S().NetSockets[net].State, kStateClosed);
        EXPECT_EQ(t.S().NetSockets[net].Socket, kNoSocket);
        EXPECT_EQ(t.S().ExtraSockets[net], kNoSocket);
    }
    EXPECT_EQ(t.W.OpenSocketCount(t.P), 0);
    EXPECT_FALSE(t.C->ThreadRunning);
    // The flag still reads 1 with the thread stopped, and the window handle keeps its old value,
    // so neither tells whether the service is running.
    EXPECT_EQ(t.S().ServiceStarted, 1);
    EXPECT_NE(t.S().EventWindowHandle, 0u);

    // Again: nothing left to close, still 1.
    int before = static_cast<int>(t.W.Sockets.size());
    EXPECT_EQ(DeleteBrdThread(&t.P->St, 5), 1);
    EXPECT_EQ(t.S().LocalNodeTable[0], 0);
    EXPECT_EQ(t.S().NetSockets[0].State, kStateClosed);
    EXPECT_EQ(static_cast<int>(t.W.Sockets.size()), before);

    // The next start, from any process, runs the service again; the old
    // starter's later stops leave it alone.
    sim::Process* other = t.C->Load();
    EXPECT_EQ(CreateBrdThread(&other->St, 8, 0), 1);
    // Two sockets again, nets A and C, since net B's address is still the one that cannot be
    // bound.
    EXPECT_EQ(t.W.OpenSocketCount(other), 2);
    EXPECT_TRUE(t.C->ThreadRunning);
    // The old starter still gets 1, but the sockets now belong to the other process and stay open.
    EXPECT_EQ(DeleteBrdThread(&t.P->St, 5), 1);
    EXPECT_EQ(t.S().NetSockets[0].State, kStateUsable);
    EXPECT_EQ(t.W.OpenSocketCount(other), 2);
}

// With AutoSetIP at NO the registry is only read: the adapters' addresses go into the status
// table, and the nets are then bound to them. No value is written and no restart is asked for.
TEST(CreateBrdThread, HostAutoConfigurationRunsBeforeNetAIsBuilt) {
    // No address configured: the adapters' registry addresses are used.
    sim::World w;
    sim::Computer* c = w.AddComputer(false);
    c->SetConfig("IPAddress_Mask1", "255.255.255.0");
    c->SetConfig("IPAddress_Mask2", "255.255.255.0");
    c->SetConfig("AutoSetIP", "NO");
    const char* params = "SYSTEM\\CurrentControlSet\\Services\\NE2000%d\\Parameters";
    for (int i = 1; i <= 2; i++) {
        char key[96];
        // The number completes the adapter's key name, giving NE20001 and NE20002. Each adapter
        // has its interrupt number in Parameters and its address in the Tcpip key below that.
        snprintf(key, sizeof key, params, i);
        c->SetRegistryDword(key, "InterruptNumber", i == 1 ? 10 : 11);
        c->SetRegistryString(std::string(key) + "\\Tcpip", "IPAddress",
                             i == 1 ? "198.51.100.1" : "203.0.113.1", kRegMultiSz);
    }
    sim::Process* p = c->Load();
    // Matches the InterruptNumber of the second adapter, whose address is expected for net B.
    c->Shared.NetStatusTable[1].Irq = 11;
    EXPECT_EQ(CreateBrdThread(&p->St, 12, 0), 1);
    EXPECT_STREQ(c->Shared.NetStatusTable[0].IpAddress, "198.51.100.1");
    EXPECT_STREQ(c->Shared.NetStatusTable[1].IpAddress, "203.0.113.1");
    EXPECT_EQ(c->Shared.NetSockets[0].State, kStateUsable);
    EXPECT_EQ(c->Shared.NetSockets[1].State, kStateUsable);
    EXPECT_EQ(c->RegistryWrites, 0);
    EXPECT_TRUE(c->Restarts.empty());
    EXPECT_TRUE(c->Notices.empty());
}

// With AutoSetIP at yes the computer name is rewritten from the node number, so node 12 turns
// OLDNAME into VMB12. The change calls for a restart, and if that cannot be started a notice asks
// the user for it. Either way the start carries on and returns 1.
TEST(CreateBrdThread, ChangedHostRestartsAndTheStartGoesOn) {
    for (bool restartWorks : {true, false}) {
        SCOPED_TRACE(restartWorks);
        sim::World w;
        sim::Computer* c = w.AddComputer();
        c->SetConfig("AutoSetIP", "yes");
        c->SetRegistryString("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                             "ComputerName", "OLDNAME");
        if (!restartWorks) c->FailCall(sim::Op::StartRestart, 1, 0);
        sim::Process* p = c->Load();
        EXPECT_EQ(CreateBrdThread(&p->St, 12, 0), 1);
        EXPECT_EQ(c->RegistryString("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                                    "ComputerName"),
                  "VMB12");
        if (restartWorks) {
            ASSERT_EQ(c->Restarts.size(), 1u);
            EXPECT_EQ(c->Restarts[0],
                      "Click on the main window and press the Escape key to cancel shutdown. (20 s)");
            EXPECT_TRUE(c->Notices.empty());
        } else {
            EXPECT_TRUE(c->Restarts.empty());
            ASSERT_EQ(c->Notices.size(), 1u);
            EXPECT_EQ(c->Notices[0], "Register have been modified, Please restart the computer");
        }
        EXPECT_EQ(c->Shared.NetSockets[0].State, kStateUsable);
        EXPECT_EQ(c->Shared.AutoConfigPending, 0);
    }
}

// The simulator's table with what the start does before its thread made
// safe for real threads racing on one shared record: each racer is a
// simulated process of its own, and the operations the start calls touch
// nothing the racers share. Its thread never starts, so each start ends
// right after the test-and-set and the registration.
struct BarePlatform {
    // The table's functions are static and have no object to count in, so the counters are shared
    // by the whole test program. Each round has to reset the one it reads.
    static std::atomic<int>& Starts() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<int>& Notices() {
        static std::atomic<int> n{0};
        return n;
    }
    // Every racer gets the mark, so the mark cannot be what picks the owner. That is left to the
    // test-and-set on the shared record, which is what the race is about.
    static int32_t TakeMark(Platform*, uint32_t* stamp) {
        *stamp = 7;
        return 1;
    }
    static void ReleaseMark(Platform*) {}
    // Every owner counts as alive, so no racer can take the service over from one believed gone.
    static int32_t Alive(Platform*, uint32_t, uint32_t) { return 1; }
    // Reports the line as not redirected, which sends each notice on to Show, where it is counted.
    static int32_t Unredirected(Platform*, const char*, uint32_t) { return kNoticeNotRedirected; }
    static void Show(Platform*, const char*, const char*, uint32_t) { Notices()++; }
    // The simulator's sleep moves the clock of a World that all racers share, which would be a
    // data race. Yielding touches nothing and lets the other threads run.
    static void Nap(Platform*, uint32_t) { std::this_thread::yield(); }
    // The time never moves, so a wait measured by this clock cannot run out however slowly the
    // threads are scheduled.
    static uint32_t Clock(Platform*) { return 0; }
    static int32_t Start(Platform*, uint32_t* window) {
        Starts()++;
        *window = 0;
        return kThreadNoThread;
    }
    // Begins with the simulator's table and replaces the operations the racing calls need. The
    // remaining entries are still the simulator's own, so if the start comes to use another one
    // before its thread, that one must be made fit for threads here too.
    static PlatformOps Make() {
        PlatformOps ops = sim::kOps;
        ops.AppendNoticeLine = Unredirected;
        ops.ShowNoticeBox = Show;
        ops.Sleep = Nap;
        ops.MonotonicMilliseconds = Clock;
        ops.StartBrdThread = Start;
        ops.OwnerMarkTake = TakeMark;
        ops.OwnerMarkRelease = ReleaseMark;
        ops.OwnerAlive = Alive;
        return ops;
    }
};

// Must not exceed the 16 slots of the node table: every racer registers a node of its own, and the
// expected counts leave no room for a full table.
constexpr int kRacers = 6;

// One shared record and a process of its own for every racer.
struct RaceComputer {
    SharedNodeState Shared = MakeInitialSharedNodeState();
    ProcessState Procs[kRacers]{};
    sim::World World;
    sim::Process Racers[kRacers];
    PlatformOps Ops = BarePlatform::Make();
    Platform Oses[kRacers];
    Station Stations[kRacers];
    // The stations point at the record, states and platforms inside this same object, so it must
    // not be copied or moved once built. The tests create it in place on the heap.
    RaceComputer() {
        sim::Computer* c = World.AddComputer(false);
        for (int i = 0; i < kRacers; i++) {
            Racers[i].Host = c;
            // Process numbers run from 1 to 6, distinct and never 0, so the racers can be told
            // apart as owners.
            Racers[i].Pid = 1 + static_cast<uint32_t>(i);
            Oses[i] = Platform{&Ops, &Racers[i]};
            Stations[i] = Station{&Shared, &Procs[i], &Oses[i]};
        }
    }
};

// Runs the body once per racer, all at the same time. Each thread spins until the last one has
// arrived, so that the calls overlap instead of following each other as threads are created.
// Joining before the return keeps the captured references valid.
template <typename Body>
void Race(Body body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kRacers; t++)
        threads.emplace_back([&, t] {
            ready++;
            while (ready.load() < kRacers) {
            }
            body(t);
        });
    for (auto& th : threads) th.join();
}

TEST(CreateBrdThread, ConcurrentStartsHaveOneOwner) {
    for (int round = 0; round < 50; round++) {
        auto computer = std::make_unique<RaceComputer>();
        SharedNodeState& shared = computer->Shared;
        BarePlatform::Starts() = 0;
        std::atomic<int> registered{0};
        Race([&](int t) {
            uint16_t r = CreateBrdThread(&computer->Stations[t], static_cast<uint16_t>(10 + t), 0);
            if (r == 1) registered++;
        });
        // However the calls interleave, the thread may be started once only. A second start would
        // mean that two racers had both seen the service as not started.
        ASSERT_EQ(BarePlatform::Starts().load(), 1) << "round " << round;
        int owners = 0;
        // StartedHere is 1 in the process that won, even though its thread failed to start, so the
        // sum is the number of owners.
        for (auto& p : computer->Procs) owners += p.StartedHere;
        EXPECT_EQ(owners, 1);
        // Every racer's node is registered once; the starter's call returned 0.
        EXPECT_EQ(registered.load(), kRacers - 1);
        for (int t = 0; t < kRacers; t++) {
            int found = 0;
            for (uint16_t slot : shared.LocalNodeTable) found += slot == 10 + t;
            EXPECT_EQ(found, 1) << "node " << 10 + t;
        }
    }
}

// Twenty nodes compete for 16 slots, so racers collide on equal nodes and on free slots, and
// finally meet a full table.
TEST(RegisterLocalNode, ConcurrentClaimsNeverShareASlotNorANode) {
    for (int round = 0; round < 100; round++) {
        auto computer = std::make_unique<RaceComputer>();
        SharedNodeState& shared = computer->Shared;
        BarePlatform::Notices() = 0;
        std::atomic<int> registered{0};
        // Every racer registers the same 20 nodes, in an order of its own.
        Race([&](int t) {
            for (int i = 0; i < 20; i++) {
                // Since 7 and 20 have no common factor, i from 0 to 19 reaches each node from 1 to
                // 20 once. Racer 0 begins 1, 8, 15, 2 and racer 1 begins 4, 11, 18, 5.
                uint16_t node = static_cast<uint16_t>(1 + (i * 7 + t * 3) % 20);
                if (RegisterLocalNode(&computer->Stations[t], node) == 0) registered++;
            }
        });
        ASSERT_EQ(registered.load(), kLocalNodeSlots) << "round " << round;
        bool seen[21] = {};
        for (uint16_t slot : shared.LocalNodeTable) {
            // The range is asserted before the slot is used as an index into `seen`, whose entry 0
            // stays unused. It also rules out a slot left empty.
            ASSERT_GE(slot, 1);
            ASSERT_LE(slot, 20);
            EXPECT_FALSE(seen[slot]) << "node " << slot << " twice, round " << round;
            seen[slot] = true;
        }
        // Each refused call shows one notice, whether the node was present or the table full: 6 *
        // 20 = 120 calls less 16 registrations leaves 104.
        EXPECT_EQ(BarePlatform::Notices().load(), kRacers * 20 - kLocalNodeSlots);
    }
}

}  // namespace
