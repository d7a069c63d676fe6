// Starting and stopping the service, and registering local nodes.
//
// The CreateBrdThread that finds no service running, from whatever process,
// makes that process the owner: it starts the service thread and opens the
// sockets. That is the first call on the computer, and again the first one
// after the owner has stopped the service or has ended without stopping it
// (the queues stay as they are, and so do the nodes other processes
// registered). While a service runs, a call only registers one more node.
#include "netservice/service.h"

#include <cstring>

#include "autoconfig/autoconfig.h"
#include "netservice/address.h"
#include "protocol/auth.h"
#include "shared/config_store.h"
#include "shared/notice.h"
#include "shared/os.h"
#include "shared/reason.h"
#include "shared/service_owner.h"
#include "shared/settings.h"
#include "shared/text.h"

namespace veltram {

namespace {

// The highest node number a start takes: 128, one past the last that a
// packet carries (0 to 127), as starts always have; the tool offers 0 to 127.
constexpr uint16_t kHighestStartNode = 128;
// Socket buffers: these sizes are the least. The receive buffer is larger
// by default: it must hold what arrives while the service thread is held up,
// 100 ms of a flood at the highest rate a station files (about 450,000 small
// datagrams a second per net, each taking about 830 bytes of the buffer's
// account, which the system doubles from the size asked: 32 MiB holds some
// 80,000). The system takes it only as datagrams wait; a key may raise it.
// The least (Node_RecvBuffer's lowest, a VMB node's larger) is the send
// buffer's size too.

struct SocketBuffers {
    int32_t Receive, Send;
};

SocketBuffers ReadSocketBuffers(Station* st) {
    bool vmb = st->Shared->IsVmbNode == 1;
    ConfigStore config(st->Os);
    int32_t receive = TakeIntSetting(config, kSetRecvBuffer, vmb).Value;
    return {receive, LowestOf(SettingOf(kSetRecvBuffer), vmb)};
}

}  // namespace

int32_t ConfiguredBasePort(Station* st, ConfigStore* config) {
    // Nets A to D take BasePort to BasePort + 3, all of them ports.
    IntSetting port = TakeIntSetting(*config, kSetBasePort, false);
    if (port.Outcome == kSettingRefused)
        Notice(st, "%s=%d leaves no room for the nets' four ports: %d is used",
               SettingOf(kSetBasePort).Key, port.Given, port.Value);
    return port.Value;
}

namespace {

// What every start of the service reads afresh, so a corrected file takes
// effect with a restart of the service, also while other processes keep
// the library loaded: the base port and the keep-alive period here, the
// socket buffers, the address texts and the masks as each net opens.
void ReadStartSettings(Station* st) {
    SharedNodeState* s = st->Shared;
    ConfigStore config(st->Os);
    s->BasePort = ConfiguredBasePort(st, &config);
    int32_t keepAlive = TakeIntSetting(config, kSetKeepAlive, false).Value;
    AtomicStore(&s->Counters.KeepAliveMs, static_cast<uint32_t>(keepAlive));
}

// Between the window's creation and the first socket.
constexpr uint32_t kStartPauseMs = 2000;
// Waiting for the LocalNodeTable's lock: spins, then 1 ms sleeps.
constexpr int32_t kLockSpins = 1000;
constexpr int32_t kLockWaitsMs = 2000;

// Binds an opened socket to the address of net `netIndex` at `port`, sets
// its options and registers it with the event window. 0 when every step
// worked (`address` then holds what it is bound to), else
// VELTRAM_E_NETS_FAILED: the net cannot be used.
int32_t SetUpSocket(Station* st, SocketHandle socket, int32_t netIndex, int32_t port,
                    const SocketBuffers& buffers, int32_t watchedAs, SockAddrIn* address) {
    Platform* os = st->Os;
    const int32_t failed = VELTRAM_E_NETS_FAILED;
    if (MakeNetAddress(st, address, netIndex, static_cast<uint16_t>(port)) != 0) return failed;
    if (OsSocketBind(os, socket, address) != 0) return failed;
    if (OsSocketSetOption(os, socket, kOptBroadcast, 1) == -1) return failed;
    if (OsSocketSetOption(os, socket, kOptRecvBuffer, buffers.Receive) == -1) return failed;
    if (OsSocketSetOption(os, socket, kOptSendBuffer, buffers.Send) == -1) return failed;
    if (OsSocketWatch(os, socket, st->Shared->EventWindowHandle, watchedAs) == -1) return failed;
    return 0;
}

// Runs once per shared state, only before net A's address is built.
void RunHostAutoConfiguration(Station* st, uint16_t node) {
    bool nameSet = AutoSetComputerName(st, node);
    ReadAllNetAddressTexts(st);
    bool addressSet = AutoSetAdapterAddresses(st, node);
    if (nameSet || addressSet) RestartComputer(st);
}

// Waits for the LocalNodeTable's lock. A holder keeps it for a moment
// only; a lock not had after about two seconds in all is taken over,
// whoever holds it then: a holder that died holding it (a killed process),
// or a process of the group that keeps setting the word, which must not
// hold a registration up for longer. The table's slots are claimed one by
// one, so a registration beside a stale holder never takes a slot twice.
void LockNodeTable(Station* st) {
    Platform* os = st->Os;
    uint32_t* lock = &st->Shared->NodeTableLock;
    uint32_t me = OsCurrentProcessId(os);
    if (me == 0) me = 1;
    int32_t spins = 0;
    int32_t waits = 0;
    uint32_t startMs = OsMonotonicMilliseconds(os);
    for (;;) {
        if (AtomicCompareExchange(lock, 0u, me)) return;
        if (spins < kLockSpins) {
            spins++;
            continue;
        }
        // Counted both in sleeps and on the clock: neither a clock that
        // does not move nor sleeps that take long make the wait longer.
        if (waits >= kLockWaitsMs || OsMonotonicMilliseconds(os) - startMs >= kLockWaitsMs) {
            AtomicStore(lock, me);
            return;
        }
        OsSleep(os, 1);
        waits++;
    }
}

void UnlockNodeTable(Station* st) { AtomicStore(&st->Shared->NodeTableLock, 0u); }

bool NodeRegistered(SharedNodeState* s, uint16_t node) {
    for (int i = 0; i < kLocalNodeSlots; i++)
        if (AtomicLoad(&s->LocalNodeTable[i]) == node) return true;
    return false;
}

}  // namespace

int32_t RegisterLocalNode(Station* st, uint16_t node) {
    uint16_t* table = st->Shared->LocalNodeTable;
    // The search and the claim are one step for every process: the table's
    // lock is held for a few loads and stores only, never across a notice.
    LockNodeTable(st);
    int32_t result = NodeRegistered(st->Shared, node) ? VELTRAM_E_NODE_EXISTS : VELTRAM_E_NODES_FULL;
    for (int i = 0; i < kLocalNodeSlots && result == VELTRAM_E_NODES_FULL; i++)
        if (AtomicCompareExchange(&table[i], static_cast<uint16_t>(0), node)) result = 0;
    UnlockNodeTable(st);

    if (result == VELTRAM_E_NODE_EXISTS) Notice(st, "Node NO. %d already exist !", node);
    if (result == VELTRAM_E_NODES_FULL) Notice(st, "Total node > %d in this node !", kLocalNodeSlots);
    return result;
}

namespace {

// The first step of a start: this process takes the service over and clears
// what the last service left. `again` when a service ran on this shared
// state before.
void ResetForStart(Station* st, uint16_t node, bool again) {
    SharedNodeState* s = st->Shared;
    ProcessState* p = st->Process;
    Platform* os = st->Os;

    p->StartedHere = 1;
    memset(p->DedupTable, 0, sizeof p->DedupTable);
    memset(&s->Counters, 0, sizeof s->Counters);
    s->Counters.StartedMs = OsMonotonicMilliseconds(os);
    p->IsOwner = 1;
    p->TickCount = 0;
    s->OwnerProcessId = OsCurrentProcessId(os);
    // A service runs again: the notice that the server closed is over.
    AtomicStore(&s->ServerClosed, int16_t{0});
    // No socket yet on any net (a fresh record holds 0 for nets B and D, a
    // service that ran before leaves its own): the stop closes only what
    // this start recorded.
    for (int i = 0; i < kNetCount; i++) {
        p->NoChangeTicks[i] = 0;
        p->LastSendCounts[i] = AtomicLoad(&s->NetStatusTable[i].SendCount);
        p->LastSendMs[i] = s->Counters.StartedMs;
    }
    for (int net = 0; net < 4; net++) RecordSocket(st, net, kNoSocket);
    if (again) {
        // What the last owner's timer kept is not this service's.
        ShowServiceDown(s);
        memset(s->RepeatedFlags, 0, sizeof s->RepeatedFlags);
        memset(s->EchoAges, 0, sizeof s->EchoAges);
        AtomicStore(&s->AnyRepeated, uint16_t{0});
    }
    // A station that comes back finds its node still registered (the owner
    // that ended without a stop could not remove it): that is no clash.
    if (!again || !NodeRegistered(s, node)) RegisterLocalNode(st, node);
}

// Starts the service thread and waits for its window. 0 when it runs; a
// start that cannot get its window fails instead of waiting for it.
int32_t StartServiceThread(Station* st) {
    SharedNodeState* s = st->Shared;
    Platform* os = st->Os;
    uint32_t window = 0;
    int32_t started = OsStartBrdThread(os, &window);
    s->EventWindowHandle = window;
    if (started != kThreadStarted) {
        if (started == kThreadNoWindow) Notice(st, "Create BoardCast Window Fail");
        s->EventWindowHandle = 0;
        return VELTRAM_E_THREAD;
    }
    OsSleep(os, kStartPauseMs);
    return 0;
}

// Net A or B: its socket bound, watched, and its broadcast address made.
// VELTRAM_E_SOCKET only when no socket could be had at all, which ends the
// start; a net whose set-up fails is marked failed and the start goes on.
int32_t OpenNet(Station* st, int32_t i, uint16_t node, const SocketBuffers& buffers) {
    SharedNodeState* s = st->Shared;
    Platform* os = st->Os;
    NetSocket& ns = s->NetSockets[i];
    SocketHandle socket = OsSocketOpen(os);
    RecordSocket(st, i, socket);
    if (socket == kNoSocket) {
        Notice(st, "Init net fail");
        return VELTRAM_E_SOCKET;
    }
    if (i == 0 && s->AutoConfigPending == 1) {
        RunHostAutoConfiguration(st, node);
        s->AutoConfigPending = 0;
    } else if (i == 0) {
        RereadNetAddressTexts(st);
    }
    SockAddrIn address{};
    if (SetUpSocket(st, socket, i, s->BasePort + i, buffers, i, &address) != 0) {
        // An address text that is no address is named: the net is refused
        // rather than bound to whatever the text might be read as.
        char text[sizeof s->NetStatusTable[i].IpAddress + 1] = {};
        memcpy(text, s->NetStatusTable[i].IpAddress, sizeof text - 1);
        uint8_t bytes[4];
        if (text[0] != 0 && !ParseAddress(bytes, text))
            Notice(st, "%s: \"%s\" is not an IPv4 address: net %c does not start",
                   SettingOf(NetSetting(kSetNet1, i + 1)).Key, text, 'A' + i);
        OsSocketClose(os, socket);
        AtomicStore(&ns.State, kStateSetupFailed);
        RecordSocket(st, i, kNoSocket);
        return 0;
    }
    uint8_t mask[4];
    ReadNetMask(st, static_cast<uint16_t>(i + 1), mask);
    memcpy(s->Counters.NetMasks[i], mask, 4);
    ns.LocalAddr = address;
    MakeBroadcastAddress(&ns.BroadcastAddr, &address, mask);
    // The owner's record of them, which steers its sends and everyone's.
    StationSteering& own = st->Process->OwnSteering;
    own.LocalAddr[i] = address;
    own.BroadcastAddr[i] = ns.BroadcastAddr;
    own.State[i] = kStateUsable;
    // Senders in other processes read the addresses once State is 0.
    AtomicStore(&ns.State, kStateUsable);
    return 0;
}

// Nets C and D of a VMB node: receive sockets at the addresses of nets A
// and B. VELTRAM_E_SOCKET when a socket could not be had.
int32_t OpenExtraNets(Station* st, const SocketBuffers& buffers) {
    SharedNodeState* s = st->Shared;
    Platform* os = st->Os;
    for (int32_t j = 0; j < 2; j++) {
        SocketHandle socket = OsSocketOpen(os);
        RecordSocket(st, 2 + j, socket);
        if (socket == kNoSocket) return VELTRAM_E_SOCKET;
        SockAddrIn address{};
        if (SetUpSocket(st, socket, j, s->BasePort + 2 + j, buffers, 2 + j, &address) != 0) {
            OsSocketClose(os, socket);
            RecordSocket(st, 2 + j, kNoSocket);
        }
    }
    return 0;
}

}  // namespace

int32_t StartService(Station* st, uint16_t node, uint16_t mode) {
    SharedNodeState* s = st->Shared;

    if (mode == 1) AtomicStore(&s->RtdbReceiveMode, 1);
    if (node > kHighestStartNode) return VELTRAM_E_NODE;

    // Exactly one caller at a time gets past this test: the one that finds
    // no service running.
    if (!ClaimService(st)) {
        if (mode == 1) return 0;
        return RegisterLocalNode(st, node);
    }
    // Node_Auth and its keys come first: a station that would run deaf or
    // open does not start at all.
    int32_t refused = StartAuth(st);
    if (refused != 0) {
        ReleaseService(st);
        return refused;
    }
    bool again = !AtomicCompareExchange(&s->ServiceStarted, 0, 1);
    ResetForStart(st, node, again);
    // Before the thread starts: its first tick reads the keep-alive period.
    ReadStartSettings(st);
    int32_t reason = StartServiceThread(st);
    if (reason != 0) return reason;

    SocketBuffers buffers = ReadSocketBuffers(st);
    st->Process->OwnSteering.BasePort = s->BasePort;
    st->Process->OwnSteering.Generation = AtomicLoad(&s->ServiceGeneration);
    for (int32_t i = 0; i < kNetCount && reason == 0; i++) reason = OpenNet(st, i, node, buffers);
    PublishSteering(st);
    AtomicStore(&st->Process->SteeringReady, 1);
    if (reason == 0 && s->IsVmbNode == 1) reason = OpenExtraNets(st, buffers);
    if (reason != 0) return reason;

    if (s->NetSockets[0].State == kStateSetupFailed && s->NetSockets[1].State == kStateSetupFailed)
        return VELTRAM_E_NETS_FAILED;
    return 0;
}

int32_t StopService(Station* st, uint16_t node) {
    SharedNodeState* s = st->Shared;
    Platform* os = st->Os;

    // Clear only a slot that still holds this node: another process may
    // have just claimed it for its own.
    for (int i = 0; i < kLocalNodeSlots; i++)
        if (AtomicLoad(&s->LocalNodeTable[i]) == node)
            AtomicCompareExchange(&s->LocalNodeTable[i], node, static_cast<uint16_t>(0));

    ProcessState* p = st->Process;
    if (p->StartedHere != 1) return VELTRAM_E_NOT_STARTER;
    // Stopped here before: a service that runs now is another process's,
    // and nothing of it is touched.
    if (p->ServiceClaim == 0 || AtomicLoad(&s->ServiceOwner) != p->ServiceClaim) {
        if (AtomicLoad(&s->ServiceOwner) == 0) ShowServiceDown(s);
        return 0;
    }

    for (int i = 0; i < kNetCount; i++) AtomicStore(&s->NetSockets[i].State, kStateClosed);
    // Nets C and D go with the service: no socket outlives it. What is
    // closed is what this process opened, whatever the shared words say.
    for (int net = 0; net < 4; net++) {
        SocketHandle socket = OwnSocket(st, net);
        if (socket != kNoSocket) OsSocketClose(os, socket);
        RecordSocket(st, net, kNoSocket);
    }
    if (s->EventWindowHandle != 0) OsStopBrdThread(os, s->EventWindowHandle);
    SaveAuthState(st);
    // The thread has ended, so no tick brings a link up again: the next
    // CreateBrdThread, from any process, starts the service anew.
    ReleaseService(st);
    return 0;
}

uint16_t CreateBrdThread(Station* st, uint16_t node, uint16_t mode) {
    return DoneResult(StartService(st, node, mode));
}

uint16_t DeleteBrdThread(Station* st, uint16_t node) { return DoneResult(StopService(st, node)); }

}  // namespace veltram
