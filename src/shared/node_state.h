// The computer's shared record and each process's own record.
//
// SharedNodeState has exactly one copy for all processes that have the
// library loaded (the .MYNET section on Windows, a block in /dev/shm on
// Linux); ProcessState is ordinary per-process memory. Fields keep the order
// and widths of the system's records; nothing here is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"
#include "shared/auth_state.h"
#include "shared/settings.h"

namespace veltram {

constexpr int kNetCount = 2;          // nets A and B
constexpr int kLocalNodeSlots = 16;
constexpr int kSourceNodes = 128;
constexpr int kQueueCount = 4;
constexpr int kPingGroupSlots = 10;

// NetSocket.State
constexpr int32_t kStateNotStarted = -1;
constexpr int32_t kStateUsable = 0;
constexpr int32_t kStateClosed = -4;
constexpr int32_t kStateSetupFailed = -8;

// NetStatus.LinkState
constexpr int32_t kLinkUp = 0;
constexpr int32_t kLinkDown = 255;

struct NetSocket {
    SocketHandle Socket;
    int32_t State;
    SockAddrIn BroadcastAddr;
    SockAddrIn LocalAddr;
};

// The first 94 bytes are the NetStatus format that GetNetStatus hands out;
// the record itself is padded to keep its 32-bit counters aligned.
struct NetStatus {
    int32_t Irq;
    int32_t IoAddr;
    int32_t LinkState;
    uint32_t RecvCount;
    uint32_t SendCount;
    int32_t Reserved;
    char IpAddress[20];
    char DriverName[30];
    char NetIp[20];
};
constexpr uint32_t kNetStatusSize = 94;
static_assert(offsetof(NetStatus, IpAddress) == 24 && offsetof(NetStatus, DriverName) == 44 &&
                  offsetof(NetStatus, NetIp) == 74 && sizeof(NetStatus) >= kNetStatusSize,
              "NetStatus format");

struct QueueDesc {
    uint16_t Size;
    uint16_t Tail;
};

// What the service has seen since it started, for operators
// (GetNetCounters). Written by the service thread alone, with plain
// increments; any process reads the words whole.
struct NetCounters {
    uint32_t Invalid;                // malformed datagrams
    uint32_t Repeats;                // copies already taken
    uint32_t NotForUs;               // addressed to no node of this computer
    uint32_t Filed[kQueueCount];     // packets filed, by the queue that took them first
    uint32_t Unfiled;                // taken, filed nowhere (services, no route, too long)
};
struct SourceCounters {
    uint32_t HeardMs[kNetCount];     // MonotonicMilliseconds of the last datagram
    uint32_t Received[kNetCount];    // valid datagrams, repeats included
};
// Datagrams dropped by the guards, per net. Each datagram is counted once:
// in one of these or in one of NetCounters, never in both.
struct GuardCounters {
    uint32_t WrongSender;   // source bound to another address on this net
    uint32_t Untrusted;     // time set or net type set from a node not trusted
    uint32_t Unanswered;    // time requests and pings over the answer budget
    uint32_t Empty;         // datagrams of no bytes
    uint32_t OverLong;      // datagrams longer than the receive buffer
};
// A source node bound, on one net, to the address it was first heard from
// in its current run; the binding ends with the source's silence.
struct SourceBinding {
    uint8_t Addr[4];
    uint32_t HeardMs;        // MonotonicMilliseconds of its last datagram
    uint32_t Bound;          // 0: not bound
    uint32_t Refused;        // datagrams for it from another address
    uint8_t RefusedAddr[4];  // the last such address
    uint32_t Named;          // the refused address has been named in the log
};
struct ServiceCounters {
    uint32_t StartedMs;              // MonotonicMilliseconds at the first start
    uint32_t Entries[kQueueCount];   // entries written per queue
    NetCounters Nets[kNetCount];
    SourceCounters Sources[kSourceNodes];
    // Packets a sender put on no wire of a net, by why: the link was down,
    // or the net had no usable socket (not open, none of the sender's own
    // could be opened, or the send failed).
    // Any process's senders count here, each word whole.
    uint32_t NotSentLinkDown[kNetCount];
    uint32_t NotSentSocket[kNetCount];
    // Packets of a local node's number that came from another computer,
    // per slot of the LocalNodeTable, and when the last one came.
    uint32_t ForeignUse[kLocalNodeSlots];
    uint32_t ForeignHeardMs[kLocalNodeSlots];
    // Keep-alives sent per net, and the period this start read (0 off).
    uint32_t KeepAlivesSent[kNetCount];
    uint32_t KeepAliveMs;
    // The mask each net A and B started with (its broadcast address is in
    // NetSockets).
    uint8_t NetMasks[kNetCount][4];
    // Supervision ticks since the start: a watchdog outside the service
    // thread tells from it that the thread still runs.
    uint32_t Ticks;
    GuardCounters Guards[kNetCount];
    SourceBinding Bindings[kSourceNodes][kNetCount];
};

// The nodes whose time set and net type set packets are obeyed
// (Node_TrustedSources); while the key is not set, every node's.
struct TrustedSources {
    uint32_t Set;                        // 1: the key is set
    uint32_t Nodes[kSourceNodes / 32];   // bit n % 32 of word n / 32: node n
};

// What the guards saw of each source on each net beyond its binding: a new
// address it was bound to after a silence, and when the last datagram from
// another address than its own was dropped.
struct SourceWatch {
    uint8_t PrevAddr[4];   // the address it was bound to before its latest new one
    uint32_t Rebound;      // bindings to another address than the one before
    uint32_t ReboundMs;    // MonotonicMilliseconds of the latest
    uint32_t RefusedMs;    // MonotonicMilliseconds of the last wrong-sender drop
};
// Per net: datagrams the sequence test refused, commands it held back, the
// "station is repeated" notices filed for a node of this computer from
// another computer, and answers refused by the budget of the requesting
// address (also counted in GuardCounters.Unanswered).
struct WatchCounters {
    uint32_t Stale;                 // numbers far behind the window of a source still heard
    uint32_t StaleMs;
    uint32_t Unconfirmed;           // time sets and net type sets under a number not confirmed
    uint32_t UnconfirmedMs;
    uint32_t OwnNodeNotices;
    uint32_t OwnNodeNoticeMs;
    uint32_t UnansweredByAddress;
    uint32_t UnansweredMs;          // the last refusal of either budget
};
struct GuardWatch {
    SourceWatch Sources[kSourceNodes][kNetCount];
    WatchCounters Nets[kNetCount];
};

struct SharedNodeState {
    int32_t BasePort;
    int32_t FirstLoadPending;
    int32_t SingleComputer;
    int32_t ServiceStarted;
    NetSocket NetSockets[kNetCount];
    SocketHandle ExtraSockets[2];   // nets C and D
    uint32_t OwnerProcessId;
    uint16_t SendSeqTable[kSourceNodes];
    uint32_t EventWindowHandle;
    int32_t RtdbReceiveMode;
    uint16_t LocalNodeTable[kLocalNodeSlots];
    uint16_t RepeatedFlags[kLocalNodeSlots];
    uint16_t EchoAges[kLocalNodeSlots];
    uint16_t AnyRepeated;
    uint32_t FirstProcessId;
    NetStatus NetStatusTable[kNetCount];
    uint32_t LastRecvCounts[kNetCount];
    int32_t AutoConfigPending;
    uint16_t ReservedBlocks;
    QueueDesc Queues[kQueueCount];
    int16_t PingGroupList[kPingGroupSlots];
    uint16_t PingGroupCount;
    int16_t UserCount;
    int16_t IsVmbNode;
    int16_t ServerClosed;
    uint16_t NetType;
    // Process id holding the LocalNodeTable for a registration, 0 = free.
    uint32_t NodeTableLock;
    // One more for every claim of the service: what a process's own send
    // sockets were opened under, so that a service started again (by the
    // same process id or another) has them opened anew. In the four bytes
    // that kept ServiceOwner aligned.
    uint32_t ServiceGeneration;
    // The process whose service runs now, 0 while none runs: its id in the
    // low half and its stamp (OwnerMarkTake) in the high half, claimed and
    // given up in one step.
    alignas(8) uint64_t ServiceOwner;
    // After every older field, so their places stay where they were.
    ServiceCounters Counters;
    // MonotonicMicroseconds (low 32 bits, never 0) of the last send of any
    // process of this computer, 0 before the first: the service thread
    // polls for an answer for a while after it.
    uint32_t LastLocalSendUs;
    TrustedSources Trusted;
    GuardWatch Watch;
    // The authenticated plant (shared/auth_state.h).
    AuthShared Auth;
};
static_assert(offsetof(SharedNodeState, ServiceOwner) == 736 &&
                  offsetof(SharedNodeState, ServiceGeneration) == 732 &&
                  offsetof(SharedNodeState, Counters) == 744,
              "the shared record's earlier fields keep their places");

// What steers the station: the service that runs and where its packets go.
// It lives in an object of its own that only the station's user can write
// and its group can read ("veltram.steer"), beside the shared record, whose
// copies of these words any process of the group could change. Only the
// owner of the service writes it, while it holds the service; Writes is odd
// while it does, so a reader takes a copy that did not change meanwhile.
struct StationSteering {
    uint32_t Writes;
    int32_t BasePort;
    uint64_t Owner;        // ServiceOwner of the service that runs, 0 while none runs
    uint32_t Generation;   // its ServiceGeneration
    int32_t State[kNetCount];   // kStateUsable: the net's addresses below are set
    SockAddrIn LocalAddr[kNetCount];
    SockAddrIn BroadcastAddr[kNetCount];
    // Words of the shared record that the owner found changed and put back,
    // since the service started, and which (kSteer* bits, the last second's).
    uint32_t Restored;
    uint32_t RestoredWords;
    uint32_t RestoredAllWords;   // every kind restored since the start
    // One more for every key file the owner took without a restart: each
    // process reads its keys again before its next sealed send.
    uint32_t KeyGeneration;
    uint32_t Reserved[4];
};
// The words the owner watches, as RestoredWords names them.
constexpr uint32_t kSteerOwner = 1u << 0;          // ServiceOwner
constexpr uint32_t kSteerBroadcastA = 1u << 1;     // net A's broadcast address
constexpr uint32_t kSteerBroadcastB = 1u << 2;
constexpr uint32_t kSteerLocalA = 1u << 3;         // net A's own address
constexpr uint32_t kSteerLocalB = 1u << 4;
constexpr uint32_t kSteerBasePort = 1u << 5;

// FirstLoadPending while the FirstProcess runs the first-load
// initialisation: loaders that come meanwhile wait for 0.
constexpr int32_t kFirstLoadRunning = 2;

// A fresh block: the values every computer starts from.
constexpr SharedNodeState MakeInitialSharedNodeState() {
    SharedNodeState s{};
    s.BasePort = static_cast<uint16_t>(SettingOf(kSetBasePort).Default);
    s.FirstLoadPending = 1;
    s.NetSockets[0].Socket = -1;
    s.ExtraSockets[0] = -1;
    s.AutoConfigPending = 1;
    s.PingGroupList[0] = -1;
    s.IsVmbNode = 1;
    return s;
}

// What the repeat test knows of one source: the highest Seq it accepted,
// which of the kRepeatWindow numbers up to that one it accepted (number n
// is bit n % 64 of word (n / 64) % kRepeatWords, so the map is a ring that
// Seq runs round and 65536 numbers are a whole number of turns), and when it
// last accepted one.
constexpr int kRepeatWindow = 1024;
constexpr int kRepeatWords = kRepeatWindow / 64;
//
// A number far ahead of the highest is filed but held: it moves the window
// only once the source confirms it with the next number, or with the same
// number on the other net, so that one forged number cannot wipe it. The
// held run may have gaps: HeldSeen marks which of its numbers were filed
// (a ring like Seen, all clear outside Held..HeldTop, which spans fewer than
// kRepeatWindow numbers), so that the lagging net's copies of them are
// repeats and its copy of a gap number is filed.
struct DedupEntry {
    uint16_t Highest;
    uint16_t Heard;            // 0: nothing accepted since the table was cleared
    uint32_t LastAcceptedMs;   // MonotonicMilliseconds
    uint64_t Seen[kRepeatWords];
    uint16_t Held;             // the lowest number held, while HeldNet is 1 or 2
    uint16_t HeldNet;          // 0: none held; else the net + 1 that brought the run
    uint32_t HeldMs;
    uint16_t HeldTop;          // the highest number held
    // The highest number the source itself confirmed: by the next number,
    // or as the number it started from. Jumps carry the window at most
    // kJumpHeld past it.
    uint16_t Confirmed;
    uint64_t HeldSeen[kRepeatWords];   // the held numbers filed, while HeldNet is 1 or 2
};

// How many time requests and pings the service answers, per requesting
// node, per requesting address and in all: a bucket of answers that fills
// at a steady rate up to a burst; what is over is counted and left
// unanswered.
struct AnswerBucket {
    uint32_t MilliAnswers;   // answers left, in thousandths
    uint32_t FilledMs;       // MonotonicMilliseconds it was last filled
    uint32_t Used;           // 0: never used (full)
};
constexpr int kBudgetAddresses = 32;
struct AddressBucket {
    uint8_t Addr[4];
    AnswerBucket Bucket;
};
struct AnswerBudget {
    AnswerBucket All;
    AnswerBucket PerSource[kSourceNodes];
    AddressBucket PerAddress[kBudgetAddresses];   // the least recently used gives way
};
enum AnswerKind : int32_t { kAnswerTime = 0, kAnswerPing = 1, kAnswerKinds = 2 };

struct QueueWaitTable;

// A process's own sockets for sending on the nets, where it does not own
// the service. Replaced only under the exclusive hold of Lock, which every
// send takes shared; closed only here.
constexpr uint32_t kSendCacheWriter = 0x80000000u;
struct SendSocketCache {
    uint32_t Lock;          // senders holding it in the low bits, kSendCacheWriter while replaced
    uint32_t Pid;           // process that opened them: a forked child opens its own
    uint32_t Generation;    // ServiceGeneration they were opened under
    int32_t Stale;          // 1 once a send found one of them no socket
    uint64_t Owner;         // ServiceOwner they were opened under
    int32_t Opened;         // 0 while Sockets holds nothing (a record all zeros)
    SockAddrIn Local[kNetCount];      // the net's address each is bound to
    SocketHandle Sockets[kNetCount];  // kNoSocket where none could be opened
};

struct ProcessState {
    DedupEntry DedupTable[kSourceNodes];
    AnswerBudget Answers[kAnswerKinds];
    char AutoSetIp[20];
    int32_t IsOwner;
    int16_t ServerClosedShown;
    int32_t TickCount;
    int32_t NoChangeTicks[kNetCount];
    uint8_t* QueueBase[kQueueCount];   // null when this process has no queue memory
    RegionMap Region;                  // this process's view of the queue region
    uintptr_t InstanceHandle;
    int32_t StartedHere;
    // What this process mapped of the queue region, set at load: entries per
    // queue, each entry's generation word, the waiters' table. Readers and
    // writers index with these, never with a word of the shared record alone.
    uint16_t QueueEntries[kQueueCount];
    uint32_t* QueueGenerations[kQueueCount];
    QueueWaitTable* QueueWaits;
    uint64_t ServiceClaim;   // this process's ServiceOwner word while its service runs, else 0
    // The owner's view of what it sent on each net: the SendCount at its
    // start (kept for the record), and when its last keep-alive went there.
    uint32_t LastSendCounts[kNetCount];
    uint32_t LastSendMs[kNetCount];
    SendSocketCache SendSockets;
    // Another process's service last found running, and when
    // (MonotonicMilliseconds): a send believes it for a short while.
    uint64_t LiveOwner;
    uint32_t LiveCheckedMs;
    // Answer windows, in microseconds. AnswerWindowUs is the setting (0:
    // none); ReaderWindowUs is what a waiting reader of this process spins
    // now and ServiceWindowUs what the service thread polls now: each
    // halves after a window that brought nothing and is the setting again
    // after one that did. LastSendUs: this process's last send (low 32
    // bits of MonotonicMicroseconds, never 0), 0 before its first.
    uint32_t AnswerWindowUs;
    uint32_t ReaderWindowUs;
    uint32_t ServiceWindowUs;
    uint32_t LastSendUs;
    // The service thread's poll: whether it may poll at all (three or more
    // processors), the local send it polls for, whether that poll is still
    // on, whether another station's datagram came during it, and the
    // count of those (both nets' RecvCount) at the last look.
    int32_t PollAllowed;
    uint32_t PollFor;
    int32_t PollOn;
    int32_t PollHit;
    uint32_t PollHeard;
    // Its budget: when the current second began, what it polled in it,
    // and when it last looked while polling (0: it did not).
    uint32_t PollBudgetStartUs;
    uint32_t PollSpentUs;
    uint32_t PollLastUs;
    // The pause: the local send the last look that did not poll saw,
    // whether that look paused, and HeardElsewhere and HeardHere then:
    // the datagrams the service thread took from other computers'
    // addresses and from this computer's.
    uint32_t PauseFor;
    int32_t PauseOn;
    uint32_t PauseHeard;
    uint32_t PauseHeardUs;   // when a look last saw HeardElsewhere move
    uint32_t PauseCopies;
    uint32_t HeardElsewhere;
    uint32_t HeardHere;
    // The owner's own record of its sockets (nets A, B, C, D), set by the
    // start. The shared words are for other processes; the owner never
    // takes a handle from them, which any process could have written.
    SocketHandle OwnSockets[4];
    // 1 where the platform loads one process at a time (LoadStation).
    int32_t LoadsInTurn;
    // This process's view of what steers the station (null while it has
    // none), and when it last tried to open it (MonotonicMilliseconds).
    RegionMap SteeringMap;
    StationSteering* Steering;
    int32_t SteeringWritable;   // 1: the view is the owner's, to write
    uint32_t SteeringTriedMs;
    // The owner's own record of what it wrote there: what it sends with and
    // what it puts back in the shared record; SteeringReady is 1 once the
    // start has written it whole (the service thread's ticks, which may
    // come during the start, put nothing back before).
    StationSteering OwnSteering;
    int32_t SteeringReady;
    // The repeat windows of "station is repeated" notices that other
    // computers send under this computer's nodes, per LocalNodeTable slot:
    // apart from the windows of the nodes themselves.
    DedupEntry ForeignNotices[kLocalNodeSlots];
    // This process's keys and, in the owner, the replay windows.
    AuthProcess Auth;
};

// What every core function works on: one computer's shared record, one
// process's record, and the platform beneath them.
struct Station {
    SharedNodeState* Shared;
    ProcessState* Process;
    Platform* Os;
};

// Words that several processes update at once go through these; every other
// field is a plain load or store of its own width.
template <typename T>
inline T AtomicLoad(const T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void AtomicStore(T* p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
template <typename T>
inline T AtomicFetchAdd(T* p, T v) {
    return __atomic_fetch_add(p, v, __ATOMIC_ACQ_REL);
}
// Replaces *p by `desired` when it holds `expected`; true when it did.
template <typename T>
inline bool AtomicCompareExchange(T* p, T expected, T desired) {
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

// The socket of net 0 to 3 as the owner opened it (kNoSocket outside the
// owner), and the record of a new one: the owner's copy and the shared word.
inline SocketHandle OwnSocket(const Station* st, int32_t net) {
    if (net < 0 || net > 3 || st->Process->IsOwner != 1) return kNoSocket;
    return st->Process->OwnSockets[net];
}
inline void RecordSocket(Station* st, int32_t net, SocketHandle socket) {
    st->Process->OwnSockets[net] = socket;
    SocketHandle* word =
        net < kNetCount ? &st->Shared->NetSockets[net].Socket : &st->Shared->ExtraSockets[net - 2];
    AtomicStore(word, socket);
}

}  // namespace veltram
